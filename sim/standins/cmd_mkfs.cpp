// mkfs.vfat on the board: formatting the card empties the card medium. Only the card's device
// nodes can be formatted, and only while the card is not mounted, as on the device.
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board_paths.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "standins.h"

namespace standins {
namespace {

int remove_entry(const char *path, const struct stat *, int type, struct FTW *ftw) {
  if (ftw->level == 0) return 0;  // keep the medium's folder itself
  return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

// Removes everything on the card medium. 0 or -1.
int empty_medium() {
  return nftw(card_medium().c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

bool option_with_value(const std::string &a) {
  static const char *const kWithValue[] = {"-n", "-s", "-F", "-S", "-f", "-r", "-R", "-i",
                                           "-m", "-b", "-h", "-a", "-D", "-M", "-l", "-C"};
  for (const char *o : kWithValue)
    if (a == o) return true;
  return false;
}

}  // namespace

int mkfs_vfat_main(const Args &args) {
  const char *me = "mkfs.vfat";
  std::string device, label = "NO NAME";
  long sectors_per_cluster = 0;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    if (option_with_value(a)) {
      if (i + 1 >= args.size()) {
        say(me, "option %s needs a value", a.c_str());
        return 1;
      }
      const std::string &v = args[++i];
      if (a == "-n") label = v;
      if (a == "-s") sectors_per_cluster = strtol(v.c_str(), nullptr, 10);
    } else if (!a.empty() && a[0] == '-') {
      // -I, -c, -v: no effect on the board.
    } else if (device.empty()) {
      device = a;
    }
  }
  if (device.empty()) {
    say(me, "No device specified.");
    return 1;
  }
  if (label.size() > 11) {
    say(me, "Label can be no longer than 11 characters");
    return 1;
  }
  if (sectors_per_cluster != 0 &&
      (sectors_per_cluster < 1 || sectors_per_cluster > 128 ||
       (sectors_per_cluster & (sectors_per_cluster - 1)) != 0)) {
    say(me, "Bad number of sectors per cluster");
    return 1;
  }
  std::string dev;
  board::State *s = board::state();
  struct stat st;
  if (!to_device_path(device, &dev) || dev.compare(0, 11, "/dev/mmcblk") != 0) {
    say(me, "unable to open %s: %s", device.c_str(), "not a card device of this board");
    return 1;
  }
  if (s == nullptr || !s->card_present.load() || plat_stat(dev.c_str(), &st) != 0) {
    say(me, "unable to open %s: %s", dev.c_str(), strerror(ENOENT));
    return 1;
  }
  if (s->card_mounted.load()) {
    say(me, "%s contains a mounted filesystem.", dev.c_str());
    return 1;
  }
  if (s->card_wp.load()) {
    say(me, "unable to open %s: %s", dev.c_str(), strerror(EROFS));
    return 1;
  }
  if (s->card_failing.load()) {
    say(me, "failed whilst writing FAT: %s", strerror(EIO));
    return 1;
  }
  printf("mkfs.fat 4.2 (2021-01-31)\n");
  if (empty_medium() != 0) {
    say(me, "failed whilst writing FAT: %s", strerror(errno));
    return 1;
  }
  // A fresh file system has all its clusters free again.
  s->card_full.store(0);
  FILE *f = fopen(board::private_path("card.label").c_str(), "w");
  if (f) {
    fprintf(f, "%s\n", label.c_str());
    fclose(f);
  }
  return 0;
}

}  // namespace standins
