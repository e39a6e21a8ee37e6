// Card configuration and version record checks.
#include "card_check.h"

#include <string.h>

#include <cmath>
#include <unistd.h>

#include "audio.h"
#include "boot_state.h"
#include "log.h"
#include "package_check.h"
#include "platform/plat.h"

namespace {

// Decides whether the card's configuration and version record fit this firmware, and brings the
// copies on internal flash up to date. config.ini is reduced to three bit masks by matching the
// first word of its lines against a key table, and a full set of required bits raises
// config_format_version. The version record is read separately, and its model is tested under the
// rule that upgrade_state selects. check_version compares such a record with
// config_format_version, so check_config has to run before it.
struct ConfigKey {
  const char *name;
  // Index into ConfigMasks::tab, or -1 for a key that must not touch the masks.
  int tab;       // 0..2
  unsigned bit;
};

// In the order of the prefix tests ("NormalRecordTime" before "NormalRecord"). "looping" and
// "magic" are accepted without a bit.
const ConfigKey kKeys[] = {
    {"AutoParking", 0, 0x800},      {"AVOUT", 2, 0x800},           {"Brightness", 0, 0x4},
    {"CHANGERECORDMODEVOICE", 2, 0x80}, {"DateDisplay", 0, 0x20},  {"ENDVOICE", 2, 0x200},
    {"EventRecordTime", 0, 0x100},  {"EVENTSTARTVOICE", 2, 0x40},  {"FileFormat", 0, 0x1000},
    {"ImageSetting", 0, 0x2},       {"LED1", 2, 0x1},              {"LED2", 2, 0x2},
    {"MOTIONSENSOR", 1, 0x40},      {"NORMALCOLOR", 2, 0x4},       {"NormalRecordTime", 0, 0x80},
    {"NormalRecord", 0, 0x8},       {"NORMALSENSOR1", 1, 0x1},     {"NORMALSENSOR2", 1, 0x2},
    {"NORMALSENSOR3", 1, 0x4},      {"NORMALSTARTVOICE", 2, 0x20}, {"PARKINGCOLOR", 2, 0x8},
    {"PARKINGMODEVOICE", 2, 0x100}, {"PARKINGSENSOR1", 1, 0x8},    {"PARKINGSENSOR2", 1, 0x10},
    {"PARKINGSENSOR3", 1, 0x20},    {"STARTVOICE", 2, 0x10},       {"StorageSetting", 0, 0x200},
    {"StorageRate", 0, 0x400},      {"TimeZone", 0, 0x1},          {"VoiceRecord", 0, 0x10},
    {"VOLUME", 2, 0x400},           {"looping", -1, 0},            {"magic", -1, 0},
    {"VideoQuality", 0, 0x4000},
};

}  // namespace

int card_mounted = 0;
// Atomic because the key loop stores to it while another thread may be reading it.
std::atomic<int> format_request{0};
int upgrade_state = SUE_VERDICT_NONE;
// Holds the incomplete value until check_config succeeds; a failed check leaves it as it was.
double config_format_version = CONFIG_VERSION_INCOMPLETE;

void config_key_masks(FILE *f, ConfigMasks *m) {
  memset(m, 0, sizeof *m);
  char piece[100];
  bool line_start = true;
  while (fgets(piece, sizeof piece, f)) {
    const bool starts = line_start;
    // Updated before the skip below, so skipped pieces count too. A 150-character line arrives as
    // 99 characters without a newline and then the rest: the first piece is tested, the second is
    // skipped, and its newline makes the next piece a line start again.
    line_start = strchr(piece, '\n') != nullptr;
    if (!starts) continue;  // the rest of a long line
    if (!strchr(piece, '=')) continue;
    char *save = nullptr;
    // Leading blanks are dropped and the word ends at the next blank, so "Brightness = 3" and
    // "Brightness=3" both come down to "Brightness" after the cut at "=".
    char *word = strtok_r(piece, " \t\r\n", &save);
    if (!word) continue;
    word[strcspn(word, "=")] = '\0';
    const ConfigKey *hit = nullptr;
    for (const ConfigKey &k : kKeys) {
      // Compares only as many characters as the table name has, so "LED1x" counts as "LED1". If
      // "NormalRecord" were tested first, "NormalRecordTime" would set 0x8 instead of 0x80 and a
      // complete file would fail.
      if (strncmp(word, k.name, strlen(k.name)) == 0) {
        hit = &k;
        break;
      }
    }
    if (!hit) {
      printf("#######[%s:%d]element:%s\n", __func__, __LINE__, word);
      continue;
    }
    // The guard keeps a tab of -1 from indexing before the array. Bits are ORed in, so a repeated
    // key changes nothing.
    if (hit->tab >= 0) m->tab[hit->tab] |= hit->bit;
  }
}

// Bits outside the required masks are ignored: tab[2] passes as 0x7FF or, with AVOUT, as 0xFFF,
// but 0x7FE fails because LED1 is absent.
bool config_masks_complete(const ConfigMasks *m) {
  return (m->tab[0] & CONFIG_TAB1_REQUIRED) == CONFIG_TAB1_REQUIRED &&
         (m->tab[1] & CONFIG_TAB2_REQUIRED) == CONFIG_TAB2_REQUIRED &&
         (m->tab[2] & CONFIG_TAB3_REQUIRED) == CONFIG_TAB3_REQUIRED;
}

int check_config() {
  FILE *f = plat_fopen(CARD_CONFIG, "r");
  if (!f) {
    LOG_AT(LOG_CARD, " Error, opening file %s\n", CARD_CONFIG);
    return -1;
  }
  ConfigMasks m;
  config_key_masks(f, &m);
  fclose(f);
  printf("###[%s:%d]tab1:0x%x tab2:0x%x tab3:0x%x\n", __func__, __LINE__, m.tab[0], m.tab[1], m.tab[2]);
  if (!config_masks_complete(&m)) return -1;
  config_format_version = CONFIG_VERSION_COMPLETE;
  printf("###[%s:%d] detect config:%.3f... \n", __func__, __LINE__, config_format_version);
  return 0;
}

int check_model_info(VERSION_INFO *ver) {
  // Cleared before anything can fail, so the caller gets an all-zero record with -1 and -100.
  memset(ver, 0, sizeof *ver);
  printf("[%s:%d]\n", __func__, __LINE__);
  FILE *f = plat_fopen(CARD_VERSION, "r");
  if (!f) return -1;
  if (!version_has_header(f)) {
    printf("[%s:%d] invalid version.bin \n", __func__, __LINE__);
    fclose(f);
    return -100;
  }
  version_read(f, ver, VERSION_READ_CUT5);
  fclose(f);
  log_msg(LOG_CARD, "[KR:%s:%d]app_version:[%0.3f]\n", __func__, __LINE__, ver->firmware_version);
  log_msg(LOG_CARD, "[KR:%s:%d]app_model:[%s]\n", __func__, __LINE__, ver->firmware_model);
  log_msg(LOG_CARD, "[KR:%s:%d]app_language:[%s]\n", __func__, __LINE__, ver->firmware_language);
  log_msg(LOG_CARD, "[KR:%s:%d]cli_version:[%0.3f]\n", __func__, __LINE__, ver->software_version);
  log_msg(LOG_CARD, "[KR:%s:%d]cli_model:[%s]\n", __func__, __LINE__, ver->software_model);
  log_msg(LOG_CARD, "[KR:%s:%d]cli_language:[%s]\n", __func__, __LINE__, ver->software_language);
  log_msg(LOG_CARD, "[KR:%s:%d]cfg_version:[%0.3f]\n", __func__, __LINE__, ver->config_version);
  log_msg(LOG_CARD, "[KR:%s:%d]cfg_model:[%s]\n", __func__, __LINE__, ver->config_model);
  log_msg(LOG_CARD, "[KR:%s:%d]%s read End\n", __func__, __LINE__, CARD_VERSION);

  const bool model_ok = strcmp(ver->firmware_model, MODEL_NUMBER) == 0;
  // Under these two verdicts a foreign model is final, and the shared verdict is changed as well
  // as the result. Under the universal verdict the difference is only logged and the record is
  // accepted.
  if (upgrade_state == SUE_VERDICT_NONE || upgrade_state == SUE_VERDICT_MODEL) {
    if (!model_ok) {
      log_msg(LOG_CARD, "model miss match!!! excepted version is %s\n", MODEL_NUMBER);
      upgrade_state = SUE_VERDICT_FAILED;
      return 1;
    }
  } else if (upgrade_state == SUE_VERDICT_UNIVERSAL && !model_ok) {
    log_msg(LOG_CARD, "model miss match!!! excepted version is %s\n", MODEL_NUMBER);
    log_msg(LOG_CARD, "universal tag passed: the model may change\n");
    log_msg(LOG_CARD, "After upgrade model change %s -> %s\n", MODEL_NUMBER, ver->firmware_model);
  }
  return 0;
}

bool firmware_version_matches(double version) {
  // The added half step puts a three-decimal value in the middle of its thousandth, so a tiny
  // binary error cannot push floor down to the one below. 1.040 gives 1040.5 and thus 1040; 1.0406
  // gives 1041.1 and thus 1041.
  return std::floor((version + 0.0005) * 1000) == std::floor((FIRMWARE_VERSION + 0.0005) * 1000);
}

void check_version(const VERSION_INFO *ver) {
  // Exact comparison: both come from the same three-decimal text or constant.
  const bool config_differs = ver->config_version != config_format_version;
  if (config_differs) {
    log_msg(LOG_CARD, "config version miss match!!, version[%.3f]::config[%.3f]\n", ver->config_version,
            config_format_version);
    plat_sleep(1);
    audio_play(PROMPT_VERSION_MISS);
    plat_sleep(4);
  }
  log_msg(LOG_CARD, "#####[%s:%d]firmware_version:%0.3f, FIRMWARE_VERSION:%0.3f\n", __func__, __LINE__,
          ver->firmware_version, FIRMWARE_VERSION);
  if (!firmware_version_matches(ver->firmware_version) || strcmp(ver->firmware_model, MODEL_NUMBER) != 0) {
    log_msg(LOG_CARD, "####[%s:%d] firmware_version different\n", __func__, __LINE__);
    // Works on a copy because ver is const; only the firmware version and model are replaced, and
    // the other fields go back to the card as read.
    VERSION_INFO out = *ver;
    out.firmware_version = FIRMWARE_VERSION;
    snprintf(out.firmware_model, sizeof out.firmware_model, "%s", MODEL_NUMBER);
    FILE *f = plat_fopen(CARD_VERSION, "w");
    if (!f || version_write(f, &out) != 0) LOG_AT(LOG_CARD, " Error, writing file %s\n", CARD_VERSION);
    // Closing flushes the stdio buffer, which must happen before the cp at the end reads
    // version.bin.
    if (f) fclose(f);
    plat_system("rm -rf " CARD_ROOT "/System/upgrade");
    sync();
  }
  // On a mismatch config.ini is not copied and the one on flash stays; version.bin is copied in
  // both cases.
  if (config_differs) {
    LOG_AT(LOG_CARD, " config.ini[%0.3f] is different version.bin[config_version:%0.3f]...\n", config_format_version,
           ver->config_version);
  } else {
    LOG_AT(LOG_CARD, " config.ini is %0.3f...\n", config_format_version);
    plat_system("cp /mnt/mmc/Roadlens/Config/config.ini /mnt/nand/System/config.ini");
  }
  plat_system("cp /mnt/mmc/Roadlens/Config/version.bin /mnt/nand/System/version.bin");
}
