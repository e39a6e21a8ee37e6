# Network system tests: discovery by a real SSDP client and the live view through the board's
# web server, each in network (and IPC) namespaces of its own.
add_executable(ssdp_probe ${CMAKE_CURRENT_LIST_DIR}/ssdp_probe.cpp)

roadlens_register_test(net_discovery bash ${CMAKE_CURRENT_LIST_DIR}/net_discovery.sh NET TIMEOUT 300)
set_tests_properties(net_discovery PROPERTIES SKIP_RETURN_CODE 77)

# The live view needs the live-view segments of its own IPC namespace as well.
roadlens_register_test(net_liveview bash ${CMAKE_CURRENT_LIST_DIR}/net_liveview.sh NET IPC TIMEOUT 600)
set_tests_properties(net_liveview PROPERTIES SKIP_RETURN_CODE 77)

# The web server beside 100 slow clients and an idle one.
roadlens_register_test(net_slow_clients bash ${CMAKE_CURRENT_LIST_DIR}/net_slow_clients.sh NET IPC TIMEOUT 300)
set_tests_properties(net_slow_clients PROPERTIES SKIP_RETURN_CODE 77)
