# System tests of the recorder's board services, run by core_rig on a board with its clock sped
# up: prompts through ALSA, the button, a power loss ending in a restart, a starved watchdog, and
# the requests that reach the AV server (in an IPC namespace of its own).
foreach(_t prompts button power watchdog)
  roadlens_register_test(core_${_t} bash ${CMAKE_CURRENT_LIST_DIR}/core_${_t}.sh TIMEOUT 300 LABELS threads)
endforeach()
roadlens_register_test(core_av bash ${CMAKE_CURRENT_LIST_DIR}/core_av.sh IPC TIMEOUT 300 LABELS threads)
add_custom_target(core_system_deps ALL DEPENDS boardctl board-standin core_rig)
