# The recorder (dashrecd) on a board started with `boardctl boot`: continuous recording, card faults.
roadlens_register_test(rec_continuous bash ${CMAKE_CURRENT_LIST_DIR}/rec_continuous.sh IPC TIMEOUT 900)
roadlens_register_test(rec_card_faults bash ${CMAKE_CURRENT_LIST_DIR}/rec_card_faults.sh IPC TIMEOUT 900)
# Event recordings (impact, parking with motion) and the stops that restart the board (power loss,
# power back, card format by a long press).
roadlens_register_test(rec_events bash ${CMAKE_CURRENT_LIST_DIR}/rec_events.sh IPC TIMEOUT 600)
roadlens_register_test(rec_power bash ${CMAKE_CURRENT_LIST_DIR}/rec_power.sh IPC TIMEOUT 600)
roadlens_register_test(rec_leds bash ${CMAKE_CURRENT_LIST_DIR}/rec_leds.sh IPC TIMEOUT 600)
# A fault in the middle of a recording (full card, AV server crash, power cut, card pulled, card
# I/O error), then the next boot: every recording plays, none lost; the camera repairs cut files.
roadlens_register_test(rec_faults_next_boot bash ${CMAKE_CURRENT_LIST_DIR}/rec_faults_next_boot.sh IPC TIMEOUT 1200)
# The first recording of a boot begins within about 2 s of the AV server's first frame.
roadlens_register_test(rec_boot_preroll bash ${CMAKE_CURRENT_LIST_DIR}/rec_boot_preroll.sh IPC TIMEOUT 600)
# Faults one after another on one board (cuts before and during the repair pass, an impact then a
# cut inside the write-back window, a card that does not free, a cut among 10,050 older recordings):
# after each next boot every recording plays and the frames before the impact are on the card.
roadlens_register_test(rec_fault_sequences bash ${CMAKE_CURRENT_LIST_DIR}/rec_fault_sequences.sh IPC TIMEOUT 1500
  LABELS no-sanitize)
