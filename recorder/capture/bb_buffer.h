// Frame ring buffer: keeps roughly the last fifteen seconds of encoded video and audio frames in
// memory (bytes in a memory pool, one slot per frame, an index of key frames). The frame intake
// stores frames at the live edge; the recording thread reads them in order and, for an event,
// steps back to a key frame some seconds in the past. When slots or pool memory run out, the
// oldest frames are recycled, but never the frame the reader holds (`pGetLastBuffer`).
//
// Threads: the intake (GetFreeNode, PutNode) and the reader (GetNextNode, WaitNewNode,
// GetPreviousRecordTimestamp). Lock order: FreeLockObj, then AllocLockObj, then a slot's LockObj.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "mem_pool.h"

enum BB_STREAM_TYPE {
  BB_STYPE_NOT_DEFINED = 0,
  BB_STYPE_VIDEO = 1,
  BB_STYPE_AUDIO = 2,
  BB_STYPE_3G = 3,
};

enum BB_FRAME_TYPE {
  BB_FTYPE_NOT_DEFINED = 0,
  BB_FTYPE_I_FRAME = 1,
  BB_FTYPE_P_FRAME = 2,
};

// One frame slot.
struct BB_BUFFER {
  unsigned long long ulTimestamp;  // frame time, ms since 1970 UTC
  unsigned long long ulSequence;   // running number given when stored, 1 for the first
  unsigned long long ulStreamNum;  // not used
  unsigned unSize;                 // bytes of frame data (0 while free)
  BB_BUFFER *pPrev, *pNext;        // free list or stored list
  BB_STREAM_TYPE StreamType;
  BB_FRAME_TYPE FrameType;
  char *pData;                     // frame bytes in the pool
  pthread_mutex_t LockObj;         // held while the slot is filled or unlinked
};

// One key-frame index entry.
struct BB_INDEX {
  unsigned long long ulTimestamp;  // copy of the frame's
  BB_BUFFER *pBuffer;
  BB_INDEX *pPrev, *pNext;
};

struct BB_BUFFER_INST {
  unsigned long long ulSequence;   // last sequence number given
  unsigned unBufferNodeCount;      // slots: 100 per second of capacity
  MEM_POOL_INST *pPoolInst;        // seconds x (bits per second / 8) bytes
  BB_BUFFER *pGetLastBuffer;       // slot last handed to the reader; never recycled
  BB_BUFFER *pBuffer;              // the slot array
  BB_BUFFER *pFreeHead, *pFreeTail;
  BB_BUFFER *pAllocHead, *pAllocTail;  // stored slots, oldest first
  pthread_mutex_t FreeLockObj;     // free list and pool allocation
  pthread_mutex_t AllocLockObj;    // stored list, index and pGetLastBuffer
  pthread_cond_t StoredCond;       // broadcast under AllocLockObj when a frame the reader waits for is stored
  unsigned long long ulWakeSequence;  // the reader's wait ends at this sequence (0: at any store)
  BB_INDEX *pIndex;                // index entry array: seconds + 20
  unsigned unIndexCount;
  BB_INDEX *pIndexHead, *pIndexTail;  // indexed key frames, oldest first
  BB_INDEX *pFreeIndex;            // unused entries (singly linked through pNext)
};

// Slots per second of capacity and extra index entries beyond one key frame per second.
constexpr unsigned BB_SLOTS_PER_SECOND = 100;
constexpr unsigned BB_INDEX_EXTRA = 20;
// Every frame's pool allocation is rounded up to this many bytes; the pool's minimum allocation.
constexpr unsigned BB_ALLOC_ALIGN = 16;
constexpr unsigned BB_POOL_MIN_ALLOC = 32;

// 0, or 1 no out pointer, 2 no memory for the instance, 3 no memory for the slots, the index or
// their locks, or the pool's own failure code (MEM_POOL_Create). A failure releases what was built.
int BB_BUFFER_Create(BB_BUFFER_INST **ppInst, unsigned unBPS, unsigned unSeconds);
void BB_BUFFER_Delete(BB_BUFFER_INST *pInst);
// A detached slot with room for unSize bytes, or nullptr (also for unSize 0).
BB_BUFFER *BB_BUFFER_GetFreeNode(BB_BUFFER_INST *pInst, unsigned unSize);
// Copies the frame into a slot from GetFreeNode and appends it to the stored list. 0, or -1 for a
// bad argument (the slot is then given back to the free list).
int BB_BUFFER_PutNode(BB_BUFFER_INST *pInst, BB_BUFFER *pBuffer, char *pData, unsigned unSize,
                      unsigned long long ulTimestamp, BB_STREAM_TYPE StreamType, BB_FRAME_TYPE FrameType);
// The next slot for the reader (see bb_buffer.cpp), or nullptr.
BB_BUFFER *BB_BUFFER_GetNextNode(BB_BUFFER_INST *pInst, BB_BUFFER *pPrevBuffer,
                                 unsigned long long ulPreviousRecordTimestamp);
// The oldest indexed key frame (the earliest point a file can begin at), which becomes the
// reader's slot; nullptr with an empty index. The recording thread starts a boot's first file
// there, so that the file holds what the camera saw before the recorder was ready to write.
BB_BUFFER *BB_BUFFER_GetOldestKeyNode(BB_BUFFER_INST *pInst);
// Waits until a frame the reader has not seen is stored: one after pPrevBuffer (after nothing:
// any frame), at most unWaitMs of board time. Returns at once when there is one already. The
// reader calls it instead of polling when GetNextNode found nothing.
void BB_BUFFER_WaitNewNode(BB_BUFFER_INST *pInst, BB_BUFFER *pPrevBuffer, unsigned unWaitMs);
// The same wait until at least unMinNew frames after pPrevBuffer are stored (after nothing: one
// frame is enough): a reader that writes frames in batches is woken once per batch, not once per
// frame. The intake's stores wake it only when the batch is complete; the bound still holds.
void BB_BUFFER_WaitNewNodes(BB_BUFFER_INST *pInst, BB_BUFFER *pPrevBuffer, unsigned unMinNew, unsigned unWaitMs);
// Timestamp of the newest indexed key frame at least unPreviousRecordTime seconds older than the
// newest indexed key frame (the oldest indexed one if none is), 0 with an empty index.
unsigned long long BB_BUFFER_GetPreviousRecordTimestamp(BB_BUFFER_INST *pInst, unsigned unPreviousRecordTime);
