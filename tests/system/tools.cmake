# The tools and the README as a user meets them: every program's --help, the page from the PC, and
# the README's first drive run as written.
roadlens_register_test(tools_help bash ${CMAKE_CURRENT_LIST_DIR}/tools_help.sh TIMEOUT 300)

# Twenty board minutes of 1080p recording at 10x (about two PC minutes, 1.7 GB on the PC's disk
# while it runs); the programs' own checks run in the other tests, so only the plain stage runs it.
roadlens_register_test(first_drive bash ${CMAKE_CURRENT_LIST_DIR}/first_drive.sh TIMEOUT 900 LABELS no-sanitize)

# The board's web server reached from the PC's 127.0.0.1 while the board keeps its own network.
roadlens_register_test(web_forward bash ${CMAKE_CURRENT_LIST_DIR}/web_forward.sh TIMEOUT 120)

# A route is a driving car: parking mode comes ten still board minutes after the route's end.
roadlens_register_test(route_parking bash ${CMAKE_CURRENT_LIST_DIR}/route_parking.sh IPC TIMEOUT 900)
