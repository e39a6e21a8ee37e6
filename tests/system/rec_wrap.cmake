# The recorder (dashrecd) on a small card and a card failing at its N-th write: a card recorded
# long enough to wrap twice keeps recording, oldest files deleted first; a write failing at each of
# the first writes of a recording ends it with the card's stop reason, no crash, earlier files
# intact. rec_list_dump prints the file list's shared segment as other programs read it.
add_executable(rec_list_dump ${CMAKE_CURRENT_LIST_DIR}/rec_list_dump.cpp)
target_include_directories(rec_list_dump PRIVATE ${CMAKE_SOURCE_DIR}/recorder/storage)
roadlens_register_test(rec_wrap bash ${CMAKE_CURRENT_LIST_DIR}/rec_wrap.sh IPC TIMEOUT 900)
roadlens_register_test(rec_fail_nth bash ${CMAKE_CURRENT_LIST_DIR}/rec_fail_nth.sh IPC TIMEOUT 900)
