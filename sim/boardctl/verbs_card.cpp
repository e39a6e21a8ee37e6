// Verbs for the SD card in the slot: insert and pull it, flip its write-protect switch, fill it,
// make it fail (every write, or the N-th write from now), and show what the board sees.
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "board_io.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "verbs.h"

namespace boardctl {
namespace {

board::State *state_or_fail() {
  board::State *s = board::state();
  if (s == nullptr) fail("the board's state cannot be mapped");
  return s;
}

// Device nodes of the card for each partition layout ("p1": one primary partition, the usual
// card; "p5": a logical partition; "whole": no partition table).
const char *const kLayoutP1[] = {"/dev/mmcblk0", "/dev/mmcblk0p1", nullptr};
const char *const kLayoutP5[] = {"/dev/mmcblk0", "/dev/mmcblk0p5", nullptr};
const char *const kLayoutWhole[] = {"/dev/mmcblk0", nullptr};

// Removes every /dev/mmcblk* node of the board.
int remove_card_nodes() {
  std::string dev = plat_path("/dev");
  DIR *d = opendir(dev.c_str());
  if (d == nullptr) return -1;
  int rc = 0;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, "mmcblk", 6) != 0) continue;
    if (unlink((dev + "/" + e->d_name).c_str()) != 0) rc = -1;
  }
  closedir(d);
  return rc;
}

int insert(board::State *s, const std::string &layout) {
  const char *const *nodes = layout == "p5" ? kLayoutP5 : layout == "whole" ? kLayoutWhole : kLayoutP1;
  remove_card_nodes();
  s->card_unmountable.store(0);  // a card put in is a card that mounts, until told otherwise
  board::card_used_forget();
  for (int i = 0; nodes[i]; i++)
    if (write_device_file(nodes[i], "") != 0) return fail("%s: %s", nodes[i], strerror(errno));
  s->card_present.store(1);
  return 0;
}

int remove_card(board::State *s) {
  s->card_present.store(0);
  if (remove_card_nodes() != 0) return fail("cannot remove the card's device nodes: %s", strerror(errno));
  return 0;
}

struct ErrnoName {
  const char *name;
  int value;
};
const ErrnoName kErrnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EROFS", EROFS},
                             {"ENOMEM", ENOMEM}, {"EFBIG", EFBIG},   {"EDQUOT", EDQUOT},
                             {"ENXIO", ENXIO},   {"EBADF", EBADF},   {"EINVAL", EINVAL}};

bool parse_errno(const std::string &word, int *out) {
  for (const ErrnoName &e : kErrnos)
    if (word == e.name) {
      *out = e.value;
      return true;
    }
  long v;
  if (parse_long(word, &v) && v > 0 && v < 4096) {
    *out = static_cast<int>(v);
    return true;
  }
  return false;
}

uint64_t g_used_bytes;
int add_used(const char *, const struct stat *st, int type, struct FTW *) {
  if (type == FTW_F) g_used_bytes += static_cast<uint64_t>(st->st_size);
  return 0;
}

int status(board::State *s) {
  g_used_bytes = 0;
  nftw(board::card_dir().c_str(), add_used, 16, FTW_PHYS);
  printf("present:   %s\n", s->card_present.load() ? "yes" : "no");
  printf("mounted:   %s\n", s->card_mounted.load() ? (s->card_mount_ro.load() ? "yes, read-only" : "yes") : "no");
  printf("protected: %s\n", s->card_wp.load() ? "yes" : "no");
  printf("full:      %s\n", s->card_full.load() ? "yes" : "no");
  printf("failing:   %s\n", s->card_failing.load() ? "yes (every write: EIO)" : "no");
  printf("mountable: %s\n", s->card_unmountable.load() ? "no (mount fails: EINVAL)" : "yes");
  int nth = s->card_fail_nth.load();
  if (nth > 0) {
    int e = s->card_fail_errno.load();
    printf("trap:      write %d from now fails with %s\n", nth, strerror(e ? e : EIO));
  } else {
    printf("trap:      none\n");
  }
  printf("capacity:  %llu bytes\n", static_cast<unsigned long long>(s->card_capacity.load()));
  printf("used:      %llu bytes\n", static_cast<unsigned long long>(g_used_bytes));
  printf("writes:    %u\n", s->card_writes.load());
  if (s->card_stall_ms.load() > 0) {
    if (s->card_stall_every_s.load() > 0)
      printf("stall:     one write every %d s held %d ms\n", s->card_stall_every_s.load(), s->card_stall_ms.load());
    else
      printf("stall:     every write held %d ms\n", s->card_stall_ms.load());
  }
  FILE *f = fopen(board::private_path("card.label").c_str(), "r");
  char buf[64] = "";
  if (f) {
    if (!fgets(buf, sizeof buf, f)) buf[0] = '\0';
    fclose(f);
  }
  buf[strcspn(buf, "\n")] = '\0';
  printf("label:     %s\n", buf[0] ? buf : "(none)");
  return 0;
}

// Puts the camera's folder tree on the card as the boot supervisor's card initialisation leaves
// it: the factory card image from NAND, then the NAND's reference configuration and version
// record in its Config folder. For tests that start the recorder without the boot supervisor.
int prepare(board::State *s) {
  if (!s->card_present.load()) return fail("card prepare: no card in the slot");
  std::string image = plat_path("/mnt/nand/default/default_sd.tgz");
  std::string card = board::card_dir();
  std::string cmd = "tar -xzf '" + image + "' -C '" + card + "'";
  int rc = system(cmd.c_str());
  if (rc != 0) return fail("card prepare: unpacking %s failed", image.c_str());
  for (const char *name : {"config.ini", "version.bin"}) {
    std::string from = plat_path((std::string("/mnt/nand/System/") + name).c_str());
    std::string content;
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr) continue;  // no reference copy: the image's file stays
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) content.append(buf, n);
    fclose(in);
    std::string to = card + "/Roadlens/Config/" + name;
    FILE *out = fopen(to.c_str(), "wb");
    if (out == nullptr || fwrite(content.data(), 1, content.size(), out) != content.size()) {
      if (out) fclose(out);
      return fail("card prepare: %s: %s", to.c_str(), strerror(errno));
    }
    if (fclose(out) != 0) return fail("card prepare: %s: %s", to.c_str(), strerror(errno));
  }
  return 0;
}

// The first entry under `dir` that a FAT card cannot hold (a symlink, a device, a FIFO, a
// socket): "" when there is none.
thread_local std::string t_not_fat;
int find_not_fat(const char *path, const struct stat *st, int type, struct FTW *) {
  if (type == FTW_SL || type == FTW_SLN || (type == FTW_F && !S_ISREG(st->st_mode))) {
    t_not_fat = path;
    return 1;
  }
  return 0;
}
std::string not_fat_entry(const std::string &dir) {
  t_not_fat.clear();
  nftw(dir.c_str(), find_not_fat, 16, FTW_PHYS);
  return t_not_fat;
}

// Copies the files of a PC folder onto the card, as a person does with a card reader (a firmware
// package made by mkpackage, for instance). The folder's content lands at the card's top. A FAT
// card holds only folders and regular files: a folder with a symlink or a special file in it is
// refused (a symlink copied as it is would lead the board's programs out of the board).
int load(board::State *s, const std::string &dir) {
  if (!s->card_present.load()) return fail("card load: no card in the slot");
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("card load: %s is not a folder", dir.c_str());
  std::string bad = not_fat_entry(dir);
  if (!bad.empty())
    return fail("card load: %s is a symlink or a special file, which a FAT card cannot hold; nothing was copied "
                "(copy the file it stands for instead)", bad.c_str());
  bad = not_fat_entry(board::card_dir());
  if (!bad.empty())
    return fail("card load: the card holds %s, a symlink or a special file; nothing was copied (remove it first)",
                bad.c_str());
  std::string from = dir + "/.";
  std::string to = board::card_dir();
  pid_t pid = fork();
  if (pid < 0) return fail("card load: %s", strerror(errno));
  if (pid == 0) {
    execlp("cp", "cp", "-R", "--preserve=mode", "--", from.c_str(), to.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("card load: %s", strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("card load: copying %s failed", dir.c_str());
  return 0;
}

int card_verb(const Args &args) {
  if (args.empty()) return usage_error("card");
  board::State *s = state_or_fail();
  if (s == nullptr) return 1;
  const std::string &what = args[0];
  size_t n = args.size();
  if (what == "insert" && n <= 2) {
    std::string layout = n == 2 ? args[1] : "p1";
    if (layout != "p1" && layout != "p5" && layout != "whole") return usage_error("card");
    return insert(s, layout);
  }
  if (n == 1) {
    if (what == "remove") return remove_card(s);
    if (what == "protect" || what == "unprotect") {
      s->card_wp.store(what == "protect");
      return 0;
    }
    if (what == "fill" || what == "unfill") {
      s->card_full.store(what == "fill");
      return 0;
    }
    if (what == "fail" || what == "heal") {
      s->card_failing.store(what == "fail");
      if (what == "heal") s->card_fail_nth.store(0);
      return 0;
    }
    if (what == "unmountable" || what == "mountable") {
      s->card_unmountable.store(what == "unmountable");
      return 0;
    }
    if (what == "status") return status(s);
    if (what == "prepare") {
      int rc = prepare(s);
      board::card_used_forget();  // files put on the card behind the card layer
      return rc;
    }
  }
  if (what == "fail-write" && (n == 2 || n == 3)) {
    long nth;
    int err = EIO;
    if (!parse_long(args[1], &nth) || nth < 1 || nth > 1000000000) return usage_error("card");
    if (n == 3 && !parse_errno(args[2], &err)) return fail("unknown errno '%s'", args[2].c_str());
    s->card_fail_errno.store(err);
    s->card_fail_nth.store(static_cast<int32_t>(nth));
    return 0;
  }
  if (what == "load" && n == 2) {
    int rc = load(s, args[1]);
    board::card_used_forget();
    return rc;
  }
  if (what == "writeback" && n <= 2) {
    if (n == 1) {
      printf("%g\n", s->card_writeback_ms.load() / 1000.0);
      return 0;
    }
    double secs;
    if (!parse_double(args[1], &secs) || !(secs >= 0) || secs > 3600) return usage_error("card");
    s->card_writeback_ms.store(static_cast<int32_t>(secs * 1000 + 0.5));
    return 0;
  }
  if (what == "capacity" && n == 2) {
    long mib;
    if (!parse_long(args[1], &mib) || mib < 1) return usage_error("card");
    s->card_capacity.store(static_cast<uint64_t>(mib) << 20);
    s->card_used_est.store(0);  // measured again at the next write
    return 0;
  }
  if (what == "stall" && (n == 2 || n == 3)) {
    long ms, every = 0;
    if (!parse_long(args[1], &ms) || ms < 0 || ms > 600000) return usage_error("card");
    if (n == 3 && (!parse_long(args[2], &every) || every < 1 || every > 86400)) return usage_error("card");
    s->card_stall_every_s.store(static_cast<int32_t>(every));
    s->card_stall_last_ms.store(0);
    s->card_stall_ms.store(static_cast<int32_t>(ms));
    return 0;
  }
  return usage_error("card");
}

const VerbRegistrar reg_card{
    {"card",
     "card insert [p1|p5|whole]|remove|unmountable|mountable|protect|unprotect|fill|unfill|fail|heal|"
     "fail-write N [ERRNO]|capacity MIB|stall MS [EVERY_S]|writeback [SECONDS]|prepare|load DIR|status",
     "the SD card in the slot", card_verb}};

}  // namespace
}  // namespace boardctl
