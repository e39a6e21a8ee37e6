// The camera's repair of its own cut recordings (see cut_repair.h).
#include "cut_repair.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "card_space.h"
#include "globals.h"
#include "log.h"
#include "mp4_recover.h"
#include "platform/plat.h"
#include "rec_file_list.h"

namespace {

constexpr uint64_t kIndexBytesPerSample = 48;  // stts, stsz, stco, stsc (and stss) at most
constexpr uint64_t kIndexFixedBytes = 64 * 1024;
constexpr size_t kMaxPatchBytes = 4096;        // the input's own bytes that change (the mdat size)
constexpr size_t kCompareChunk = 64 * 1024;

// The found cut files, newest first, with what became of each (written by the pass alone; the
// state file is how others see them).
struct Found {
  std::string path;
  const char *state;  // pending, repairing, repaired, dropped, failed, skipped
};
std::vector<Found> g_found;
std::atomic<bool> g_running{false};
uint64_t g_room = 0;
unsigned g_delay_ms = 0;
constexpr unsigned kScanPauseEvery = 50;  // files read between two short pauses of the scan
constexpr unsigned kScanPauseMs = 10;     // board ms

// Rewrites the state file whole (a new file renamed over the old one: a reader never sees half).
void write_state(const char *state) {
  std::string text = std::string("state ") + state + "\n";
  for (const Found &f : g_found) text += std::string(f.state) + " " + f.path + "\n";
  const std::string tmp = std::string(CUT_REPAIR_STATE_FILE) + ".new";
  int fd = plat_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;  // RAM: nothing the recording needs
  const bool whole = plat_write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  plat_close(fd);
  if (whole) plat_rename(tmp.c_str(), CUT_REPAIR_STATE_FILE);
  else plat_unlink(tmp.c_str());
}

// A name of the Record folder whose part from the first "." on is ".mp4".
int mp4_select(const struct dirent *e) {
  const char *dot = strchr(e->d_name, '.');
  return dot && strcasecmp(dot, ".mp4") == 0;
}

// Outcome of reading a recording's head.
enum Head { HEAD_WHOLE, HEAD_CUT, HEAD_FOREIGN, HEAD_GONE };
Head read_head(const char *path) {
  int fd = plat_open(path, O_RDONLY, 0);
  if (fd < 0) return HEAD_GONE;  // deleted meanwhile by the card-space manager
  MP4R_FdSource src(fd);
  MP4R_REPORT r;
  // Without an output the recovery stops at the head of a whole file (ftyp, free, the mdat size
  // and the moov it points at): a few reads. Only a cut file is walked to its end.
  const int st = MP4R_Recover(&src, nullptr, &r);
  plat_close(fd);
  if (st == MP4R_COMPLETE) return HEAD_WHOLE;
  if (st == MP4R_NOT_RECORDING) {
    log_msg(LOG_AUTO, "[%s:%d] %s left alone: %s\n", __func__, __LINE__, path, r.message);
    return HEAD_FOREIGN;
  }
  return HEAD_CUT;
}

bool stopping() { return closeapp_flag.load(std::memory_order_relaxed) != 0; }

// Where the recovery's output goes when it replaces its own input: the bytes before `kept` are
// the input's own but for a few patched ones, which are kept aside (and written only once the index
// is on the card); the rest (the index) is written behind them, over the cut-off tail.
struct InPlaceDest : MP4R_DEST {
  InPlaceDest(int fd, uint64_t kept) : fd(fd), kept(kept) {}
  ssize_t Write(const void *buf, size_t len) override {
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len && pos < kept) {
      size_t n = static_cast<size_t>(std::min<uint64_t>({uint64_t{len - done}, kept - pos, uint64_t{kCompareChunk}}));
      char old[kCompareChunk];
      ssize_t r = pread(fd, old, n, static_cast<off_t>(pos));
      if (r != static_cast<ssize_t>(n)) {
        if (r >= 0) errno = EIO;
        return -1;
      }
      for (size_t i = 0; i < n; i++) {
        if (old[i] == p[done + i]) continue;
        if (patch_bytes >= kMaxPatchBytes) {
          errno = EINVAL;  // more than the header's sizes would change: not a repair in place
          return -1;
        }
        patches.push_back({pos + i, p[done + i]});
        patch_bytes++;
      }
      done += n;
      pos += n;
    }
    while (done < len) {
      ssize_t w = plat_pwrite(fd, p + done, len - done, static_cast<off_t>(pos));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return -1;
      }
      done += static_cast<size_t>(w);
      pos += static_cast<uint64_t>(w);
    }
    return static_cast<ssize_t>(len);
  }
  // Writes the kept-aside bytes. 0, or -1 with errno.
  int apply_patches() {
    for (const auto &pt : patches) {
      if (plat_pwrite(fd, &pt.second, 1, static_cast<off_t>(pt.first)) != 1) {
        if (errno == 0) errno = EIO;
        return -1;
      }
    }
    return 0;
  }
  int fd;
  uint64_t kept;
  uint64_t pos = 0;
  size_t patch_bytes = 0;
  std::vector<std::pair<uint64_t, char>> patches;
};

// Logs a card error met by the repair; the recorder's own writes classify the card's state.
int failed(const char *path, const char *what) {
  int e = errno;
  log_msg(LOG_AUTO, "[%s:%d] cut file %s: %s failed: %s\n", __func__, __LINE__, path, what, strerror(e));
  errno = e;
  return CUT_REPAIR_FAILED;
}

void *repair_thread(void *) {
  pthread_detach(pthread_self());
  plat_sleep_ms(g_delay_ms);
  cut_repair_pass(g_room);
  g_running = false;
  return nullptr;
}

int g_checked = 0;  // recordings whose head the last scan read

}  // namespace

int cut_repair_file(const char *path, uint64_t room_bytes) {
  if (stopping()) return CUT_REPAIR_SKIPPED;
  int fd = plat_open(path, O_RDWR, 0);
  if (fd < 0) return failed(path, "opening");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    failed(path, "reading its size");
    plat_close(fd);
    return CUT_REPAIR_FAILED;
  }
  MP4R_FdSource src(fd);
  MP4R_REPORT r;
  int status = MP4R_Recover(&src, nullptr, &r);
  if (status == MP4R_COMPLETE) {
    plat_close(fd);
    return CUT_REPAIR_WHOLE;
  }
  if (status == MP4R_NOTHING) {
    // A recording of which no whole key frame reached the card (the power went within the card's
    // write-back window of its start): nothing to keep, and an unplayable file on the card. It goes,
    // with its side files, through the list.
    plat_close(fd);
    log_msg(LOG_AUTO, "[%s:%d] cut file %s dropped: %s\n", __func__, __LINE__, path, r.message);
    std::string base(path);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    for (const char *ext : {".mp4", ".3gf", ".gps"}) reclist_delete((base + ext).c_str());
    return CUT_REPAIR_DROPPED;
  }
  if (status != MP4R_RECOVERED) {
    log_msg(LOG_AUTO, "[%s:%d] cut file %s cannot be repaired: %s\n", __func__, __LINE__, path, r.message);
    plat_close(fd);
    return CUT_REPAIR_FAILED;
  }
  // Room for the index beside the recording's own reserve.
  const uint64_t index = kIndexFixedBytes + kIndexBytesPerSample * (uint64_t{r.video_kept} + r.audio_kept);
  const int64_t free_b = card_free_bytes();
  if (free_b < 0 || static_cast<uint64_t>(free_b) < index + room_bytes) {
    log_msg(LOG_AUTO, "[%s:%d] cut file %s not repaired: no room (%lld bytes free, %llu needed)\n", __func__,
            __LINE__, path, static_cast<long long>(free_b), static_cast<unsigned long long>(index + room_bytes));
    plat_close(fd);
    return CUT_REPAIR_SKIPPED;
  }
  InPlaceDest dest(fd, r.kept_bytes);
  status = MP4R_Recover(&src, &dest, &r);
  int rc = CUT_REPAIR_DONE;
  if (status != MP4R_RECOVERED) {
    log_msg(LOG_AUTO, "[%s:%d] cut file %s not repaired: %s\n", __func__, __LINE__, path, r.message);
    rc = CUT_REPAIR_FAILED;
  } else if (plat_fsync(fd) != 0) {
    rc = failed(path, "putting the index on the card");
  } else if (dest.apply_patches() != 0) {
    rc = failed(path, "setting the media size");
  } else if (plat_ftruncate(fd, static_cast<off_t>(dest.pos)) != 0) {
    rc = failed(path, "cutting off the tail");
  } else if (plat_fsync(fd) != 0) {
    rc = failed(path, "putting the file on the card");
  }
  plat_close(fd);
  if (rc != CUT_REPAIR_DONE) return rc;
  // The file keeps the times of its recording (the card's listing shows when it was made).
  struct timeval tv[2] = {{st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000}, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000}};
  plat_utimes(path, tv);
  log_msg(LOG_AUTO,
          "[%s:%d] cut file %s repaired: %u video and %u audio frames kept (%u s), dropped %u before the first "
          "key frame, %u malformed, %u undescribed audio, %llu bytes of cut-off tail\n",
          __func__, __LINE__, path, r.video_kept, r.audio_kept, r.last_video_ms / 1000, r.dropped_before_key,
          r.dropped_malformed, r.dropped_audio, static_cast<unsigned long long>(r.tail_bytes));
  return CUT_REPAIR_DONE;
}

void cut_repair_announce() {
  g_found.clear();
  write_state("scanning");
}

int cut_repair_scan() {
  g_found.clear();
  g_checked = 0;
  write_state("scanning");
  struct dirent **names = nullptr;
  const int n = plat_scandir(REC_DIR, &names, mp4_select, alphasort);
  if (n < 0) {
    log_msg(LOG_AUTO, "[%s:%d] cut files: the Record folder cannot be read: %s\n", __func__, __LINE__, strerror(errno));
    return -1;
  }
  // Names are local start times: the last in name order is the newest.
  for (int i = n - 1; i >= 0; i--) {
    if (!stopping()) {
      const std::string path = std::string(REC_DIR) + names[i]->d_name;
      if (!reclist_is_current(path.c_str())) {
        if (read_head(path.c_str()) == HEAD_CUT) g_found.push_back({path, "pending"});
        if (++g_checked % kScanPauseEvery == 0) plat_sleep_ms(kScanPauseMs);
      }
    }
    free(names[i]);
  }
  free(names);
  if (!g_found.empty())
    log_msg(LOG_AUTO, "[%s:%d] cut file scan: %zu of %d recordings have no index (newest %s)\n", __func__, __LINE__,
            g_found.size(), g_checked, g_found.front().path.c_str());
  write_state(g_found.empty() ? "done" : "repairing");
  return static_cast<int>(g_found.size());
}

const char *cut_repair_found(int i) {
  return i >= 0 && static_cast<size_t>(i) < g_found.size() ? g_found[static_cast<size_t>(i)].path.c_str() : nullptr;
}

CUT_REPAIR_COUNTS cut_repair_pass(uint64_t room_bytes) {
  CUT_REPAIR_COUNTS c{};
  const int found = cut_repair_scan();
  c.checked = g_checked;
  c.found = found > 0 ? found : 0;
  for (Found &f : g_found) {
    if (stopping()) break;
    // The recording started meanwhile never carries a name of the last run; this guards a clock
    // set back onto one.
    if (reclist_is_current(f.path.c_str())) continue;
    f.state = "repairing";
    write_state("repairing");
    switch (cut_repair_file(f.path.c_str(), room_bytes)) {
      case CUT_REPAIR_DONE: f.state = "repaired"; c.repaired++; break;
      case CUT_REPAIR_WHOLE: f.state = "repaired"; break;  // finished by someone else meanwhile
      case CUT_REPAIR_DROPPED: f.state = "dropped"; c.dropped++; break;
      case CUT_REPAIR_SKIPPED: f.state = "skipped"; c.skipped++; break;
      default: f.state = "failed"; c.failed++; break;
    }
  }
  for (Found &f : g_found)
    if (!strcmp(f.state, "pending")) {
      f.state = "skipped";
      c.skipped++;
    }
  write_state("done");
  log_msg(LOG_AUTO,
          "[%s:%d] cut files: %d of %d checked repaired, %d dropped, %d failed, %d left for the next start (%d "
          "found)\n",
          __func__, __LINE__, c.repaired, c.checked, c.dropped, c.failed, c.skipped, c.found);
  return c;
}

int cut_repair_start(unsigned delay_ms, uint64_t room_bytes) {
  if (g_running.load()) return 0;
  g_room = room_bytes;
  g_delay_ms = delay_ms;
  g_running = true;
  pthread_t t;
  int rc = pthread_create(&t, nullptr, repair_thread, nullptr);
  if (rc != 0) g_running = false;
  return rc;
}

bool cut_repair_wait(unsigned timeout_ms) {
  const uint64_t until = plat_monotonic_ms() + timeout_ms;
  while (g_running.load()) {
    if (plat_monotonic_ms() >= until) return false;
    plat_sleep_ms(10);
  }
  return true;
}
