// Language rules and voice set migration during an upgrade. The NAND data partition holds the
// device language, one voice prompt folder per language under /mnt/nand/voices and the factory
// card image; a patch archive replaces that content. Before the patch is unpacked only the
// device's own voice folder is kept and the old state is backed up; after it, the voice set the
// patch brought must suit the device's language, or the backups are put back.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flashkeeper.h"
#include "language.h"
#include "log.h"
#include "package_check_patch.h"
#include "platform/plat.h"

// The device's language: the first 4 bytes of the language file. It lives with the language rules
// that judge against it; the main flow reads it too, so the calls run one way only (main -> voices).
bool fk_read_language(char out[5]) {
  out[0] = '\0';
  FILE *f = plat_fopen(FK_LANGUAGE_FILE, "r");
  if (f == nullptr) return false;
  size_t n = fread(out, 1, 4, f);
  out[n] = '\0';
  fclose(f);
  return true;
}

namespace {

const char kVoicesTgz[] = "/mnt/nand/voices.tgz";
const char kFactoryBackup[] = "/mnt/nand/default_sd.tgz";
const char kLanguageBackup[] = "/mnt/nand/system_language";
// The whole factory folder (the factory card image and the per-language default configurations):
// the restore empties that folder, and the factory image alone would not give it back.
const char kDefaultBackup[] = "/mnt/nand/default.tgz";

bool same3(const char *a, const char *b) { return strncmp(a, b, 3) == 0; }

bool free_language(const char *l) {
  for (const char *c : {"Chi", "Fre", "Eng", "Ita", "Jap", "Ger", "Spa"})
    if (same3(l, c)) return true;
  return false;
}

// A voice folder matches a folder code when its name begins with the code's three letters.
bool matches(const char *entry, const char *folder) { return strncmp(entry, folder, 3) == 0; }

bool matches_any_code(const char *entry) {
  for (const Language &l : language_table)
    if (matches(entry, l.folder)) return true;
  return false;
}

bool exists(const char *path) {
  struct stat st;
  return plat_stat(path, &st) == 0;
}

// Writes the package language into a new language file (no line end). False when it cannot be
// opened.
bool write_language(const char *language) {
  FILE *f = plat_fopen(FK_LANGUAGE_FILE, "w");
  if (f == nullptr) {
    printf("fopen error ==> %s\n", FK_LANGUAGE_FILE);
    return false;
  }
  fputs(language, f);
  fclose(f);
  return true;
}

// Entries of the voices folder other than "." and "..", sorted by name; -1 when it cannot be
// listed.
int list_voices(struct dirent ***out) {
  struct dirent **list = nullptr;
  int n = plat_scandir(FK_VOICES "/", &list, nullptr, alphasort);
  if (n < 0) {
    LOG_AT(LOG_NAND, "EOUT2-0-1\n");
    *out = nullptr;
    return -1;
  }
  int kept = 0;
  for (int i = 0; i < n; i++) {
    if (strcmp(list[i]->d_name, ".") == 0 || strcmp(list[i]->d_name, "..") == 0) {
      free(list[i]);
      continue;
    }
    list[kept++] = list[i];
  }
  *out = list;
  return kept;
}

void free_list(struct dirent **list, int n) {
  for (int i = 0; i < n; i++) free(list[i]);
  free(list);
}

// Re-reads the device language after the file changed hands (sync, 1 s).
void reread_language(FkRun *run) {
  if (fk_read_language(run->device_language)) {
    sync();
    plat_sleep(1);
  }
}

// Keeps only the device's own voice folder; makes the backups unless the package is universal.
void prepare_voices(FkRun *run) {
  if (fk_read_language(run->device_language)) {
    sync();
    plat_sleep(1);
  } else {
    printf("###[%s:%d]SYSTEM_LANGUAGE_PATH access fail....\n", __func__, __LINE__);
  }
  struct dirent **list;
  int n = list_voices(&list);
  if (n <= 0) {
    LOG_AT(LOG_NAND, "%s/ : Voice DB None!!\n", FK_VOICES);
  } else {
    const Language *own = language_by_code(run->device_language);
    char cmd[512];
    for (int i = 0; i < n; i++) {
      const char *e = list[i]->d_name;
      printf("%s/%s\n", FK_LANGUAGE_FILE, run->device_language);
      printf("%s/%s\n", FK_VOICES, e);
      bool keep = own ? matches(e, own->folder) : !matches_any_code(e);
      if (keep) continue;
      LOG_AT(LOG_NAND, "%s/%s\n", FK_LANGUAGE_FILE, run->device_language);
      LOG_AT(LOG_NAND, "%s/%s\n", FK_VOICES, e);
      // Entry names come from the NAND listing; they are quoted for the shell.
      if (strchr(e, '\'') == nullptr) {
        snprintf(cmd, sizeof cmd, "rm -rf '%s/%s'", FK_VOICES, e);
        plat_system(cmd);
      }
    }
  }
  free_list(list, n < 0 ? 0 : n);
  if (run->verdict == 3) {
    plat_system("rm -rf " FK_VOICES "/*");
  } else {
    // The backups are made even when the voices folder was empty: a refused voice set puts
    // them back, and without them the factory image would be lost.
    plat_system("tar -cvzf /mnt/nand/voices.tgz /mnt/nand/voices/");
    plat_system("cp " FK_FACTORY_IMAGE " /mnt/nand/");
    plat_system("tar -czf /mnt/nand/default.tgz /mnt/nand/default/");
    plat_system("cp " FK_LANGUAGE_FILE " /mnt/nand/");
    run->backups_made = true;
  }
  sync();
}

// Factory mode: a new, empty data partition with only the package language.
void factory_rebuild(FkRun *run) {
  plat_system("umount -l /mnt/nand");
  plat_system("flash_eraseall /dev/mtd4");
  plat_system("mount -t yaffs2 /dev/mtdblock4 /mnt/nand");
  plat_system("mkdir -p /mnt/nand/System");
  write_language(run->package.firmware_language);
}

// Puts back what the backups hold. Each part is replaced only when its backup exists, so a
// missing backup never costs the part it should have restored.
void restore(void) {
  bool factory = exists(kFactoryBackup), voices = exists(kVoicesTgz), language = exists(kLanguageBackup);
  bool folder = exists(kDefaultBackup);
  if (factory || folder) plat_system("rm -rf /mnt/nand/default/*");
  if (voices) plat_system("rm -rf /mnt/nand/voices/*");
  if (language) plat_system("rm -rf " FK_LANGUAGE_FILE);
  sync();
  if (folder) plat_system("tar -xzf /mnt/nand/default.tgz -C /");
  if (factory) plat_system("cp /mnt/nand/default_sd.tgz /mnt/nand/default/");
  sync();
  if (voices) plat_system("tar -xvzf /mnt/nand/voices.tgz -C /");
  sync();
  if (language) plat_system("cp /mnt/nand/system_language /mnt/nand/System/");
  sync();
  plat_system("rm /mnt/nand/default_sd.tgz");
  plat_system("rm /mnt/nand/voices.tgz");
  plat_system("rm -rf /mnt/nand/system_language");
  plat_system("rm -f /mnt/nand/default.tgz");
  sync();
}

}  // namespace

namespace {
void report_voice_refusal(const char *d, int n, const char *first) {
  if (n != 1)
    LOG_AT(LOG_NAND, "invalid language model type....[system:%s][upgrade:Another voice folder exist[%d]!!!]\n", d, n);
  LOG_AT(LOG_NAND, "invalid language model type....[system:%s][upgrade:Another voice folder exist[%s]!!!]\n", d, first);
  LOG_AT(LOG_NAND, "invalid language model type....Warning!! Infomation File is changed!!!\n");
}
}  // namespace

int fk_check_voices(FkRun *run) {
  struct dirent **list;
  int n = list_voices(&list);
  if (n <= 0) {
    free_list(list, n < 0 ? 0 : n);
    return -1;
  }
  char first[256];
  snprintf(first, sizeof first, "%s", list[0]->d_name);
  const char *d = run->device_language;
  bool ok = voice_set_acceptable(d, first);
  if (!ok) report_voice_refusal(d, n, first);
  free_list(list, n);
  return ok ? 0 : -1;
}

int fk_judge_patch_voices(FkRun *run) {
  if (fk_read_language(run->device_language)) {
    sync();
    plat_sleep(1);
  }
  // What the preparation keeps of the voices on NAND, then what the patch brings.
  std::vector<std::string> after = run->patch_voices;
  struct dirent **list;
  int n = list_voices(&list);
  const Language *own = language_by_code(run->device_language);
  for (int i = 0; i < n; i++) {
    const char *e = list[i]->d_name;
    bool keep = run->verdict != 3 && (own ? matches(e, own->folder) : !matches_any_code(e));
    if (keep && std::find(after.begin(), after.end(), e) == after.end()) after.push_back(e);
  }
  free_list(list, n < 0 ? 0 : n);
  std::sort(after.begin(), after.end());
  const char *d = run->device_language;
  const bool ok = !after.empty() && voice_set_acceptable(d, after[0].c_str());
  if (!ok) {
    report_voice_refusal(d, static_cast<int>(after.size()), after.empty() ? "" : after[0].c_str());
    printf("##[%s:%d]the patch's voice set is refused; nothing was unpacked\n", __func__, __LINE__);
  }
  return ok ? 0 : -1;
}

int fk_language_rules(FkRun *run) {
  const char *p = run->package.firmware_language;
  if (run->verdict == 3) {
    plat_system("mkdir -p /mnt/nand/System");
    write_language(p);
    printf("###[%s:%d]firmware_language:%s\n", __func__, __LINE__, p);
    sync();
    plat_sleep(1);
    plat_system("rm -f /mnt/nand/System/version.bin");
    plat_system("rm -f /mnt/nand/System/config.ini");
    if (led_thread_start() != 0) {
      printf("pthread_create fail : led_blink_main %s\n", strerror(errno));
      exit(0);
    }
    printf("pthread_create : motion_main DONE\n");
    return 0;
  }
  // An empty language file (a device whose language was never set) takes the package's
  // language; only a device language that is set can refuse a free-language package.
  bool have_file = exists(FK_LANGUAGE_FILE);
  if (have_file) reread_language(run);
  if (led_thread_start() != 0) {
    printf("pthread_create fail : led_blink_main %s\n", strerror(errno));
    exit(0);
  }
  printf("pthread_create : motion_main DONE\n");
  const char *d = run->device_language, *i = run->installed.firmware_language;
  bool refuse = (same3(p, "Kor") && (!same3(d, "Kor") || !same3(i, "Kor"))) ||
                (same3(p, "Rus") && (!same3(d, "Rus") || !same3(i, "Rus"))) ||
                (free_language(p) && d[0] != '\0' && !free_language(d));
  if (refuse) {
    printf("##[%s:%d]invalid language model type....[system:%s][upgrade:%s]\n", __func__, __LINE__, d, p);
    return -1;
  }
  if (have_file && d[0] == '\0') {
    if (write_language(p)) {
      printf("###[%s:%d]firmware_language:%s\n", __func__, __LINE__, p);
      memcpy(run->device_language, p, 4);
      run->device_language[4] = '\0';
    }
    sync();
    plat_sleep(1);
  }
  return 0;
}

int fk_install_patch(FkRun *run) {
  prepare_voices(run);
  std::string why;
  bool installed = true;
  if (run->factory && run->verdict == 3) {
    // The rebuild erases the data partition, the staged tree with it: the copy is staged and
    // judged again on the new partition.
    factory_rebuild(run);
    if (fk_stage_patch(run, &why) != 0) installed = false;
  }
  if (installed && fk_install_staged(&why) != 0) installed = false;
  sync();
  if (!installed) {
    printf("[Firmware Upgrade] : the patch was not installed: %s\n", why.c_str());
    LOG_AT(LOG_NAND, "the patch was not installed: %s\n", why.c_str());
  } else {
    led_set(3);
    printf("Done.....\n");
  }
  if (installed && fk_check_voices(run) == 0) {
    plat_system("rm /mnt/nand/voices.tgz");
    plat_system("rm /mnt/nand/default_sd.tgz");
    plat_system("rm -rf /mnt/nand/system_language");
    plat_system("rm -f /mnt/nand/default.tgz");
    sync();
    run->backups_made = false;
    // The patch archive and its check file leave the card only after the images are written
    // (see fk_main.cpp): the boot supervisor finds a package through its patch pair, so a run
    // cut short by a power loss must leave that pair for the next start to resume.
    run->patch_installed = true;
    return 0;
  }
  if (run->backups_made) restore();
  run->backups_made = false;
  return -1;
}
