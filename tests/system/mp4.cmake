# MP4 recording system test: one minute recorded from a simulated 1080p board through the
# recorder's intake, frame buffer and MP4 writer (avdump --mp4), judged by FFmpeg and by a reader
# of the file's own tables and recovery headers (mp4_check).
add_executable(mp4_check ${CMAKE_CURRENT_LIST_DIR}/mp4_check.cpp ${CMAKE_SOURCE_DIR}/recorder/recording/testing/mp4_test_util.cpp)
target_include_directories(mp4_check PRIVATE ${CMAKE_SOURCE_DIR}/recorder/recording
  ${CMAKE_SOURCE_DIR}/recorder/recording/testing)
roadlens_register_test(mp4_record bash ${CMAKE_CURRENT_LIST_DIR}/mp4_record.sh IPC TIMEOUT 240)

# The intake's capture set-up against the board's AV server: the settings it sends and the frame
# buffer it builds.
add_executable(mp4_capture_setup ${CMAKE_CURRENT_LIST_DIR}/mp4_capture_setup.cpp)
target_link_libraries(mp4_capture_setup PRIVATE roadlens_capture)
roadlens_register_test(mp4_capture_setup bash ${CMAKE_CURRENT_LIST_DIR}/mp4_capture_setup.sh IPC TIMEOUT 120)
