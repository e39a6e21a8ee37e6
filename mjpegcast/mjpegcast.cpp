// Live-view streamer: the loop over the three live-view segments.
//
// Each picture is copied once out of its segment while the segment is locked in memory, so the
// segment is held only for the copy; the part is written from the copy. A picture is sent only
// when its stamp is newer than the last one sent, so a slower client skips pictures instead of
// falling behind.
#include "mjpegcast/mjpegcast.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/be.h"
#include "platform/plat.h"

namespace {

constexpr const char kStreamHeader[] =
    "Content-Type: multipart/x-mixed-replace; boundary=--mvnboundary\r\n\r\n";
// Sleep when no segment had a newer picture, ms.
constexpr uint64_t kIdleSleepMs = 10;

// Writes all of the buffers, going on after short writes. False when the peer is gone.
bool write_all(int fd, struct iovec *iov, int iovcnt) {
  while (iovcnt > 0) {
    ssize_t n = writev(fd, iov, iovcnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = static_cast<size_t>(n);
    while (iovcnt > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      iov++;
      iovcnt--;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// Writes one part: boundary, type and length lines, then the picture bytes.
bool write_part(int fd, const uint8_t *picture, uint32_t len) {
  char head[128];
  int n = snprintf(head, sizeof(head),
                   "--mvnboundary\r\nContent-Type: Image/jpeg\r\nContent-Length: %u\r\n\r\n", len);
  struct iovec iov[2] = {{head, static_cast<size_t>(n)},
                         {const_cast<uint8_t *>(picture), len}};
  return write_all(fd, iov, len > 0 ? 2 : 1);
}

// One live-view segment as this reader follows it.
struct Segment {
  key_t key;
  int id = -1;               // -1: not attached (the AV server is gone or restarting)
  uint8_t *mem = nullptr;
  bool looked = false;       // `seen` holds the stamp found at the last look
  uint64_t seen = 0;
  bool back_pending = false; // a stamp below the last one sent appeared here: confirm it once
};

bool attach(Segment &s) {
  s.id = shmget(s.key, MJPEG_SHM_SIZE, 0666);
  if (s.id < 0) return false;
  void *at = shmat(s.id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void *>(-1)) {
    s.id = -1;
    return false;
  }
  s.mem = static_cast<uint8_t *>(at);
  s.looked = false;
  s.back_pending = false;
  return true;
}

void detach(Segment &s) {
  if (s.mem != nullptr) shmdt(s.mem);
  s.mem = nullptr;
  s.id = -1;
}

// After the AV server restarted, its key names a new segment: follow it. A segment that is
// gone is looked for again at each visit.
void follow(Segment &s) {
  const int id = shmget(s.key, MJPEG_SHM_SIZE, 0666);
  if (id == s.id) return;
  detach(s);
  if (id >= 0 && attach(s)) {
    // A new segment starts out zeroed: whatever stamp it holds was written by the new source.
    s.looked = true;
    s.seen = 0;
  }
}

// Waits up to `ms` for the client to go away (an error or hang-up on the output, also while no
// picture is written). True when it went away.
bool client_gone(int fd, int ms) {
  struct pollfd p = {fd, 0, 0};  // no events asked for: only errors and hang-ups are reported
  int r = poll(&p, 1, ms);
  if (r < 0) {
    if (errno != EINTR) plat_sleep_ms(static_cast<uint64_t>(ms));
    return false;
  }
  return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

int mjpegcast_stream(int outFd) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(MJPEG_SHM_SIZE));
  if (copy == nullptr) {
    fprintf(stderr, "malloc failed\n");
    return -1;
  }
  Segment segs[3];
  int rc = 0;
  for (int i = 0; i < 3; i++) {
    segs[i].key = MJPEG_SHM_KEYS[i];
    segs[i].id = shmget(segs[i].key, MJPEG_SHM_SIZE, 0666);
    if (segs[i].id < 0) {
      fprintf(stderr, "shmget failed\n");
      rc = -1;
      break;
    }
    void *at = shmat(segs[i].id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) {
      segs[i].id = -1;
      fprintf(stderr, "shmat failed\n");
      rc = -1;
      break;
    }
    segs[i].mem = static_cast<uint8_t *>(at);
  }

  if (rc == 0) {
    struct iovec iov = {const_cast<char *>(kStreamHeader), strlen(kStreamHeader)};
    if (!write_all(outFd, &iov, 1)) rc = 1;
  }

  uint64_t lastStamp = 0;
  int next = 0;
  while (rc == 0) {
    Segment &sg = segs[next];
    next = (next + 1) % 3;
    if (sg.id < 0) {
      follow(sg);
      if (sg.id < 0) {
        if (client_gone(outFd, static_cast<int>(kIdleSleepMs))) rc = 1;
        continue;
      }
    }
    if (shmctl(sg.id, SHM_LOCK, nullptr) != 0) {
      if (errno == EINVAL || errno == EIDRM) {  // removed: the AV server ended
        detach(sg);
        continue;
      }
      fprintf(stderr, "shmctl failed\n");
      rc = -1;
      break;
    }
    uint64_t stamp = GetUINT64(sg.mem + MJPEG_STAMP_OFFSET);
    uint32_t len = GetUINT32(sg.mem + MJPEG_LENGTH_OFFSET);
    // A newer stamp is a new picture. A stamp that was rewritten to less than the last one sent
    // (and still reads so at the next visit, so a stamp caught half-written does not count)
    // means the picture source started again (its clock was set back, or it jumped to the
    // largest stamp before): its pictures are followed from there.
    bool restart = false;
    if (sg.looked && stamp != sg.seen) {
      sg.back_pending = stamp < lastStamp;  // rewritten since the last look
    } else if (sg.back_pending) {
      restart = stamp < lastStamp;          // and still so: confirmed
      sg.back_pending = false;
    }
    sg.looked = true;
    sg.seen = stamp;
    bool copied = false;
    if ((stamp > lastStamp || restart) && len <= MJPEG_MAX_PICTURE) {
      memcpy(copy, sg.mem + MJPEG_PICTURE_OFFSET, len);
      copied = true;
    }
    if (shmctl(sg.id, SHM_UNLOCK, nullptr) != 0) {
      if (errno == EINVAL || errno == EIDRM) {
        detach(sg);
        continue;
      }
      fprintf(stderr, "shmctl failed\n");
      rc = -1;
      break;
    }
    if (copied) {
      if (!write_part(outFd, copy, len)) {
        rc = 1;  // the client went away
        break;
      }
      lastStamp = stamp;
    } else {
      if (client_gone(outFd, static_cast<int>(kIdleSleepMs))) {
        rc = 1;
        break;
      }
      follow(sg);
    }
  }

  for (Segment &sg : segs) detach(sg);
  free(copy);
  return rc > 0 ? 0 : -1;
}
