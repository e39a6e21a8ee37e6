// Classification of failed card writes (write, open or remove on the card) by errno, in one
// place. Every message goes to the internal-flash log; read-only, full and failing cards set the
// recorder's stop reason, other errors are only logged. A failed card write is not retried.
#pragma once

// Direct form: EROFS stops with CLOSE_CHECKSD, ENOSPC with CLOSE_NOSPACE, EIO with CLOSE_SDEIO.
void card_write_error(int err, const char *func, int line);
// Remount form (side-file writes, the flush before a close): on EROFS the card is remounted
// read-write first; only if that fails does the recorder stop with CLOSE_CHECKSD.
void card_write_error_remount(int err, const char *func, int line);

#define CARD_WRITE_ERROR(err) card_write_error((err), __func__, __LINE__)
#define CARD_WRITE_ERROR_REMOUNT(err) card_write_error_remount((err), __func__, __LINE__)

// Partition number of card `index`: the highest-numbered "/dev/mmcblk%dp%d" node (10 down to 0)
// that exists, -1 if none.
int access_mmcblkx(int index);
// Remounts the card read-write on /mnt/mmc: 0, -1 when no card device node exists, otherwise the
// errno of the failed mount.
int SD_card_remount(void);
