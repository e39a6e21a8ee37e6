# Boot supervisor system tests: whole boards started by "boardctl boot", judged by the card's
# files, the prompts heard through the board's sound, the command log and the console. Each runs
# in an IPC namespace of its own (the boot starts the AV server substitute).
foreach(_t boot_clean boot_card boot_package)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${_t}.sh)
    roadlens_register_test(${_t} bash ${CMAKE_CURRENT_LIST_DIR}/${_t}.sh IPC TIMEOUT 600)
  endif()
endforeach()
