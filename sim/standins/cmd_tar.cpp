// tar on the board: the PC's GNU tar, with the names inside a new archive made the device's
// names. Shell commands of the board have their device paths mapped into the board root, so
// "tar -czf /mnt/nand/voices.tgz /mnt/nand/voices/" would otherwise store the board root's
// folders in every member name; on the device the members are "mnt/nand/voices/...", and an
// archive made on the board unpacks with "-C /" exactly where it came from.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/board.h"
#include "standins.h"

namespace standins {

int tar_main(const Args &args) {
  const std::string &root = board::root();
  // Member names lose their leading "/" before the transformations apply.
  std::string r = root.substr(1);
  std::string card = board::card_dir().substr(1);
  std::vector<std::string> argv = {"tar"};
  bool create = false;
  if (!args.empty()) {
    const std::string &first = args[0];
    create = first.find('c') != std::string::npos && (first[0] == '-' || first.find_first_of("-/") == std::string::npos);
    for (const std::string &a : args)
      if (a == "--create") create = true;
  }
  if (create) {
    argv.push_back("--transform=s|^" + card + "|mnt/mmc|");
    argv.push_back("--transform=s|^" + r + "/||");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> a;
  for (std::string &s : argv) a.push_back(&s[0]);
  a.push_back(nullptr);
  for (const char *tar : {"/bin/tar", "/usr/bin/tar"}) execv(tar, a.data());
  say("tar", "the PC's tar cannot be started: %s", strerror(errno));
  return 127;
}

}  // namespace standins
