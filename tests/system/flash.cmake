# Firmware upgrade system tests: packages built by mkpackage, flashed on a board by flashkeeper
# (handed over by bootkeeper where it is built). Each runs in an IPC namespace of its own; each case
# makes a fresh board, so the tables of cases take a few minutes on a busy machine.
foreach(_t flash_cycle flash_voices flash_powercut flash_signed flash_retry flash_mkpackage flash_changed flash_archives)
  roadlens_register_test(${_t} bash ${CMAKE_CURRENT_LIST_DIR}/${_t}.sh IPC TIMEOUT 600)
endforeach()
foreach(_t flash_edges flash_faults)
  roadlens_register_test(${_t} bash ${CMAKE_CURRENT_LIST_DIR}/${_t}.sh IPC TIMEOUT 900)
endforeach()
