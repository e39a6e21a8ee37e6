// mount, umount and fuser on the board: changes of the board's mount table, and the board's
// programs that use a mounted file system.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "board_paths.h"
#include "board_procs.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "standins.h"

namespace standins {

// Prints "cmd: message" as one line on stderr. The newline is added here, so format strings carry
// none.
void say(const char *cmd, const char *fmt, ...) {
  fprintf(stderr, "%s: ", cmd);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

namespace {

// Matches whole path components: prefix "/mnt/mmc" covers "/mnt/mmc" and "/mnt/mmc/a" but not
// "/mnt/mmc2". The prefix must come without a trailing slash, because the character right after it
// has to be the slash. A path shorter than the prefix already fails the compare, so the index
// stays in range.
bool under(const std::string &path, const std::string &prefix) {
  return path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Host folder of the file system that holds device path `dev`: the card medium, the NAND tree or
// the root file system (the board root itself).
std::string fs_of(const std::string &dev) {
  board::State *s = board::state();
  // With no card mounted, "/mnt/mmc" is just a folder of the root file system, so the path falls
  // through to the board root.
  if (under(dev, "/mnt/mmc") && s && s->card_mounted.load()) return card_medium();
  if (under(dev, "/mnt/nand")) return nand_tree();
  return board::root();
}

// Board programs (other than this one) that use the file system at host folder `fs`: any open
// file or working folder below it. For the root file system, the other file systems are left out.
std::vector<BoardProcess> users_of(const std::string &fs) {
  std::vector<BoardProcess> out;
  bool rootfs = fs == board::root();
  for (const BoardProcess &p : board_processes()) {
    // Without this skip, a working folder on the card would make umount see itself as a user, and
    // fuser -k would signal itself.
    if (p.pid == getpid()) continue;
    for (const std::string &path : open_paths(p.pid)) {
      if (!under(path, fs)) continue;
      // Skips only this path, not the process: a program with one file on the card and another in
      // the root file system still counts as a user of the root.
      if (rootfs && (under(path, card_medium()) || under(path, nand_tree()) ||
                     under(path, board::root() + "/.board")))
        continue;
      out.push_back(p);
      // One matching path is enough; going on would list the same process once per open file.
      break;
    }
  }
  return out;
}

void print_mount_table() {
  std::ifstream f(plat_path("/proc/mounts"));
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string dev, dir, type, opts;
    in >> dev >> dir >> type >> opts;
    printf("%s on %s type %s (%s)\n", dev.c_str(), dir.c_str(), type.c_str(), opts.c_str());
  }
}

// Splits a comma list into mount flags and leftover options for the file system. Options apply in
// order, so a later "rw" undoes an earlier "ro". For example "ro,noatime,umask=0,utf8" returns
// MS_RDONLY | MS_NOATIME and leaves "umask=0,utf8" in data. The text is appended, so data should
// start empty.
unsigned long parse_mount_options(const std::string &opts, std::string *data) {
  unsigned long flags = 0;
  std::istringstream in(opts);
  std::string o;
  while (std::getline(in, o, ',')) {
    if (o == "ro") flags |= MS_RDONLY;
    else if (o == "rw") flags &= ~static_cast<unsigned long>(MS_RDONLY);
    else if (o == "remount") flags |= MS_REMOUNT;
    else if (o == "sync") flags |= MS_SYNCHRONOUS;
    else if (o == "noatime") flags |= MS_NOATIME;
    else if (!o.empty() && o != "defaults") *data += (data->empty() ? "" : ",") + o;
  }
  return flags;
}

}  // namespace

int mount_main(const Args &args) {
  std::string type, opts;
  Args plain;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    if ((a == "-t" || a == "-o") && i + 1 < args.size()) {
      (a == "-t" ? type : opts) += (a == "-o" && !opts.empty() ? "," : "") + args[++i];
    } else if (a == "-r") {
      // Appended as an option rather than kept as a flag, so -r, -w and -o take effect in command
      // line order and the last one wins.
      opts += opts.empty() ? "ro" : ",ro";
    } else if (a == "-w") {
      opts += opts.empty() ? "rw" : ",rw";
    } else if (!a.empty() && a[0] == '-') {
      // -v, -n, -f...: no effect on the board.
    } else {
      plain.push_back(a);
    }
  }
  if (plain.empty() && opts.empty()) {
    print_mount_table();
    return 0;
  }
  std::string data;
  unsigned long flags = parse_mount_options(opts, &data);
  std::string source, target;
  // A remount may name the folder alone, as in "mount -o remount,rw /mnt/mmc"; source then stays
  // empty. With two operands it takes the next branch.
  if (plain.size() == 1 && (flags & MS_REMOUNT)) {
    if (!to_device_path(plain[0], &target)) {
      say("mount", "%s: not a path of this board", plain[0].c_str());
      return 1;
    }
  } else if (plain.size() == 2) {
    if (!to_device_path(plain[0], &source) || !to_device_path(plain[1], &target)) {
      say("mount", "%s %s: not a path of this board", plain[0].c_str(), plain[1].c_str());
      return 1;
    }
  } else {
    say("mount", "usage: mount [-t TYPE] [-o OPTS] DEVICE DIR");
    return 1;
  }
  if (plat_mount(source.c_str(), target.c_str(), type.empty() ? "auto" : type.c_str(), flags,
                 data.empty() ? nullptr : data.c_str()) != 0) {
    // Saved first, because the calls that build and print the message may change errno.
    int e = errno;
    say("mount", "mounting %s on %s failed: %s", source.empty() ? target.c_str() : source.c_str(),
        target.c_str(), strerror(e));
    return 255;
  }
  return 0;
}

int umount_main(const Args &args) {
  bool lazy = false;
  Args targets;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    if ((a == "-t" || a == "-O") && i + 1 < args.size()) {
      // Steps over the option's value, so that "umount -t vfat /mnt/mmc" does not take "vfat" for
      // a target.
      i++;
    } else if (a.size() > 1 && a[0] == '-') {
      if (a.find('l') != std::string::npos) lazy = true;  // -f, -r, -v, -F: no effect here
    } else {
      targets.push_back(a);
    }
  }
  if (targets.empty()) {
    say("umount", "usage: umount [-flrv] DIR|DEVICE");
    return 1;
  }
  int rc = 0;
  for (const std::string &t : targets) {
    std::string dev;
    if (!to_device_path(t, &dev)) {
      say("umount", "%s: not a path of this board", t.c_str());
      rc = 1;
      // A failed target sets the exit code, but the remaining ones are still tried.
      continue;
    }
    if (dev.compare(0, 11, "/dev/mmcblk") == 0) dev = "/mnt/mmc";  // by its device
    // A file system still in use cannot go, except lazily (it goes when the last user ends).
    if (!lazy && dev == "/mnt/mmc") {
      board::State *s = board::state();
      // Only a mounted card is checked for users; otherwise plat_umount alone decides the outcome.
      if (s && s->card_mounted.load() && !users_of(card_medium()).empty()) {
        say("umount", "can't unmount %s: %s", dev.c_str(), strerror(EBUSY));
        rc = 1;
        continue;
      }
    }
    if (plat_umount(dev.c_str()) != 0) {
      say("umount", "can't unmount %s: %s", dev.c_str(), strerror(errno));
      rc = 1;
    }
  }
  return rc;
}

int fuser_main(const Args &args) {
  bool kill_them = false, whole_fs = false, silent = false;
  int sig = SIGKILL;
  Args paths;
  for (const std::string &a : args) {
    if (a.size() > 1 && a[0] == '-') {
      int s = signal_number(a.substr(1));
      // Tells a signal from bundled flags: it must be a known signal and contain a character
      // outside the flag letters. So "-9" sets the signal while "-km" sets two flags. The set
      // includes '-' because the argument itself starts with one. A signal alone kills nothing
      // without -k.
      if (s > 0 && a.find_first_not_of("-fkmsuv") != std::string::npos) {
        sig = s;
        continue;
      }
      kill_them = kill_them || a.find('k') != std::string::npos;
      whole_fs = whole_fs || a.find('m') != std::string::npos;
      silent = silent || a.find('s') != std::string::npos;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    say("fuser", "usage: fuser [-fkms] [-SIGNAL] PATH...");
    return 1;
  }
  bool found = false;
  for (const std::string &p : paths) {
    std::string dev;
    if (!to_device_path(p, &dev)) {
      say("fuser", "%s: not a path of this board", p.c_str());
      continue;
    }
    std::vector<BoardProcess> users;
    if (whole_fs) {
      // With -m, a path stands for its whole file system; otherwise only programs holding exactly
      // that path count, not those using files below it.
      users = users_of(fs_of(dev));
    } else {
      std::string host = plat_path(dev.c_str());
      for (const BoardProcess &bp : board_processes()) {
        if (bp.pid == getpid()) continue;
        for (const std::string &path : open_paths(bp.pid))
          if (path == host) {
            users.push_back(bp);
            break;
          }
      }
    }
    if (users.empty()) continue;
    found = true;
    if (!silent) {
      printf("%s:", dev.c_str());
      for (const BoardProcess &u : users) printf(" %d", static_cast<int>(u.pid));
      printf("\n");
    }
    if (kill_them) end_processes(users, sig, 0);
  }
  // Succeeds if at least one path had a user, even when others had none or were refused.
  return found ? 0 : 1;
}

}  // namespace standins
