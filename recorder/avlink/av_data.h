// Shared frame access: the AV server's frame area mapped once through the CMEM device, and
// GetAVData, the single entry point that pins, describes and releases frames.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vidra_msg.h"

// Frame descriptor filled by GetAVData. Fields an operation does not name keep the caller's values.
struct AV_DATA {
  uint32_t serial;
  uint32_t size;        // bytes
  uint32_t width;       // pixels
  uint32_t height;      // pixels
  uint32_t quality;
  uint32_t flags;       // 1 on a key frame; the media information for AVD_MEDIA_INFO
  uint32_t frameType;
  uint32_t timestamp;   // ms, the AV server's wall clock (low 32 bits)
  uint32_t temporalId;
  int32_t ref_serial[4];
  unsigned char *ptr;   // frame bytes inside the mapping, or a header buffer
};

// Operation codes.
enum {
  AVD_LOCK_JPEG = 1,
  AVD_UNLOCK_JPEG = 3,
  AVD_LOCK_AUDIO = 4,
  AVD_UNLOCK_AUDIO = 5,
  AVD_HEADER_MAIN = 6,
  AVD_NOP = 7,
  AVD_LOCK_MAIN = 8,
  AVD_LOCK_MAIN_KEY = 9,
  AVD_UNLOCK_MAIN = 10,
  AVD_CURRENT_JPEG = 11,
  AVD_CURRENT_MAIN = 12,
  AVD_CURRENT_AUDIO = 13,
  AVD_WAIT_JPEG = 14,
  AVD_WAIT_MAIN = 15,
  AVD_HEADER_SECOND = 16,
  AVD_NOP2 = 17,
  AVD_LOCK_SECOND = 18,
  AVD_LOCK_SECOND_KEY = 19,
  AVD_UNLOCK_SECOND = 20,
  AVD_CURRENT_SECOND = 21,
  AVD_WAIT_MAIN2 = 22,
  AVD_WAIT_AUDIO = 23,
  AVD_MEDIA_INFO = 24,
};

// Results of GetAVData besides 0.
enum {
  AVD_ERR_NOT_YET = -1,      // not produced yet / nothing there
  AVD_ERR_SERIAL = -100,     // serial argument does not fit the operation
  AVD_ERR_102 = -102,
  AVD_ERR_103 = -103,
  AVD_ERR_NOT_MAPPED = -104,
  AVD_ERR_UNKNOWN_CODE = -200,
  AVD_ERR_UNKNOWN = -400,
};

constexpr size_t AVD_HEADER_BUF = 256;  // bytes of each header buffer

// Mapping state.
extern unsigned char *virptr;          // start of the mapping, nullptr until mapped
extern unsigned long gMemSize;         // bytes mapped, 0 until mapped
extern unsigned char VolInfo[AVD_HEADER_BUF];      // main stream header
extern unsigned char VolInfo_cif[AVD_HEADER_BUF];  // second stream header

// Maps the frame area the AV server names (the argument is not used). 0 or -1.
int func_get_mem(void *pdata);
// Unmaps the frame area and ends the interface (VidraDrvExit); returns its result.
int VidraInterfaceExit(void);
// Maps `size` bytes at physical address `phys` through CMEM; nullptr on failure.
void *CMEM_MMAP(unsigned long phys, unsigned long size);

int GetAVData(unsigned int code, int serial, AV_DATA *out);
