# Sensors system test: the acceleration, motion and GPS threads on a board with a fast clock,
# driven through boardctl (accel, motion, gps). Runs in an IPC namespace of its own.
roadlens_register_test(sensors_board bash ${CMAKE_CURRENT_LIST_DIR}/sensors_board.sh IPC TIMEOUT 900 LABELS threads)
