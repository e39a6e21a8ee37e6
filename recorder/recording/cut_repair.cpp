// The camera's repair of its own cut recordings (see cut_repair.h).
#include "cut_repair.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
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

std::vector<std::string> g_picked;  // written before the thread starts, read by it alone
std::atomic<bool> g_running{false};
uint64_t g_room = 0;
unsigned g_delay_ms = 0;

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
  int repaired = 0;
  for (const std::string &p : g_picked) {
    if (stopping()) break;
    if (cut_repair_file(p.c_str(), g_room) == CUT_REPAIR_DONE) repaired++;
  }
  if (!g_picked.empty())
    log_msg(LOG_AUTO, "[%s:%d] cut files: %d of %zu checked repaired\n", __func__, __LINE__, repaired,
            g_picked.size());
  g_running = false;
  return nullptr;
}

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

int cut_repair_pick() {
  g_picked.clear();
  pthread_mutex_lock(&rec_list_mutex);
  for (LogList *first : {pFirst_ERecList, pFirst_PRecList, pFirst_NRecList}) {
    const char *newest = nullptr;
    unsigned steps = 0;
    for (LogList *e = first; e && steps <= REC_LIST_MAX; e = e->Klink, steps++)
      if (strstr(e->file, ".mp4")) newest = e->file;
    if (newest) g_picked.emplace_back(newest);
  }
  pthread_mutex_unlock(&rec_list_mutex);
  return static_cast<int>(g_picked.size());
}

const char *cut_repair_picked(int i) {
  return i >= 0 && static_cast<size_t>(i) < g_picked.size() ? g_picked[static_cast<size_t>(i)].c_str() : nullptr;
}

int cut_repair_start(unsigned delay_ms, uint64_t room_bytes) {
  if (g_picked.empty()) return 0;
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
