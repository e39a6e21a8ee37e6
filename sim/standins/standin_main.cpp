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

// The command line for the command log, with device paths: the command as it was named (a path
// such as /usr/bin/amixer, or the bare name found along PATH) and its arguments. amixer's control
// name is shown quoted as the firmware writes it ('PCM', 'ADCL',0), since the shell took the
// quotes away.
static std::string command_line(const std::string &invoked, const std::string &name, const Args &args) {
  std::string first = name, dev;
  if (invoked.find('/') != std::string::npos && to_device_path(invoked, &dev)) first = dev;
  Args words{first};
  size_t control = args.size();
  if (name == "amixer") {
    for (size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == "set" || args[i] == "sset" || args[i] == "get" || args[i] == "sget") {
        control = i + 1;
        break;
      }
  }
  words.insert(words.end(), args.begin(), args.begin() + static_cast<long>(control));
  std::string line = log_line(words);
  if (control < args.size()) {
    const std::string &c = args[control];
    size_t comma = c.rfind(',');
    bool indexed = comma != std::string::npos && comma + 1 < c.size() &&
                   c.find_first_not_of("0123456789", comma + 1) == std::string::npos;
    line += indexed ? " '" + c.substr(0, comma) + "'," + c.substr(comma + 1) : " '" + c + "'";
    Args rest(args.begin() + static_cast<long>(control) + 1, args.end());
    if (!rest.empty()) line += " " + log_line(rest);
  }
  return line;
}

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  std::string name = slash ? slash + 1 : argv[0];
  int first = 1;
  if (name == "board-standin") {
    // Only the program's own name takes --help: a stand-in takes the arguments of the command it
    // stands in for.
    const bool help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
    if (argc < 2 || help) {
      FILE *to = help ? stdout : stderr;
      fprintf(to, "usage: board-standin NAME [ARGS...]\nnames:");
      for (const Command &c : commands()) fprintf(to, " %s", c.name);
      fprintf(to, "\n");
      return help ? 0 : 2;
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
  if ((cmd->device_command && !cmd->unlogged) || cmd->card_tool) board::log_command(command_line(first == 1 ? argv[0] : name, name, args));
  return cmd->run(args);
}
