# AV server system test: a board made by boardctl, its AV server started as the recorder starts
# it, and avdump's files judged by FFmpeg (full decode, size, key frame every second, audio format,
# bit rate). Runs in an IPC namespace of its own.
roadlens_register_test(av_dump bash ${CMAKE_CURRENT_LIST_DIR}/av_dump.sh IPC TIMEOUT 180)
# The AV link when the AV server or a client misbehaves (freeze, crash, killed clients, signals,
# live view across a restart).
roadlens_register_test(av_link bash ${CMAKE_CURRENT_LIST_DIR}/av_link.sh IPC TIMEOUT 600)
