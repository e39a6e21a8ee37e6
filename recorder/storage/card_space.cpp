// Card space manager (see card_space.h).
#include "card_space.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "globals.h"
#include "log.h"
#include "platform/plat.h"
#include "rec_file_list.h"

CARD_SPACE_CFG card_space_cfg = {1, 0, 20, 20, 60, 1, 1, 1, nullptr};

namespace {

// The start-up scan of the listed files, kept for the background pass (sizes under the
// by-record-type policy only). A name longer than a list entry holds is never found here and its
// size is read again.
struct Scanned {
  char name[REC_LIST_NAME];
  uint64_t size;
};
Scanned *g_scan = nullptr;
int g_scan_count = 0;

constexpr int kUnreadableLimit = 50;

const char *kind_letter(int k) { return k == REC_KIND_E ? "E" : k == REC_KIND_P ? "P" : "N"; }

uint64_t elapsed_ms(uint64_t since) { return plat_monotonic_ms() - since; }

// Set when a deletion freed nothing: the card does not give back the space of what is deleted
// (a failing card, or a file system that reports it full whatever it holds). Nothing more is
// deleted until the next start: deleting on would empty the card without ever making room.
std::atomic<bool> g_card_stuck{false};

// Deleting stops when the recorder stops, except for a full card: room must be made then, so that
// the last recording can still be finished and indexed.
bool stop_deleting() {
  if (g_card_stuck.load()) return true;
  const unsigned long f = closeapp_flag.load(std::memory_order_relaxed);
  return f != CLOSE_RUNNING && f != CLOSE_NOSPACE;
}

// The card fault of a card that does not free: logged to the internal flash (the card is not
// trusted any more), and the recorder stops as for a card error (the card check prompt).
void card_does_not_free(const char *path, uint64_t bytes, int64_t before, int64_t after) {
  if (g_card_stuck.exchange(true)) return;
  log_msg(LOG_NAND,
          "[%s:%d] card fault: deleting %s (%llu bytes) freed no space (%lld bytes free before, %lld after): "
          "nothing more is deleted\n",
          __func__, __LINE__, path, static_cast<unsigned long long>(bytes), static_cast<long long>(before),
          static_cast<long long>(after));
  closeapp_flag = CLOSE_CHECKSD;
}

void totals_snapshot(uint64_t out[3]) {
  pthread_mutex_lock(&rec_list_mutex);
  for (int k = 0; k < REC_KINDS; k++) out[k] = rec_space.total[k];
  pthread_mutex_unlock(&rec_list_mutex);
}

// Deletes the oldest listed file (of one kind for event 1..3). When the ring is empty but files
// were left out of it, lists them and tries again. A deletion of a file that held bytes and did
// not raise the card's free space stops all deleting (card_does_not_free) and counts as none.
unsigned remove_oldest(int event) {
  if (g_card_stuck.load()) return 0;
  char path[REC_LIST_NAME];
  uint64_t bytes = 0;
  const int64_t before = card_free_bytes();
  unsigned r = remove_recfilelist(path, event, &bytes);
  if (!r && reclist_overflowed() && closeapp_flag.load(std::memory_order_relaxed) == 0 && reclist_refill() > 0)
    r = remove_recfilelist(path, event, &bytes);
  if (r && bytes > 0 && before >= 0) {
    const int64_t after = card_free_bytes();
    if (after >= 0 && after <= before) {
      card_does_not_free(path, bytes, before, after);
      return 0;
    }
  }
  return r;
}

// The by-time rule: deletes the oldest files of any kind until the reserve is free. 0, -1 when the
// free space cannot be read. `nand_on_stuck` logs the stuck case to the internal-flash log.
int free_until_reserve(uint64_t reserve, const char *who) {
  int64_t fb = card_free_bytes();
  if (fb < 0) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT9-0-C\n", who, __LINE__);
    return -1;
  }
  while (static_cast<uint64_t>(fb) < reserve) {
    if (stop_deleting()) return 0;
    plat_sleep_ms(1);
    if (!remove_oldest(0)) {
      printf("[%s:%d] break remove_recfilelist() errno:%d, closeapp_flag:%ld\n", who, __LINE__, errno,
             static_cast<long>(closeapp_flag.load(std::memory_order_relaxed)));
      return 0;
    }
    plat_sleep_ms(1);
    fb = card_free_bytes();
    if (fb < 0) {
      log_msg(LOG_AUTO, "[%s:%d]EOUT9-0-1-C\n", who, __LINE__);
      return -1;
    }
  }
  return 0;
}

// Enforces the three quotas (impact, parking, normal). `in_pass`: the background pass's form
// (logs when nothing can be deleted).
int enforce_quotas(bool in_pass) {
  int64_t fb = card_free_bytes();
  if (fb < 0) return -1;
  uint64_t totals[3];
  totals_snapshot(totals);
  CARD_SPACE_LIMITS lim = card_space_limits(card_space_cfg, static_cast<uint64_t>(fb), totals);
  int deletions = 0;
  for (int k : {REC_KIND_E, REC_KIND_P, REC_KIND_N}) {
    while (totals[k] > lim.limit[k]) {
      if (stop_deleting()) return 0;
      if (k != REC_KIND_N && card_space_cfg.storage_shortage == 1) {
        card_space_cfg.storage_shortage = 0;
        if (card_space_cfg.storage_prompt) card_space_cfg.storage_prompt();
      }
      if (!in_pass) plat_sleep_ms(1);
      if (!remove_oldest(k + 1)) {
        if (in_pass) log_msg(LOG_NAND, "[%s:%d]EOUT7-1-%s\n", __func__, __LINE__, kind_letter(k));
        break;
      }
      if (++deletions % 22 == 0) plat_sleep_ms(10);
      totals_snapshot(totals);
    }
  }
  return 0;
}

uint64_t scanned_size(const char *path) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  Scanned key{};
  snprintf(key.name, sizeof key.name, "%s", base);
  Scanned *end = g_scan + g_scan_count;
  Scanned *it = std::lower_bound(g_scan, end, key, [](const Scanned &a, const Scanned &b) {
    return strcmp(a.name, b.name) < 0;
  });
  if (it != end && strcmp(it->name, base) == 0) return it->size;
  struct stat st;
  return plat_stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void *cardspace_thread(void *) {
  checking_card_space();
  return nullptr;
}

}  // namespace

CARD_SPACE_LIMITS card_space_limits(const CARD_SPACE_CFG &cfg, uint64_t free_bytes, const uint64_t totals[3]) {
  CARD_SPACE_LIMITS l{};
  l.reserve = cfg.byte_rate * 360;
  l.budget = free_bytes + totals[0] + totals[1] + totals[2];
  const uint64_t unit = l.budget / 100;
  const uint64_t event_files = 240ull * static_cast<uint64_t>(cfg.g3_event_recording_filesize) * cfg.byte_rate;
  const uint64_t normal_files = 240ull * static_cast<uint64_t>(cfg.normal_recording_filesize) * cfg.byte_rate;
  // Limits are unsigned: a share smaller than four files' worth wraps and keeps every file of the
  // kind (the reserve rule then makes room on such small cards).
  l.limit[REC_KIND_E] = unit * static_cast<uint64_t>(cfg.Protected_Event) - event_files;
  l.limit[REC_KIND_P] =
      cfg.Protected_Parking < 1 ? 0 : unit * static_cast<uint64_t>(cfg.Protected_Parking) - event_files;
  l.limit[REC_KIND_N] = unit * static_cast<uint64_t>(cfg.Protected_Normal) - normal_files;
  return l;
}

int64_t card_free_bytes() {
  struct statfs fs;
  if (plat_statfs("/mnt/mmc/", &fs) != 0) return -1;
  return static_cast<int64_t>(static_cast<uint64_t>(fs.f_bsize) * fs.f_bfree);
}

int card_space_init() {
  g_card_stuck = false;
  reclist_shm_init();
  reclist_reset();
  free(g_scan);
  g_scan = nullptr;
  g_scan_count = 0;
  pthread_mutex_lock(&rec_list_mutex);
  card_space_checked = 0;
  pthread_mutex_unlock(&rec_list_mutex);
  reclist_by_type = card_space_cfg.overwrite == 0 ? 1 : 0;
  uint64_t t0 = plat_monotonic_ms();
  struct dirent **names = nullptr;
  int n = plat_scandir(REC_DIR, &names, recfile_select, alphasort);
  if (n < 0) {
    log_msg(LOG_CARD, "[%s:%d]EOUT6-0\n", __func__, __LINE__);
    return -1;
  }
  printf("**namelist %d, scandir time is %llu ms.\n", n, static_cast<unsigned long long>(elapsed_ms(t0)));
  // What is listed is kept, not what is scanned: the ring holds the oldest REC_LIST_MAX files,
  // the rest are listed (and scanned again) as deletions make room.
  const int kept = n < REC_LIST_MAX ? n : REC_LIST_MAX;
  if (reclist_by_type) g_scan = static_cast<Scanned *>(calloc(kept > 0 ? kept : 1, sizeof(Scanned)));
  reclist_shm_batch(true);
  for (int i = 0; i < n; i++) {
    if (g_scan && i < kept) {
      const size_t len = strlen(names[i]->d_name);
      if (len < sizeof g_scan[i].name) memcpy(g_scan[i].name, names[i]->d_name, len + 1);
      g_scan_count = i + 1;
    }
    if (i <= REC_LIST_MAX) insert_recfilelist(names[i]->d_name);  // one past the ring marks the overflow
    free(names[i]);
  }
  reclist_shm_batch(false);
  free(names);
  return card_space_handler();
}

int checking_card_space() {
  pthread_mutex_lock(&rec_list_mutex);
  card_space_checked = 1;
  pthread_mutex_unlock(&rec_list_mutex);
  if (reclist_by_type) {
    uint64_t t0 = plat_monotonic_ms();
    int unreadable = 0;
    for (int i = 0; i < g_scan_count; i++) {
      char path[300];
      snprintf(path, sizeof path, "%s%s", REC_DIR, g_scan[i].name);
      struct stat st;
      if (plat_stat(path, &st) == 0) {
        g_scan[i].size = static_cast<uint64_t>(st.st_size);
      } else {
        log_msg(LOG_NAND, "[%s:%d]EOUT7-0\n", __func__, __LINE__);
        g_scan[i].size = 0;
        if (++unreadable > kUnreadableLimit) {
          closeapp_flag = CLOSE_CHECKSD;
          log_msg(LOG_NAND, "[%s:%d]EOUT7-0-F\n", __func__, __LINE__);
          free(g_scan);
          g_scan = nullptr;
          g_scan_count = 0;
          return -1;
        }
      }
      if (i % 15 == 0) plat_sleep_ms(100);
    }
    printf("checking_card_space time is %llu ms.\n", static_cast<unsigned long long>(elapsed_ms(t0)));
    // Totals of the listed files, from the sizes just read (files listed since the scan were
    // measured when they were listed): every listed file is counted once, whatever was added
    // or removed meanwhile.
    pthread_mutex_lock(&rec_list_mutex);
    uint64_t totals[3] = {0, 0, 0};
    if (pFirst_RecList) {
      for (LogList *e = pFirst_RecList;; e = e->link) {
        totals[rec_kind_of(e->file)] += scanned_size(e->file);
        if (e == pLast_RecList) break;
      }
    }
    printf("totalRecSpace : %llu %llu %llu \n", (unsigned long long)totals[0], (unsigned long long)totals[1],
           (unsigned long long)totals[2]);
    printf("PreRemoveSpace : %llu %llu %llu \n", (unsigned long long)rec_space.pre_remove[0],
           (unsigned long long)rec_space.pre_remove[1], (unsigned long long)rec_space.pre_remove[2]);
    printf("PreRecSpace : %llu %llu %llu \n", (unsigned long long)rec_space.pre_rec[0],
           (unsigned long long)rec_space.pre_rec[1], (unsigned long long)rec_space.pre_rec[2]);
    for (int k = 0; k < REC_KINDS; k++) rec_space.total[k] = totals[k];
    card_space_checked = 2;
    pthread_mutex_unlock(&rec_list_mutex);

    uint64_t t1 = plat_monotonic_ms();
    enforce_quotas(true);
    printf("checking_card_space Arrange time is %d ms.\n", static_cast<int>(elapsed_ms(t1)));
    pthread_mutex_lock(&rec_list_mutex);
    card_space_checked = 3;
    uint64_t t[3] = {rec_space.total[0], rec_space.total[1], rec_space.total[2]};
    pthread_mutex_unlock(&rec_list_mutex);
    printf("\n\nused Recfile %llu Byte\n", (unsigned long long)t[REC_KIND_N]);
    printf("used Event %llu Byte\n", (unsigned long long)t[REC_KIND_E]);
    printf("used Parking %llu Byte\n", (unsigned long long)t[REC_KIND_P]);
  }
  free(g_scan);
  g_scan = nullptr;
  g_scan_count = 0;
  return 0;
}

int card_space_handler() {
  if (reclist_overflowed() && reclist_count() < REC_LIST_MAX) reclist_refill();
  const uint64_t reserve = card_space_cfg.byte_rate * 360;
  if (card_space_cfg.overwrite == 1) return free_until_reserve(reserve, __func__);
  pthread_mutex_lock(&rec_list_mutex);
  char state = card_space_checked;
  pthread_mutex_unlock(&rec_list_mutex);
  if (state != 3) return prev_card_space_handler();
  uint64_t t0 = plat_monotonic_ms();
  if (card_free_bytes() < 0) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT9-0-T\n", __func__, __LINE__);
    return -1;
  }
  printf("card_space_handler time is %d ms.\n", static_cast<int>(elapsed_ms(t0)));
  enforce_quotas(false);
  // Room for the next recording whatever the quotas left (small cards).
  if (free_until_reserve(reserve, __func__) != 0 || card_free_bytes() < 0) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT9-0-T\n", __func__, __LINE__);
    return -1;
  }
  return 0;
}

int prev_card_space_handler() {
  pthread_mutex_lock(&rec_list_mutex);
  char state = card_space_checked;
  pthread_mutex_unlock(&rec_list_mutex);
  if (state == 2) return 0;
  uint64_t t0 = plat_monotonic_ms();
  const uint64_t reserve = card_space_cfg.byte_rate * 360;
  int64_t fb = card_free_bytes();
  if (fb < 0) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT8-0\n", __func__, __LINE__);
    return -1;
  }
  while (static_cast<uint64_t>(fb) < reserve) {
    if (stop_deleting()) break;
    plat_sleep_ms(1);
    if (!remove_oldest(0)) {
      log_msg(LOG_NAND, "[%s:%d]EOUT8-1-A\n", __func__, __LINE__);
      break;
    }
    fb = card_free_bytes();
    if (fb < 0) {
      log_msg(LOG_AUTO, "[%s:%d]EOUT8-0-1\n", __func__, __LINE__);
      return -1;
    }
  }
  printf("card_space_handler_prev time is %d ms.\n", static_cast<int>(elapsed_ms(t0)));
  printf("[%s:%d]Enough Free sapce : %d Kbytes \n", __func__, __LINE__, static_cast<int>(fb / 1024));
  return 0;
}

int make_diskfreespace() {
  card_space_handler();
  // A write that met the full card since may have put its own stop reason over the card fault.
  if (g_card_stuck.load()) closeapp_flag = CLOSE_CHECKSD;
  return 0;
}

bool card_space_stuck() { return g_card_stuck.load(); }

int card_space_thread_start() {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &attr, cardspace_thread, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}
