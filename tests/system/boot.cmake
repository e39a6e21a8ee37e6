# Boot supervisor system tests: whole boards started by "boardctl boot", judged by the card's
# files, the prompts heard through the board's sound, the command log and the console. Each runs
# in an IPC namespace of its own (the boot starts the AV server substitute).
roadlens_register_test(boot_clean bash ${CMAKE_CURRENT_LIST_DIR}/boot_clean.sh IPC TIMEOUT 600)
roadlens_register_test(boot_card bash ${CMAKE_CURRENT_LIST_DIR}/boot_card.sh IPC TIMEOUT 1200)
roadlens_register_test(boot_package bash ${CMAKE_CURRENT_LIST_DIR}/boot_package.sh IPC TIMEOUT 600)
# boot --detach hands its caller back at once; --restart boots again after each restart.
roadlens_register_test(boot_restart bash ${CMAKE_CURRENT_LIST_DIR}/boot_restart.sh IPC TIMEOUT 600)
