// The boot supervisor's flow.
#include "boot_flow.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "audio.h"
#include "boot_state.h"
#include "card_check.h"
#include "keys_leds.h"
#include "language.h"
#include "log.h"
#include "package_check.h"
#include "package_sig.h"
#include "pins.h"
#include "platform/plat.h"
#include "time_set.h"

namespace {

constexpr int PIN_POWER_SENSE = 26;
constexpr int PIN_POWER_HOLD = 28;
constexpr int kCardSearches = 9;
constexpr int kFlashWriterGrace = 10;  // seconds between a flash writer that returned and the restart
// Hand-overs of one package (by its check file) after which it is set aside, unless the flash
// writer's record says a partition is erased or interrupted (then only the package can repair it).
constexpr int kMaxHandOvers = 5;
constexpr char NAND_HANDOVERS[] = "/mnt/nand/System/handovers";
constexpr char CARD_FLASH_ATTEMPTS[] = CARD_ROOT "/System/flash_attempts";
constexpr char CARD_UPGRADE_DIR[] = CARD_ROOT "/System/upgrade";
constexpr char CARD_UPGRADE_FAILED[] = CARD_ROOT "/System/upgrade_failed";
constexpr char kUnmountCard[] = "fuser -fkm /mnt/mmc ; umount -fFrv /mnt/mmc";

enum PassResult {
  PASS_NEXT,    // step done, go on with the pass
  PASS_RETRY,   // wait and retry done: start the next pass
  PASS_LEAVE,   // the loop is done
  PASS_FINISH,  // go to Finish
};

VERSION_INFO g_ver;
int g_card_failures = 0;

bool exists(const char *path) { return plat_access(path, F_OK) == 0; }

void unmount_card() {
  if (!card_mounted) return;
  plat_system(kUnmountCard);
  card_mounted = 0;
}

void boot_reboot_set() {
  unmount_card();
  reboot_set();
}

// Reads the first `len` - 1 bytes of a file (at most) as text; "" when it cannot be read.
void read_head(const char *path, char *out, size_t len) {
  out[0] = '\0';
  const int fd = plat_open(path, O_RDONLY);
  if (fd < 0) return;
  const ssize_t n = read(fd, out, len - 1);
  plat_close(fd);
  out[n > 0 ? n : 0] = '\0';
}

void write_language(const char *word) {
  FILE *f = plat_fopen(NAND_LANGUAGE, "w");
  if (!f) {
    LOG_AT(LOG_NAND, " Error, writing file %s\n", NAND_LANGUAGE);
    return;
  }
  fprintf(f, "%s\r\n", word);
  fclose(f);
}

[[noreturn]] void format_card() {
  if (card_mounted) {
    plat_system("fuser -km /mnt/mmc");
    plat_system("umount -l /mnt/mmc");
    card_mounted = 0;
  }
  log_msg(LOG_NAND, "Format SD card.\n");
  audio_play(PROMPT_FORMAT_SDCARD);
  for (const char *dev : {"/dev/mmcblk0p5", "/dev/mmcblk0p1", "/dev/mmcblk0"}) {
    if (!exists(dev)) continue;
    char cmd[96];
    snprintf(cmd, sizeof cmd, "mkfs.vfat %s -n Roadlens -s 64", dev);
    plat_system(cmd);
    break;
  }
  sync();
  plat_sleep(5);
  audio_play(PROMPT_SYSTEM_REBOOT);
  sync();
  plat_sleep(5);
  boot_reboot_set();
  plat_system("reboot");
  for (;;) plat_sleep(100000);
}

// Play a prompt, sleep, then format when the user asked for it.
PassResult wait_and_retry(int prompt, unsigned seconds) {
  audio_play(prompt);
  plat_sleep(seconds);
  if (format_request.load(std::memory_order_relaxed)) format_card();
  return PASS_RETRY;
}

void power_loss() {
  LOG_AT(LOG_NAND, "Power OFF\n");
  plat_usleep(200000);
  led_pattern_set(LED_PATTERN_POWER_LOSS);
  audio_play(PROMPT_POWER_OFF);
  unmount_card();
  plat_sleep(6);
  if (get_gio_status(PIN_POWER_SENSE) == 1) {
    boot_reboot_set();
    plat_system("reboot");
  } else {
    set_gio_status(PIN_POWER_HOLD, 0);
  }
}

void repair_configuration() {
  if (exists(NAND_CONFIG)) {
    plat_system("cp /mnt/nand/System/config.ini /mnt/mmc/Roadlens/Config/config.ini");
    plat_sleep(4);
  } else {
    init_card();
  }
}

PassResult step_mount() {
  unmount_card();
  char dev[32];
  if (find_card_device(dev, sizeof dev) != 0) {
    LOG_AT(LOG_NAND, "SD Detected Fail :%d\n", -1);
    plat_usleep(200000);
    g_card_failures++;
    wait_and_retry(PROMPT_NO_SDCARD, 7);
    if (g_card_failures >= kCardSearches) {
      plat_system("reboot");
      return PASS_FINISH;
    }
    return PASS_RETRY;
  }
  printf("[KR:%d]mount available path:[%s]\n", __LINE__, dev);
  if (plat_mount(dev, "/mnt/mmc", "vfat", 0, nullptr) != 0 && errno != EBUSY) {
    LOG_AT(LOG_NAND, "MOUNT FAILED\n");
    plat_usleep(200000);
    return wait_and_retry(PROMPT_CHECK_SD, 6);
  }
  card_mounted = 1;
  return PASS_NEXT;
}

[[noreturn]] void hand_over(const char *program) {
  plat_system("killall av_server.out");
  sync();
  printf("running >>>>>>>>>>>> %s\n", program);
  fflush(stdout);
  // A fixed path of this program's own; nothing from the card's names reaches the shell.
  plat_system(program);
  // The flash writer ends with a restart. One that returns instead (or crashed) must not leave
  // the camera asleep here without a recorder: restart after a short grace.
  printf("[%s:%d]the flash writer %s returned without a restart; restarting in %d s\n", __func__, __LINE__, program,
         kFlashWriterGrace);
  LOG_AT(LOG_NAND, "the flash writer %s returned without a restart\n", program);
  fflush(stdout);
  plat_sleep(kFlashWriterGrace);
  boot_reboot_set();
  plat_system("reboot");
  for (;;) plat_sleep(10);
}

// True when the flash writer's record on the card says a partition is erased or interrupted.
bool flash_partition_touched() {
  FILE *f = plat_fopen(CARD_FLASH_ATTEMPTS, "r");
  if (f == nullptr) return false;
  char line[128];
  int touched = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "touched=%d", &touched) == 1) break;
  fclose(f);
  return touched != 0;
}

// Counts this hand-over of the package whose check file is `sue` (kept on NAND, tied to the
// check file's 12 bytes). False, with the package set aside in "upgrade_failed", when it was
// handed over kMaxHandOvers times already (a flash writer that returns, crashes or refuses
// without a word would otherwise take the camera on every boot), or when the count cannot be
// kept; never while a partition waits for this package.
bool count_hand_over(const char *sue) {
  unsigned char words[SUE_FILE_LEN] = {0};
  char id[2 * SUE_FILE_LEN + 1] = "";
  if (FILE *f = plat_fopen(sue, "rb")) {
    const size_t n = fread(words, 1, sizeof words, f);
    fclose(f);
    for (size_t i = 0; i < n; i++) snprintf(id + 2 * i, 3, "%02x", words[i]);
  }
  char seen[2 * SUE_FILE_LEN + 1] = "";
  int count = 0;
  if (FILE *f = plat_fopen(NAND_HANDOVERS, "r")) {
    if (fscanf(f, "%24s %d", seen, &count) != 2 || count < 0) count = 0;
    fclose(f);
  }
  if (strcmp(seen, id) != 0) count = 0;
  bool kept = false;
  if (FILE *f = plat_fopen(NAND_HANDOVERS, "w")) {
    fprintf(f, "%s %d\n", id, count + 1);
    kept = fclose(f) == 0;
  }
  sync();
  const bool touched = flash_partition_touched();
  if ((count < kMaxHandOvers && kept) || touched) return true;
  if (kept) {
    printf("[%s:%d]the package was handed over %d times and is still on the card; it is set aside in %s\n", __func__,
           __LINE__, count, CARD_UPGRADE_FAILED);
    LOG_AT(LOG_NAND, "the package was handed over %d times and is still on the card; set aside\n", count);
  } else {
    printf("[%s:%d]the hand-over count cannot be kept (%s); the package is set aside in %s\n", __func__, __LINE__,
           NAND_HANDOVERS, CARD_UPGRADE_FAILED);
    LOG_AT(LOG_NAND, "the hand-over count cannot be kept; the package is set aside\n");
  }
  plat_system("rm -rf /mnt/mmc/Roadlens/System/upgrade_failed");
  if (plat_rename(CARD_UPGRADE_DIR, CARD_UPGRADE_FAILED) != 0) plat_system("rm -rf /mnt/mmc/Roadlens/System/upgrade");
  plat_unlink(NAND_HANDOVERS);
  sync();
  return false;
}

// The package check and hand-over (only while the upgrade folder exists).
PassResult step_upgrade() {
  bool verified = false;
  char sue[160] = "";
  for (int kind = 0; kind < UPGRADE_KIND_COUNT && !verified; kind++) {
    char image[160];
    if (find_upgrade_pair(static_cast<UpgradeKind>(kind), image, sue, sizeof image) != 0) continue;
    verified = check_sue_file(image, sue, &upgrade_state) == 0;
  }
  if (!verified) return PASS_NEXT;
  int rc = check_model_info(&g_ver);
  if (rc < 0) {
    LOG_AT(LOG_NAND, " brocken version.bin...\n");
    init_card();
    // The package's record is gone: judge the rest by the restored record.
    rc = check_model_info(&g_ver);
  }
  if (rc == 1) {
    printf("[%s:%d]invalid model information[ret:%d]\n", __func__, __LINE__, rc);
    return wait_and_retry(PROMPT_MODEL_DIFFERENT, 4);
  }
  if (rc == 0 && downgrade_refused(g_ver.firmware_version, upgrade_state)) {
    plat_system("killall av_server.out");
    sync();
    LOG_AT(LOG_NAND, "###FIRMWARE_VERSION[%0.3f]::upgrading version[%0.3f]###\n", FIRMWARE_VERSION,
           g_ver.firmware_version);
    log_msg(LOG_NAND, "############# DOWNGRADE IS IMPOSSIBLE ################\n");
    audio_play(PROMPT_DOWNGRADE);
    plat_sleep(4);
    audio_play(PROMPT_VERSION_MISS);
    plat_sleep(4);
    init_card();
  }
  // A camera built with a package key runs only a package signed with it (a no-op otherwise).
  if (package_signature_verify() != 0) return PASS_NEXT;
  if ((exists(CARD_FLASHKEEPER) || exists(CARD_FLASHKEEPER_LOOPING)) && !count_hand_over(sue)) return PASS_NEXT;
  if (exists(CARD_FLASHKEEPER)) hand_over(CARD_FLASHKEEPER);
  if (exists(CARD_FLASHKEEPER_LOOPING)) hand_over(CARD_FLASHKEEPER_LOOPING);
  return PASS_NEXT;
}

PassResult step_language() {
  if (!exists(NAND_LANGUAGE)) {
    write_language(g_ver.firmware_language);
    return PASS_LEAVE;
  }
  char device[5];
  read_head(NAND_LANGUAGE, device, sizeof device);
  switch (language_verdict(device, g_ver.firmware_language)) {
    case LANG_SAME:
      return PASS_LEAVE;
    case LANG_ADOPT:
      plat_system("rm -rf /mnt/nand/System/system_language");
      sync();
      write_language(g_ver.firmware_language);
      return PASS_LEAVE;
    case LANG_MISMATCH:
      break;
  }
  printf("[%s:%d]invalid language model information[%s,%s]\n", __func__, __LINE__, device, g_ver.firmware_language);
  return wait_and_retry(PROMPT_MODEL_DIFFERENT, 4);
}

// One pass of the check loop.
PassResult check_pass() {
  if (get_gio_status(PIN_POWER_SENSE) == 0) {
    power_loss();
    return PASS_FINISH;
  }
  PassResult r = step_mount();
  if (r != PASS_NEXT) return r;
  if (exists(CARD_OLD_MARKER)) {
    LOG_AT(LOG_NAND, "410 Series??????\n");
    plat_sleep_ms(1200);
    printf("[KR:%s:%d]invalid model information[ret:%d]\n", __func__, __LINE__, 1);
    return wait_and_retry(PROMPT_MODEL_DIFFERENT, 4);
  }
  if (exists(CARD_UPGRADE) && (r = step_upgrade()) != PASS_NEXT) return r;
  if (!exists(CARD_ROOT)) {
    LOG_AT(LOG_NAND, "Roadlens not exist\n");
    LOG_AT(LOG_NAND, "Card Initialize\n");
    init_card();
  }
  const int rc = check_model_info(&g_ver);
  if (rc < 0) {
    LOG_AT(LOG_NAND, " brocken version.bin...\n");
    init_card();
    // Read the restored record, so the steps below see the NAND's version and language.
    check_model_info(&g_ver);
  } else if (rc == 1) {
    printf("[%s:%d]invalid model information[ret:%d]\n", __func__, __LINE__, rc);
    return wait_and_retry(PROMPT_MODEL_DIFFERENT, 4);
  }
  if (!exists(CARD_CONFIG)) {
    plat_usleep(200000);
    audio_play(PROMPT_NO_CONFIG);
    repair_configuration();
  }
  if (check_config() != 0) {
    LOG_AT(LOG_NAND, " Error, %s file is broken...\n", CARD_CONFIG);
    plat_usleep(200000);
    audio_play(PROMPT_CONFIG_DIFFERENT);
    repair_configuration();
  }
  return step_language();
}

int finish() {
  plat_system("killall telnetd");
  plat_system("killall inetd");
  plat_system("killall av_server.out");
  sync();
  // Let a prompt that is still playing end before the process does.
  audio_wait_idle(15000);
  if (exists(RECORDER_PROGRAM)) {
    printf("############################################\n");
    printf("######## dashrecd Starting ##########\n");
    printf("############################################\n");
    fflush(stdout);
    return EXIT_START_RECORDER;
  }
  plat_sleep(1);
  printf("#############################################\n");
  printf("######## Not Found dashrecd ##########\n");
  printf("#############################################\n");
  fflush(stdout);
  plat_system("reboot -f");
  return 0;
}

}  // namespace

int find_card_device(char *out, size_t len) {
  for (int d = 0; d <= 9; d++) {
    for (int p = 10; p >= 0; p--) {
      snprintf(out, len, "/dev/mmcblk%dp%d", d, p);
      if (exists(out)) return 0;
    }
    snprintf(out, len, "/dev/mmcblk%d", d);
    if (exists(out)) return 0;
  }
  return -1;
}

static bool fixed_language(const char *word) { return strncmp(word, "Kor", 3) == 0 || strncmp(word, "Rus", 3) == 0; }

LanguageVerdict language_verdict(const char *device, const char *card) {
  // A card record without a language says nothing about it: the device keeps its own.
  if (card[0] == '\0' || strncmp(device, card, 3) == 0) return LANG_SAME;
  if (!fixed_language(device) && !fixed_language(card)) return LANG_ADOPT;
  return LANG_MISMATCH;
}

const char *language_config_folder(const char *word) {
  static const struct {
    const char *code, *folder;
  } kFolders[] = {{"Eng", "config_eng"}, {"Tai", "config_twn"}, {"Chi", "config_chn"}, {"Jap", "config_jap"},
                  {"Spa", "config_spa"}, {"Ger", "config_ger"}, {"Fre", "config_fre"}, {"Ita", "config_ita"}};
  if (fixed_language(word)) return nullptr;
  for (const auto &f : kFolders)
    if (strncmp(word, f.code, 3) == 0) return f.folder;
  return "config_eng";
}

bool downgrade_refused(double version, int verdict) {
  // Compared in thousandths, rounded down, without a cast to int (undefined for a version such as
  // 1e300); a version that is not a number is refused.
  return verdict != SUE_VERDICT_UNIVERSAL &&
         !(std::floor((version + 0.0005) * 1000) >= std::floor((FIRMWARE_VERSION + 0.0005) * 1000));
}

void init_card() {
  log_msg(LOG_NAND, "############# Init Card.... ############\n");
  for (const char *dir : {"System", "Config", "Application", "Doc", "Software"}) {
    char cmd[80];
    snprintf(cmd, sizeof cmd, "rm -rf " CARD_ROOT "/%s", dir);
    plat_system(cmd);
  }
  audio_play(PROMPT_INIT_SDCARD);
  char cmd[160];
  snprintf(cmd, sizeof cmd, "tar zxvf %s -C /mnt/mmc", FACTORY_CARD_IMAGE);
  plat_system(cmd);
  char word[5];
  if (!exists(NAND_LANGUAGE)) {
    write_language("English");
    snprintf(word, sizeof word, "%.4s", "English");  // the first 4 bytes, as read back
  } else {
    read_head(NAND_LANGUAGE, word, sizeof word);
  }
  const char *folder = language_config_folder(word);
  if (!folder) {
    printf("Fixed languange[%s]\n", word);
  } else {
    snprintf(cmd, sizeof cmd, "cp -f /mnt/nand/default/%s/* " CARD_ROOT "/Config/", folder);
    plat_system(cmd);
  }
  if (exists(NAND_CONFIG)) {
    plat_system("cp /mnt/nand/System/config.ini " CARD_ROOT "/Config/");
    plat_sleep(1);
  }
  if (exists(NAND_VERSION)) {
    plat_system("cp /mnt/nand/System/version.bin " CARD_ROOT "/Config/");
    plat_sleep(1);
  }
}

int boot_finish() { return finish(); }

int boot_run() {
  for (;;) {
    const PassResult r = check_pass();
    if (r == PASS_FINISH) return finish();
    if (r == PASS_LEAVE) break;
  }
  LanguagePathSet();
  TimeSet();
  check_version(&g_ver);
  if (!exists(CARD_ROOT "/Record")) plat_system("mkdir -p " CARD_ROOT "/Record");
  if (!exists(CARD_ROOT "/System/nandlog")) plat_system("mkdir -p " CARD_ROOT "/System/nandlog");
  plat_system("cp /mnt/nand/System/*.log " CARD_ROOT "/System/nandlog/");
  return finish();
}
