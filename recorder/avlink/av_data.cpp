// Shared frame access: maps the AV server's frame area and turns each GetAVData operation into
// one exchange with the AV server.
#include "av_data.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/csl.h"
#include "platform/plat.h"
#include "vidra_interface.h"

// Set and cleared together with gMemSize by func_get_mem and VidraInterfaceExit. Frame pointers
// handed out by GetAVData point into this mapping and die with it.
unsigned char *virptr = nullptr;
unsigned long gMemSize = 0;
// Headers are copied here, so their pointer does not depend on the mapping; the next header
// request for the same stream overwrites the bytes.
unsigned char VolInfo[AVD_HEADER_BUF];
unsigned char VolInfo_cif[AVD_HEADER_BUF];

// Maps through the CMEM device; on failure releases the physical buffer as the driver expects.
static void *cmem_map(unsigned long phys, unsigned long size) {
  if (Testflag != 1 || CMEM_fd() < 0) {
    printf("allocPool: You must initialize CMEM before making API calls.\n");
    return nullptr;
  }
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, CMEM_fd(),
                 static_cast<off_t>(phys));
  if (p == MAP_FAILED) {
    printf("allocPool: Failed to mmap buffer at physical address %#lx\n", phys);
    // The request takes the address through a pointer, hence the local copy.
    unsigned long arg = phys;
    plat_ioctl(CMEM_fd(), CMEM_IOCFREEPHYS, &arg);
    return nullptr;
  }
  return p;
}

int func_get_mem(void *) {
  // The AV server is asked before the existing mapping is looked at, so a repeated call that gets
  // address 0 returns -1 while the old mapping stays in use.
  MemInfo_t mi = GetPhyMem();
  if (mi.addr == 0) {
    fprintf(stderr, "Error: Memory return Invalid\n");
    return -1;
  }
  // Mapping again would lose the first mapping's address, and pointers already handed out would no
  // longer match virptr. The newly answered size is ignored.
  if (virptr != nullptr) {
    fprintf(stderr, "Warning: Memory map have been done before\n");
    return 0;
  }
  void *p = cmem_map(mi.addr, mi.size);
  if (p == nullptr) return -1;
  virptr = static_cast<unsigned char *>(p);
  gMemSize = mi.size;
  return 0;
}

// The result is not recorded in virptr or gMemSize, so VidraInterfaceExit does not unmap it; that
// is left to the caller.
void *CMEM_MMAP(unsigned long phys, unsigned long size) { return cmem_map(phys, size); }

int VidraInterfaceExit(void) {
  if (gMemSize == 0 || virptr == nullptr) {
    printf("Error: Maping size is zero!!\n");
  } else {
    munmap(virptr, gMemSize);
  }
  // Reset even when nothing was mapped, and before the driver ends, so that GetAVData answers
  // AVD_ERR_NOT_MAPPED from here on.
  virptr = nullptr;
  gMemSize = 0;
  return VidraDrvExit();
}

// True when [offset, offset + size) lies inside the mapping. The description comes from another
// process; a pointer outside the mapping would crash the caller when it copies the frame.
static bool in_area(const FrameInfo_t &f) {
  // Must come before the cast: offset -16 with size 100 would wrap round to an end of 84 and pass.
  if (f.offset < 0) return false;
  // Added in 64 bits, because offset 16 with size 0xfffffff0 would give 0 in 32 bits and pass.
  const uint64_t end = static_cast<uint64_t>(f.offset) + f.size;
  return end <= gMemSize;
}

// ---- which fields each kind of operation fills --------------------------------------------------
enum : unsigned {
  // One bit per field of AV_DATA, except F_WH, which covers width and height together.
  F_SERIAL = 1u << 0, F_SIZE = 1u << 1, F_WH = 1u << 2, F_QUALITY = 1u << 3, F_FLAGS = 1u << 4,
  F_FTYPE = 1u << 5, F_TIME = 1u << 6, F_TID = 1u << 7, F_REF = 1u << 8, F_PTR = 1u << 9,
};
// Fields without a bit keep the caller's values. F_PTR is computed without a check, so in_area
// must have accepted the frame first, as the OP_LOCK and OP_KEY cases do.
static void fill(AV_DATA *out, const FrameInfo_t &f, unsigned fields) {
  if (fields & F_SERIAL) out->serial = static_cast<uint32_t>(f.serial_no);
  if (fields & F_SIZE) out->size = f.size;
  if (fields & F_WH) {
    out->width = static_cast<uint32_t>(f.width);
    out->height = static_cast<uint32_t>(f.height);
  }
  if (fields & F_QUALITY) out->quality = static_cast<uint32_t>(f.quality);
  if (fields & F_FLAGS) out->flags = static_cast<uint32_t>(f.flags);
  if (fields & F_FTYPE) out->frameType = static_cast<uint32_t>(f.frameType);
  if (fields & F_TIME) out->timestamp = f.timestamp;
  if (fields & F_TID) out->temporalId = static_cast<uint32_t>(f.temporalId);
  if (fields & F_REF) memcpy(out->ref_serial, f.ref_serial, sizeof(out->ref_serial));
  if (fields & F_PTR) out->ptr = virptr + f.offset;
}
// The lock sets build on each other: audio adds temporalId to the JPEG set, and the video streams
// add frameType to that.
static constexpr unsigned kLockJpeg =
    F_SERIAL | F_SIZE | F_WH | F_QUALITY | F_FLAGS | F_TIME | F_REF | F_PTR;
static constexpr unsigned kLockAudio = kLockJpeg | F_TID;
static constexpr unsigned kLockAll = kLockAudio | F_FTYPE;
// The current and wait sets leave out F_PTR: those operations do not lock the frame, and their
// offset is not checked against the mapping.
static constexpr unsigned kCurJpeg = F_SERIAL | F_SIZE | F_WH | F_TIME | F_REF;
static constexpr unsigned kCurMain = kCurJpeg | F_FLAGS | F_TID;
static constexpr unsigned kCurAudio = kCurJpeg | F_TID;
static constexpr unsigned kWait = F_SERIAL | F_SIZE | F_WH;
static constexpr unsigned kWaitMain = kWait | F_FLAGS | F_TID;

// OP_KEY is apart from OP_LOCK because the AV server picks the frame, so the caller's serial is
// neither checked nor sent.
enum OpKind { OP_LOCK, OP_UNLOCK, OP_HEADER, OP_NOP, OP_KEY, OP_CURRENT, OP_WAIT, OP_MEDIA, OP_BAD };
struct Op {
  OpKind kind;
  int fmt;
  unsigned fields;
};

// The one place that ties a code to its stream and fields. Codes without a case, such as 2 or 25,
// become OP_BAD; a new code needs its row here.
static Op op_of(unsigned code) {
  switch (code) {
    case AVD_LOCK_JPEG: return {OP_LOCK, FMT_MJPEG, kLockJpeg};
    case AVD_UNLOCK_JPEG: return {OP_UNLOCK, FMT_MJPEG, 0};
    case AVD_LOCK_AUDIO: return {OP_LOCK, FMT_AUDIO, kLockAudio};
    case AVD_UNLOCK_AUDIO: return {OP_UNLOCK, FMT_AUDIO, 0};
    case AVD_HEADER_MAIN: return {OP_HEADER, FMT_MPEG4, 0};
    case AVD_NOP: case AVD_NOP2: return {OP_NOP, 0, 0};
    case AVD_LOCK_MAIN: return {OP_LOCK, FMT_MPEG4, kLockAll};
    case AVD_LOCK_MAIN_KEY: return {OP_KEY, FMT_MPEG4, kLockAll};
    case AVD_UNLOCK_MAIN: return {OP_UNLOCK, FMT_MPEG4, 0};
    case AVD_CURRENT_JPEG: return {OP_CURRENT, FMT_MJPEG, kCurJpeg};
    case AVD_CURRENT_MAIN: return {OP_CURRENT, FMT_MPEG4, kCurMain};
    case AVD_CURRENT_AUDIO: return {OP_CURRENT, FMT_AUDIO, kCurAudio};
    case AVD_WAIT_JPEG: return {OP_WAIT, FMT_MJPEG, kWait};
    case AVD_WAIT_MAIN: case AVD_WAIT_MAIN2: return {OP_WAIT, FMT_MPEG4, kWaitMain};
    case AVD_HEADER_SECOND: return {OP_HEADER, FMT_MPEG4_EXT, 0};
    case AVD_LOCK_SECOND: return {OP_LOCK, FMT_MPEG4_EXT, kLockAll};
    case AVD_LOCK_SECOND_KEY: return {OP_KEY, FMT_MPEG4_EXT, kLockAll};
    case AVD_UNLOCK_SECOND: return {OP_UNLOCK, FMT_MPEG4_EXT, 0};
    case AVD_CURRENT_SECOND: return {OP_CURRENT, FMT_MPEG4_EXT, kCurMain};
    case AVD_WAIT_AUDIO: return {OP_WAIT, FMT_AUDIO, kWait};
    case AVD_MEDIA_INFO: return {OP_MEDIA, 0, 0};
    default: return {OP_BAD, 0, 0};
  }
}

// The AV server's lock answer turned into GetAVData's result, per stream.
static int lock_result(int fmt, int ret, int serial) {
  if (ret == 0) return 0;
  // The same answer differs by stream: VIDRA_RET_NOT_YET gives -1 for video and audio but -102 for
  // JPEG, while -102 on a video stream means overwritten. Callers must read the result with the
  // stream in mind.
  switch (fmt) {
    case FMT_MPEG4:
    case FMT_MPEG4_EXT:
      switch (ret) {
        case VIDRA_RET_NOT_YET: return -1;
        case VIDRA_RET_OVERWRITE: printf("RET_OVERWRTE\n"); return -102;
        case VIDRA_RET_NO_MEM: printf("RET_NO_MEM\n"); return -103;
        // This -104 has the same value as AVD_ERR_NOT_MAPPED; here the mapping exists and the AV
        // server refused the lock.
        case VIDRA_RET_ERROR_OP: printf("RET_ERROR_OP: serial: %d\n", serial); return -104;
        default: printf("RET_UNKNOWN_ERROR\n"); return -400;
      }
    case FMT_MJPEG:
      if (ret == VIDRA_RET_NOT_YET) return -102;
      if (ret == VIDRA_RET_OVERWRITE) return -103;
      return -400;
    default:  // audio
      // A plain -97 counts as not yet for audio alone; on the JPEG stream it ends in -400.
      if (ret == VIDRA_RET_NOT_YET || ret == -97) return -1;
      if (ret == VIDRA_RET_OVERWRITE) return -103;
      return -400;
  }
}

// Checks run in a fixed order: mapping, code, serial. A record is filled just on success. A lock
// that returns 0 leaves the frame pinned until the caller sends the matching unlock with the
// serial from the record.
int GetAVData(unsigned int code, int serial, AV_DATA *out) {
  if (virptr == nullptr) return AVD_ERR_NOT_MAPPED;
  Op op = op_of(code);
  if (op.kind == OP_BAD) return AVD_ERR_UNKNOWN_CODE;
  if ((op.kind == OP_LOCK || op.kind == OP_UNLOCK) && serial < 0) return AVD_ERR_SERIAL;
  // These operations name no frame, so -1 is required, and even serial 0 is refused.
  if ((op.kind == OP_CURRENT || op.kind == OP_WAIT) && serial != -1) return AVD_ERR_SERIAL;

  FrameInfo_t f;
  // Request fields that a case does not set go out as zero.
  memset(&f, 0, sizeof(f));
  switch (op.kind) {
    case OP_NOP:
      return 0;
    case OP_UNLOCK:
      f.serial_no = serial;
      f.format = op.fmt;
      // The result is dropped, so an unlock reports 0 whatever becomes of it.
      UnlockFrame(&f);
      return 0;
    case OP_LOCK: {
      f.serial_no = serial;
      f.format = op.fmt;
      // LockFrame writes the answer into f, so the offset and size below are the AV server's.
      int r = lock_result(op.fmt, LockFrame(&f), serial);
      if (r != 0) return r;
      if (!in_area(f)) {
        // Pinned but unusable: release it again so that the AV server can reuse the space.
        printf("RET_BAD_FRAME: serial: %d offset: %d size: %u\n", serial, f.offset, f.size);
        UnlockFrame(&f);
        return AVD_ERR_UNKNOWN;
      }
      fill(out, f, op.fields);
      return 0;
    }
    case OP_KEY: {
      int s = LockMpeg4IFrame(&f, op.fmt);
      if (s == -1) return -1;
      if (s == -2) return -103;
      if (!in_area(f)) {
        printf("RET_BAD_FRAME: serial: %d offset: %d size: %u\n", s, f.offset, f.size);
        // f started zeroed and the stream was passed separately, so the format is set here for the
        // unlock to name the right one.
        f.format = op.fmt;
        UnlockFrame(&f);
        return AVD_ERR_UNKNOWN;
      }
      fill(out, f, op.fields);
      return 0;
    }
    case OP_CURRENT:
    case OP_WAIT: {
      f = op.kind == OP_CURRENT ? GetCurrentFrame(op.fmt) : WaitNewFrame(op.fmt);
      // The serial decides, not a result word; 0 is a valid frame.
      if (f.serial_no < 0) return -1;
      fill(out, f, op.fields);
      return 0;
    }
    case OP_HEADER: {
      unsigned char *buf = op.fmt == FMT_MPEG4 ? VolInfo : VolInfo_cif;
      int size = GetVolInfo(&f, op.fmt);
      // Cuts to the buffer: an answer of 300 copies 256. The cast keeps the comparison signed,
      // since against a size_t a size of -1 would count as huge and be cut to 256.
      if (size > static_cast<int>(AVD_HEADER_BUF)) size = static_cast<int>(AVD_HEADER_BUF);
      if (size > 0) {
        // The cut length is what gets copied, so that is the length checked against the mapping.
        FrameInfo_t part = f;
        part.size = static_cast<uint32_t>(size);
        if (in_area(part)) {
          memcpy(buf, virptr + f.offset, static_cast<size_t>(size));
        } else {
          printf("RET_BAD_FRAME: header offset: %d size: %d\n", f.offset, size);
          size = 0;
        }
      }
      // Zero and negative answers pass through, -1 as 0xffffffff, so a result of 0 does not
      // promise header bytes; callers must look at the size.
      out->size = static_cast<uint32_t>(size);
      out->ptr = buf;
      return 0;
    }
    case OP_MEDIA:
      out->flags = static_cast<uint32_t>(GetMediaInfo(&f));
      return 0;
    // Already returned above; the case keeps the switch complete over OpKind.
    case OP_BAD:
      break;
  }
  return AVD_ERR_UNKNOWN_CODE;
}
