// The recorder's start-up read of its configuration, version record and language.
//
// The device language ("/mnt/nand/System/system_language", first three letters) decides which
// voice prompts are spoken; the card's version record names a language too, and when the two
// differ the device's own file wins.
#include "config.h"

#include <stdio.h>
#include <string.h>

#include "language.h"
#include "log.h"
#include "platform/plat.h"

double sys_firmware_ver;
char sys_firmware_lang[4];
char path_sys_lang[100] = "/mnt/nand/voices";
bool config_test_mode;

const char *config_base() { return config_test_mode ? CONFIG_TEST_BASE : CONFIG_CARD_BASE; }

namespace {

// Reads the first four bytes of a language file into `out` (5 bytes, NUL-terminated).
bool read_language(const char *path, char out[5]) {
  memset(out, 0, 5);
  FILE *f = plat_fopen(path, "r");
  if (!f) return false;
  const size_t n = fread(out, 1, 4, f);
  out[n] = '\0';
  fclose(f);
  return true;
}

// The language text for a log line: the bytes read, without a trailing line end.
const char *shown(char *lang) {
  size_t n = strlen(lang);
  while (n > 0 && (lang[n - 1] == '\n' || lang[n - 1] == '\r' || lang[n - 1] == ' ')) lang[--n] = '\0';
  return lang;
}

}  // namespace

int readConfig(VERSION_INFO *verInfo) {
  // The voice folder is built by appending to the base; start from the base so that a second
  // read gives the same folder instead of a longer one.
  snprintf(path_sys_lang, sizeof path_sys_lang, "%s", VOICES_PATH);

  // 1. The device language.
  char sys_lang[5];
  if (!read_language(SYSTEM_LANGUAGE_PATH, sys_lang)) {
    log_msg(LOG_CARD, "[%s:%d]EOUT7-0\n", __func__, __LINE__);
    return -1;
  }

  // 2, 3. The configuration: defaults first, then every line of config.ini.
  char path[128];
  snprintf(path, sizeof path, "%s/Config/config.ini", config_base());
  FILE *f = plat_fopen(path, "r");
  if (!f) {
    log_msg(LOG_CARD, "[%s:%d]EOUT7-0\n", __func__, __LINE__);
    return -1;
  }
  get_default_config();
  char line[BB_LINE_BUF];
  while (fgets(line, sizeof line, f)) {
    // A value the camera cannot take as written is replaced (the key's fallback value); say so,
    // so that the owner learns why a setting does not act.
    char note[BB_LINE_BUF + 160];
    if (config_line_adjustment(line, note, sizeof note)) log_msg(LOG_CARD, "[%s:%d] config.ini: %s\n", __func__, __LINE__, note);
    config_elements(line);
  }
  fclose(f);

  // 4, 5. The card language: the version record's, else the language file again.
  memset(verInfo, 0, sizeof *verInfo);
  char card_lang[VERSION_LANG_LEN + 1];
  memset(card_lang, 0, sizeof card_lang);
  if (get_version_info(verInfo) == 0) {
    memcpy(card_lang, verInfo->firmware_language, sizeof verInfo->firmware_language);
  } else if (!read_language(config_test_mode ? SYSTEM_LANGUAGE_TEST_PATH : SYSTEM_LANGUAGE_PATH, card_lang)) {
    log_msg(LOG_CARD, "[%s:%d] nand system_language file open failed... default voice path:[%s]\n", __func__,
            __LINE__, path_sys_lang);
    log_msg(LOG_NAND, "[%s:%d] nand system_language file open failed... default voice path:[%s]\n", __func__,
            __LINE__, path_sys_lang);
    return 0;
  }

  // 6. The device's file wins over the card.
  const char *lang = card_lang;
  if (strncmp(card_lang, sys_lang, 3) != 0) {
    log_msg(LOG_CARD, "[%s:%d]EOUT7-1 card language different : Card[%s], System[%s]\n", __func__, __LINE__,
            shown(card_lang), shown(sys_lang));
    lang = sys_lang;
  }

  // 7. Folder and code; an unknown language is spoken in Korean.
  const Language *l = language_by_code(lang);
  if (!l) {
    char unknown[VERSION_LANG_LEN + 1];
    snprintf(unknown, sizeof unknown, "%s", lang);
    log_msg(LOG_CARD, "[%s:%d]EOUT7-2 language unknown[%s]\n", __func__, __LINE__, shown(unknown));
    l = &language_table[0];
  }
  const size_t used = strlen(path_sys_lang);
  snprintf(path_sys_lang + used, sizeof path_sys_lang - used, "/%s", l->folder);
  snprintf(sys_firmware_lang, sizeof sys_firmware_lang, "%s", l->code);

  // 8. The voice.
  const size_t used2 = strlen(path_sys_lang);
  snprintf(path_sys_lang + used2, sizeof path_sys_lang - used2, "%s",
           bb_config_live->voice_type == 1 ? "/MAN" : "/WOMAN");

  printf("[%s:%d] path_sys_lang:[%s]\n", __func__, __LINE__, path_sys_lang);
  return 0;
}
