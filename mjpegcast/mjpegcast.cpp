// Live-view streamer: the loop over the three live-view segments.
//
// Each picture is copied once out of its segment while the segment is locked in memory, so the
// segment is held only for the copy; the part is written from the copy. A picture is sent only
// when its stamp is newer than the last one sent, so a slower client skips pictures instead of
// falling behind.
#include "mjpegcast/mjpegcast.h"

#include <errno.h>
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

}  // namespace

int mjpegcast_stream(int outFd) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(MJPEG_SHM_SIZE));
  if (copy == nullptr) {
    fprintf(stderr, "malloc failed\n");
    return -1;
  }
  int ids[3];
  uint8_t *segs[3] = {nullptr, nullptr, nullptr};
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; i++) {
    ids[i] = shmget(MJPEG_SHM_KEYS[i], MJPEG_SHM_SIZE, 0666);
    if (ids[i] < 0) {
      fprintf(stderr, "shmget failed\n");
      rc = -1;
      break;
    }
    void *at = shmat(ids[i], nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) {
      fprintf(stderr, "shmat failed\n");
      rc = -1;
      break;
    }
    segs[i] = static_cast<uint8_t *>(at);
  }

  if (rc == 0) {
    struct iovec iov = {const_cast<char *>(kStreamHeader), strlen(kStreamHeader)};
    if (!write_all(outFd, &iov, 1)) rc = 1;
  }

  uint64_t lastStamp = 0;
  int next = 0;
  while (rc == 0) {
    if (shmctl(ids[next], SHM_LOCK, nullptr) != 0) {
      fprintf(stderr, "shmctl failed\n");
      rc = -1;
      break;
    }
    const uint8_t *seg = segs[next];
    uint64_t stamp = GetUINT64(seg + MJPEG_STAMP_OFFSET);
    uint32_t len = GetUINT32(seg + MJPEG_LENGTH_OFFSET);
    bool copied = false;
    if (stamp > lastStamp && len <= MJPEG_MAX_PICTURE) {
      memcpy(copy, seg + MJPEG_PICTURE_OFFSET, len);
      copied = true;
    }
    if (shmctl(ids[next], SHM_UNLOCK, nullptr) != 0) {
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
      plat_sleep_ms(kIdleSleepMs);
    }
    next = (next + 1) % 3;
  }

  for (uint8_t *s : segs) {
    if (s != nullptr) shmdt(s);
  }
  free(copy);
  return rc > 0 ? 0 : -1;
}
