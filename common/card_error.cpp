// Card write error classification and the card remount (see card_error.h).
#include "card_error.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "globals.h"
#include "log.h"
#include "platform/plat.h"

namespace {

// Turns the errno of a failed card write into a log line and, for some errors, a stop reason in
// closeapp_flag. Both public forms share one classifier, which hands a read-only card back to its
// caller: the direct form then stops the recorder, while the remount form first tries to mount the
// card again. The remount finds its device node through the partition probe.
bool node_exists(const char *path) {
  struct stat st;
  return plat_stat(path, &st) == 0;
}

// Logs and acts on everything but EROFS; true when the errno was EROFS (left to the caller).
bool classify_common(int err, const char *func, int line) {
  switch (err) {
    case EROFS:
      log_msg(LOG_NAND, "[%s:%d]EOUT0-1\n", func, line);
      return true;
    case ENOSPC:
      log_msg(LOG_NAND, "[%s:%d]EOUT0-3\n", func, line);
      closeapp_flag = CLOSE_NOSPACE;
      break;
    case EIO:
      log_msg(LOG_NAND, "[%s:%d]EOUT0-5\n", func, line);
      closeapp_flag = CLOSE_SDEIO;
      break;
    case EAGAIN:
      log_msg(LOG_NAND, "[%s:%d]EOUT0-6\n", func, line);
      break;
    case EINVAL:
      log_msg(LOG_NAND, "[%s:%d]EOUT0-7\n", func, line);
      break;
    default:
      log_msg(LOG_NAND, "[%s:%d]EOUT0-8\n", func, line);
      break;
  }
  return false;
}

}  // namespace

void card_write_error(int err, const char *func, int line) {
  if (classify_common(err, func, line)) closeapp_flag = CLOSE_CHECKSD;
}

void card_write_error_remount(int err, const char *func, int line) {
  // The order of the && matters: a remount is tried only for EROFS, and any nonzero result, -1 or
  // an errno, counts as failure. After a successful remount closeapp_flag stays untouched.
  if (classify_common(err, func, line) && SD_card_remount() != 0) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-2\n", func, line);
    closeapp_flag = CLOSE_CHECKSD;
  }
}

int access_mmcblkx(int index) {
  char path[32];
  for (int part = 10; part >= 0; part--) {
    snprintf(path, sizeof path, "/dev/mmcblk%dp%d", index, part);
    if (node_exists(path)) return part;
  }
  return -1;
}

int SD_card_remount(void) {
  char node[32] = "";
  // The lowest card index wins, and a partition is preferred to the whole device. With only
  // mmcblk1 and mmcblk1p3 present, index 0 leaves node empty and index 1 gives /dev/mmcblk1p3.
  for (int i = 0; i < 10 && !node[0]; i++) {
    int part = access_mmcblkx(i);
    if (part >= 0) {
      snprintf(node, sizeof node, "/dev/mmcblk%dp%d", i, part);
    } else {
      snprintf(node, sizeof node, "/dev/mmcblk%d", i);
      if (!node_exists(node)) node[0] = '\0';
    }
  }
  if (!node[0]) {
    printf("[%s:%d] NOT FOUND DEV MMCBLK NODE....\n", __func__, __LINE__);
    return -1;
  }
  printf("[%s:%d] remount %s\n", __func__, __LINE__, node);
  // MS_REMOUNT with the traditional magic in the upper half; no data: read-write.
  if (plat_mount(node, "/mnt/mmc", "vfat", 0xC0ED0020UL, nullptr) != 0) {
    // Saved first because printf may change errno.
    int e = errno;
    printf("[%s:%d] REMOUNT FAILED...[ERRNO:%d]\n", __func__, __LINE__, e);
    return e;
  }
  return 0;
}
