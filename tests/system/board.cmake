# Tests of the simulated board itself: boardctl's verbs, the stand-in commands, and the
# confinement of board programs to their board root.
add_executable(board_idle ${CMAKE_CURRENT_LIST_DIR}/board_idle.cpp)
target_link_libraries(board_idle PRIVATE roadlens_platform)

roadlens_add_test(board_verbs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_verbs_test.cpp ${CMAKE_CURRENT_LIST_DIR}/board_fixture.cpp
  LIBS roadlens_standins roadlens_platform)
add_dependencies(board_verbs_test boardctl board-standin board_idle)

roadlens_add_test(board_standins_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_standins_test.cpp ${CMAKE_CURRENT_LIST_DIR}/board_fixture.cpp
  LIBS roadlens_standins roadlens_platform)
add_dependencies(board_standins_test boardctl board-standin board_idle)

# Under strace the leak checker of a sanitizer build cannot work (it needs ptrace itself). The
# firmware's programs run in namespaces of their own: their System V keys and their network
# (the discovery responder) stay apart from the PC's.
roadlens_register_test(board_confinement ${CMAKE_CURRENT_LIST_DIR}/board_confinement.sh
  IPC NET TIMEOUT 240 LABELS no-sanitize)
add_custom_target(board_confinement_deps ALL DEPENDS boardctl board-standin)

# Two boards side by side, each in an IPC namespace of its own; a power cut on one leaves the
# other recording.
roadlens_register_test(board_side_by_side bash ${CMAKE_CURRENT_LIST_DIR}/board_side_by_side.sh IPC TIMEOUT 900)
