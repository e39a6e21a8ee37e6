// The card's write-back cache, as far as a power cut can tell: a journal of the recent changes of
// card files, kept by every process of the board in the shared file "<root>/.board/journal".
//
// A FAT card in a device with write-back keeps, after a power cut, every write that an fsync
// covered and every write older than the write-back window (a board setting, 5 s by default);
// later writes are lost and a file's size falls back to what was kept. The journal holds, for
// each data write to a card file, the board time, the file (device and inode), where it wrote,
// the file's size before it and the bytes it overwrote (only where it overwrote existing bytes),
// so that a power cut can take the lost writes back, newest first. An fsync of a file is a mark
// in the journal: that file's earlier writes are safe. Creations, removals and renames are kept
// at once (the card's directory is written through); a removal is a mark too, so that a later file
// that happens to reuse the inode is never touched by the removed file's writes.
//
// The journal is a ring: when it is full, its oldest writes count as written back (as a cache
// under pressure writes them back).
#pragma once

#include <sys/stat.h>

#include <stdint.h>
#include <sys/types.h>

namespace cardjournal {

// Before a data write of `len` bytes at `off` to the card file `fd` (off < 0: at the descriptor's
// position, or at the end for O_APPEND). Never fails the write: a journal that cannot be kept
// only makes the write count as written back.
void before_write(int fd, off_t off, size_t len);
// The same when the caller has just looked at the file: `st` is its state before the write and
// `at` where the write lands.
void before_write_at(int fd, const struct stat &st, uint64_t at, size_t len);
// After a successful fsync of the card file `fd`.
void synced(int fd);
// Before the card file at host path `host_path` is removed (or replaced by a rename).
void removing(const char *host_path);

}  // namespace cardjournal
