// The run of the flash writer: start, image detection, checks, the NAND data update through the
// patch archive, the image writes, and the end (restart, or the looping end of the factory).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flashkeeper.h"
#include "language.h"
#include "log.h"
#include "package_check.h"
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

// Checks one image of the package; updates the verdict word.
bool detect(FkRun *run, const char *image) {
  if (!exists(image)) return false;
  std::string sue = std::string(image) + ".sue";
  return check_sue_file(image, sue.c_str(), &run->verdict) == 0;
}

// Removes an image and its check file from the card (kept in looping mode).
void remove_image(const FkRun *run, const char *image) {
  if (run->looping) return;
  plat_unlink(image);
  plat_unlink((std::string(image) + ".sue").c_str());
}

// Writes one image with the system's MTD tools (boot loader and kernel). False when a tool
// failed: the image then stays on the card for the next attempt.
bool write_image(const FkRun *run, const char *image, const char *erasing, const char *erase_cmd,
                 const char *writing, const char *write_fmt, bool pause_after_erase, const char *done,
                 const char *missing) {
  printf("%s upgrade\n", image);
  if (!opens(image)) {
    printf("%s\n", missing);
    return true;
  }
  printf("%s\n", erasing);
  fflush(stdout);
  bool ok = run_ok(erase_cmd);
  if (pause_after_erase) plat_sleep(1);
  printf("%s\n", writing);
  fflush(stdout);
  char cmd[512];
  snprintf(cmd, sizeof cmd, write_fmt, image);
  ok = run_ok(cmd) && ok;
  plat_sleep(1);
  if (!ok) {
    printf("[Firmware Upgrade] : %s write FAILED; the image stays on the card\n", image);
    LOG_AT(LOG_NAND, "flash write of %s failed\n", image);
    return false;
  }
  remove_image(run, image);
  printf("%s\n", done);
  return true;
}

// The root file system is written with the package's own tools. False when a tool failed.
bool write_rootfs(const FkRun *run) {
  printf("%s upgrade\n", FK_ROOTFS_IMAGE);
  if (!opens(FK_ROOTFS_IMAGE)) {
    printf("[MA] : RootFS image not found\n");
    return true;
  }
  printf("Erasing Rootfs\n");
  if (!exists(FK_CARD_SYSTEM "/flash_eraseall") || !exists(FK_CARD_SYSTEM "/nandwrite")) {
    printf("[Firmware Upgrade] : RootFS upgrade fail.. flash_eraseall or nandwrite not exist..\n");
    return true;
  }
  plat_usleep(100 * 1000);
  fflush(stdout);
  bool ok = run_ok(FK_CARD_SYSTEM "/flash_eraseall /dev/mtd3");
  printf("Flash Upgrading RootFS\n");
  fflush(stdout);
  ok = run_ok(FK_CARD_SYSTEM "/nandwrite -p /dev/mtd3 " FK_ROOTFS_IMAGE) && ok;
  plat_sleep(1);
  if (!ok) {
    printf("[Firmware Upgrade] : %s write FAILED; the image stays on the card\n", FK_ROOTFS_IMAGE);
    LOG_AT(LOG_NAND, "flash write of %s failed\n", FK_ROOTFS_IMAGE);
    return false;
  }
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

[[noreturn]] void end_normal(const FkRun *run, bool keep_package) {
  audio_play(1);
  plat_sleep(4);
  end_line();
  plat_system(FK_CARD_RM " -rf /mnt/nand/voices/*.wav");
  plat_system(FK_CARD_RM " -rf /mnt/nand/System/*.log");
  if (run->patch_valid && !run->patch_usable) {
    printf(KO_PATCH_KEPT "\n");
  } else if (keep_package) {
    printf("[Firmware Upgrade] : a write failed; the package stays on the card for the next start\n");
  } else {
    plat_system(FK_CARD_RM " -rf " FK_CARD_SYSTEM "/*");
  }
  fflush(stdout);
  sync();
  reboot_set();
  plat_system("reboot");
  plat_sleep(5);
  exit(0);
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

  // Image detection.
  if (detect(&run, FK_PATCH_IMAGE)) {
    run.patch_valid = true;
    if (run.nand == FK_NAND_READY) {
      printf(KO_PATCH_OK, FK_PATCH_IMAGE);
      run.patch_usable = true;
    } else {
      printf(KO_PATCH_LATER, FK_PATCH_IMAGE);
    }
  }
  if (detect(&run, FK_KERNEL_IMAGE)) {
    run.images |= FK_IMG_KERNEL;
    printf(KO_KERNEL_OK, FK_KERNEL_IMAGE);
  }
  if (detect(&run, FK_ROOTFS_IMAGE)) {
    run.images |= FK_IMG_ROOTFS;
    printf(KO_ROOTFS_OK, FK_ROOTFS_IMAGE);
  }
  if (detect(&run, FK_BOOT_IMAGE)) {
    run.images |= FK_IMG_BOOT;
    printf(KO_BOOT_OK, FK_BOOT_IMAGE);
  }
  printf("[%s:%d]img_ok:%d, patch_ok:%d\n", __func__, __LINE__, run.images, run.patch_usable ? 1 : 0);
  if (run.factory) run.verdict = 3;

  // Checks.
  if (run.verdict != 3 && get_version_info(&run.package) != 0) fk_halt(&run, 11);
  // A universal package is not judged by its record, but its language still counts.
  if (run.verdict == 3) fk_package_record(&run.package);
  if (!run.factory && run.verdict != 3 && get_default_info(&run.installed) != 0) fk_halt(&run, 11);
  if (fk_language_rules(&run) != 0) fk_halt(&run, 10);
  if (run.images != 0 || run.patch_usable) {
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

  // The images, boot loader first.
  bool written = true;
  if (run.images & FK_IMG_BOOT)
    written = write_image(&run, FK_BOOT_IMAGE, "Erasing MTD0", "/usr/sbin/flash_eraseall /dev/mtd0",
                          "Flash Upgrading Boot block", "/usr/sbin/nandwrite -a /dev/mtd0 %s", true,
                          "[Firmware Upgrade] : BOOT Block upgrade complete ", "[MA] : boot image not found") &&
              written;
  if (run.images & FK_IMG_KERNEL)
    written = write_image(&run, FK_KERNEL_IMAGE, "Erasing Kernel", "/usr/sbin/flash_eraseall /dev/mtd2",
                          "Flash Upgrading Kernel", "/usr/sbin/nandwrite -p /dev/mtd2 %s", false,
                          "[Firmware Upgrade] : Kernel upgrade complete ", "[MA] : kernel image not found") &&
              written;
  if (run.images & FK_IMG_ROOTFS) written = write_rootfs(&run) && written;
  led_set(6);
  plat_sleep(1);
  if (run.patch_installed && !run.looping) remove_image(&run, FK_PATCH_IMAGE);

  if (run.looping) end_looping();
  end_normal(&run, !written);
}
