// Verbs for the NAND flash of the board: what each partition holds, a power cut in the middle of
// a flash write, and the data partition's mount as the kernel reports it.
//
//   boardctl flash               each partition: what was written, from which image, SHA-256
//   boardctl flash cut N         the power goes halfway through the N-th nandwrite from now
//   boardctl flash fail N        each of the next N nandwrites fails halfway with an I/O error
//   boardctl nand fs yaffs2|jffs2     what /proc/mounts says /mnt/nand is mounted as
//   boardctl nand kernel yaffs2|none  whether /proc/filesystems lists yaffs2
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "board_io.h"
#include "board_layout.h"
#include "board_procs.h"
#include "flash_record.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "verbs.h"

namespace boardctl {
namespace {

// The bytes [offset, offset + len) of a partition file ("" when it cannot be read).
bool read_span(const std::string &dev, uint64_t offset, uint64_t len, std::string *out) {
  // Opens through plat_open, so dev is a path as the board sees it, such as /dev/mtd2. A read that
  // comes back shorter than len counts as a failure, although the buffer is already sized and
  // zero-filled by then; callers must look at the result, not at the string.
  int fd = plat_open(dev.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out->assign(len, '\0');
  ssize_t got = pread(fd, &(*out)[0], len, static_cast<off_t>(offset));
  plat_close(fd);
  return got == static_cast<ssize_t>(len);
}

// nftw passes its callback no user pointer, so the paths are gathered in this global. The user of
// the list must clear it before each walk.
std::vector<std::string> g_files;
int collect(const char *path, const struct stat *, int type, struct FTW *) {
  // Plain files, folders and symbolic links are kept; entries that nftw reports as unreadable are
  // left out. Returning 0 keeps the walk going, since any other value would end it.
  if (type == FTW_F || type == FTW_D || type == FTW_SL) g_files.push_back(path);
  return 0;
}

// A digest of the whole data partition: every path (relative), its kind and its bytes, in name
// order. Two trees with the same digest hold the same files with the same content.
void show_data_partition(board::State *s) {
  std::string tree = plat_path("/mnt/nand");
  g_files.clear();
  // FTW_PHYS reports links as links instead of following them, so the walk cannot leave the
  // partition's tree. The 32 limits how many folders nftw holds open at once.
  nftw(tree.c_str(), collect, 32, FTW_PHYS);
  // nftw yields entries in whatever order the host's folders give them, so without the sort the
  // same content could produce different digests. All paths share the tree prefix, so sorting full
  // paths orders the relative ones too.
  std::sort(g_files.begin(), g_files.end());
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  unsigned long long files = 0, bytes = 0;
  for (const std::string &p : g_files) {
    std::string rel = p.substr(tree.size());
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    // The NUL marks where the path ends and the content begins: a file /a holding "b" feeds "/a",
    // NUL, "b", while an empty file /ab feeds "/ab", NUL. The partition's root has an empty
    // relative path and goes in as "/".
    std::string head = rel + (S_ISDIR(st.st_mode) ? "/" : "") + '\0';
    EVP_DigestUpdate(ctx, head.data(), head.size());
    // Folders and links contribute their path alone; a link's target is not hashed.
    if (!S_ISREG(st.st_mode)) continue;
    files++;
    FILE *f = fopen(p.c_str(), "rb");
    if (f == nullptr) continue;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      EVP_DigestUpdate(ctx, buf, n);
      bytes += n;
    }
    fclose(f);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two digits for each byte, with a leading zero: 0x0a becomes "0a", so the 32 bytes of a SHA-256
  // give 64 characters.
  for (unsigned i = 0; i < len; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  // Being unmounted takes precedence: the jffs2 flag is consulted only while the partition is
  // mounted.
  printf("mtd4 data        %s, %llu files, %llu bytes, tree sha256 %s\n",
         s->nand_unmounted.load() ? "not mounted"
                                  : (s->nand_not_yaffs2.load() ? "mounted on /mnt/nand as jffs2"
                                                               : "mounted on /mnt/nand as yaffs2"),
         files, bytes, hex.c_str());
}

int show(board::State *s) {
  for (const MtdInfo &m : kMtd) {
    // A size of 0 in kMtd marks the data partition, which takes the rest of the NAND. Its content
    // is a folder tree and not bytes in an mtd file, so it is shown by tree digest rather than by
    // flash record.
    if (m.size == 0) {
      show_data_partition(s);
      continue;
    }
    std::string dev = "/dev/mtd" + std::to_string(m.index);
    standins::FlashRecord rec = standins::flash_record_read(m.index);
    printf("mtd%d %-11s %5u KiB  ", m.index, m.name, m.size / 1024);
    if (rec.state.empty()) {
      printf("as made (never erased or written on this board)\n");
    } else if (rec.state == "erased") {
      printf("erased\n");
    } else {
      std::string now;
      // Only the recorded span is hashed, because the digest in the record covers the image and
      // not the whole partition.
      bool readable = read_span(dev, rec.offset, rec.bytes, &now);
      std::string sha = readable ? standins::sha256_hex(now.data(), now.size()) : "";
      // The order of the tests matters: an interrupted write is reported as such before any
      // comparison, and an unreadable span is told apart from one whose digest differs.
      const char *verdict = rec.state == "writing" ? "write interrupted"
                            : !readable            ? "unreadable"
                            : sha == rec.sha256    ? "content matches the image"
                                                   : "content differs from the image";
      printf("%s %llu bytes from %s, sha256 %s (%s)\n", rec.state.c_str(),
             static_cast<unsigned long long>(rec.bytes), rec.image.c_str(), sha.c_str(), verdict);
    }
  }
  int cut = s->mtd_cut_nth.load();
  // Zero means that no cut is planned, so "flash cut 0" cancels one.
  if (cut > 0) printf("power cut planned halfway through nandwrite %d from now\n", cut);
  return 0;
}

// The console from byte `from` on.
std::string console_since(long from) {
  std::string text;
  FILE *f = fopen((root() + "/var/log/console").c_str(), "rb");
  if (f == nullptr) return text;
  // An offset at or past the end of the console gives an empty string, the same result as a
  // missing console file.
  if (fseek(f, from, SEEK_SET) == 0) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  }
  fclose(f);
  return text;
}

bool flash_writer_running() {
  for (const standins::BoardProcess &p : standins::board_processes())
    if (standins::process_matches(p, "flashkeeper") || standins::process_matches(p, "flashkeeperlooping")) return true;
  return false;
}

}  // namespace

// Waits for a flash writer started by bootkeeper to finish, then judges the run from the console
// text after byte `from`. Returns 0 when the package was written, 1 for any other ending, and -1
// without waiting when the board state is not mapped or the console shows no handover since
// `from`.
int flash_upgrade_outcome(long from, bool quiet) {
  board::State *s = board::state();
  if (s == nullptr || console_since(from).find("running >>>>>>>>>>>> ") == std::string::npos) return -1;
  // The flash writer's own pace sets how long this takes (the board clock drives its pauses); a
  // halted or looping writer says so on the console and keeps running.
  std::string text;
  for (;;) {
    text = console_since(from);
    if (s->rebooted.load() || !flash_writer_running()) break;
    if (text.find("waiting for the power to go") != std::string::npos) break;
    // The looping banner alone does not end the wait; the closing END<<< must have appeared as
    // well.
    if (text.find("NEW UPGRADE LOOPING") != std::string::npos && text.find("END<<<") != std::string::npos) break;
    usleep(100 * 1000);
  }
  // Read once, so that the verdict and the note printed after it agree.
  const bool restarted = s->rebooted.load() != 0;
  const char *what;
  int rc = 1;
  // The first match wins, so specific messages come before general ones, and failures come before
  // the restart test. With "FAILED: a flash write failed" on the console and the board restarted,
  // rc stays 1 and the printed line ends with "(the board restarted)". Only the looping and the
  // restarted branches set rc to 0, through the comma operator.
  if (text.find("package refused, nothing written") != std::string::npos)
    what = "the flash writer refused the package; nothing was written";
  else if (text.find("package refused: the patch was not installed") != std::string::npos)
    what = "the flash writer refused the package; the NAND data was restored";
  else if (text.find("the attempt count cannot be kept") != std::string::npos)
    what = "the flash writer cannot keep its attempt count; it stopped";
  else if (text.find("gave up: the package failed to write") != std::string::npos)
    what = "the flash writer gave up on a package that failed to write";
  else if (text.find("FAILED: a flash write failed") != std::string::npos)
    what = "a flash write failed; the package stays on the card for the next start";
  else if (text.find("returned without a restart") != std::string::npos)
    what = "the flash writer returned without a restart";
  else if (text.find("waiting for the power to go") != std::string::npos)
    what = "the flash writer refused the package and waits for the power to go";
  else if (!restarted && text.find("NEW UPGRADE LOOPING") != std::string::npos)
    what = "the looping flash writer wrote the package; it stays on the card", rc = 0;
  else if (restarted)
    what = "upgraded and restarted", rc = 0;
  else
    what = "the flash writer ended without a restart";
  std::string line = std::string("bootkeeper handed over to the flash writer: ") + what;
  // The verdict is added to the board's console even when quiet is set; quiet silences only the
  // line for the PC's user.
  if (FILE *f = fopen((root() + "/var/log/console").c_str(), "a")) {
    fprintf(f, "[boot] %s\n", line.c_str());
    fclose(f);
  }
  if (!quiet) printf("%s%s\n", line.c_str(), restarted && rc != 0 ? " (the board restarted)" : "");
  return rc;
}

namespace {

int flash_verb(const Args &args) {
  board::State *s = board::state();
  if (s == nullptr) return fail("the board's state cannot be mapped");
  if (args.empty()) return show(s);
  long n;
  // parse_long stands before the range tests because n has no value until it succeeds. The upper
  // bound keeps the cast to 32 bits exact, and a number that is malformed or out of range falls
  // through to the usage error.
  if (args.size() == 2 && args[0] == "cut" && parse_long(args[1], &n) && n >= 0 && n < 1000000) {
    s->mtd_cut_nth.store(static_cast<int32_t>(n));
    return 0;
  }
  if (args.size() == 2 && args[0] == "fail" && parse_long(args[1], &n) && n >= 0 && n < 1000000) {
    if (standins::flash_fail_set(static_cast<int>(n)) != 0) return fail("flash fail: %s", strerror(errno));
    return 0;
  }
  // Unlike cut and fail, a hold does not accept 0; "flash release" is the way to end one.
  if (args.size() == 2 && args[0] == "hold" && parse_long(args[1], &n) && n > 0 && n < 1000000) {
    if (standins::flash_hold_set(static_cast<int>(n)) != 0) return fail("flash hold: %s", strerror(errno));
    return 0;
  }
  if (args.size() == 1 && args[0] == "held") {
    printf("%s\n", standins::flash_held() ? "yes" : "no");
    return 0;
  }
  if (args.size() == 1 && args[0] == "release") {
    if (standins::flash_release() != 0) return fail("flash release: %s", strerror(errno));
    return 0;
  }
  return usage_error("flash");
}

// The list without yaffs. With the two yaffs lines appended it equals the text that create writes,
// so a change to either list must be made in both.
const char kFilesystems[] = "nodev\tsysfs\nnodev\trootfs\nnodev\tproc\nnodev\ttmpfs\n\tcramfs\n\tvfat\n";

int nand_verb(const Args &args) {
  board::State *s = board::state();
  if (s == nullptr) return fail("the board's state cannot be mapped");
  if (args.size() != 2) return usage_error("nand");
  if (args[0] == "fs" && (args[1] == "yaffs2" || args[1] == "jffs2")) {
    // The flag is stored first because write_mount_table takes no argument and has to find the
    // type in the board's state.
    s->nand_not_yaffs2.store(args[1] != "yaffs2");
    board::write_mount_table();
    return 0;
  }
  // This touches only the list of supported file systems, not the mount: the board can report a
  // yaffs2 mount while the kernel lists no yaffs2. "none" drops both the yaffs and the yaffs2
  // line.
  if (args[0] == "kernel" && (args[1] == "yaffs2" || args[1] == "none")) {
    std::string text = std::string(kFilesystems) + (args[1] == "yaffs2" ? "\tyaffs\n\tyaffs2\n" : "");
    if (write_device_file("/proc/filesystems", text) != 0)
      return fail("/proc/filesystems: %s", strerror(errno));
    return 0;
  }
  return usage_error("nand");
}

const VerbRegistrar reg_flash{{"flash", "flash [cut N | fail N | hold N | held | release]",
                               "the NAND partitions' content; cut the power during the N-th flash write; "
                               "make the next N flash writes fail halfway (I/O error); hold the N-th MTD "
                               "tool from now before it touches its partition (held: yes/no) until released",
                               flash_verb}};
const VerbRegistrar reg_nand{{"nand", "nand fs yaffs2|jffs2 | nand kernel yaffs2|none",
                              "how the kernel reports the NAND data partition (/proc/mounts, /proc/filesystems)",
                              nand_verb}};

}  // namespace
}  // namespace boardctl
