// The two version records the flash writer compares: the package's (the card's version.bin) and
// the installed firmware's (the record inside the factory card image on NAND).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "flashkeeper.h"
#include "log.h"
#include "platform/plat.h"

namespace {

// How often the record is extracted from the factory image before the run gives up: a factory
// image without the record must not keep the device in a loop for ever.
constexpr int kExtractTries = 3;

const char kCardVersion[] = "/mnt/mmc/Roadlens/Config/version.bin";
const char kExtracted[] = "/mnt/nand/System/Roadlens/Config/version.bin";

void show(const char *who, const VERSION_INFO *v) {
  printf("[%s:%d]app_version:[%0.3f]\n", who, __LINE__, v->firmware_version);
  printf("[%s:%d]app_model:[%s]\n", who, __LINE__, v->firmware_model);
  printf("[%s:%d]app_language:[%s]\n", who, __LINE__, v->firmware_language);
  printf("[%s:%d]cli_version:[%0.3f]\n", who, __LINE__, v->software_version);
  printf("[%s:%d]cli_model:[%s]\n", who, __LINE__, v->software_model);
  printf("[%s:%d]cli_language:[%s]\n", who, __LINE__, v->software_language);
  printf("[%s:%d]cfg_version:[%0.3f]\n", who, __LINE__, v->config_version);
  printf("[%s:%d]cfg_model:[%s]\n", who, __LINE__, v->config_model);
}

// Reads a version record; 0, -1 (no file) or -100 (not a version record).
int read_record(const char *who, const char *path, VERSION_INFO *ver) {
  FILE *f = plat_fopen(path, "r");
  if (f == nullptr) return -1;
  if (!version_has_header(f)) {
    printf("[%s:%d] invalid version.bin \n", who, __LINE__);
    fclose(f);
    return -100;
  }
  memset(ver, 0, sizeof *ver);
  version_read(f, ver, 0);
  fclose(f);
  show(who, ver);
  printf("[%s:%d]%s read End\n", who, __LINE__, path);
  return 0;
}

}  // namespace

int fk_package_record(VERSION_INFO *ver) { return read_record("get_version_info", kCardVersion, ver); }

int get_version_info(VERSION_INFO *ver) {
  int rc = read_record(__func__, kCardVersion, ver);
  if (rc != 0) return rc;
  if (strcmp(ver->firmware_model, FK_MODEL) == 0 && ver->firmware_version >= FK_FIRMWARE_VERSION) return 0;
  LOG_AT(LOG_NAND, "model miss match!!! excepted model is %s : %s\n", FK_MODEL, ver->firmware_model);
  LOG_AT(LOG_NAND, "version low!!! excepted version is %0.3f : %0.3f\n", FK_FIRMWARE_VERSION,
         ver->firmware_version);
  return 1;
}

int get_default_info(VERSION_INFO *ver) {
  struct stat st;
  for (int i = 0; i < kExtractTries && plat_stat(kExtracted, &st) != 0; i++)
    plat_system("cd /mnt/nand/System && tar xzf " FK_FACTORY_IMAGE " Roadlens/Config/version.bin");
  int rc = read_record(__func__, kExtracted, ver);
  plat_system("rm -rf /mnt/nand/System/Roadlens/");
  if (rc == -1) {
    LOG_AT(LOG_NAND, "%s holds no Roadlens/Config/version.bin\n", FK_FACTORY_IMAGE);
    return -1;
  }
  if (rc != 0) return rc;
  if (strcmp(ver->firmware_model, FK_MODEL) == 0 && ver->firmware_version <= FK_FIRMWARE_VERSION) return 0;
  LOG_AT(LOG_NAND, "model miss match!!! excepted model is %s : %s\n", FK_MODEL, ver->firmware_model);
  LOG_AT(LOG_NAND, "new version low!!! excepted version is %0.3f : %0.3f\n", FK_FIRMWARE_VERSION,
         ver->firmware_version);
  return 1;
}
