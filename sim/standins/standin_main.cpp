// board-standin: the multi-call program behind the board's stand-in commands (see standins.h).
// Started as "mount", "reboot", ... through a link in the board's bin/, or as
// "board-standin NAME ARGS..." by hand.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "board_paths.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "standins.h"

using namespace standins;

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  std::string name = slash ? slash + 1 : argv[0];
  int first = 1;
  if (name == "board-standin") {
    if (argc < 2) {
      fprintf(stderr, "usage: board-standin NAME [ARGS...]\nnames:");
      for (const Command &c : commands()) fprintf(stderr, " %s", c.name);
      fprintf(stderr, "\n");
      return 2;
    }
    name = argv[1];
    first = 2;
  }
  const Command *cmd = nullptr;
  for (const Command &c : commands())
    if (name == c.name) cmd = &c;
  if (cmd == nullptr) {
    fprintf(stderr, "board-standin: no stand-in named '%s'\n", name.c_str());
    return 127;
  }
  // Without a board (ROADLENS_ROOT) this stops here: a stand-in never acts on the PC.
  plat_init(name.c_str());
  // A stand-in is a short command, not one of the board's programs: keep it off the board's
  // process list so that a reboot or killall it performs does not count itself.
  unlink(board::private_path(("proc/" + std::to_string(getpid())).c_str()).c_str());

  Args args(argv + first, argv + argc);
  Args words{name};
  words.insert(words.end(), args.begin(), args.end());
  if (cmd->device_command) board::log_command(log_line(words));
  return cmd->run(args);
}
