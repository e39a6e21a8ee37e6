// lvfeed: puts JPEG pictures into the board's live-view segments the way the AV server does,
// for tests and demos that need a live view without a running AV server.
//
//   lvfeed [-n COUNT] [-i INTERVAL_MS] PICTURE.jpg...
//
// Makes the three segments (keys 17891..17893, 45000 bytes) when they are missing and writes
// the pictures in turn, one segment after the other, each with a newer stamp (the board's
// clock in ms): COUNT pictures (default: until SIGTERM or SIGINT), INTERVAL_MS apart
// (default 100). The segments stay after it ends, as the AV server's do while it runs.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/be.h"
#include "mjpegcast/mjpegcast.h"
#include "platform/plat.h"

namespace {

std::atomic<int> g_stop{0};
void on_signal(int) { g_stop.store(1); }

const char kUsage[] =
    "usage: lvfeed [-n COUNT] [-i INTERVAL_MS] PICTURE.jpg...\n"
    "Writes the pictures in turn into the live-view segments of the board ROADLENS_ROOT names, one\n"
    "every INTERVAL_MS (default 100), COUNT times in all (default: until ended).\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  long count = -1;
  long interval = 100;
  int opt;
  while ((opt = getopt(argc, argv, "n:i:")) != -1) {
    char *end = nullptr;
    if (opt == 'n') {
      count = strtol(optarg, &end, 10);
      if (*end != '\0' || count < 0) return usage();
    } else if (opt == 'i') {
      interval = strtol(optarg, &end, 10);
      if (*end != '\0' || interval < 0 || interval > 60000) return usage();
    } else {
      return usage();
    }
  }
  if (optind >= argc) return usage();
  plat_init("lvfeed");

  std::vector<std::string> pictures;
  for (int i = optind; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      fprintf(stderr, "lvfeed: %s: cannot read\n", argv[i]);
      return 1;
    }
    std::string p = ss.str();
    if (p.size() > MJPEG_MAX_PICTURE) {
      fprintf(stderr, "lvfeed: %s: %zu bytes, more than the %zu a segment holds\n", argv[i],
              p.size(), MJPEG_MAX_PICTURE);
      return 1;
    }
    pictures.push_back(p);
  }

  uint8_t *segs[3];
  for (int i = 0; i < 3; i++) {
    int id = shmget(MJPEG_SHM_KEYS[i], MJPEG_SHM_SIZE, IPC_CREAT | 0666);
    void *at = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void *>(-1);
    if (at == reinterpret_cast<void *>(-1)) {
      fprintf(stderr, "lvfeed: live-view segment %d: %s\n", MJPEG_SHM_KEYS[i], strerror(errno));
      return 1;
    }
    segs[i] = static_cast<uint8_t *>(at);
  }

  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  uint64_t last = 0;
  for (long n = 0; (count < 0 || n < count) && !g_stop.load(); n++) {
    uint8_t *seg = segs[n % 3];
    const std::string &pic = pictures[static_cast<size_t>(n) % pictures.size()];
    uint64_t stamp = plat_now_ms();
    if (stamp <= last) stamp = last + 1;
    last = stamp;
    // Picture and length first, the stamp last: a reader takes the picture only once its stamp
    // has grown.
    memcpy(seg + MJPEG_PICTURE_OFFSET, pic.data(), pic.size());
    SetUINT32(seg + MJPEG_LENGTH_OFFSET, static_cast<uint32_t>(pic.size()));
    __atomic_thread_fence(__ATOMIC_RELEASE);
    SetUINT64(seg + MJPEG_STAMP_OFFSET, static_cast<uint32_t>(stamp >> 32),
              static_cast<uint32_t>(stamp));
    if (count < 0 || n + 1 < count) plat_sleep_ms(static_cast<uint64_t>(interval));
  }
  for (uint8_t *s : segs) shmdt(s);
  return 0;
}
