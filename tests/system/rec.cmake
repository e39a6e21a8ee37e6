# The recorder (dashrecd) on a board started with `boardctl boot`: continuous recording, card faults.
roadlens_register_test(rec_continuous bash ${CMAKE_CURRENT_LIST_DIR}/rec_continuous.sh IPC TIMEOUT 900)
roadlens_register_test(rec_card_faults bash ${CMAKE_CURRENT_LIST_DIR}/rec_card_faults.sh IPC TIMEOUT 900)
