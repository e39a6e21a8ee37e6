// rm and busybox as a firmware package carries them on the card ("/mnt/mmc/Roadlens/System/rm",
// ".../busybox"): the flash writer removes the package and old files of the NAND with them. On a
// board they remove files of the board only; a path outside the board root is refused.
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board_paths.h"
#include "platform/plat.h"
#include "standins.h"

namespace standins {
namespace {

int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
  return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

}  // namespace

int rm_main(const Args &args) {
  bool recursive = false, force = false, options = true;
  Args paths;
  for (const std::string &a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      for (char c : a.substr(1)) {
        if (c == 'r' || c == 'R') recursive = true;
        else if (c == 'f') force = true;
        else {
          say("rm", "invalid option -- '%c'", c);
          return 1;
        }
      }
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty() && !force) {
    say("rm", "missing operand");
    return 1;
  }
  int rc = 0;
  for (const std::string &p : paths) {
    std::string dev;
    if (!to_device_path(p, &dev) || dev == "/") {
      say("rm", "%s: not a file of this board", p.c_str());
      rc = 1;
      continue;
    }
    std::string host = plat_path(dev.c_str());
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
      if (!force) {
        say("rm", "can't remove '%s': %s", dev.c_str(), strerror(errno));
        rc = 1;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) {
        say("rm", "'%s' is a directory", dev.c_str());
        rc = 1;
      } else if (nftw(host.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) != 0) {
        say("rm", "can't remove '%s': %s", dev.c_str(), strerror(errno));
        rc = 1;
      }
    } else if (unlink(host.c_str()) != 0) {
      say("rm", "can't remove '%s': %s", dev.c_str(), strerror(errno));
      rc = 1;
    }
  }
  return rc;
}

int busybox_main(const Args &args) {
  if (args.empty()) {
    printf("BusyBox (Roadlens board stand-in)\nCurrently defined functions:\n\trm\n");
    return 0;
  }
  if (args[0] == "rm") return rm_main(Args(args.begin() + 1, args.end()));
  say("busybox", "applet not found: %s", args[0].c_str());
  return 127;
}

}  // namespace standins
