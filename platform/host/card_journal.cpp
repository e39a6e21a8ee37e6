// The card's write-back journal and the power cut that applies it (see card_journal.h).
#include "card_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/board.h"

namespace cardjournal {
namespace {

constexpr uint32_t kMagic = 0x524c4a4e;  // "RLJN"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kRecords = 16384;            // writes remembered (a ring)
constexpr uint64_t kDataBytes = 4ull << 20;     // overwritten bytes remembered (a ring)
constexpr uint64_t kMaxSaved = 256 * 1024;      // larger overwrites count as written back
constexpr size_t kHeadBytes = 4096;

enum Kind : uint32_t { WRITE = 1, SYNCED = 2, GONE = 3 };

struct Head {
  uint32_t magic, version;
  uint32_t records;
  uint32_t pad;
  uint64_t data_bytes;
  std::atomic<uint64_t> next_rec;   // records handed out so far
  std::atomic<uint64_t> next_data;  // bytes of the data ring handed out so far
  std::atomic<uint64_t> floor;      // records below this were dealt with by an earlier cut
};

struct Rec {
  std::atomic<uint64_t> seq;  // index + 1 once the record is complete
  int64_t board_us;           // when the write was made
  uint64_t dev, ino;          // the file
  uint64_t off, len;          // the bytes written
  uint64_t old_size;          // the file's size before
  uint64_t data_pos;          // where the overwritten bytes are kept in the data ring
  uint64_t data_len;          // how many (the overlap of the write with the old content)
  uint32_t kind;
  uint32_t saved;             // 1 when the overwritten bytes were kept
};

struct Journal {
  const board::State *state = nullptr;  // the board it belongs to
  Head *head = nullptr;
  Rec *recs = nullptr;
  unsigned char *data = nullptr;
};

size_t map_bytes() { return kHeadBytes + sizeof(Rec) * kRecords + kDataBytes; }

std::atomic<Journal *> g_journal{nullptr};
std::mutex g_journal_mutex;
std::vector<std::unique_ptr<Journal>> *g_journals = new std::vector<std::unique_ptr<Journal>>;

// Maps (and on first use makes) "<root>/.board/journal".
Journal *open_journal(const board::State *s) {
  std::string path = board::private_path("journal");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // One process sets the journal up; the others wait for it.
  flock(fd, LOCK_EX);
  struct stat st;
  bool fresh = fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(map_bytes());
  if (fresh && ftruncate(fd, static_cast<off_t>(map_bytes())) != 0) {
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, map_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  Head *h = static_cast<Head *>(p);
  if (h->magic != kMagic || h->version != kVersion || h->records != kRecords || h->data_bytes != kDataBytes) {
    memset(p, 0, kHeadBytes + sizeof(Rec) * kRecords);
    h->records = kRecords;
    h->data_bytes = kDataBytes;
    h->version = kVersion;
    h->magic = kMagic;
  }
  flock(fd, LOCK_UN);
  close(fd);
  auto j = std::make_unique<Journal>();
  j->state = s;
  j->head = h;
  j->recs = reinterpret_cast<Rec *>(static_cast<char *>(p) + kHeadBytes);
  j->data = static_cast<unsigned char *>(p) + kHeadBytes + sizeof(Rec) * kRecords;
  Journal *raw = j.get();
  g_journals->push_back(std::move(j));
  return raw;
}

// The journal of the current board; nullptr without a board (or when it cannot be kept).
Journal *journal() {
  const board::State *s = board::state();
  if (!s) return nullptr;
  Journal *j = g_journal.load(std::memory_order_acquire);
  if (j && j->state == s) return j;
  std::lock_guard<std::mutex> lock(g_journal_mutex);
  j = g_journal.load(std::memory_order_acquire);
  if (j && j->state == s) return j;
  for (auto &k : *g_journals)
    if (k->state == s) j = k.get();
  if (!j || j->state != s) j = open_journal(s);
  if (j) g_journal.store(j, std::memory_order_release);
  return j;
}

bool journal_on() {
  const board::State *s = board::state();
  return s && s->card_writeback_ms.load(std::memory_order_relaxed) > 0;
}

Rec *claim(Journal *j, uint64_t *index) {
  *index = j->head->next_rec.fetch_add(1, std::memory_order_relaxed);
  Rec *r = &j->recs[*index % kRecords];
  r->seq.store(0, std::memory_order_relaxed);
  return r;
}

void commit(Rec *r, uint64_t index) { r->seq.store(index + 1, std::memory_order_release); }

// Copies `len` bytes of the file at `off` into the data ring at `pos` (which may wrap).
bool save_bytes(Journal *j, int fd, uint64_t off, uint64_t len, uint64_t pos) {
  uint64_t done = 0;
  while (done < len) {
    uint64_t at = (pos + done) % kDataBytes;
    uint64_t n = len - done;
    if (n > kDataBytes - at) n = kDataBytes - at;
    ssize_t r = pread(fd, j->data + at, n, static_cast<off_t>(off + done));
    if (r <= 0) return false;
    done += static_cast<uint64_t>(r);
  }
  return true;
}

void mark(Kind kind, const struct stat &st) {
  Journal *j = journal();
  if (!j) return;
  uint64_t index;
  Rec *r = claim(j, &index);
  r->board_us = board::now_us();
  r->dev = st.st_dev;
  r->ino = st.st_ino;
  r->kind = kind;
  r->off = r->len = r->old_size = r->data_pos = r->data_len = 0;
  r->saved = 0;
  commit(r, index);
}

}  // namespace

void before_write(int fd, off_t off, size_t len) {
  if (len == 0 || !journal_on()) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  uint64_t at;
  if (off >= 0) {
    at = static_cast<uint64_t>(off);
  } else {
    int fl = fcntl(fd, F_GETFL);
    off_t cur = (fl >= 0 && (fl & O_APPEND)) ? st.st_size : lseek(fd, 0, SEEK_CUR);
    if (cur < 0) return;
    at = static_cast<uint64_t>(cur);
  }
  before_write_at(fd, st, at, len);
}

void before_write_at(int fd, const struct stat &st, uint64_t at, size_t len) {
  if (len == 0 || !S_ISREG(st.st_mode) || !journal_on()) return;
  Journal *j = journal();
  if (!j) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t overlap = at < size ? (at + len < size ? len : size - at) : 0;

  uint64_t index;
  Rec *r = claim(j, &index);
  r->board_us = board::now_us();
  r->dev = st.st_dev;
  r->ino = st.st_ino;
  r->off = at;
  r->len = len;
  r->old_size = size;
  r->kind = WRITE;
  r->data_len = overlap;
  r->data_pos = 0;
  r->saved = 0;
  if (overlap > 0 && overlap <= kMaxSaved) {
    r->data_pos = j->head->next_data.fetch_add(overlap, std::memory_order_relaxed);
    bool ok = save_bytes(j, fd, at, overlap, r->data_pos);
    if (!ok && errno == EBADF) {
      // Opened for writing only: read the old bytes through a reading descriptor of the file.
      char self[64];
      snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      int rfd = open(self, O_RDONLY | O_CLOEXEC);
      if (rfd >= 0) {
        ok = save_bytes(j, rfd, at, overlap, r->data_pos);
        close(rfd);
      }
    }
    r->saved = ok ? 1 : 0;
  }
  commit(r, index);
}

void synced(int fd) {
  if (!journal_on()) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) mark(SYNCED, st);
}

void removing(const char *host_path) {
  if (!journal_on()) return;
  struct stat st;
  if (lstat(host_path, &st) == 0 && S_ISREG(st.st_mode)) mark(GONE, st);
}

}  // namespace cardjournal

namespace board {
namespace {

// Host paths of the card's files by (device, inode), for the cut (nftw takes no context pointer).
std::map<std::pair<uint64_t, uint64_t>, std::string> *t_files = nullptr;
int collect_file(const char *path, const struct stat *st, int type, struct FTW *) {
  if (type == FTW_F && S_ISREG(st->st_mode)) (*t_files)[{st->st_dev, st->st_ino}] = path;
  return 0;
}

}  // namespace

int card_power_cut(int64_t cut_us, CutReport *report) {
  using namespace cardjournal;
  *report = CutReport{};
  State *s = state();
  if (!s) {
    errno = ENODEV;
    return -1;
  }
  Journal *j = journal();
  if (!j) return -1;
  const int64_t window_us = static_cast<int64_t>(s->card_writeback_ms.load()) * 1000;
  Head *h = j->head;
  const uint64_t end = h->next_rec.load(std::memory_order_acquire);
  uint64_t first = h->floor.load();
  if (end > kRecords && first < end - kRecords) first = end - kRecords;  // older ones were written back
  const uint64_t data_end = h->next_data.load(std::memory_order_acquire);

  static std::mutex nftw_mutex;
  std::map<std::pair<uint64_t, uint64_t>, std::string> files;
  {
    std::lock_guard<std::mutex> lock(nftw_mutex);
    t_files = &files;
    nftw(card_dir().c_str(), collect_file, 32, FTW_PHYS);
    t_files = nullptr;
  }

  std::set<std::pair<uint64_t, uint64_t>> settled;  // synced or removed: earlier writes stay
  std::set<std::pair<uint64_t, uint64_t>> hit;
  int rc = 0;
  for (uint64_t i = end; i-- > first;) {
    Rec *r = &j->recs[i % kRecords];
    if (r->seq.load(std::memory_order_acquire) != i + 1) continue;  // never completed, or reused
    std::pair<uint64_t, uint64_t> key{r->dev, r->ino};
    if (settled.count(key)) continue;
    if (r->kind != WRITE) {
      settled.insert(key);
      continue;
    }
    if (r->board_us > report->last_write_us) report->last_write_us = r->board_us;
    if (r->board_us <= cut_us - window_us) continue;  // written back before the cut
    auto f = files.find(key);
    if (f == files.end()) continue;
    int fd = open(f->second.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      rc = -1;
      continue;
    }
    // The overwritten bytes come back when they are still in the data ring.
    if (r->saved && r->data_len > 0 && r->data_pos + kDataBytes >= data_end) {
      uint64_t done = 0;
      while (done < r->data_len) {
        uint64_t at = (r->data_pos + done) % kDataBytes;
        uint64_t n = r->data_len - done;
        if (n > kDataBytes - at) n = kDataBytes - at;
        if (pwrite(fd, j->data + at, n, static_cast<off_t>(r->off + done)) != static_cast<ssize_t>(n)) {
          rc = -1;
          break;
        }
        done += n;
      }
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > r->old_size &&
        ftruncate(fd, static_cast<off_t>(r->old_size)) != 0)
      rc = -1;
    close(fd);
    report->writes_lost++;
    report->bytes_lost += r->len;
    hit.insert(key);
  }
  h->floor.store(end);
  card_used_forget();  // files were cut back
  report->files_hit = static_cast<unsigned>(hit.size());
  return rc;
}

}  // namespace board
