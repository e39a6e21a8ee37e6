// The table of stand-ins (see standins.h).
#include "standins.h"

namespace standins {

const std::vector<Command> &commands() {
  // Static, so the entry pointer main keeps stays valid.
  static const std::vector<Command> table = {
      {"mount", mount_main, true},
      {"umount", umount_main, true},
      {"fuser", fuser_main, true},
      {"mkfs.vfat", mkfs_vfat_main, true},
      {"reboot", reboot_main, true},
      {"killall", killall_main, true},
      {"amixer", amixer_main, true},
      {"flash_eraseall", flash_eraseall_main, true},
      {"nandwrite", nandwrite_main, true},
      {"soundsink", soundsink_main, false},
      {"board-restart", board_restart_main, false},
      {"watchdog-timer", watchdog_timer_main, false},
      {"rm", rm_main, false, true},
      {"busybox", busybox_main, false, true},
      {"tar", tar_main, true, false, true},
  };
  return table;
}

}  // namespace standins
