// The board's stand-ins for outside commands that would act on the PC. One program serves them
// all; the name it is started under (argv[0]) picks the command. Each stand-in appends its command
// line to the board's command log, then acts on the board only.
#pragma once

#include <string>
#include <vector>

namespace standins {

using Args = std::vector<std::string>;  // the words after the command name

int mount_main(const Args &args);
int umount_main(const Args &args);
int fuser_main(const Args &args);
int mkfs_vfat_main(const Args &args);
int reboot_main(const Args &args);
int killall_main(const Args &args);
int amixer_main(const Args &args);
int flash_eraseall_main(const Args &args);
int nandwrite_main(const Args &args);
// Tools a firmware package carries on the card (see cmd_rm.cpp).
int rm_main(const Args &args);
int busybox_main(const Args &args);
// The PC's tar with the device's member names (see cmd_tar.cpp).
int tar_main(const Args &args);
// Not a command of the device: the end of the board's sound output (see cmd_sound.cpp).
int soundsink_main(const Args &args);
// Not commands of the device: the board's own hardware (see cmd_board.cpp).
int board_restart_main(const Args &args);
int watchdog_timer_main(const Args &args);

struct Command {
  const char *name;
  int (*run)(const Args &args);
  bool device_command;  // a command of the device: logged, and installed under its name
  bool card_tool = false;  // a tool a firmware package carries on the card: logged, not installed
  bool unlogged = false;   // with device_command: installed, but not written to the command log
};
// Every stand-in, for the dispatcher and for boardctl (which installs them into a board).
const std::vector<Command> &commands();

// Prints "<cmd>: <message>" on stderr (for the command's own messages).
void say(const char *cmd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace standins
