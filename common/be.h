// Big-endian field helpers for the file and stream formats (MP4 boxes, side files, live view).
// A null pointer is ignored by the writers and reads as 0.
#pragma once

#include <stdint.h>

inline void SetUINT16(uint8_t *p, uint16_t v) {
  if (!p) return;
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

inline void SetUINT32(uint8_t *p, uint32_t v) {
  if (!p) return;
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// The 64-bit value given as its high and low 32-bit halves.
inline void SetUINT64(uint8_t *p, uint32_t high, uint32_t low) {
  if (!p) return;
  SetUINT32(p, high);
  SetUINT32(p + 4, low);
}

inline uint32_t GetUINT32(const uint8_t *p) {
  if (!p) return 0;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline uint64_t GetUINT64(const uint8_t *p) {
  if (!p) return 0;
  return (uint64_t)GetUINT32(p) << 32 | GetUINT32(p + 4);
}
