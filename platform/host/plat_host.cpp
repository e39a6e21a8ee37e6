// Host half of the seam: device paths mapped into the simulated board, card faults, mounts.
//
// Every device path is first normalised lexically ("..", ".", repeated slashes) so that no path
// can climb out of the board root. Paths under /mnt/mmc go to the card medium while the card is
// mounted (resolved without regard to case, like FAT), to the empty mount point otherwise.
// Symlinks never lead out of the board: the card (FAT) holds none, so one found there is refused
// (ELOOP); elsewhere a symlink resolves inside the board root, as under a chroot.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bounded_text.h"
#include "card_journal.h"
#include "fd_kind.h"
#include "platform/board.h"
#include "platform/board_ipc.h"
#include "platform/board_sensors.h"
#include "platform/plat.h"

namespace {

const char kNoRoot[] =
    "%s: ROADLENS_ROOT is not set: a host build runs only against a simulated board "
    "(make one with 'boardctl create DIR' and export ROADLENS_ROOT=DIR)\n";

std::string g_prog = "roadlens";

[[noreturn]] void die_no_board(const char *why) {
  fprintf(stderr, why, g_prog.c_str(), board::root().c_str());
  exit(1);
}

const std::string &root_or_die() {
  const std::string &r = board::root();
  if (r.empty()) die_no_board(kNoRoot);
  return r;
}

// A host path built on the stack: mapping a path on every call (the I2C bus is opened for each
// sensor sample) takes no heap. A path that does not fit is refused with ENAMETOOLONG, as the
// kernel refuses one longer than PATH_MAX; it is never cut short.
struct PathBuffer {
  char buf[PATH_MAX];
};
struct HostPath : private PathBuffer, public BoundedText {
  HostPath() : BoundedText(buf, sizeof buf, ENAMETOOLONG) {}
};

// "/a/./b//../c" -> "/a/c"; never above "/". False when the result is too long.
bool normalise(const char *path, HostPath *out) {
  out->cut(0);
  const char *p = path;
  while (*p) {
    while (*p == '/') p++;
    const char *e = p;
    while (*e && *e != '/') e++;
    size_t len = static_cast<size_t>(e - p);
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      size_t k = out->size();
      while (k > 0 && out->c_str()[k - 1] != '/') k--;
      out->cut(k > 0 ? k - 1 : 0);
    } else if (len > 0 && !(len == 1 && p[0] == '.')) {
      if (!out->add("/", 1) || !out->add(p, len)) return false;
    }
    p = e;
  }
  return out->size() > 0 || out->add("/", 1);
}

// The normalised form of a path as a std::string, for the rare calls (mounts) that keep one.
std::string normalised(const char *path) {
  HostPath h;
  return normalise(path, &h) ? std::string(h.c_str(), h.size()) : std::string();
}

bool under(const char *path, const char *prefix) {
  size_t n = strlen(prefix);
  return strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Appends the components of `rest` to `base`, matching each existing entry without regard to
// case; from the first component that does not exist on, the rest is taken as written.
bool resolve_nocase(HostPath *base, const char *rest) {
  bool exists = true;
  const char *p = rest;
  while (*p) {
    while (*p == '/') p++;
    const char *e = p;
    while (*e && *e != '/') e++;
    if (e == p) break;
    size_t len = static_cast<size_t>(e - p);
    size_t at = base->size();
    if (!base->add("/", 1) || !base->add(p, len)) return false;
    struct stat st;
    if (exists && lstat(base->c_str(), &st) != 0) {
      base->cut(at);
      DIR *d = opendir(at > 0 ? base->c_str() : "/");
      bool found = false;
      if (d) {
        while (struct dirent *de = readdir(d)) {
          if (strncasecmp(de->d_name, p, len) == 0 && de->d_name[len] == '\0') {
            found = base->add("/", 1) && base->add(de->d_name);
            break;
          }
        }
        closedir(d);
      }
      if (!found) {
        exists = false;
        base->cut(at);
        if (!base->add("/", 1) || !base->add(p, len)) return false;
      } else if (lstat(base->c_str(), &st) != 0) {
        exists = false;
      }
    }
    if (exists && S_ISLNK(st.st_mode)) {
      errno = ELOOP;  // FAT has no symlinks: one on the card was put there from outside
      return false;
    }
    p = e;
  }
  return true;
}

// PC devices that the board's /dev links to on purpose (harmless sinks and sources).
bool pc_device_link(const char *dev, const char *target) {
  for (const char *d : {"/dev/null", "/dev/zero", "/dev/urandom"})
    if (strcmp(dev, d) == 0 && strcmp(target, d) == 0) return true;
  return false;
}

// The slow path of resolve_in_root, from the first symlink on: `done` (a host path inside the
// root, `root_len` bytes of it the root) followed by the components of `todo`.
bool resolve_links(HostPath *host, size_t root_len, std::string done, std::string todo, bool follow_last) {
  int links = 0;
  const std::string root = done.substr(0, root_len);
  while (!todo.empty()) {
    size_t b = todo.find_first_not_of('/');
    if (b == std::string::npos) break;
    size_t e = todo.find('/', b);
    std::string name = todo.substr(b, e == std::string::npos ? std::string::npos : e - b);
    todo = e == std::string::npos ? std::string() : todo.substr(e);
    if (name == ".") continue;
    if (name == "..") {  // never above the root
      size_t slash = done.rfind('/');
      if (done.size() > root_len && slash != std::string::npos && slash >= root_len) done.resize(slash);
      continue;
    }
    std::string next = done + "/" + name;
    struct stat st;
    bool last = todo.find_first_not_of('/') == std::string::npos;
    if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && (follow_last || !last)) {
      if (++links > 40) {
        errno = ELOOP;
        return false;
      }
      char target[PATH_MAX];
      ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
      if (n < 0) return false;
      target[n] = '\0';
      std::string dev = next.substr(root_len);
      if (last && pc_device_link(dev.c_str(), target)) {
        host->cut(0);
        return host->add(target);
      }
      if (target[0] == '/') done = root;  // absolute: from the board root
      todo = std::string(target) + todo;
      continue;
    }
    done = next;
  }
  host->cut(0);
  return host->add(done.empty() ? root : done);
}

// `host` is the root (`root_len` bytes) followed by a normalised device path: resolves every
// symlink on it inside the root (the last component only when `follow_last`). Stops looking at
// the first component that does not exist.
bool resolve_in_root(HostPath *host, size_t root_len, bool follow_last) {
  HostPath walk;
  if (!walk.add(host->c_str(), root_len)) return false;
  const char *p = host->c_str() + root_len;
  while (*p) {
    while (*p == '/') p++;
    const char *e = p;
    while (*e && *e != '/') e++;
    if (e == p) break;
    if (!walk.add("/", 1) || !walk.add(p, static_cast<size_t>(e - p))) return false;
    struct stat st;
    if (lstat(walk.c_str(), &st) != 0) return true;  // nothing further exists: nothing to resolve
    if (S_ISLNK(st.st_mode) && (follow_last || *e != '\0')) {
      std::string done(walk.c_str(), walk.size() - static_cast<size_t>(e - p) - 1);
      std::string todo = std::string("/") + std::string(p, static_cast<size_t>(e - p)) + e;
      return resolve_links(host, root_len, done, todo, follow_last);
    }
    p = e;
  }
  return true;
}

enum CardPath { NOT_CARD, CARD };

// Maps a normalised device path into `host`; tells whether it lies on the mounted card.
// `follow_last`: a symlink as the last component is followed (not for unlink, rename...).
bool map_path(const char *dev, HostPath *host, CardPath *kind, bool follow_last) {
  const std::string &root = root_or_die();
  *kind = NOT_CARD;
  host->cut(0);
  if (under(dev, "/mnt/mmc")) {
    board::State *s = board::state();
    if (s && s->card_mounted.load(std::memory_order_relaxed)) {
      *kind = CARD;
      return host->add(root) && host->add("/.board/card") && resolve_nocase(host, dev + 8);
    }
  }
  return host->add(root) && host->add(dev) && resolve_in_root(host, root.size(), follow_last);
}

// The host path of `path` into `host` (a relative path stays as it is) and, when `dev` is given,
// its normalised device path. False with errno ENAMETOOLONG when either does not fit.
bool map(const char *path, HostPath *host, CardPath *kind, HostPath *dev = nullptr, bool follow_last = true) {
  *kind = NOT_CARD;
  if (!path || path[0] != '/') {
    root_or_die();
    host->cut(0);
    if (dev) dev->cut(0);
    return host->add(path ? path : "");
  }
  HostPath own;
  HostPath *d = dev ? dev : &own;
  return normalise(path, d) && map_path(d->c_str(), host, kind, follow_last);
}

// Why a card operation must fail now (0: it may go ahead). `write` for changes of the card.
int card_fault(bool write) {
  board::State *s = board::state();
  if (!s) return 0;
  if (!s->card_present.load(std::memory_order_relaxed)) return EIO;  // pulled while mounted
  if (!write) return 0;
  if (s->card_wp.load(std::memory_order_relaxed) || s->card_mount_ro.load(std::memory_order_relaxed))
    return EROFS;
  if (s->card_failing.load(std::memory_order_relaxed)) return EIO;
  return 0;
}

uint64_t card_used_now();
uint64_t on_card_bytes(uint64_t size);

// A held write of a slow card (see board.h).
void card_stall(board::State *s) {
  int32_t ms = s->card_stall_ms.load(std::memory_order_relaxed);
  if (ms <= 0) return;
  int32_t every = s->card_stall_every_s.load(std::memory_order_relaxed);
  if (every > 0) {
    int64_t now = board::monotonic_us() / 1000;
    int64_t last = s->card_stall_last_ms.load(std::memory_order_relaxed);
    if (last != 0 && now - last < static_cast<int64_t>(every) * 1000) return;
    if (!s->card_stall_last_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  }
  plat_sleep_ms(static_cast<uint64_t>(ms));
}

// The card is FAT with 32 KiB clusters: a file takes its size rounded up to whole clusters.
constexpr uint64_t kCluster = 32768;
uint64_t on_card_bytes(uint64_t size) { return (size + kCluster - 1) / kCluster * kCluster; }

// Bytes in use on the card: measured once when unknown (0), then kept as this layer writes,
// truncates and deletes. Whatever changes the card behind the layer's back forgets it.
uint64_t card_used(board::State *s) {
  uint64_t u = s->card_used_est.load(std::memory_order_relaxed);
  if (u != 0) return u;
  u = card_used_now();
  uint64_t expect = 0;
  if (!s->card_used_est.compare_exchange_strong(expect, u, std::memory_order_relaxed)) return expect;
  return u;
}

// Adds `delta` bytes (negative: freed) to the bytes in use, unless they are unknown.
void card_used_add(int64_t delta) {
  board::State *s = board::state();
  if (!s || delta == 0) return;
  uint64_t u = s->card_used_est.load(std::memory_order_relaxed);
  while (u != 0) {
    // Freeing more than is known to be used: the count went wrong; measure again.
    uint64_t next = delta < 0 && static_cast<uint64_t>(-delta) >= u ? 0 : u + static_cast<uint64_t>(delta);
    if (s->card_used_est.compare_exchange_weak(u, next, std::memory_order_relaxed)) return;
  }
}

// How many of `len` bytes written at `at` into a file of `size` bytes fit on the card; the clusters
// they take are counted as used. Less than `len` when the card fills up on the way, as a real card
// writes what fits and fails only the write after it.
size_t card_take_room(board::State *s, uint64_t size, uint64_t at, size_t len) {
  const uint64_t end = at + len;
  if (end <= size) return len;  // in place: no new cluster
  const uint64_t cap = s->card_capacity.load(std::memory_order_relaxed);
  const uint64_t used = card_used(s);
  const uint64_t room = used >= cap ? 0 : (cap - used) / kCluster * kCluster;
  const uint64_t have = on_card_bytes(size);
  uint64_t limit = have + room;  // the file may grow up to here
  if (end < limit) limit = end;
  if (limit <= at) return 0;
  card_used_add(static_cast<int64_t>(on_card_bytes(limit) - have));
  return static_cast<size_t>(limit - at);
}

// A regular file on the card medium (host path `h`); false for anything else.
bool card_file_stat(const char *h, struct stat *st) {
  const std::string &card = board::card_dir();
  return strncmp(h, card.c_str(), card.size()) == 0 && lstat(h, st) == 0 && S_ISREG(st->st_mode);
}

// Change of the bytes in use when the file `st` becomes `len` bytes long.
int64_t card_size_change(const struct stat &st, off_t len) {
  return static_cast<int64_t>(on_card_bytes(static_cast<uint64_t>(len > 0 ? len : 0))) -
         static_cast<int64_t>(on_card_bytes(static_cast<uint64_t>(st.st_size)));
}

// Card descriptors opened with O_APPEND (their writes land at the end).
std::atomic<bool> g_fd_append[kMaxTrackedFd];

// The file behind a card descriptor just before a write: its state and where the write lands. One
// look serves both the capacity check and the write-back journal.
struct WriteSpot {
  bool looked = false;  // the write got as far as the capacity check
  bool stat_ok = false;
  bool at_ok = false;
  struct stat st;
  uint64_t at = 0;
};

// Looks at `fd` for a write at `off` (-1: the descriptor's position, or its end with O_APPEND).
void look(int fd, off_t off, WriteSpot *w) {
  w->looked = true;
  w->stat_ok = fstat(fd, &w->st) == 0;
  if (!w->stat_ok) return;
  if (off < 0) off = g_fd_append[fd].load(std::memory_order_relaxed) ? w->st.st_size : lseek(fd, 0, SEEK_CUR);
  w->at_ok = off >= 0;
  w->at = static_cast<uint64_t>(off >= 0 ? off : w->st.st_size);
}

// Fault of one data write of `len` bytes at `off` to the card file `fd` (-1: none): the switches
// above, a full card, the N-th-write trap; a slow card holds the write first. `*fits` gets how many
// bytes the card takes (less than `len` when it fills up on the way; an error when none). Fills
// `spot` when it looks at the file.
int card_write_fault(int fd = -1, size_t len = 0, off_t off = -1, WriteSpot *spot = nullptr,
                     size_t *fits = nullptr) {
  if (fits) *fits = len;
  int e = card_fault(true);
  if (e) return e;
  board::State *s = board::state();
  if (!s) return 0;
  card_stall(s);
  s->card_writes.fetch_add(1, std::memory_order_relaxed);
  if (s->card_full.load(std::memory_order_relaxed)) return ENOSPC;
  int n = s->card_fail_nth.load(std::memory_order_relaxed);
  while (n > 0 && !s->card_fail_nth.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  if (n == 1) {
    int err = s->card_fail_errno.load(std::memory_order_relaxed);
    return err ? err : EIO;
  }
  if (fd < 0 || len == 0) return 0;
  WriteSpot own;
  WriteSpot *w = spot ? spot : &own;
  look(fd, off, w);
  const uint64_t size = w->stat_ok ? static_cast<uint64_t>(w->st.st_size) : 0;
  const uint64_t at = w->stat_ok ? w->at : size;
  size_t take = card_take_room(s, size, at, len);
  if (take == 0) return ENOSPC;
  if (fits) *fits = take;
  return 0;
}

// The write-back journal's note of a write about to be made at the spot.
void journal_write(int fd, const WriteSpot &w, size_t len) {
  if (w.looked) {
    if (w.stat_ok && w.at_ok) cardjournal::before_write_at(fd, w.st, w.at, len);
  } else {
    cardjournal::before_write(fd, -1, len);
  }
}

bool wants_write(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

// A card path operation: fail with the card's fault or run `op` on the mapped path.
template <typename Op>
int on_path(const char *path, bool write, Op op, bool follow_last = true) {
  CardPath kind;
  HostPath host;
  if (!map(path, &host, &kind, nullptr, follow_last)) return -1;
  if (kind == CARD) {
    int e = card_fault(write);
    if (e) {
      errno = e;
      return -1;
    }
  }
  return op(host.c_str());
}

// ---- FILE streams on the card: writes go through plat_write so faults apply ----
ssize_t cookie_read(void *c, char *buf, size_t n) { return read((int)(intptr_t)c, buf, n); }
ssize_t cookie_write(void *c, const char *buf, size_t n) {
  ssize_t r = plat_write((int)(intptr_t)c, buf, n);
  return r < 0 ? -1 : r;  // -1 sets the stream's error flag; errno is kept
}
int cookie_seek(void *c, off64_t *off, int whence) {
  off64_t r = lseek64((int)(intptr_t)c, *off, whence);
  if (r < 0) return -1;
  *off = r;
  return 0;
}
int cookie_close(void *c) { return plat_close((int)(intptr_t)c); }

int fopen_flags(const char *mode) {
  int flags;
  switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
  }
  bool plus = strchr(mode, '+') != nullptr;
  if (plus) flags |= O_RDWR;
  else flags |= mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  return flags | O_CLOEXEC;
}

// Bytes used on the card, summed by nftw (which takes no context pointer: one sum per thread).
thread_local uint64_t t_used = 0;
int nftw_used_cb(const char *, const struct stat *st, int type, struct FTW *) {
  if (type == FTW_F) t_used += on_card_bytes(static_cast<uint64_t>(st->st_size));
  return 0;
}

// Bytes in use on the card medium now.
uint64_t card_used_now() {
  t_used = 0;
  nftw(board::card_dir().c_str(), nftw_used_cb, 32, FTW_PHYS);
  return t_used;
}

}  // namespace

// ---- fd kinds (shared with the device shims) ----
std::atomic<uint8_t> g_fd_kind[kMaxTrackedFd];

void plat_init(const char *prog) {
  const char *slash = prog ? strrchr(prog, '/') : nullptr;
  g_prog = slash ? slash + 1 : (prog ? prog : "roadlens");
  const std::string &root = board::root();
  if (root.empty()) die_no_board(kNoRoot);
  if (root[0] != '/' || root.find_first_of(" \t\n'\"\\$`;&|<>*?()") != std::string::npos)
    die_no_board("%s: ROADLENS_ROOT must be an absolute path without blanks or shell characters: %s\n");
  if (!board::state())
    die_no_board("%s: %s is not a board root (no .board/state); make one with 'boardctl create DIR'\n");
  // The board's System V objects are in its own IPC namespace (a tool started from a PC shell
  // joins it here; the board's programs are in it already).
  board::IpcNs how;
  std::string ipc_err;
  if (board::ipc_enter(false, &how, &ipc_err) != 0) {
    fprintf(stderr, "%s: %s\n", g_prog.c_str(), ipc_err.c_str());
    exit(1);
  }
  // Local time follows the board's zone file, never the PC's zone. (The C library reads a zone
  // again only when TZ changes, so pass through UTC to pick up a file written since.)
  setenv("TZ", "UTC0", 1);
  tzset();
  setenv("TZ", (":" + root + "/tmp/localtime").c_str(), 1);
  tzset();
  std::string asound = root + "/etc/asound.conf";
  if (access(asound.c_str(), R_OK) == 0) setenv("ALSA_CONFIG_PATH", asound.c_str(), 1);
  // Register as a board process, for the board's killall and reboot.
  std::string me = board::private_path("proc") + "/" + std::to_string(getpid());
  if (FILE *f = fopen(me.c_str(), "w")) {
    fprintf(f, "%s\n", g_prog.c_str());
    fclose(f);
  }
}

bool plat_is_sim() { return true; }

bool plat_host_path(const char *dev_path, char *out, size_t cap) {
  CardPath kind;
  HostPath host;
  if (!map(dev_path, &host, &kind)) return false;
  if (host.size() >= cap) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(out, host.c_str(), host.size() + 1);
  return true;
}

std::string plat_path(const char *dev_path) {
  CardPath kind;
  HostPath host;
  if (!map(dev_path, &host, &kind)) return std::string();  // errno ENAMETOOLONG
  return std::string(host.c_str(), host.size());
}

int plat_open(const char *path, int flags, mode_t mode) {
  CardPath kind;
  HostPath host, dev;
  if (!map(path, &host, &kind, &dev)) return -1;
  if (kind == CARD) {
    int e = card_fault(wants_write(flags));
    if (e) {
      errno = e;
      return -1;
    }
  }
  // The simulated GPS module's serial line.
  bool gps_line = kind != CARD && strcmp(dev.c_str(), "/dev/tts/0") == 0;
  // Truncating a file on the card frees its clusters.
  struct stat old;
  bool truncating = kind == CARD && (flags & O_TRUNC) && card_file_stat(host.c_str(), &old);
  int fd = gps_line ? board::gps_tty_open(flags) : open(host.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0 && truncating) card_used_add(card_size_change(old, 0));
  if (fd >= 0 && fd < kMaxTrackedFd) {
    uint8_t k = FD_PLAIN;
    if (gps_line) {
      k = FD_TTY;
    } else if (kind == CARD) {
      k = FD_CARD;
      g_fd_append[fd].store((flags & O_APPEND) != 0, std::memory_order_relaxed);
    } else {
      int pin = -1;
      if (strcmp(dev.c_str(), "/dev/rtc") == 0 || strcmp(dev.c_str(), "/dev/rtc0") == 0) k = FD_RTC;
      else if (under(dev.c_str(), "/dev/i2c") || strncmp(dev.c_str(), "/dev/i2c-", 9) == 0) k = FD_I2C;
      else k = board_wire_kind(dev.c_str(), &pin);
      if (k == FD_WATCHDOG || k == FD_PIN) board_wire_opened(fd, static_cast<FdKind>(k), pin);
    }
    g_fd_kind[fd].store(k, std::memory_order_relaxed);
    plat_fd_opened(fd, dev.c_str());
  }
  return fd;
}

FILE *plat_fopen(const char *path, const char *mode) {
  int flags = fopen_flags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = plat_open(path, flags, 0666);
  if (fd < 0) return nullptr;
  if (g_fd_kind[fd < kMaxTrackedFd ? fd : 0].load(std::memory_order_relaxed) != FD_CARD) {
    FILE *f = fdopen(fd, mode);
    if (!f) plat_close(fd);
    return f;
  }
  cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
  FILE *f = fopencookie((void *)(intptr_t)fd, mode, io);
  if (!f) plat_close(fd);
  return f;
}

int plat_close(int fd) {
  if (fd >= 0 && fd < kMaxTrackedFd) {
    uint8_t k = g_fd_kind[fd].exchange(FD_NONE, std::memory_order_relaxed);
    if (k == FD_WATCHDOG || k == FD_PIN) board_wire_closed(fd, static_cast<FdKind>(k));
    if (k == FD_I2C) plat_fd_closed(fd);
    if (k == FD_TTY) board::gps_tty_closed(fd);
  }
  return close(fd);
}

static bool is_card_fd(int fd) {
  return fd >= 0 && fd < kMaxTrackedFd && g_fd_kind[fd].load(std::memory_order_relaxed) == FD_CARD;
}

ssize_t plat_write(int fd, const void *buf, size_t len) {
  uint8_t k = fd >= 0 && fd < kMaxTrackedFd ? g_fd_kind[fd].load(std::memory_order_relaxed) : (uint8_t)FD_NONE;
  if (k == FD_WATCHDOG || k == FD_PIN) return board_wire_write(fd, static_cast<FdKind>(k), buf, len);
  if (is_card_fd(fd)) {
    WriteSpot spot;
    if (int e = card_write_fault(fd, len, -1, &spot, &len)) {
      errno = e;
      return -1;
    }
    journal_write(fd, spot, len);
  }
  return write(fd, buf, len);
}

ssize_t plat_writev(int fd, const struct iovec *iov, int iovcnt) {
  if (is_card_fd(fd)) {
    size_t len = 0;
    for (int i = 0; i < iovcnt; i++) len += iov[i].iov_len;
    WriteSpot spot;
    size_t fits = len;
    if (int e = card_write_fault(fd, len, -1, &spot, &fits)) {
      errno = e;
      return -1;
    }
    journal_write(fd, spot, fits);
    if (fits < len) {
      // The card fills up within this write: only the bytes that fit go out.
      std::vector<struct iovec> part;
      for (int i = 0; i < iovcnt && fits > 0; i++) {
        struct iovec v = iov[i];
        if (v.iov_len > fits) v.iov_len = fits;
        fits -= v.iov_len;
        part.push_back(v);
      }
      return writev(fd, part.data(), static_cast<int>(part.size()));
    }
  }
  return writev(fd, iov, iovcnt);
}

ssize_t plat_pwrite(int fd, const void *buf, size_t len, off_t off) {
  if (is_card_fd(fd)) {
    WriteSpot spot;
    if (int e = card_write_fault(fd, len, off, &spot, &len)) {
      errno = e;
      return -1;
    }
    if (off >= 0) journal_write(fd, spot, len);
  }
  return pwrite(fd, buf, len, off);
}

int plat_fsync(int fd) {
  if (is_card_fd(fd)) {
    if (int e = card_fault(true)) {
      errno = e;
      return -1;
    }
  }
  int rc = fsync(fd);
  if (rc == 0 && is_card_fd(fd)) cardjournal::synced(fd);
  return rc;
}

int plat_ftruncate(int fd, off_t len) {
  if (is_card_fd(fd)) {
    if (int e = card_fault(true)) {
      errno = e;
      return -1;
    }
    struct stat st;
    bool known = fstat(fd, &st) == 0;
    int rc = ftruncate(fd, len);
    if (rc == 0 && known) card_used_add(card_size_change(st, len));
    return rc;
  }
  return ftruncate(fd, len);
}

int plat_unlink(const char *path) {
  return on_path(path, true, [](const char *h) {
    cardjournal::removing(h);
    struct stat st;
    bool known = card_file_stat(h, &st);
    int rc = unlink(h);
    if (rc == 0 && known) card_used_add(card_size_change(st, 0));
    return rc;
  }, false);
}
int plat_remove(const char *path) {
  return on_path(path, true, [](const char *h) {
    cardjournal::removing(h);
    struct stat st;
    bool known = card_file_stat(h, &st);
    int rc = remove(h);
    if (rc == 0 && known) card_used_add(card_size_change(st, 0));
    return rc;
  }, false);
}
int plat_rmdir(const char *path) {
  return on_path(path, true, [](const char *h) { return rmdir(h); }, false);
}
int plat_mkdir(const char *path, mode_t mode) {
  CardPath kind;
  HostPath host;
  if (!map(path, &host, &kind)) return -1;
  if (kind == CARD) {
    board::State *s = board::state();
    if (s && !card_fault(true) && s->card_full.load(std::memory_order_relaxed)) {
      errno = ENOSPC;  // a new folder needs a free cluster
      return -1;
    }
  }
  return on_path(path, true, [mode](const char *h) { return mkdir(h, mode); });
}
int plat_rename(const char *from, const char *to) {
  CardPath k2;
  HostPath host_to;
  if (!map(to, &host_to, &k2, nullptr, false)) return -1;
  return on_path(from, true, [&](const char *h) {
    if (k2 == CARD) {
      if (int e = card_fault(true)) {
        errno = e;
        return -1;
      }
    }
    cardjournal::removing(host_to.c_str());  // a file replaced by the rename
    struct stat st;
    bool replaced = k2 == CARD && card_file_stat(host_to.c_str(), &st);
    int rc = rename(h, host_to.c_str());
    if (rc == 0 && replaced) card_used_add(card_size_change(st, 0));
    return rc;
  }, false);
}
int plat_stat(const char *path, struct stat *st) {
  return on_path(path, false, [st](const char *h) { return stat(h, st); });
}
int plat_access(const char *path, int mode) {
  return on_path(path, (mode & W_OK) != 0, [mode](const char *h) { return access(h, mode); });
}
int plat_truncate(const char *path, off_t len) {
  return on_path(path, true, [len](const char *h) {
    struct stat st;
    bool known = card_file_stat(h, &st);
    int rc = truncate(h, len);
    if (rc == 0 && known) card_used_add(card_size_change(st, len));
    return rc;
  });
}
int plat_utimes(const char *path, const struct timeval tv[2]) {
  return on_path(path, true, [tv](const char *h) { return utimes(h, tv); });
}
DIR *plat_opendir(const char *path) {
  DIR *d = nullptr;
  on_path(path, false, [&d](const char *h) {
    d = opendir(h);
    return d ? 0 : -1;
  });
  return d;
}
int plat_scandir(const char *path, struct dirent ***list,
                 int (*filter)(const struct dirent *),
                 int (*compar)(const struct dirent **, const struct dirent **)) {
  return on_path(path, false, [&](const char *h) { return scandir(h, list, filter, compar); });
}

int plat_statfs(const char *path, struct statfs *buf) {
  CardPath kind;
  HostPath host;
  if (!map(path, &host, &kind)) return -1;
  if (kind != CARD) return statfs(host.c_str(), buf);
  if (int e = card_fault(false)) {
    errno = e;
    return -1;
  }
  board::State *s = board::state();
  if (statfs(host.c_str(), buf) != 0) return -1;
  // The card reports its own size: 32 KiB clusters on a card of the board's capacity.
  const uint64_t bsize = 32768;
  uint64_t cap = s ? s->card_capacity.load() : (8ull << 30);
  uint64_t used = s ? card_used(s) : card_used_now();
  uint64_t free_bytes = used >= cap ? 0 : cap - used;
  if (s && s->card_full.load(std::memory_order_relaxed)) free_bytes = 0;
  buf->f_type = 0x4d44;  // MSDOS_SUPER_MAGIC
  buf->f_bsize = bsize;
  buf->f_frsize = bsize;
  buf->f_blocks = cap / bsize;
  buf->f_bfree = free_bytes / bsize;
  buf->f_bavail = free_bytes / bsize;
  return 0;
}

int plat_mount(const char *source, const char *target, const char *fstype, unsigned long flags,
               const void *data) {
  (void)data;
  root_or_die();
  board::State *s = board::state();
  std::string tgt = normalised(target ? target : "");
  if (s && tgt == "/mnt/nand" && !(flags & MS_REMOUNT)) {
    // The NAND data partition: only its block device, as yaffs2 (or left to the kernel to tell).
    std::string src = normalised(source ? source : "");
    std::string type = fstype ? fstype : "auto";
    if (src != "/dev/mtdblock4" || (type != "yaffs2" && type != "auto")) {
      errno = src != "/dev/mtdblock4" ? ENOENT : EINVAL;
      return -1;
    }
    if (!s->nand_unmounted.load()) {
      errno = EBUSY;
      return -1;
    }
    s->nand_unmounted.store(0);
    board::write_mount_table();
    return 0;
  }
  if (!s || tgt != "/mnt/mmc") {
    errno = ENODEV;  // the board's mountable media: the card and the NAND data partition
    return -1;
  }
  if (flags & MS_REMOUNT) {
    if (!s->card_mounted.load()) {
      errno = EINVAL;
      return -1;
    }
    if (!s->card_present.load()) {
      errno = EIO;
      return -1;
    }
    bool ro = (flags & MS_RDONLY) != 0;
    if (!ro && s->card_wp.load()) {
      errno = EROFS;
      return -1;
    }
    s->card_mount_ro.store(ro ? 1 : 0);
    board::write_mount_table();
    return 0;
  }
  std::string src = normalised(source ? source : "");
  if (src.compare(0, 11, "/dev/mmcblk") != 0 || !s->card_present.load() ||
      access(plat_path(src.c_str()).c_str(), F_OK) != 0) {
    errno = ENOENT;  // no such card device
    return -1;
  }
  if (s->card_mounted.load()) {
    errno = EBUSY;
    return -1;
  }
  if (s->card_unmountable.load()) {
    errno = EINVAL;  // no file system the kernel can mount
    return -1;
  }
  bool ro = (flags & MS_RDONLY) != 0;
  if (!ro && s->card_wp.load()) {
    errno = EACCES;  // a write-protected device mounts only read-only
    return -1;
  }
  s->card_mount_ro.store(ro ? 1 : 0);
  s->card_mounted.store(1);
  board::write_mount_table();
  return 0;
}

int plat_umount(const char *target) {
  root_or_die();
  board::State *s = board::state();
  std::string tgt = normalised(target ? target : "");
  if (s && (tgt == "/mnt/nand" || tgt == "/dev/mtdblock4")) {
    // The NAND's files stay where they are; only the mount table changes.
    if (s->nand_unmounted.load()) {
      errno = EINVAL;
      return -1;
    }
    s->nand_unmounted.store(1);
    board::write_mount_table();
    return 0;
  }
  if (!s || tgt != "/mnt/mmc" || !s->card_mounted.load()) {
    errno = EINVAL;
    return -1;
  }
  s->card_mounted.store(0);
  s->card_mount_ro.store(0);
  board::write_mount_table();
  return 0;
}
