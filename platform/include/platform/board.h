// The simulated board's shared state: the back door through which boardctl and tests change the
// world around the firmware (card faults, the clock, mounts). Host build only; firmware code never
// includes this header.
//
// The state lives in "<root>/.board/state", mapped shared by every process of the board, so a
// change made by boardctl is seen at once by running programs.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <string>

namespace board {

constexpr uint32_t kMagic = 0x524c4244;  // "RLBD"
constexpr uint32_t kVersion = 1;

struct State {
  uint32_t magic;
  uint32_t version;

  // Clock: board time (us since 1970) = base_board_us + (host CLOCK_MONOTONIC us - base_host_us)
  // * speed_milli / 1000. Writers hold the seqlock `clock_seq` odd while they change the three.
  std::atomic<uint32_t> clock_seq;
  std::atomic<int64_t> base_board_us;
  std::atomic<int64_t> base_host_us;
  std::atomic<int64_t> base_mono_us;  // board monotonic time at base_host_us
  std::atomic<uint32_t> speed_milli;

  // Card (the medium in the slot, kept in "<root>/.board/card").
  std::atomic<int32_t> card_present;    // 1 inserted
  std::atomic<int32_t> card_mounted;    // 1 mounted on /mnt/mmc
  std::atomic<int32_t> card_mount_ro;   // 1 mounted read-only
  std::atomic<int32_t> card_wp;         // 1 write-protect switch on: writes fail with EROFS
  std::atomic<int32_t> card_full;       // 1 no space left: writes fail with ENOSPC
  std::atomic<int32_t> card_failing;    // 1 every write fails with EIO
  std::atomic<int32_t> card_fail_nth;   // > 0: the N-th card write from now fails (then 0)
  std::atomic<int32_t> card_fail_errno; // errno of that failure (EIO when 0)
  std::atomic<uint64_t> card_capacity;  // bytes, reported by statfs
  std::atomic<uint32_t> card_writes;    // count of card writes (diagnostics)

  std::atomic<int32_t> rebooted;        // set by the reboot stand-in and by every restart

  // Restarts of the board: reboot, pin 84 driven low, the watchdog's timeout.
  std::atomic<int32_t> restarts;
  // The hardware watchdog "/dev/watchdog": armed from its opening until a close after the magic
  // "V"; a board whose watchdog is armed and not fed for wd_timeout_s restarts.
  std::atomic<int32_t> wd_armed;
  std::atomic<int32_t> wd_magic;        // "V" written since the last feed
  std::atomic<int32_t> wd_timeout_s;    // 0: the default (kWatchdogTimeoutS)
  std::atomic<int64_t> wd_last_feed_ms; // board monotonic ms of the last feed (or of the opening)
  std::atomic<int32_t> card_unmountable; // 1 the card's file system cannot be mounted (EINVAL)
  // A slow or busy card: writes are held card_stall_ms of board time, every write when
  // card_stall_every_s is 0, else one write every card_stall_every_s seconds.
  std::atomic<int32_t> card_stall_ms;
  std::atomic<int32_t> card_stall_every_s;
  std::atomic<int64_t> card_stall_last_ms;  // board monotonic ms of the last held write
  // Bytes in use on the card (whole 32 KiB clusters per file), measured once and then kept by the
  // card layer as it writes, truncates and deletes; 0 while unknown (measured at the next need).
  // A write past the capacity writes what fits and the next one fails with ENOSPC.
  std::atomic<uint64_t> card_used_est;
  // NAND (the raw partitions are "<root>/dev/mtdN", the data partition is "<root>/mnt/nand").
  std::atomic<int32_t> nand_unmounted;  // 1 while /mnt/nand is not mounted (umount /mnt/nand)
  std::atomic<int32_t> nand_not_yaffs2; // 1: the mount table says /mnt/nand is not yaffs2
  std::atomic<int32_t> mtd_cut_nth;     // > 0: the power is cut halfway through the N-th
                                        // nandwrite from now (then 0)
  // The card's write-back window (board ms): a power cut loses the card writes younger than this
  // that no fsync covered. 0: every write reaches the card at once.
  std::atomic<int32_t> card_writeback_ms;
  std::atomic<int32_t> reserved[9];
};

// The board root of this process (ROADLENS_ROOT), "" when none.
const std::string &root();
// The shared state of the board, mapped on first use; nullptr when the board has none.
State *state();
// Creates "<root>/.board/state" with defaults (card inserted and mounted, real time, speed 1).
int create_state(const std::string &root_dir);
// Host path of the card medium and of the board's private files.
std::string card_dir();
std::string private_path(const char *name);
// The same into `out` (`cap` bytes), without the heap; false (errno ENAMETOOLONG) when the path
// does not fit.
bool private_path(char *out, size_t cap, const char *name);

// Clock back door.
int64_t now_us();        // board wall clock, us since 1970
int64_t monotonic_us();  // board monotonic clock, us
// now_us() less monotonic_us() at one instant: moves only when the board's clock is set.
int64_t wall_minus_monotonic_us();
double speed();
void set_now_us(int64_t board_us);
void set_speed(double factor);

// Power cut on the card: takes back, newest first, every card write that a cut at board time
// `cut_us` loses (younger than the write-back window and not covered by an fsync), so the card
// keeps what a FAT card with write-back keeps. Each write is taken back at most once.
struct CutReport {
  unsigned writes_lost = 0;   // card writes taken back
  unsigned files_hit = 0;     // files that lost something
  uint64_t bytes_lost = 0;    // bytes those writes had written
  int64_t last_write_us = 0;  // board time of the newest card write before the cut (0: none known)
};
int card_power_cut(int64_t cut_us, CutReport *report);

// Forgets the bytes in use on the card (measured again at the next need): for whatever changes the
// card's files behind the card layer (boardctl, outside commands, a power cut, test helpers).
void card_used_forget();

// Rewrites "<root>/proc/mounts" from the state.
void write_mount_table();

// Default timeout of the board's hardware watchdog, in seconds.
constexpr int kWatchdogTimeoutS = 60;
// The board's restart line (driven low: the board restarts).
constexpr int kPinRestart = 84;

// Counts a restart of the board (rebooted, restarts, watchdog disarmed) and notes `why` with the
// board time in "<root>/.board/restarts"; a restart while `rebooted` is still set (no boot since)
// is the same restart and is not counted again. Ending the board's programs is the caller's part.
void note_restart(const char *why);

// Appends "<board ms since 1970> <text>" to the board's private file `name` (".board/<name>").
void append_record(const char *name, const char *text);
void append_record(const char *name, const std::string &text);

// Appends one line to the board's command log ("<root>/.board/cmdlog").
void log_command(const std::string &line);

}  // namespace board
