// The recording file list and its shared-memory mirror (see rec_file_list.h).
#include "rec_file_list.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include "globals.h"
#include "log.h"
#include "platform/plat.h"

pthread_mutex_t rec_list_mutex = PTHREAD_MUTEX_INITIALIZER;
LogList pRecList[REC_LIST_MAX];
LogList *pFirst_RecList = nullptr, *pLast_RecList = nullptr, *pTail_List = nullptr;
LogList *pFirst_ERecList = nullptr, *pLast_ERecList = nullptr;
LogList *pFirst_PRecList = nullptr, *pLast_PRecList = nullptr;
LogList *pFirst_NRecList = nullptr, *pLast_NRecList = nullptr;
REC_SPACE rec_space;
char card_space_checked = 0;
char reclist_by_type = 0;
int nShmID = -1;
char *arBuffer = nullptr;

namespace {

constexpr const char kRecordBase[] = "/mnt/mmc/Roadlens";
int g_count = 0;            // listed entries
bool g_overflow = false;    // files were left out because the ring was full
char g_current[200] = "";  // base name (no folder, no extension) of the recording being written

class ListLock {
 public:
  ListLock() { pthread_mutex_lock(&rec_list_mutex); }
  ~ListLock() { pthread_mutex_unlock(&rec_list_mutex); }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;
};

const char *base_of(const char *path) {
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

// Base name without extension into out.
void stem_of(const char *path, char *out, size_t len) {
  snprintf(out, len, "%s", base_of(path));
  if (char *dot = strchr(out, '.')) *dot = '\0';
}

LogList **kind_first(REC_KIND k) {
  return k == REC_KIND_E ? &pFirst_ERecList : k == REC_KIND_P ? &pFirst_PRecList : &pFirst_NRecList;
}
LogList **kind_last(REC_KIND k) {
  return k == REC_KIND_E ? &pLast_ERecList : k == REC_KIND_P ? &pLast_PRecList : &pLast_NRecList;
}

const char *kind_suffix(int event) {
  switch (event) {
    case 1: return "-E";
    case 2: return "-P";
    case 3: return "-N";
    default: return "";
  }
}

bool g_shm_batch = false;  // the segment stays locked for a batch of inserts (the start-up scan)

void shm_write(LogList *e, bool add) {
  if (!arBuffer || !strstr(e->file, ".mp4")) return;
  if (!g_shm_batch && shmctl(nShmID, SHM_LOCK, nullptr) != 0) perror("shmctl SHM_LOCK failed");
  RecShmRecord *r = reinterpret_cast<RecShmRecord *>(arBuffer) + (e - pRecList);
  memset(r, 0, sizeof *r);
  if (add) {
    memcpy(r->file, e->file, sizeof r->file);
    r->link = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e->link));
    r->Klink = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e->Klink));
  }
  if (!g_shm_batch && shmctl(nShmID, SHM_UNLOCK, nullptr) != 0) perror("shmctl SHM_UNLOCK failed");
}

bool read_size(const char *path, uint64_t *size) {
  struct stat st;
  if (plat_stat(path, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void sub_clamped(uint64_t &v, uint64_t d) { v = d > v ? 0 : v - d; }

// Is this entry part of the recording being written?
bool is_current(const LogList *e) {
  if (!g_current[0]) return false;
  char stem[REC_LIST_NAME];
  stem_of(e->file, stem, sizeof stem);
  return strcmp(stem, g_current) == 0;
}

// Deletes the victim's file. 1 deleted (or already gone), 0 failed (the stop reason may be set).
int delete_file(const char *path, int event) {
  const char *k = kind_suffix(event);
  plat_sleep_ms(1);
  if (plat_remove(path) == 0) return 1;
  int e = errno;
  log_msg(LOG_NAND, "[%s:%d][%s]EOUT2-1-3%s\n", __func__, __LINE__, path, k);
  if (e == EROFS) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-1\n", __func__, __LINE__);
    closeapp_flag = CLOSE_CHECKSD;
    return 0;
  }
  if (e == ENOSPC) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-3\n", __func__, __LINE__);
    closeapp_flag = CLOSE_NOSPACE;
    return 0;
  }
  plat_sleep_ms(1);
  struct stat st;
  if (plat_stat(path, &st) != 0) return 1;  // already gone: not an error, the entry is dropped
  if (plat_remove(path) == 0) return 1;
  e = errno;
  if (e == EROFS) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-1-1%s\n", __func__, __LINE__, k);
    closeapp_flag = CLOSE_CHECKSD;
  } else if (e == ENOSPC) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-3-1%s\n", __func__, __LINE__, k);
    closeapp_flag = CLOSE_NOSPACE;
  } else {
    log_msg(LOG_NAND, "[%s:%d][%s]EOUT2-2-3%s\n", __func__, __LINE__, path, k);
  }
  return 0;
}

void drop_entry(LogList *victim, REC_KIND kind, int event, uint64_t size);

int insert_locked(const char *file) {
  if (!strstr(file, ".mp4") && !strstr(file, ".mvn") && !strstr(file, ".3gf") && !strstr(file, ".gps")) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT4-0\n", __func__, __LINE__);
    return 0;
  }
  if (g_overflow || g_count >= REC_LIST_MAX) {
    // The ring is full, or older files wait to be listed: this one is listed in its turn.
    g_overflow = true;
    log_msg(LOG_AUTO, "[%s:%d]EOUT4-2 list full, %s waits\n", __func__, __LINE__, base_of(file));
    return -1;
  }
  char path[REC_LIST_NAME];
  if (strstr(file, "/mnt/mmc"))
    snprintf(path, sizeof path, "%s", file);
  else
    snprintf(path, sizeof path, "%s/record/%s", kRecordBase, file);
  uint64_t size = 0;
  if (reclist_by_type && card_space_checked != 0 && !read_size(path, &size)) {
    // Nothing is listed: an entry without a size would unbalance the totals.
    log_msg(LOG_AUTO, "[%s:%d]EOUT4-1\n", __func__, __LINE__);
    return -1;
  }
  LogList *e;
  if (!pFirst_RecList) {
    e = &pRecList[0];
    pFirst_RecList = e;
  } else {
    e = pLast_RecList->link;
  }
  pLast_RecList = e;
  snprintf(e->file, sizeof e->file, "%s", path);
  e->Klink = nullptr;
  REC_KIND k = rec_kind_of(path);
  if (*kind_last(k)) (*kind_last(k))->Klink = e;
  else *kind_first(k) = e;
  *kind_last(k) = e;
  g_count++;
  if (reclist_by_type) {
    // Once the pass has summed the listed files (state 2) a new file counts in the total at once.
    if (card_space_checked >= 2) rec_space.total[k] += size;
    else if (card_space_checked == 1) rec_space.pre_rec[k] += size;
  }
  shm_write(e, true);
  return 1;
}

}  // namespace

REC_KIND rec_kind_of(const char *path) {
  if (strstr(path, "_E")) return REC_KIND_E;
  if (strstr(path, "_P")) return REC_KIND_P;
  return REC_KIND_N;
}

int recfile_select(const struct dirent *entry) {
  const char *n = entry->d_name;
  if (!strcmp(n, ".") || !strcmp(n, "..")) return 0;
  const char *dot = strchr(n, '.');
  if (!dot) return 0;
  return !strcmp(dot, ".mp4") || !strcmp(dot, ".mvn") || !strcmp(dot, ".3gf") || !strcmp(dot, ".gps");
}

void reclist_shm_init() {
  if (nShmID < 0) nShmID = shmget(REC_SHM_KEY, REC_SHM_SIZE, IPC_CREAT | 0666);
  if (nShmID < 0) {
    perror("shmget failed");
    return;
  }
  if (!arBuffer) {
    void *p = shmat(nShmID, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
      perror("shmat failed");
      return;
    }
    arBuffer = static_cast<char *>(p);
  }
  if (shmctl(nShmID, SHM_LOCK, nullptr) != 0) perror("3shmctl SHM_LOCK failed");
  memset(arBuffer, 0, REC_SHM_SIZE);
  if (shmctl(nShmID, SHM_UNLOCK, nullptr) != 0) perror("shmctl SHM_UNLOCK failed");
}

void reclist_shm_remove() {
  ListLock lock;
  if (arBuffer) shmdt(arBuffer);
  arBuffer = nullptr;
  if (nShmID >= 0 && shmctl(nShmID, IPC_RMID, nullptr) != 0) perror("shmctl IPC_RMID failed");
  nShmID = -1;
}

void reclist_reset() {
  ListLock lock;
  for (int i = 0; i < REC_LIST_MAX; i++) {
    pRecList[i].file[0] = '\0';
    pRecList[i].link = &pRecList[(i + 1) % REC_LIST_MAX];
    pRecList[i].Klink = nullptr;
  }
  pTail_List = &pRecList[REC_LIST_MAX - 1];
  pFirst_RecList = pLast_RecList = nullptr;
  pFirst_ERecList = pLast_ERecList = pFirst_PRecList = pLast_PRecList = nullptr;
  pFirst_NRecList = pLast_NRecList = nullptr;
  rec_space = REC_SPACE{};
  g_count = 0;
  g_overflow = false;
}

int insert_recfilelist(const char *file) {
  if (!file) return 0;
  ListLock lock;
  return insert_locked(file);
}

unsigned remove_recfilelist(char *file, int event, uint64_t *bytes) {
  if (bytes) *bytes = 0;
  if (event < 0 || event > 3) return 0;
  ListLock lock;
  const char *k = kind_suffix(event);
  LogList *victim = event == 0 ? pFirst_RecList : *kind_first(static_cast<REC_KIND>(event - 1));
  if (!victim) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT5-0%s\n", __func__, __LINE__, k);
    return 0;
  }
  if (is_current(victim)) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT5-2%s\n", __func__, __LINE__, k);
    return 0;
  }
  if (file) snprintf(file, REC_LIST_NAME, "%s", victim->file);
  REC_KIND kind = rec_kind_of(victim->file);
  uint64_t size = 0;
  if (reclist_by_type && (event != 0 || card_space_checked != 0) && !read_size(victim->file, &size))
    log_msg(LOG_AUTO, "[%s:%d]EOUT5-1%s\n", __func__, __LINE__, k);
  uint64_t on_card = size;
  if (bytes && on_card == 0) read_size(victim->file, &on_card);
  printf("remove%d %s\n", event, victim->file);
  // A failed deletion leaves the entry where it was, in the ring and in its kind list.
  if (!delete_file(victim->file, event)) return 0;

  drop_entry(victim, kind, event, size);
  if (bytes) *bytes = on_card;
  return 1;
}

unsigned reclist_delete(const char *path) {
  if (!path || !path[0]) return 0;
  ListLock lock;
  LogList *victim = nullptr;
  if (pFirst_RecList)
    for (LogList *e = pFirst_RecList;; e = e->link) {
      if (strcmp(e->file, path) == 0 || strcasecmp(base_of(e->file), base_of(path)) == 0) {
        victim = e;
        break;
      }
      if (e == pLast_RecList) break;
    }
  if (!victim) {
    // Not listed (finished while stopping, or left out of a full ring): only the file goes.
    struct stat st;
    if (plat_stat(path, &st) != 0) return 0;
    return delete_file(path, 0) ? 1 : 0;
  }
  REC_KIND kind = rec_kind_of(victim->file);
  uint64_t size = 0;
  if (reclist_by_type && !read_size(victim->file, &size)) log_msg(LOG_AUTO, "[%s:%d]EOUT5-1\n", __func__, __LINE__);
  printf("remove %s\n", victim->file);
  if (!delete_file(victim->file, 0)) return 0;
  drop_entry(victim, kind, -1, size);
  return 1;
}

namespace {

// Takes a deleted file's entry out of the ring, its kind list, the totals and the shared segment.
// `event`: 0..3 as remove_recfilelist, -1 for a file deleted by name (a recording finished in
// this run, so counted where a new file is counted).
void drop_entry(LogList *victim, REC_KIND kind, int event, uint64_t size) {
  // Out of the ring.
  if (victim == pFirst_RecList) {
    if (victim == pLast_RecList) pFirst_RecList = pLast_RecList = nullptr;
    else pFirst_RecList = victim->link;
  } else {
    LogList *pred = pFirst_RecList;
    while (pred->link != victim) pred = pred->link;
    pred->link = victim->link;
    if (victim == pLast_RecList) pLast_RecList = pred;
    // Into the free part, right after the newest entry.
    victim->link = pLast_RecList->link;
    pLast_RecList->link = victim;
    pTail_List = victim;
  }
  // Out of its kind list.
  LogList **first = kind_first(kind);
  if (*first == victim) {
    *first = victim->Klink;
    if (!*first) *kind_last(kind) = nullptr;
  } else if (*first) {
    LogList *pred = *first;
    while (pred->Klink && pred->Klink != victim) pred = pred->Klink;
    if (pred->Klink == victim) {
      pred->Klink = victim->Klink;
      if (*kind_last(kind) == victim) *kind_last(kind) = pred;
    }
  }
  victim->Klink = nullptr;
  g_count--;
  if (reclist_by_type) {
    if (event < 0) {
      // Counted when it was listed: in the total once the pass summed, else in the pass's extra.
      if (card_space_checked >= 2) sub_clamped(rec_space.total[kind], size);
      else if (card_space_checked == 1) sub_clamped(rec_space.pre_rec[kind], size);
    } else if (event == 0 && card_space_checked < 2) rec_space.pre_remove[kind] += size;
    else if (event != 0 && card_space_checked < 2) {
      // Not summed yet: the pass will not find it in the list.
    } else {
      sub_clamped(rec_space.total[kind], size);
    }
  }
  shm_write(victim, false);
  victim->file[0] = '\0';
}

}  // namespace

void reclist_shm_batch(bool on) {
  ListLock lock;
  if (on == g_shm_batch) return;
  if (arBuffer && shmctl(nShmID, on ? SHM_LOCK : SHM_UNLOCK, nullptr) != 0)
    perror(on ? "shmctl SHM_LOCK failed" : "shmctl SHM_UNLOCK failed");
  g_shm_batch = on;
}

void reclist_set_current(const char *path_no_ext) {
  ListLock lock;
  if (path_no_ext && path_no_ext[0]) stem_of(path_no_ext, g_current, sizeof g_current);
  else g_current[0] = '\0';
}

bool reclist_is_current(const char *path) {
  if (!path || !path[0]) return false;
  char stem[sizeof g_current];
  stem_of(path, stem, sizeof stem);
  ListLock lock;
  return g_current[0] && strcmp(stem, g_current) == 0;
}

int reclist_count() {
  ListLock lock;
  return g_count;
}

bool reclist_overflowed() {
  ListLock lock;
  return g_overflow;
}

void reclist_newest(char *out, unsigned len) {
  ListLock lock;
  snprintf(out, len, "%s", pLast_RecList ? base_of(pLast_RecList->file) : "");
}

int reclist_refill() {
  struct dirent **names = nullptr;
  int n = plat_scandir(REC_DIR, &names, recfile_select, alphasort);
  if (n < 0) return -1;
  int listed = 0;
  {
    ListLock lock;
    char newest[REC_LIST_NAME];
    snprintf(newest, sizeof newest, "%s", pLast_RecList ? base_of(pLast_RecList->file) : "");
    g_overflow = false;
    for (int i = 0; i < n; i++) {
      if (newest[0] && strcmp(names[i]->d_name, newest) <= 0) continue;
      if (g_count >= REC_LIST_MAX) {
        g_overflow = true;
        break;
      }
      if (insert_locked(names[i]->d_name) == 1) listed++;
    }
  }
  for (int i = 0; i < n; i++) free(names[i]);
  free(names);
  return listed;
}

void morvenTest_shm_init() {
  reclist_shm_init();
  if (!arBuffer) return;
  if (shmctl(nShmID, SHM_LOCK, nullptr) != 0) perror("shmctl SHM_LOCK failed");
  snprintf(reinterpret_cast<RecShmRecord *>(arBuffer)->file, REC_LIST_NAME, "%s", "20121204_000000_N.MP4");
  if (shmctl(nShmID, SHM_UNLOCK, nullptr) != 0) perror("shmctl SHM_UNLOCK failed");
}
