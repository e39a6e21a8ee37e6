# Power-cut matrix (short form): a recording board has its power cut at random board times; every
# finished file plays, the cut file is recovered by mp4recover and loses at most one GOP plus the
# card's write-back window. The long form (200 cuts) is `make powercut`.
roadlens_register_test(power_cut_matrix bash ${CMAKE_CURRENT_LIST_DIR}/power_cut_matrix.sh 5 IPC TIMEOUT 600)
