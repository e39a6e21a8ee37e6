// The list of recording files on the card, oldest first, so that the oldest recording (or the
// oldest of one kind) can be found and deleted without scanning the card.
//
// A fixed ring of 10000 entries holds the listed files from pFirst_RecList (oldest) to
// pLast_RecList (newest), then the free entries up to pTail_List. Each entry is also chained into
// the list of its kind (impact "_E", parking "_P", everything else normal). The MP4 entries are
// mirrored into a System V shared-memory segment (key 17894, 10000 records of 80 bytes) that other
// programs of the camera read; record i mirrors ring entry i.
//
// The list and the per-kind space totals are shared by the recording thread and the card-space
// thread: every function here takes `rec_list_mutex` itself, so neither thread ever sees a
// half-linked list. Callers never hold it across a call into this module.
//
// More files than the ring holds: the ring keeps the oldest ones (a prefix of the card in
// recording order) and remembers that some were left out; as soon as deletions make room,
// reclist_refill() lists the next ones from a fresh scan, so every file is managed in turn.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>

constexpr int REC_LIST_MAX = 10000;
constexpr int REC_LIST_NAME = 70;
constexpr int REC_SHM_KEY = 17894;
constexpr int REC_SHM_RECORD = 80;
constexpr int REC_SHM_SIZE = REC_LIST_MAX * REC_SHM_RECORD;  // 800000 bytes
constexpr const char REC_DIR[] = "/mnt/mmc/Roadlens/Record/";

// One list entry.
struct LogList {
  char file[REC_LIST_NAME];  // full path
  LogList *link;             // next entry of the ring
  LogList *Klink;            // next entry of the same kind, null at the end
};

// One record of the shared segment: the entry's path, then its two link words (32 bits each, as
// on the camera; meaningless outside the recorder).
struct RecShmRecord {
  char file[REC_LIST_NAME];
  char pad[2];
  uint32_t link;
  uint32_t Klink;
};
static_assert(sizeof(RecShmRecord) == REC_SHM_RECORD, "shared record layout is fixed at 80 bytes");

// Kinds of recordings, also the index of their totals.
enum REC_KIND { REC_KIND_E = 0, REC_KIND_P = 1, REC_KIND_N = 2, REC_KINDS = 3 };
REC_KIND rec_kind_of(const char *path);

// Space bookkeeping (bytes), kept only under the by-record-type policy.
struct REC_SPACE {
  uint64_t total[REC_KINDS];      // totalRecSpace_E/_P/_N: listed files
  uint64_t pre_rec[REC_KINDS];    // PreRecSpace_*: added while the start-up pass runs
  uint64_t pre_remove[REC_KINDS]; // PreRemoveSpace_*: removed while it runs
};

extern pthread_mutex_t rec_list_mutex;
extern LogList pRecList[REC_LIST_MAX];
extern LogList *pFirst_RecList, *pLast_RecList, *pTail_List;
extern LogList *pFirst_ERecList, *pLast_ERecList, *pFirst_PRecList, *pLast_PRecList;
extern LogList *pFirst_NRecList, *pLast_NRecList;
extern REC_SPACE rec_space;
// Progress of the card-space pass (0 not started, 1 scanning, 2 sizes summed, 3 done).
extern char card_space_checked;
// 1 when the by-record-type policy is in force (sizes and totals kept), 0 for the by-time policy.
extern char reclist_by_type;
extern int nShmID;
extern char *arBuffer;

// Directory-scan filter: a name other than "." and ".." whose part from the first "." on is
// exactly ".mp4", ".mvn", ".3gf" or ".gps".
int recfile_select(const struct dirent *entry);

// Creates (IPC_CREAT, 0666) and attaches the shared segment and clears it; failures are printed
// and otherwise ignored.
void reclist_shm_init();
// Removes the shared segment (end of recording).
void reclist_shm_remove();
// A batch of inserts (the start-up scan): the segment is locked once for all of them instead of
// once per file; false ends the batch.
void reclist_shm_batch(bool on);
// Empties the list and links the ring (the segment is not touched).
void reclist_reset();

// Appends a file (bare name or full path): 1 listed, 0 not a recording file, -1 its size could
// not be read (nothing listed) or the ring is full (the file waits for reclist_refill).
int insert_recfilelist(const char *file);
// Deletes the oldest file (event 0) or the oldest impact (1), parking (2) or normal (3) file from
// the card and the list and copies its path into `file` (at least REC_LIST_NAME bytes). Non-zero
// when a file was deleted; then `bytes` (when given) holds its size just before (0 when unknown).
unsigned remove_recfilelist(char *file, int event, uint64_t *bytes = nullptr);

// Deletes one file by its path from the card and, when it is listed, from the list, its kind's
// total and the shared segment. Non-zero when the file was deleted.
unsigned reclist_delete(const char *path);

// The recording being written (full path without extension, "" when none): never deleted.
void reclist_set_current(const char *path_no_ext);
// True when `path` (any extension) belongs to the recording being written.
bool reclist_is_current(const char *path);
// Number of listed files, and whether files were left out because the ring was full.
int reclist_count();
bool reclist_overflowed();
// Lists the files of the Record folder that are newer than the newest listed one, oldest first,
// while the ring has room. Returns how many were listed; -1 when the folder cannot be scanned.
int reclist_refill();
// Base name of the newest listed file into out ("" when the list is empty).
void reclist_newest(char *out, unsigned len);

// Test mode: the segment with one record "20121204_000000_N.MP4" at index 0.
void morvenTest_shm_init();
