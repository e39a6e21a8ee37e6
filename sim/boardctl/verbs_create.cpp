// create: a complete new board root, laid out like the camera's file system.
//
//   <root>/mnt/nand        NAND data partition: System/{config.ini,version.bin,system_language},
//                          voices/<LANG>/{WOMAN,MAN}, default/{default_sd.tgz,config_*}
//   <root>/mnt/mmc         mount point of the card; the medium is <root>/.board/card (blank)
//   <root>/dev             mem (register window), cmem, watchdog, rtc, i2c/0, mmcblk0[p1], mtdN
//   <root>/sys/class/gpio  gpioN/{direction,value} for every pin of the board
//   <root>/proc            mounts, filesystems, mtd
//   <root>/bin, usr/...    the stand-ins for commands that would act on the PC
//   <root>/etc/asound.conf ALSA's "default" PCM routed into <root>/.board/sound
//   <root>/.board          the board's own state (clock, card, command log, processes)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board_layout.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "standins.h"
#include "verbs.h"

namespace boardctl {
namespace {

int mkdirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/') continue;
    if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

int put(const std::string &path, const std::string &content, mode_t mode = 0644) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && mkdirs(path.substr(0, slash)) != 0) return -1;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  ssize_t n = write(fd, content.data(), content.size());
  int saved = errno;
  close(fd);
  errno = saved;
  return n == static_cast<ssize_t>(content.size()) ? 0 : -1;
}

// A sparse file of `size` bytes.
int put_sparse(const std::string &path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = ftruncate(fd, size);
  close(fd);
  return rc;
}

int copy_file(const std::string &from, const std::string &to, mode_t mode) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    close(in);
    return -1;
  }
  char buf[65536];
  ssize_t n;
  int rc = 0;
  while ((n = read(in, buf, sizeof buf)) > 0) {
    if (write(out, buf, static_cast<size_t>(n)) != n) {
      rc = -1;
      break;
    }
  }
  if (n < 0) rc = -1;
  close(in);
  if (close(out) != 0) rc = -1;
  return rc;
}

// Copies the tree `from` into the folder `to` (made as needed). Skips build stamps.
int copy_tree(const std::string &from, const std::string &to) {
  if (mkdirs(to) != 0) return -1;
  DIR *d = opendir(from.c_str());
  if (d == nullptr) return -1;
  int rc = 0;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." ||
        (name.size() > 6 && name.compare(name.size() - 6, 6, ".stamp") == 0))
      continue;
    std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st;
    if (stat(src.c_str(), &st) != 0) {
      rc = -1;
      break;
    }
    if (S_ISDIR(st.st_mode) ? copy_tree(src, dst) : copy_file(src, dst, st.st_mode)) {
      rc = -1;
      break;
    }
  }
  closedir(d);
  return rc;
}

bool dir_is_empty_or_missing(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT;
  bool empty = true;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  closedir(d);
  return empty;
}

// ALSA configuration of the board: the system's definitions, none of the PC's own settings
// (no hooks: /etc/asound.conf and ~/.asoundrc of the PC are not read), and "default" going to a
// file plugin whose stream is kept by the sound sink inside the board.
std::string asound_conf(const std::string &root) {
  return "# ALSA configuration of a simulated Roadlens board. The default PCM plays into the\n"
         "# board: every stream is kept under " + root + "/.board/sound (out.wav is the latest).\n"
         "</usr/share/alsa/alsa.conf>\n"
         "!@hooks []\n"
         "pcm.!default {\n"
         "    type file\n"
         "    slave.pcm \"null\"\n"
         "    file \"|" + root + "/bin/board-standin soundsink\"\n"
         "    format \"wav\"\n"
         "}\n";
}

std::string proc_mtd() {
  std::string text = "dev:    size   erasesize  name\n";
  char line[96];
  for (const MtdInfo &m : kMtd) {
    // The data partition's size is that of the rest of a 128 MiB NAND.
    uint32_t size = m.size ? m.size : (128u << 20) - (1u << 20) - (1u << 17) - (4u << 20) - (16u << 20);
    snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", m.index, size, kNandEraseBlock, m.name);
    text += line;
  }
  return text;
}

int check(const char *what, int rc) {
  if (rc != 0) fail("create: %s: %s", what, strerror(errno));
  return rc;
}

int make_devices(const std::string &root) {
  const std::string dev = root + "/dev";
  if (check("/dev", mkdirs(dev + "/i2c"))) return 1;
  // Physical memory: the peripheral register window lies at its physical address in the file.
  if (check("/dev/mem", put_sparse(dev + "/mem", kRegWindowBase + kRegWindowSize))) return 1;
  if (check("/dev/cmem", put(dev + "/cmem", ""))) return 1;
  if (check("/dev/watchdog", put(dev + "/watchdog", ""))) return 1;
  if (check("/dev/rtc", put(dev + "/rtc", ""))) return 1;
  if (check("/dev/i2c/0", put(dev + "/i2c/0", ""))) return 1;
  if (check("/dev/mmcblk0", put(dev + "/mmcblk0", ""))) return 1;
  if (check("/dev/mmcblk0p1", put(dev + "/mmcblk0p1", ""))) return 1;
  for (const MtdInfo &m : kMtd) {
    std::string name = dev + "/mtd" + std::to_string(m.index);
    if (check(name.c_str(), put_sparse(name, m.size))) return 1;
    if (check("/dev/mtdblock", put(dev + "/mtdblock" + std::to_string(m.index), ""))) return 1;
  }
  // Harmless devices of the PC that shell commands of the firmware name ("2>/dev/null").
  for (const char *d : {"null", "zero", "urandom"}) {
    std::string link = dev + "/" + d;
    if (check(link.c_str(), symlink((std::string("/dev/") + d).c_str(), link.c_str()))) return 1;
  }
  return 0;
}

int make_pins(const std::string &root) {
  for (const PinInfo &p : kPins) {
    std::string dir = root + "/sys/class/gpio/gpio" + std::to_string(p.pin);
    if (check(dir.c_str(), put(dir + "/direction", p.input ? "in\n" : "out\n"))) return 1;
    if (check(dir.c_str(), put(dir + "/value", p.level ? "1\n" : "0\n"))) return 1;
  }
  return 0;
}

int install_standins(const std::string &root) {
  std::string prog = bin_dir() + "/board-standin";
  if (access(prog.c_str(), X_OK) != 0) return fail("create: %s is missing (build it first)", prog.c_str());
  for (const char *d : {"/bin", "/sbin", "/usr/bin", "/usr/sbin"})
    if (check(d, mkdirs(root + d))) return 1;
  if (check("bin/board-standin", copy_file(prog, root + "/bin/board-standin", 0755))) return 1;
  for (const standins::Command &c : standins::commands()) {
    if (!c.device_command) continue;
    std::string link = root + "/bin/" + c.name;
    if (check(link.c_str(), symlink("board-standin", link.c_str()))) return 1;
  }
  // Commands the firmware names by their absolute paths.
  for (const char *p : {"/usr/bin/amixer", "/usr/sbin/flash_eraseall", "/usr/sbin/nandwrite"}) {
    std::string link = root + p;
    if (check(p, symlink("../../bin/board-standin", link.c_str()))) return 1;
  }
  return 0;
}

// The factory NAND (configuration, version record, language, factory card image, per-language
// defaults) and the voices, made at build time.
int install_nand(const std::string &root) {
  std::string assets = assets_dir();
  struct stat st;
  if (stat((assets + "/nand/System/config.ini").c_str(), &st) != 0)
    return fail("create: the board's assets are missing in %s (build the roadlens_board_assets target)",
                assets.c_str());
  if (check("/mnt/nand", copy_tree(assets + "/nand", root + "/mnt/nand"))) return 1;
  if (check("/mnt/nand/voices", copy_tree(assets + "/voices", root + "/mnt/nand/voices"))) return 1;
  // The recorder's test mode reads its configuration from /etc/sysconfig.
  std::string sys = root + "/etc/sysconfig";
  if (check("/etc/sysconfig", mkdirs(sys + "/Config"))) return 1;
  if (check("/etc/sysconfig", copy_file(assets + "/nand/System/config.ini", sys + "/Config/config.ini", 0644)))
    return 1;
  if (check("/etc/sysconfig", copy_file(assets + "/nand/System/version.bin", sys + "/Config/version.bin", 0644)))
    return 1;
  if (check("/etc/sysconfig",
            copy_file(assets + "/nand/System/system_language", sys + "/system_language", 0644)))
    return 1;
  // The recorder's test mode speaks its prompts from /root.
  if (check("/root", copy_tree(assets + "/voices/ENG/WOMAN", root + "/root"))) return 1;
  // The recorder, when it has been built beside boardctl: the device keeps it in NAND.
  std::string recorder = bin_dir() + "/dashrecd";
  if (access(recorder.c_str(), X_OK) == 0 &&
      check("/mnt/nand/System/dashrecd", copy_file(recorder, root + "/mnt/nand/System/dashrecd", 0755)))
    return 1;
  // The AV server substitute, when it has been built beside boardctl.
  std::string av = bin_dir() + "/av_server.out";
  if (access(av.c_str(), X_OK) == 0) {
    if (check("/mnt/nand/System/av_server.out", copy_file(av, root + "/mnt/nand/System/av_server.out", 0755)))
      return 1;
    if (check("/etc/sysconfig/av_server.out", copy_file(av, sys + "/av_server.out", 0755))) return 1;
  }
  return 0;
}

// Builds the board in the (empty) root `r`. 0, or 1 after a message.
int build_board(const std::string &r) {
  for (const char *d : {"/tmp", "/proc", "/etc", "/root", "/var/log", "/mnt/mmc", "/mnt/nand",
                        "/sys/class/gpio", "/.board/sound"})
    if (check(d, mkdirs(r + d))) return 1;
  if (check("board state", board::create_state(r))) return 1;
  if (make_devices(r) || make_pins(r) || install_standins(r) || install_nand(r)) return 1;
  // The record button is up: every key bit of the register reads 1.
  uint8_t idle[4] = {uint8_t(kButtonIdle), uint8_t(kButtonIdle >> 8), 0, 0};
  int mem = open((r + "/dev/mem").c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = mem >= 0 && pwrite(mem, idle, 4, kButtonRegister) == 4;
  if (mem >= 0) close(mem);
  if (!ok) return fail("create: /dev/mem: cannot set the button register");
  if (check("/proc/filesystems", put(r + "/proc/filesystems",
                                     "nodev\tsysfs\nnodev\trootfs\nnodev\tproc\nnodev\ttmpfs\n"
                                     "\tcramfs\n\tvfat\n\tyaffs\n\tyaffs2\n")))
    return 1;
  if (check("/proc/mtd", put(r + "/proc/mtd", proc_mtd()))) return 1;
  if (check("/etc/asound.conf", put(r + "/etc/asound.conf", asound_conf(r)))) return 1;
  board::write_mount_table();

  // The board is complete: let the other verb groups add their parts.
  CreateContext ctx{r, bin_dir(), assets_dir()};
  for (const CreateHook &h : create_hooks()) {
    if (h.run(ctx) != 0) return fail("create: %s failed", h.name);
  }
  return 0;
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *ftw) {
  if (ftw->level == 0) return 0;
  return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

int create_verb(const Args &args) {
  if (args.size() > 1) return usage_error("create");
  std::string dir = !args.empty() ? args[0] : root();
  if (dir.empty()) {
    const char *env = getenv("ROADLENS_ROOT");
    dir = env ? env : "";
  }
  if (dir.empty()) return usage_error("create");
  if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return fail("create: %s", strerror(errno));
    dir = std::string(cwd) + "/" + dir;
  }
  // The board's programs refuse such a root (their shell commands would break on it).
  if (dir.find_first_of(" \t\n'\"\\$`;&|<>*?()") != std::string::npos)
    return fail("create: %s: a board root must not contain blanks or shell characters", dir.c_str());
  if (!dir_is_empty_or_missing(dir))
    return fail("create: %s exists and is not empty; a board is made in a new or empty folder", dir.c_str());
  struct stat st;
  bool made_dir = stat(dir.c_str(), &st) != 0;
  if (mkdirs(dir) != 0) return fail("create: %s: %s", dir.c_str(), strerror(errno));
  if (int rc = select_board(dir, false)) return rc;
  const std::string r = root();
  if (build_board(r) != 0) {
    // Leave the folder as it was: empty, or not there at all.
    nftw(r.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
    if (made_dir) rmdir(r.c_str());
    return 1;
  }
  printf("board created in %s\n", r.c_str());
  return 0;
}

const VerbRegistrar reg_create{{"create", "create [DIR]", "make a new board root in DIR (new or empty)",
                                create_verb, false}};

}  // namespace
}  // namespace boardctl
