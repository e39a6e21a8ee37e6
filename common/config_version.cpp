// The recorder's reading of its version record. Kept in a file of its own: the flash writer
// has a stricter reader of the same name, and a program must be able to link either.
#include <stdio.h>

#include "config.h"
#include "platform/plat.h"

int get_version_info(VERSION_INFO *verInfo) {
  char path[128];
  snprintf(path, sizeof path, "%s/Config/version.bin", config_base());
  FILE *f = plat_fopen(path, "r");
  if (!f) return -1;
  version_read(f, verInfo);
  fclose(f);
  sys_firmware_ver = verInfo->firmware_version;
  return 0;
}
