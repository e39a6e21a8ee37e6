// The run of the flash writer: start, image detection, checks, the NAND data update through the
// patch archive, the image writes, and the end (restart, or the looping end of the factory).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "flashkeeper.h"
#include "language.h"
#include "log.h"
#include "package_check.h"
#include "package_check_image.h"
#include "package_check_patch.h"
#include "pins.h"
#include "platform/plat.h"

// Console lines in Korean, in the EUC-KR code page of the device's console.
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

bool opens(const char *path) {
  int fd = plat_open(path, O_RDONLY);
  if (fd < 0) return false;
  plat_close(fd);
  return true;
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

// Removes an image and its check file from the card (kept in looping mode).
void remove_image(const FkRun *run, const char *image) {
  if (run->looping) return;
  plat_unlink(image);
  plat_unlink((std::string(image) + ".sue").c_str());
  if (strcmp(image, FK_PATCH_IMAGE) == 0) plat_unlink(FK_PATCH_SUE_SHORT);
}

// Writes one image: erase, then write, tried up to FK_WRITE_TRIES times while a tool fails.
// False when every try failed: the partition is then not what the image holds, and the image
// stays on the card for the next start.
bool erase_and_write(const char *image, const char *erase_cmd, const char *write_fmt, bool pause_after_erase,
                     const char *erasing, const char *writing) {
  char cmd[512];
  snprintf(cmd, sizeof cmd, write_fmt, image);
  for (int attempt = 1; attempt <= FK_WRITE_TRIES; attempt++) {
    printf("%s\n", erasing);
    fflush(stdout);
    bool ok = run_ok(erase_cmd);
    if (pause_after_erase) plat_sleep(1);
    printf("%s\n", writing);
    fflush(stdout);
    ok = run_ok(cmd) && ok;
    plat_sleep(1);
    if (ok) return true;
    printf("[Firmware Upgrade] : %s write failed (try %d of %d)\n", image, attempt, FK_WRITE_TRIES);
    LOG_AT(LOG_NAND, "flash write of %s failed (try %d of %d)\n", image, attempt, FK_WRITE_TRIES);
  }
  return false;
}

// Writes the boot loader or the kernel with the system's MTD tools. False when the write failed.
bool write_image(const FkRun *run, const char *image, const char *erasing, const char *erase_cmd,
                 const char *writing, const char *write_fmt, bool pause_after_erase, const char *done,
                 const char *missing) {
  printf("%s upgrade\n", image);
  if (!opens(image)) {
    printf("%s\n", missing);
    return true;
  }
  if (!erase_and_write(image, erase_cmd, write_fmt, pause_after_erase, erasing, writing)) return false;
  remove_image(run, image);
  printf("%s\n", done);
  return true;
}

// The root file system is written with the package's own tools. False when the write failed.
bool write_rootfs(const FkRun *run) {
  printf("%s upgrade\n", FK_ROOTFS_IMAGE);
  if (!opens(FK_ROOTFS_IMAGE)) {
    printf("[MA] : RootFS image not found\n");
    return true;
  }
  plat_usleep(100 * 1000);
  if (!erase_and_write(FK_ROOTFS_IMAGE, FK_CARD_SYSTEM "/flash_eraseall /dev/mtd3",
                       FK_CARD_SYSTEM "/nandwrite -p /dev/mtd3 %s", false, "Erasing Rootfs", "Flash Upgrading RootFS"))
    return false;
  if (!run->looping) {
    printf("Remove upgrade files... try...\n");
    if (exists(FK_CARD_RM) && exists(FK_CARD_SYSTEM "/busybox")) {
      plat_system(FK_CARD_RM " " FK_ROOTFS_IMAGE " " FK_ROOTFS_IMAGE ".sue");
      plat_sleep(1);
      printf("done..\n");
    } else {
      printf("fail..\n");
    }
  }
  printf("[Firmware Upgrade] : RootFS upgrade complete \n");
  return true;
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
    printf("[Firmware Upgrade] : the package is kept in %s; the camera starts with its firmware as it is\n", dest);
  }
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

// Checks every image the package carries before anything is erased or unpacked: its check file,
// its fit in its partition, its kind, that it reads whole, the tools that write it, and for the
// patch the members of its archive. Sets the image bits and the patch flags. On the first
// failure the package is set aside with the reason, and the board restarts unchanged.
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
  char why[512];
  for (const Image &im : images) {
    if (!exists(im.path)) continue;  // not carried (or already written)
    const std::string sue = sue_of(im.path);
    struct stat sst;
    why[0] = '\0';
    // The fit comes before the checksum: a huge image is refused without being read.
    if (plat_stat(sue.c_str(), &sst) != 0) {
      snprintf(why, sizeof why, "%s has no check file", im.path);
    } else if (!S_ISREG(sst.st_mode) || sst.st_size < SUE_FILE_LEN) {
      snprintf(why, sizeof why, "the check file %s is not a file of %d bytes", sue.c_str(), SUE_FILE_LEN);
    } else if (im.flash >= 0 && flash_image_check(static_cast<FlashImage>(im.flash), im.path, why, sizeof why) != 0) {
      // why holds the reason
    } else if (check_sue_file(im.path, sue.c_str(), &run->verdict) != 0) {
      snprintf(why, sizeof why, "%s does not match its check file %s", im.path, sue.c_str());
    } else if (im.flash == FLASH_ROOTFS &&
               (!exists(FK_CARD_SYSTEM "/flash_eraseall") || !exists(FK_CARD_SYSTEM "/nandwrite"))) {
      snprintf(why, sizeof why, "RootFS upgrade fail.. flash_eraseall or nandwrite not exist..");
    } else if ((im.flash == FLASH_KERNEL || im.flash == FLASH_BOOT) &&
               (!exists("/usr/sbin/flash_eraseall") || !exists("/usr/sbin/nandwrite"))) {
      snprintf(why, sizeof why, "the system's flash_eraseall or nandwrite is missing");
    }
    if (why[0] == '\0' && im.flash < 0) {
      std::vector<TarMember> members;
      std::string reason;
      PatchReview review;
      if (patch_list(im.path, &members, &reason) != 0) {
        snprintf(why, sizeof why, "%s cannot be listed: %s", im.path, reason.c_str());
      } else {
        patch_review(members, &review);
        if (!review.refused.empty())
          snprintf(why, sizeof why, "%s reaches outside /mnt/nand: %s", im.path, review.refused[0].c_str());
        for (const std::string &o : review.outside)
          LOG_AT(LOG_NAND, "the patch unpacks %s outside /mnt/nand\n", o.c_str());
        run->patch_voices = review.voices;
      }
    }
    if (why[0] != '\0') {
      char line[700];
      snprintf(line, sizeof line, "package refused, nothing written: %s", why);
      set_aside_and_restart(run, FK_CARD_SYSTEM "/upgrade_refused", line, 11);
    }
    if (im.bit == 0) {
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
  }
}

// Counts this start's attempt at writing the package on the card; gives up (sets the package
// aside and restarts) when FK_MAX_ATTEMPTS starts have already tried.
void count_attempt(FkRun *run) {
  if (run->looping) return;
  int tries = 0;
  if (FILE *f = plat_fopen(FK_ATTEMPTS_FILE, "r")) {
    if (fscanf(f, "%d", &tries) != 1 || tries < 0) tries = 0;
    fclose(f);
  }
  if (tries >= FK_MAX_ATTEMPTS) {
    char line[256];
    snprintf(line, sizeof line, "gave up: the package failed to write on %d starts", tries);
    set_aside_and_restart(run, FK_CARD_SYSTEM "/upgrade_failed", line, 11);
  }
  if (FILE *f = plat_fopen(FK_ATTEMPTS_FILE, "w")) {
    fprintf(f, "%d\n", tries + 1);
    fclose(f);
  }
  sync();
  printf("[Firmware Upgrade] : attempt %d of %d\n", tries + 1, FK_MAX_ATTEMPTS);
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
  }
  reboot_now();
}

// A write failed after its partition was erased: not a normal upgrade. The package stays on the
// card (patch pair included, so the boot supervisor hands over again) and the next start tries
// again, up to FK_MAX_ATTEMPTS starts.
[[noreturn]] void end_failed() {
  printf("[Firmware Upgrade] : FAILED: a flash write failed; the package stays on the card for the next start\n");
  LOG_AT(LOG_NAND, "upgrade FAILED: a flash write failed; the package stays on the card for the next start\n");
  audio_play(11);
  plat_sleep(4);
  end_line();
  reboot_now();
}

}  // namespace

bool fk_read_language(char out[5]) {
  out[0] = '\0';
  FILE *f = plat_fopen(FK_LANGUAGE_FILE, "r");
  if (f == nullptr) return false;
  size_t n = fread(out, 1, 4, f);
  out[n] = '\0';
  fclose(f);
  return true;
}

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

void fk_halt(FkRun *run, int prompt) {
  (void)run;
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

  // Image detection: every image is checked before anything is written.
  check_package(&run);
  printf("[%s:%d]img_ok:%d, patch_ok:%d\n", __func__, __LINE__, run.images, run.patch_usable ? 1 : 0);
  if (run.factory) run.verdict = 3;

  // Checks.
  if (run.verdict != 3 && get_version_info(&run.package) != 0) fk_halt(&run, 11);
  // A universal package is not judged by its record, but its language still counts.
  if (run.verdict == 3) fk_package_record(&run.package);
  if (!run.factory && run.verdict != 3 && get_default_info(&run.installed) != 0) fk_halt(&run, 11);
  if (fk_language_rules(&run) != 0) fk_halt(&run, 10);
  // The voice set the patch brings is judged from its listing, before the NAND changes.
  if (run.patch_usable && fk_judge_patch_voices(&run) != 0) fk_halt(&run, 10);
  if (run.images != 0 || run.patch_usable) {
    count_attempt(&run);
    led_set(10);
    plat_usleep(200 * 1000);
    audio_play(2);
    plat_sleep(4);
  }
  if (run.patch_usable) {
    if (fk_install_patch(&run) != 0) fk_halt(&run, 10);
    for (const char *name : {"config.ini", "version.bin"}) {
      std::string from = std::string("/mnt/mmc/Roadlens/Config/") + name;
      if (!exists(from.c_str())) continue;
      std::string cmd = "cp " + from + " /mnt/nand/System/" + name;
      plat_system(cmd.c_str());
      sync();
      plat_sleep(1);
    }
  }

  // The images, boot loader first; the first write that fails ends the run.
  bool written = true;
  if (run.images & FK_IMG_BOOT)
    written = write_image(&run, FK_BOOT_IMAGE, "Erasing MTD0", "/usr/sbin/flash_eraseall /dev/mtd0",
                          "Flash Upgrading Boot block", "/usr/sbin/nandwrite -a /dev/mtd0 %s", true,
                          "[Firmware Upgrade] : BOOT Block upgrade complete ", "[MA] : boot image not found");
  if (written && (run.images & FK_IMG_KERNEL))
    written = write_image(&run, FK_KERNEL_IMAGE, "Erasing Kernel", "/usr/sbin/flash_eraseall /dev/mtd2",
                          "Flash Upgrading Kernel", "/usr/sbin/nandwrite -p /dev/mtd2 %s", false,
                          "[Firmware Upgrade] : Kernel upgrade complete ", "[MA] : kernel image not found");
  if (written && (run.images & FK_IMG_ROOTFS)) written = write_rootfs(&run);
  if (!written) end_failed();
  led_set(6);
  plat_sleep(1);
  if (run.patch_installed && !run.looping) remove_image(&run, FK_PATCH_IMAGE);

  if (run.looping) end_looping();
  end_normal(&run);
}
