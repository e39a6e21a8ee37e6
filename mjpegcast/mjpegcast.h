// Live-view streamer: copies the newest JPEG picture out of the AV server's three live-view
// shared memory segments and writes it as one part of an endless multipart HTTP stream
// ("multipart/x-mixed-replace"), so that a browser shows the pictures as moving video.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The live-view segments, written by the AV server; this program only attaches to them.
constexpr key_t MJPEG_SHM_KEYS[3] = {17891, 17892, 17893};
constexpr size_t MJPEG_SHM_SIZE = 45000;  // bytes per segment
// Segment layout: picture stamp (big-endian u64, larger is newer), picture length n (big-endian
// u32), then n bytes of JPEG.
constexpr size_t MJPEG_STAMP_OFFSET = 0;
constexpr size_t MJPEG_LENGTH_OFFSET = 8;
constexpr size_t MJPEG_PICTURE_OFFSET = 12;
constexpr size_t MJPEG_MAX_PICTURE = MJPEG_SHM_SIZE - MJPEG_PICTURE_OFFSET;  // 44988 bytes

// Attaches the three segments, writes the stream header to outFd and then every newer picture
// until a write fails (the client went away) or a segment becomes unusable. Messages go to
// standard error. Returns 0 when the client went away, -1 after a segment failure.
int mjpegcast_stream(int outFd);
