# Power-cut matrix (short form): a board recording with dashrecd has its power cut at random board
# times (inside a recording, after a file close, after an impact) and boots again; every finished
# file plays, the cut file is recovered by mp4recover and loses at most one GOP plus the card's
# write-back window, the file list agrees with the card. The long form (200 cuts) is `make powercut`.
# Its bounds follow the recorder's measured lag, so it holds in a sanitizer build on a busy machine
# too (5 cuts there take about 4 minutes).
roadlens_register_test(power_cut_matrix bash ${CMAKE_CURRENT_LIST_DIR}/power_cut_matrix.sh 5 IPC TIMEOUT 900)
