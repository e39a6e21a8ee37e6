// The run of the flash writer: start, image detection, checks, the NAND data update through the
// patch archive, the image writes, and the end (restart, or the looping end of the factory).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "flashkeeper.h"
#include "language.h"
#include "log.h"
#include "package_check.h"
#include "package_check_image.h"
#include "package_check_patch.h"
#include "package_sig.h"
#include "pins.h"
#include "platform/plat.h"

// Console lines in Korean, in the EUC-KR code page of the device's console.
// The boot supervisor's count of hand-overs of the package on the card.
#define FK_HANDOVERS "/mnt/nand/System/handovers"

#define KO_PATCH_OK "\xc6\xd0\xc4\xa1\xc6\xc4\xc0\xcf \xbe\xf7\xb1\xd7\xb7\xb9\xc0\xcc\xb5\xe5 \xb0\xa8\xc1\xf6..ok [%s]\n"
#define KO_PATCH_LATER \
  "\xc6\xd0\xc4\xa1\xc6\xc4\xc0\xcf \xbe\xf7\xb1\xd7\xb7\xb9\xc0\xcc\xb5\xe5 \xb0\xa8\xc1\xf6 but!! kernel/rootfs upgrade plz..[%s]\n"
#define KO_KERNEL_OK "\xc4\xbf\xb3\xce \xbe\xf7\xb1\xd7\xb7\xb9\xc0\xcc\xb5\xe5 \xb0\xa8\xc1\xf6..ok [%s]\n"
#define KO_ROOTFS_OK \
  "\xb7\xe7\xc6\xae\xc6\xc4\xc0\xcf\xbd\xc3\xbd\xba\xc5\xdb \xbe\xf7\xb1\xd7\xb7\xb9\xc0\xcc\xb5\xe5 \xb0\xa8\xc1\xf6..ok [%s]\n"
#define KO_BOOT_OK "\xc0\xaf\xba\xce\xc6\xae \xbe\xf7\xb1\xd7\xb7\xb9\xc0\xcc\xb5\xe5 \xb0\xa8\xc1\xf6..ok [%s]\n"
#define KO_PATCH_KEPT                                                                                         \
  "\xc6\xd0\xc4\xa1\xc6\xc4\xc0\xcf\xc0\xcc \xc0\xd6\xbe\xfa\xc1\xf6\xb8\xb8 yaffs\xbf\xa1\xb4\xeb\xc7\xd1 " \
  "\xb8\xc5\xc4\xaa\xc0\xcc \xbe\xc8\xb5\xc7\xbe\xee \xbe\xf7\xb1\xd7\xb7\xb9\xc0\xcc\xb5\xe5 "             \
  "\xbe\xc8\xc7\xdf\xc0\xbd. \xc0\xe7\xba\xce\xc6\xc3 \xc8\xc4 \xc7\xd2\xb0\xcd\xc0\xd3"

namespace {

const char *const kPromptCopies[] = {"bootkeeper", "version_miss", "exception_power_off", "model_info_different"};

void end_line(void) {
  printf(">>>>>>>>>>>>>>>>>>[flashkeeper:%s:%d] END<<<<<<<<<<<<<<<<<<<<\n", __func__, __LINE__);
  fflush(stdout);
}

bool exists(const char *path) {
  struct stat st;
  return plat_stat(path, &st) == 0;
}

// Runs a command; true when it ran and ended with status 0.
bool run_ok(const char *cmd) {
  int st = plat_system(cmd);
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The last line a command prints ("" when none), at most `len` - 1 bytes of it.
void last_line(const char *cmd, char *out, size_t len) {
  out[0] = '\0';
  FILE *p = plat_popen(cmd, "r");
  if (p == nullptr) return;
  char line[256];
  while (fgets(line, sizeof line, p) != nullptr) snprintf(out, len, "%s", line);
  plat_pclose(p);
}

// The n-th (from 1) blank-separated field of a line.
std::string field(const char *line, int n) {
  std::string s(line), f;
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    pos = s.find_first_not_of(" \t\r\n", pos);
    if (pos == std::string::npos) return "";
    size_t end = s.find_first_of(" \t\r\n", pos);
    f = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? s.size() : end;
  }
  return f;
}

// The check file of an image: its name with ".sue" appended; the patch's may also be named
// "patch_QM730.sue" (the boot supervisor finds a package by either pair).
std::string sue_of(const char *image) {
  std::string sue = std::string(image) + ".sue";
  if (strcmp(image, FK_PATCH_IMAGE) == 0 && !exists(sue.c_str()) && exists(FK_PATCH_SUE_SHORT))
    return FK_PATCH_SUE_SHORT;
  return sue;
}

void mark_touched(const FkRun *run, int bit, bool touched);

// Writes one image from its private copy: erase, write, then read the partition back and compare
// it with the copy; tried up to FK_WRITE_TRIES times while a tool fails or the partition does not
// hold the copy. A partition that already holds the copy (a run cut short after this write) is
// left as it is. False when every try failed: the partition is then not what the image holds,
// and the package stays on the card for the next start.
bool write_image(const FkRun *run, const FkCopy &c, const char *erase_cmd, const char *write_fmt,
                 bool pause_after_erase, const char *erasing, const char *writing, const char *done) {
  const char *device = FLASH_IMAGES[c.flash].device;
  std::string why;
  printf("%s upgrade\n", c.path);
  if (fk_partition_holds(device, c.data, &why) == 1) {
    mark_touched(run, c.bit, false);
    printf("%s already holds %s: not written again\n", device, c.path);
    printf("%s\n", done);
    return true;
  }
  char cmd[512];
  snprintf(cmd, sizeof cmd, write_fmt, c.copy.c_str());
  mark_touched(run, c.bit, true);
  for (int attempt = 1; attempt <= FK_WRITE_TRIES; attempt++) {
    printf("%s\n", erasing);
    fflush(stdout);
    bool ok = run_ok(erase_cmd);
    if (pause_after_erase) plat_sleep(1);
    printf("%s\n", writing);
    fflush(stdout);
    ok = run_ok(cmd) && ok;
    plat_sleep(1);
    if (ok && fk_partition_holds(device, c.data, &why) == 1) {
      mark_touched(run, c.bit, false);
      printf("%s\n", done);
      return true;
    }
    if (ok) printf("[Firmware Upgrade] : %s read back: %s\n", c.path, why.c_str());
    printf("[Firmware Upgrade] : %s write failed (try %d of %d)\n", c.path, attempt, FK_WRITE_TRIES);
    LOG_AT(LOG_NAND, "flash write of %s failed (try %d of %d)\n", c.path, attempt, FK_WRITE_TRIES);
  }
  return false;
}

const FkCopy *copy_of(const FkRun *run, int bit) {
  for (const FkCopy &c : run->copies)
    if (c.bit == bit && c.flash >= 0) return &c;
  return nullptr;
}

// Sets the package aside in `dest` (so that the next start boots normally), says why on the
// console and in the log, plays `prompt` and restarts the board.
[[noreturn]] void set_aside_and_restart(const FkRun *run, const char *dest, const char *why, int prompt) {
  printf("[Firmware Upgrade] : %s\n", why);
  LOG_AT(LOG_NAND, "%s\n", why);
  if (!run->looping) {
    plat_system("rm -rf " FK_CARD_SYSTEM "/upgrade_refused " FK_CARD_SYSTEM "/upgrade_failed");
    if (plat_rename(FK_CARD_SYSTEM "/upgrade", dest) != 0) {
      LOG_AT(LOG_NAND, "the package cannot be set aside: %s\n", strerror(errno));
      plat_system("rm -rf " FK_CARD_SYSTEM "/upgrade");
    }
    plat_unlink(FK_ATTEMPTS_FILE);
    plat_unlink(FK_HANDOVERS);
    printf("[Firmware Upgrade] : the package is kept in %s; the camera starts with its firmware as it is\n", dest);
  }
  plat_system("rm -rf " FK_COPY_DIR);
  sync();
  audio_play(prompt);
  plat_sleep(4);
  end_line();
  fflush(stdout);
  reboot_set();
  plat_system("reboot");
  plat_sleep(5);
  exit(0);
}

// Reads the check file of an image once (12 bytes at most are used). 0, or -1 with the reason.
int read_sue(const std::string &sue, std::vector<unsigned char> *out, std::string *why) {
  if (fk_read_once(sue.c_str(), 4096, out, why) != 0 || out->size() < static_cast<size_t>(SUE_FILE_LEN)) {
    *why = "the check file " + sue + " is not a file of " + std::to_string(SUE_FILE_LEN) + " bytes";
    return -1;
  }
  return 0;
}

// The manifest entry of a card file (device path under the System folder) must match the copy.
bool listed_and_same(const std::map<std::string, PackageEntry> &listed, const char *path,
                     const std::vector<unsigned char> &data, std::string *why) {
  const std::string rel = std::string(path).substr(strlen(FK_CARD_SYSTEM "/"));
  auto it = listed.find(rel);
  if (it == listed.end()) {
    *why = rel + ": not in the manifest";
    return false;
  }
  if (it->second.size != data.size() || it->second.sha256 != package_sha256_hex(data.data(), data.size())) {
    *why = rel + ": content differs from the manifest";
    return false;
  }
  return true;
}

// Checks every image the package carries before anything is erased or unpacked. Each file is
// read once into a private copy; the check file, the fit in its partition, the kind, the
// signature's entry (on a camera built with a package key) and, for the patch, the members of
// its archive are judged on that copy, and the copy is what is written later. Sets the image bits
// and the patch flags. On the first failure the package is set aside with the reason, and the
// board restarts unchanged.
void check_package(FkRun *run) {
  struct Image {
    const char *path;
    int bit;         // 0: the patch
    int flash;       // FlashImage, or -1
    const char *ok_line;
  } images[] = {{FK_PATCH_IMAGE, 0, -1, nullptr},
                {FK_KERNEL_IMAGE, FK_IMG_KERNEL, FLASH_KERNEL, KO_KERNEL_OK},
                {FK_ROOTFS_IMAGE, FK_IMG_ROOTFS, FLASH_ROOTFS, KO_ROOTFS_OK},
                {FK_BOOT_IMAGE, FK_IMG_BOOT, FLASH_BOOT, KO_BOOT_OK}};
  std::string why;
  const auto refuse = [run](const std::string &reason) {
    set_aside_and_restart(run, FK_CARD_SYSTEM "/upgrade_refused", ("package refused, nothing written: " + reason).c_str(),
                          11);
  };
  // A camera built with a package key judges every copy against the signed manifest, read once.
  std::map<std::string, PackageEntry> listed;
  unsigned char key[PACKAGE_PUBKEY_LEN];
  const bool signed_build = package_builtin_key(key) == 0;
  if (signed_build) {
    if (package_manifest_load(plat_path(FK_CARD_SYSTEM), key, &listed, &why) != 0) refuse(why);
    // Every image the manifest lists must be here: a package with a part removed is not written.
    for (const auto &item : listed) {
      const std::string dev = std::string(FK_CARD_SYSTEM "/") + item.first;
      if (item.first.compare(0, 8, "upgrade/") == 0 && !exists(dev.c_str())) refuse(item.first + ": listed but missing");
    }
  }
  for (const Image &im : images) {
    struct stat ist;
    if (plat_stat(im.path, &ist) != 0) {
      if (errno == ENOENT) continue;  // not carried
      refuse(std::string(im.path) + " cannot be read: " + strerror(errno));
    }
    FkCopy c;
    c.path = im.path;
    c.sue = sue_of(im.path);
    c.bit = im.bit;
    c.flash = im.flash;
    std::vector<unsigned char> sue;
    const uint64_t limit = im.flash >= 0 ? FLASH_IMAGES[im.flash].partition : FK_PATCH_MAX;
    if (!exists(c.sue.c_str())) refuse(std::string(im.path) + " has no check file");
    // The fit comes before the checksum: a huge image is refused without being read.
    if (read_sue(c.sue, &sue, &why) != 0) refuse(why);
    if (fk_read_once(im.path, limit, &c.data, &why) != 0) refuse(why);
    // Fit and kind from the size and the header, then the check file, then the kind's own
    // checksums over the whole copy.
    char reason[512] = "";
    const FlashImage which = static_cast<FlashImage>(im.flash);
    if (im.flash >= 0 && flash_image_judge(which, c.data.size(), c.data.data(), c.data.size() < 64 ? c.data.size() : 64,
                                           reason, sizeof reason) != 0)
      refuse(reason);
    if (check_sue_buffer(c.data.data(), c.data.size(), sue.data(), sue.size(), im.path, c.sue.c_str(),
                         &run->verdict) != 0)
      refuse(std::string(im.path) + " does not match its check file " + c.sue);
    if (im.flash >= 0 && flash_image_judge_whole(which, c.data.data(), c.data.size(), reason, sizeof reason) != 0)
      refuse(reason);
    if (signed_build && (!listed_and_same(listed, im.path, c.data, &why) || !listed_and_same(listed, c.sue.c_str(), sue, &why)))
      refuse(why);
    if ((im.flash == FLASH_KERNEL || im.flash == FLASH_BOOT) &&
        (!exists("/usr/sbin/flash_eraseall") || !exists("/usr/sbin/nandwrite")))
      refuse("the system's flash_eraseall or nandwrite is missing");
    if (im.flash == FLASH_ROOTFS) {
      // The root file system is written with the package's own tools: copied once as well.
      for (const char *tool : {"flash_eraseall", "nandwrite"}) {
        const std::string path = std::string(FK_CARD_SYSTEM "/") + tool;
        std::vector<unsigned char> bin;
        std::string copy;
        if (!exists(path.c_str())) refuse("RootFS upgrade fail.. flash_eraseall or nandwrite not exist..");
        if (fk_read_once(path.c_str(), FK_PATCH_MAX, &bin, &why) != 0) refuse(why);
        if (signed_build && !listed_and_same(listed, path.c_str(), bin, &why)) refuse(why);
        if (fk_write_copy(tool, bin, 0700, &copy, &why) != 0) refuse(why);
      }
      run->rootfs_tools = FK_COPY_DIR;
    }
    const char *base = strrchr(im.path, '/') + 1;
    if (fk_write_copy(base, c.data, 0600, &c.copy, &why) != 0) refuse(why);
    if (im.flash < 0) {
      std::vector<TarMember> members;
      std::string reason;
      PatchReview review;
      if (patch_list(c.copy.c_str(), &members, &reason) != 0) refuse(std::string(im.path) + " cannot be listed: " + reason);
      patch_review(members, &review);
      if (!review.refused.empty()) refuse(std::string(im.path) + " holds a member the camera does not install: " + review.refused[0]);
      run->patch_voices = review.voices;
      run->patch_copy = c.copy;
      run->patch_valid = true;
      if (run->nand == FK_NAND_READY) {
        printf(KO_PATCH_OK, FK_PATCH_IMAGE);
        run->patch_usable = true;
      } else {
        printf(KO_PATCH_LATER, FK_PATCH_IMAGE);
      }
    } else {
      run->images |= im.bit;
      printf(im.ok_line, im.path);
    }
    run->copies.push_back(std::move(c));
  }
}

// The attempt record on the card: which package it belongs to, how many starts failed to write
// it (a write or its read-back failed after every try; a start cut short by the power is not
// counted), and which partitions were erased and not yet written back whole ("touched"; image
// bits). A package is set aside after FK_MAX_ATTEMPTS failed starts only while no partition is
// touched: once one is, the package is the only thing that can repair it.
struct Attempts {
  std::string package;
  int failures = 0;
  int touched = 0;
};

// The package's identity: SHA-256 over its copies' SHA-256 values, 16 hex digits.
std::string package_id(const FkRun *run) {
  std::string all;
  for (const FkCopy &c : run->copies) all += package_sha256_hex(c.data.data(), c.data.size());
  return package_sha256_hex(all.data(), all.size()).substr(0, 16);
}

Attempts attempts_read() {
  Attempts a;
  FILE *f = plat_fopen(FK_ATTEMPTS_FILE, "r");
  if (f == nullptr) return a;
  char line[128];
  while (fgets(line, sizeof line, f) != nullptr) {
    char id[64];
    int n;
    if (sscanf(line, "package=%63s", id) == 1) a.package = id;
    else if (sscanf(line, "failures=%d", &n) == 1 && n >= 0) a.failures = n;
    else if (sscanf(line, "touched=%d", &n) == 1 && n >= 0) a.touched = n;
  }
  fclose(f);
  return a;
}

// Writes the record and reads it back. False when it cannot be kept.
bool attempts_write(const Attempts &a) {
  FILE *f = plat_fopen(FK_ATTEMPTS_FILE, "w");
  if (f == nullptr) return false;
  fprintf(f, "package=%s\nfailures=%d\ntouched=%d\n", a.package.c_str(), a.failures, a.touched);
  bool ok = fflush(f) == 0;
  ok = fclose(f) == 0 && ok;
  sync();
  const Attempts back = attempts_read();
  return ok && back.package == a.package && back.failures == a.failures && back.touched == a.touched;
}

// The names of the touched partitions.
std::string touched_names(int touched) {
  std::string s;
  if (touched & FK_IMG_BOOT) s += " the boot loader (mtd0)";
  if (touched & FK_IMG_KERNEL) s += " the kernel (mtd2)";
  if (touched & FK_IMG_ROOTFS) s += " the root file system (mtd3)";
  return s.empty() ? s : s.substr(1);
}

Attempts g_attempts;
bool g_attempts_kept = true;

// Before the first write of this start: the record is tied to this package; a package that failed
// on FK_MAX_ATTEMPTS starts is set aside when nothing is touched, and so is one whose record
// cannot be kept (nothing is erased without a count that bounds the retries).
void begin_attempt(FkRun *run) {
  if (run->looping) return;
  g_attempts = attempts_read();
  const std::string id = package_id(run);
  if (g_attempts.package != id) {
    g_attempts.package = id;
    g_attempts.failures = 0;
  }
  if (g_attempts.failures >= FK_MAX_ATTEMPTS) {
    char line[256];
    if (g_attempts.touched == 0) {
      snprintf(line, sizeof line, "gave up: the package failed to write on %d starts", g_attempts.failures);
      set_aside_and_restart(run, FK_CARD_SYSTEM "/upgrade_failed", line, 11);
    }
    printf("[Firmware Upgrade] : the package failed to write on %d starts, but %s is erased or interrupted: only "
           "this package can repair it; trying again\n",
           g_attempts.failures, touched_names(g_attempts.touched).c_str());
    LOG_AT(LOG_NAND, "the package failed to write on %d starts; %s needs it: trying again\n", g_attempts.failures,
           touched_names(g_attempts.touched).c_str());
  }
  g_attempts_kept = attempts_write(g_attempts);
  if (!g_attempts_kept && g_attempts.touched == 0)
    set_aside_and_restart(run, FK_CARD_SYSTEM "/upgrade_failed",
                          "the attempt count cannot be kept (" FK_ATTEMPTS_FILE "): nothing written", 11);
  if (!g_attempts_kept)
    printf("[Firmware Upgrade] : the attempt count cannot be kept, but %s needs this package: one start tries\n",
           touched_names(g_attempts.touched).c_str());
  printf("[Firmware Upgrade] : failed starts so far %d (set aside after %d while nothing is erased)\n",
         g_attempts.failures, FK_MAX_ATTEMPTS);
  sync();
}

// A partition is about to be erased (touched), or was written whole and read back (not touched).
void mark_touched(const FkRun *run, int bit, bool touched) {
  if (run->looping || ((g_attempts.touched & bit) != 0) == touched) return;
  if (touched) g_attempts.touched |= bit;
  else g_attempts.touched &= ~bit;
  if (!attempts_write(g_attempts)) g_attempts_kept = false;
  sync();
}

[[noreturn]] void end_looping(void) {
  end_line();
  plat_system("rm -rf /mnt/nand/voices/*.wav");
  plat_system("rm -rf /mnt/nand/System/*.log");
  sync();
  led_thread_stop();
  for (;;) {
    if (get_gio_status(26) == 0) {
      plat_system("umount -l /mnt/mmc");
      plat_sleep(1);
      set_gio_status(28, 0);
    }
    audio_play(9);
    plat_sleep(4);
  }
}

// Output and card written back, the restart noted, then the reboot (which ends this program).
[[noreturn]] void reboot_now() {
  fflush(stdout);
  plat_system("rm -rf " FK_COPY_DIR);
  sync();
  reboot_set();
  plat_system("reboot");
  plat_sleep(5);
  exit(0);
}

[[noreturn]] void end_normal(const FkRun *run) {
  audio_play(1);
  plat_sleep(4);
  end_line();
  plat_system(FK_CARD_RM " -rf /mnt/nand/voices/*.wav");
  plat_system(FK_CARD_RM " -rf /mnt/nand/System/*.log");
  if (run->patch_valid && !run->patch_usable) {
    printf(KO_PATCH_KEPT "\n");
  } else {
    plat_system(FK_CARD_RM " -rf " FK_CARD_SYSTEM "/*");
    plat_unlink(FK_HANDOVERS);
  }
  reboot_now();
}

// A write failed after its partition was erased: not a normal upgrade. The failure is counted for
// this package; the package stays on the card (patch pair included, so the boot supervisor hands
// over again) and the next start tries again. Without a count that can be kept the retries would
// have no bound: the writer then stops here, with nothing more erased, until the power goes.
[[noreturn]] void end_failed(FkRun *run) {
  printf("[Firmware Upgrade] : FAILED: a flash write failed; the package stays on the card for the next start\n");
  LOG_AT(LOG_NAND, "upgrade FAILED: a flash write failed; the package stays on the card for the next start\n");
  if (!run->looping) {
    g_attempts.failures++;
    if (!attempts_write(g_attempts)) g_attempts_kept = false;
    sync();
  }
  audio_play(11);
  plat_sleep(4);
  if (!run->looping && !g_attempts_kept) {
    printf("[Firmware Upgrade] : the attempt count cannot be kept; stopped without a restart (%s needs this "
           "package)\n",
           touched_names(g_attempts.touched).c_str());
    LOG_AT(LOG_NAND, "the attempt count cannot be kept; stopped without a restart\n");
    run->looping = true;  // the halt below waits for the power instead of setting the package aside
    fk_halt(run, 11, "upgrade FAILED and the attempt count cannot be kept");
  }
  end_line();
  reboot_now();
}

}  // namespace

std::string fk_voice_dir(const char *language) {
  const Language *l = language_by_code(language);
  std::string folder;
  if (l != nullptr) {
    folder = std::string("/") + l->folder + "/WOMAN";
  } else {
    log_msg(LOG_NAND, "[main:%d]%s : Language Infomation None!!\n", __LINE__, FK_LANGUAGE_FILE);
    folder = exists("/mnt/nand/voice/KOR") ? "/KOR/WOMAN" : exists("/mnt/nand/voice/RUS") ? "/RUS/WOMAN" : "/ENG/WOMAN";
  }
  return FK_VOICES + folder;
}

int fk_nand_capability(void) {
  int caps = 0;
  char line[256];
  // "[/]mnt/nand" matches what "/mnt/nand" matches; written so, the pattern is never taken for a
  // file path (a simulated board maps file paths inside commands).
  last_line("cat /proc/mounts | grep [/]mnt/nand", line, sizeof line);
  std::string type = field(line, 3);
  printf("NAND filesystem : %s\n", type.c_str());
  if (type == "yaffs2") caps |= FK_NAND_MOUNTED_YAFFS2;
  last_line("cat /proc/filesystems | grep yaffs2", line, sizeof line);
  std::string kernel = field(line, 1);
  if (!kernel.empty()) {
    printf("Kernel have %s filesystem\n", kernel.c_str());
    if (kernel == "yaffs2") caps |= FK_NAND_KERNEL_YAFFS2;
  } else {
    printf("Kernel not have yaffs2 filesystems upgrade plz...\n");
  }
  return caps;
}

void fk_halt(FkRun *run, int prompt, const char *why) {
  // Outside the factory's looping mode a refusal speaks its prompt, sets the package aside and
  // restarts: the camera then boots to its recorder with the firmware it has. Waiting for the
  // power to go would silence the camera for good while the card stays in.
  if (!run->looping) {
    led_thread_stop();
    led_set(10);
    set_aside_and_restart(run, FK_CARD_SYSTEM "/upgrade_refused", why, prompt);
  }
  printf("[Firmware Upgrade] : %s\n", why);
  LOG_AT(LOG_NAND, "%s\n", why);
  plat_sleep(1);
  led_set(10);
  plat_usleep(200 * 1000);
  plat_system("umount /mnt/nand");
  plat_system("mount");
  printf("[flashkeeper] package refused; prompting and waiting for the power to go\n");
  fflush(stdout);
  for (;;) {
    audio_play(prompt);
    plat_sleep(5);
    int power = get_gio_status(26);
    if (power < 0) {
      printf("[%s:%d] CSL_gpioOpen failed...\n", __func__, __LINE__);
      break;
    }
    if (power != 1) break;
  }
  audio_play(7);
  plat_sleep(5);
  plat_system("umount -l /mnt/mmc");
  plat_system("mount");
  sync();
  plat_sleep(1);
  led_set(10);
  end_line();
  set_gio_status(28, 0);
  exit(0);
}

int flashkeeper_main(int argc, char **argv) {
  FkRun run;
  // Start.
  plat_system("killall telnetd");
  plat_system("killall inetd");
  for (int i = 0; i < argc; i++) printf("[%d]%s ", i, argv[i]);
  printf("\n");
  if (argc > 0 && plat_path(FK_LOOPING_PATH) == argv[0]) {
    printf("This flashkeeper is looping version\n");
    run.looping = true;
  }
  led_set(10);
  if (argc > 1) {
    if (strcmp(argv[1], "system_start") == 0) {
      printf("flashkeeper called by the start-up (system_start): factory mode\n");
      run.factory = true;
    } else if (strcmp(argv[1], "looping") == 0) {
      printf("flashkeeper looping mode\n");
      run.looping = true;
    } else if (strcmp(argv[1], "locking") == 0) {
      printf("flashkeeper locking mode\n");
      run.looping = false;
    } else {
      printf("######## flashkeeper (locking version) ########\n");
    }
  }
  plat_system("amixer set 'Left PCM' on;amixer set 'PCM' 95% 1>/dev/null");
  if (run.looping) {
    log_msg(LOG_NAND, "[<-UTC][%s:%d]/*********************************/\n", __func__, __LINE__);
    log_msg(LOG_NAND, "[<-UTC][%s:%d]/**\t\tNEW UPGRADE LOOPING   **/\n", __func__, __LINE__);
    log_msg(LOG_NAND, "[<-UTC][%s:%d]/*********************************/\n", __func__, __LINE__);
  }
  printf(">>>>>>>>>>>>>>>>>>[flashkeeper:%s:%d] START<<<<<<<<<<<<<<<<<<<<\n", __func__, __LINE__);
  fflush(stdout);
  plat_system("killall -9 bootkeeper 2>/dev/null");
  fk_read_language(run.device_language);
  run.voice_dir = fk_voice_dir(run.device_language);
  const std::string source = run.factory ? FK_CARD_SYSTEM : run.voice_dir;
  for (const char *name : kPromptCopies) {
    std::string cmd = "cp -rf " + source + "/" + name + ".wav " FK_CARD_SYSTEM "/" + name + "1.wav";
    plat_system(cmd.c_str());
    sync();
  }
  run.verdict = 0;
  set_gio_mode(26, 2);
  set_gio_mode(28, 1);
  run.nand = fk_nand_capability();

  // Image detection: every image is read once and checked before anything is written.
  plat_system("rm -rf " FK_COPY_DIR);
  check_package(&run);
  printf("[%s:%d]img_ok:%d, patch_ok:%d\n", __func__, __LINE__, run.images, run.patch_usable ? 1 : 0);
  if (run.factory) run.verdict = 3;

  // Checks.
  if (run.verdict != 3 && get_version_info(&run.package) != 0)
    fk_halt(&run, 11, "package refused, nothing written: its version record (Config/version.bin) is refused");
  // A universal package is not judged by its record, but its language still counts.
  if (run.verdict == 3) fk_package_record(&run.package);
  if (!run.factory && run.verdict != 3 && get_default_info(&run.installed) != 0)
    fk_halt(&run, 11, "package refused, nothing written: the installed firmware does not take it");
  if (fk_language_rules(&run) != 0) fk_halt(&run, 10, "package refused, nothing written: its language does not suit the device");
  // The voice set the patch brings is judged from its listing, before the NAND changes.
  if (run.patch_usable && fk_judge_patch_voices(&run) != 0)
    fk_halt(&run, 10, "package refused, nothing written: the patch's voice set does not suit the device");
  // Then the patch is unpacked into a staging folder and judged as it landed; nothing of it is in
  // place yet, and a refusal leaves the NAND as it was.
  if (run.patch_usable) {
    std::string why;
    if (fk_stage_patch(&run, &why) != 0)
      set_aside_and_restart(&run, FK_CARD_SYSTEM "/upgrade_refused",
                            ("package refused, nothing written: the patch: " + why).c_str(), 11);
    if (fk_judge_patch_voices(&run) != 0) {
      fk_discard_staged();
      fk_halt(&run, 10, "package refused, nothing written: the patch's voice set does not suit the device");
    }
  }
  if (run.images != 0 || run.patch_usable) {
    begin_attempt(&run);
    led_set(10);
    plat_usleep(200 * 1000);
    audio_play(2);
    plat_sleep(4);
  }
  if (run.patch_usable) {
    if (fk_install_patch(&run) != 0)
      fk_halt(&run, 10, "package refused: the patch was not installed; the NAND data was restored");
    for (const char *name : {"config.ini", "version.bin"}) {
      std::string from = std::string("/mnt/mmc/Roadlens/Config/") + name;
      if (!exists(from.c_str())) continue;
      std::string cmd = "cp " + from + " /mnt/nand/System/" + name;
      plat_system(cmd.c_str());
      sync();
      plat_sleep(1);
    }
  }

  // The images, boot loader first, each from its private copy; the first write that fails ends
  // the run. The package stays whole on the card until every image is written and read back.
  bool written = true;
  if (const FkCopy *c = copy_of(&run, FK_IMG_BOOT))
    written = write_image(&run, *c, "/usr/sbin/flash_eraseall /dev/mtd0", "/usr/sbin/nandwrite -a /dev/mtd0 %s", true,
                          "Erasing MTD0", "Flash Upgrading Boot block", "[Firmware Upgrade] : BOOT Block upgrade complete ");
  if (written)
    if (const FkCopy *c = copy_of(&run, FK_IMG_KERNEL))
      written = write_image(&run, *c, "/usr/sbin/flash_eraseall /dev/mtd2", "/usr/sbin/nandwrite -p /dev/mtd2 %s", false,
                            "Erasing Kernel", "Flash Upgrading Kernel", "[Firmware Upgrade] : Kernel upgrade complete ");
  if (written)
    if (const FkCopy *c = copy_of(&run, FK_IMG_ROOTFS)) {
      plat_usleep(100 * 1000);
      const std::string erase = run.rootfs_tools + "/flash_eraseall /dev/mtd3";
      const std::string write = run.rootfs_tools + "/nandwrite -p /dev/mtd3 %s";
      written = write_image(&run, *c, erase.c_str(), write.c_str(), false, "Erasing Rootfs", "Flash Upgrading RootFS",
                            "[Firmware Upgrade] : RootFS upgrade complete ");
    }
  if (!written) end_failed(&run);
  led_set(6);
  plat_sleep(1);

  if (run.looping) end_looping();
  end_normal(&run);
}
