// The simulated board's shared state and private files (host build only).
#include "platform/board.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

extern char **environ;

namespace board {
namespace {

// The board of this process, looked up again whenever ROADLENS_ROOT changes (tests make one
// board after another); a superseded entry is kept, since other threads may still hold it.
struct Board {
  std::string env;   // ROADLENS_ROOT as found
  std::string root;  // without trailing slashes
  State *state;
};
std::atomic<Board *> g_board{nullptr};
std::mutex g_board_mutex;
std::vector<std::unique_ptr<Board>> *g_boards = new std::vector<std::unique_ptr<Board>>;  // owns every entry

State *map_state(const std::string &path, bool create);

// Where ROADLENS_ROOT was found last: the environment array, the slot and the entry in it. While
// all three are unchanged the variable is unchanged (setenv puts a new entry in the slot, or makes
// a new array), so a lookup costs two loads instead of a search of the environment.
struct EnvSeen {
  char **environment;
  size_t slot;
  const char *entry;
  Board *board;
};
std::atomic<EnvSeen *> g_seen{nullptr};
std::vector<std::unique_ptr<EnvSeen>> *g_seens = new std::vector<std::unique_ptr<EnvSeen>>;  // owns every entry

Board *lookup(const char *env) {
  if (!env) env = "";
  Board *b = g_board.load(std::memory_order_acquire);
  if (b && strcmp(b->env.c_str(), env) == 0) return b;
  std::lock_guard<std::mutex> lock(g_board_mutex);
  b = g_board.load(std::memory_order_acquire);
  if (b && strcmp(b->env.c_str(), env) == 0) return b;
  std::string want = env;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  g_boards->push_back(std::make_unique<Board>(Board{env, want, nullptr}));
  Board *nb = g_boards->back().get();
  if (!want.empty()) {
    State *st = map_state(want + "/.board/state", false);
    if (st && st->magic == kMagic && st->version == kVersion) nb->state = st;
  }
  g_board.store(nb, std::memory_order_release);
  return nb;
}

Board *current() {
  // Runs on every card write and clock read.
  char **environment = environ;
  EnvSeen *seen = g_seen.load(std::memory_order_acquire);
  if (seen && seen->environment == environment && environment[seen->slot] == seen->entry) return seen->board;
  static const char kName[] = "ROADLENS_ROOT=";
  for (size_t i = 0; environment && environment[i]; ++i) {
    if (strncmp(environment[i], kName, sizeof(kName) - 1) != 0) continue;
    Board *b = lookup(environment[i] + sizeof(kName) - 1);
    std::lock_guard<std::mutex> lock(g_board_mutex);
    g_seens->push_back(std::make_unique<EnvSeen>(EnvSeen{environment, i, environment[i], b}));
    g_seen.store(g_seens->back().get(), std::memory_order_release);
    return b;
  }
  return lookup(nullptr);  // not set: looked for again next time
}

int64_t host_mono_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t host_real_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

State *map_state(const std::string &path, bool create) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(State)) != 0) {
    close(fd);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < (off_t)sizeof(State)) {
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<State *>(p);
}

}  // namespace

const std::string &root() { return current()->root; }

State *state() { return current()->state; }

int create_state(const std::string &root_dir) {
  std::string dir = root_dir + "/.board";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  mkdir((dir + "/card").c_str(), 0755);
  mkdir((dir + "/proc").c_str(), 0755);
  State *s = map_state(dir + "/state", true);
  if (!s) return -1;
  memset(static_cast<void *>(s), 0, sizeof(State));
  s->base_board_us.store(host_real_us());
  s->base_host_us.store(host_mono_us());
  s->speed_milli.store(1000);
  s->base_mono_us.store(1000000);
  s->card_present.store(1);
  s->card_mounted.store(1);
  s->card_capacity.store(8ull << 30);  // an 8 GiB card
  s->card_writeback_ms.store(5000);
  s->version = kVersion;
  s->magic = kMagic;
  munmap(static_cast<void *>(s), sizeof(State));
  return 0;
}

std::string card_dir() { return root() + "/.board/card"; }

void card_used_forget() {
  if (State *s = state()) s->card_used_est.store(0, std::memory_order_relaxed);
}

std::string private_path(const char *name) { return root() + "/.board/" + name; }

bool private_path(char *out, size_t cap, const char *name) {
  const std::string &r = root();
  int n = snprintf(out, cap, "%s/.board/%s", r.c_str(), name);
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Reads the clock's base under the seqlock and returns (board wall us, board monotonic us).
static void read_clock(int64_t *wall, int64_t *mono) {
  State *s = state();
  if (!s) {
    *wall = host_real_us();
    *mono = host_mono_us();
    return;
  }
  for (;;) {
    uint32_t seq = s->clock_seq.load(std::memory_order_acquire);
    if (seq & 1) continue;
    // Acquire loads keep the second look at the sequence after the reads of the fields.
    int64_t base_board = s->base_board_us.load(std::memory_order_acquire);
    int64_t base_mono = s->base_mono_us.load(std::memory_order_acquire);
    int64_t base_host = s->base_host_us.load(std::memory_order_acquire);
    uint32_t speed = s->speed_milli.load(std::memory_order_acquire);
    if (s->clock_seq.load(std::memory_order_relaxed) != seq) continue;
    int64_t elapsed = (host_mono_us() - base_host) * (int64_t)speed / 1000;
    *wall = base_board + elapsed;
    *mono = base_mono + elapsed;
    return;
  }
}

int64_t now_us() {
  int64_t wall, mono;
  read_clock(&wall, &mono);
  return wall;
}

int64_t monotonic_us() {
  int64_t wall, mono;
  read_clock(&wall, &mono);
  return mono;
}

int64_t wall_minus_monotonic_us() {
  int64_t wall, mono;
  read_clock(&wall, &mono);
  return wall - mono;
}

double speed() {
  State *s = state();
  return s ? s->speed_milli.load(std::memory_order_relaxed) / 1000.0 : 1.0;
}

// Changes the clock's base under the seqlock (writers are rare: settimeofday, speed changes).
// `board_us` is the new wall time, or kKeepWall to keep the wall clock running as it is.
constexpr int64_t kKeepWall = INT64_MIN;
static void rebase(int64_t board_us, uint32_t speed_milli) {
  State *s = state();
  if (!s) return;
  uint32_t seq;
  do {
    seq = s->clock_seq.load(std::memory_order_relaxed) & ~1u;
  } while (!s->clock_seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire));
  int64_t host = host_mono_us();
  int64_t old_base_host = s->base_host_us.load(std::memory_order_relaxed);
  const int64_t elapsed = (host - old_base_host) * (int64_t)s->speed_milli.load(std::memory_order_relaxed) / 1000;
  int64_t mono = s->base_mono_us.load(std::memory_order_relaxed) + elapsed;
  // The wall time is taken at the same instant as the monotonic one: read before the lock, it
  // would lose the time a busy PC spends between the read and the lock (times the speed).
  if (board_us == kKeepWall) board_us = s->base_board_us.load(std::memory_order_relaxed) + elapsed;
  // Release stores: a reader that sees a new field also sees the odd sequence, and retries.
  s->base_mono_us.store(mono, std::memory_order_release);
  s->base_board_us.store(board_us, std::memory_order_release);
  s->base_host_us.store(host, std::memory_order_release);
  s->speed_milli.store(speed_milli, std::memory_order_release);
  s->clock_seq.store(seq + 2, std::memory_order_release);
}

void set_now_us(int64_t board_us) {
  State *s = state();
  if (s) rebase(board_us, s->speed_milli.load());
}

void set_speed(double factor) {
  if (factor <= 0) return;
  rebase(kKeepWall, (uint32_t)(factor * 1000 + 0.5));
}

void write_mount_table() {
  State *s = state();
  if (!s) return;
  std::string text = "rootfs / rootfs rw 0 0\nproc /proc proc rw 0 0\n";
  if (!s->nand_unmounted.load())
    text += std::string("/dev/mtdblock4 /mnt/nand ") + (s->nand_not_yaffs2.load() ? "jffs2" : "yaffs2") +
            " rw 0 0\n";
  if (s->card_mounted.load())
    text += std::string("/dev/mmcblk0p1 /mnt/mmc vfat ") + (s->card_mount_ro.load() ? "ro" : "rw") +
            ",relatime,fmask=0022,dmask=0022,codepage=cp437,iocharset=iso8859-1 0 0\n";
  std::string dir = root() + "/proc";
  mkdir(dir.c_str(), 0755);
  std::string tmp = dir + "/.mounts.tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
  rename(tmp.c_str(), (dir + "/mounts").c_str());
}

void log_command(const std::string &line) {
  if (root().empty()) return;
  int fd = open(private_path("cmdlog").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  // One write with O_APPEND keeps lines of concurrent processes whole.
  ssize_t n = write(fd, l.data(), l.size());
  (void)n;
  close(fd);
}

void append_record(const char *name, const char *text) {
  char path[PATH_MAX];
  if (root().empty() || !private_path(path, sizeof path, name)) return;
  char stamp[32];
  int len = snprintf(stamp, sizeof stamp, "%lld ", static_cast<long long>(now_us() / 1000));
  struct iovec line[3] = {{stamp, static_cast<size_t>(len)},
                          {const_cast<char *>(text), strlen(text)},
                          {const_cast<char *>("\n"), 1}};
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line (with O_APPEND), so lines of several processes never mix.
  ssize_t n = writev(fd, line, 3);
  (void)n;
  close(fd);
}

void append_record(const char *name, const std::string &text) { append_record(name, text.c_str()); }

void note_restart(const char *why) {
  State *s = state();
  if (!s) return;
  // A restart asked for while the board is already restarting (the recorder's own reboot once the
  // first reboot's SIGTERM has ended the AV server, say) is the same restart: counted once. A boot
  // clears `rebooted`.
  if (s->rebooted.exchange(1) != 0) return;
  s->restarts.fetch_add(1);
  s->wd_armed.store(0);
  append_record("restarts", why);
}

}  // namespace board
