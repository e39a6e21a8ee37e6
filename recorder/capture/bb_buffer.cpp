// Frame ring buffer (see bb_buffer.h).
#include "bb_buffer.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/plat.h"

namespace {

// Free list (guarded by FreeLockObj).
void free_push_front(BB_BUFFER_INST *b, BB_BUFFER *s) {
  // Freed slots go to the front, so the slot released last is the first one reused.
  s->pPrev = nullptr;
  s->pNext = b->pFreeHead;
  if (b->pFreeHead) b->pFreeHead->pPrev = s; else b->pFreeTail = s;
  b->pFreeHead = s;
}

BB_BUFFER *free_pop_front(BB_BUFFER_INST *b) {
  BB_BUFFER *s = b->pFreeHead;
  if (!s) return nullptr;
  b->pFreeHead = s->pNext;
  if (b->pFreeHead) b->pFreeHead->pPrev = nullptr; else b->pFreeTail = nullptr;
  s->pPrev = s->pNext = nullptr;
  return s;
}

// Recycles the oldest stored slot unless the reader holds it. Called under FreeLockObj.
bool recycle_oldest(BB_BUFFER_INST *b) {
  pthread_mutex_lock(&b->AllocLockObj);
  BB_BUFFER *s = b->pAllocHead;
  // Only the head is ever considered. Once the reader's slot is the oldest, nothing is recycled
  // until the reader moves on, and GetFreeNode fails instead of discarding newer frames.
  if (!s || s == b->pGetLastBuffer) {
    pthread_mutex_unlock(&b->AllocLockObj);
    return false;
  }
  pthread_mutex_lock(&s->LockObj);
  // Stored slots and index entries are both oldest first, so an indexed oldest slot is the
  // index head.
  BB_INDEX *ix = b->pIndexHead;
  if (ix && ix->pBuffer == s) {
    b->pIndexHead = ix->pNext;
    if (b->pIndexHead) b->pIndexHead->pPrev = nullptr; else b->pIndexTail = nullptr;
    ix->pBuffer = nullptr;
    ix->pPrev = nullptr;
    ix->pNext = b->pFreeIndex;
    b->pFreeIndex = ix;
  }
  b->pAllocHead = s->pNext;
  if (b->pAllocHead) b->pAllocHead->pPrev = nullptr; else b->pAllocTail = nullptr;
  s->pPrev = s->pNext = nullptr;
  pthread_mutex_unlock(&s->LockObj);
  pthread_mutex_unlock(&b->AllocLockObj);

  // The slot is listed as free before its memory goes back to the pool. The caller still holds
  // FreeLockObj, so no other thread can pop it in between.
  free_push_front(b, s);
  s->unSize = 0;
  MEM_POOL_Free(b->pPoolInst, s->pData);
  s->pData = nullptr;
  return true;
}

}  // namespace

int BB_BUFFER_Create(BB_BUFFER_INST **ppInst, unsigned unBPS, unsigned unSeconds) {
  if (!ppInst) return 1;
  *ppInst = nullptr;
  // Zeroed memory leaves the pointers null, so the fail path can call free() on arrays that were
  // never allocated.
  BB_BUFFER_INST *b = static_cast<BB_BUFFER_INST *>(calloc(1, sizeof(BB_BUFFER_INST)));
  if (!b) return 2;
  int rc = 0;
  unsigned nslots = unSeconds * BB_SLOTS_PER_SECOND;
  unsigned nindex = unSeconds + BB_INDEX_EXTRA;
  // Widened before multiplying so that the limit check below sees the true product. 15 seconds at
  // 4,000,000 bits per second gives 7,500,000 bytes, 1500 slots and 35 index entries.
  uint64_t pool_size = static_cast<uint64_t>(unSeconds) * (unBPS / 8);
  unsigned made_locks = 0;
  bool free_lock = false, alloc_lock = false, stored_cond = false;
  pthread_condattr_t ca;

  // calloc of zero elements may return null, which would look like a lack of memory.
  b->pBuffer = static_cast<BB_BUFFER *>(calloc(nslots ? nslots : 1, sizeof(BB_BUFFER)));
  if (!b->pBuffer) { rc = 3; goto fail; }
  if (pool_size > 0xFFFFFFF0u) { rc = 1; goto fail; }
  rc = MEM_POOL_Create(&b->pPoolInst, static_cast<unsigned>(pool_size), BB_POOL_MIN_ALLOC);
  if (rc != 0) goto fail;
  b->pIndex = static_cast<BB_INDEX *>(calloc(nindex, sizeof(BB_INDEX)));
  if (!b->pIndex) { rc = 3; goto fail; }
  if (pthread_mutex_init(&b->FreeLockObj, nullptr) != 0) { rc = 3; goto fail; }
  free_lock = true;
  if (pthread_mutex_init(&b->AllocLockObj, nullptr) != 0) { rc = 3; goto fail; }
  alloc_lock = true;
  pthread_condattr_init(&ca);
  // The deadline in BB_BUFFER_WaitNewNodes is read from this same clock. Both must match, and
  // setting the wall clock then cannot stretch or cut a wait.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  stored_cond = pthread_cond_init(&b->StoredCond, &ca) == 0;
  pthread_condattr_destroy(&ca);
  if (!stored_cond) { rc = 3; goto fail; }
  // made_locks counts the successes, so the fail path destroys exactly the locks that were
  // initialised.
  for (; made_locks < nslots; made_locks++)
    if (pthread_mutex_init(&b->pBuffer[made_locks].LockObj, nullptr) != 0) { rc = 3; goto fail; }

  b->unBufferNodeCount = nslots;
  b->unIndexCount = nindex;
  for (unsigned i = 0; i < nslots; i++) {  // all slots free, in array order
    BB_BUFFER *s = &b->pBuffer[i];
    s->pPrev = i ? &b->pBuffer[i - 1] : nullptr;
    s->pNext = (i + 1 < nslots) ? &b->pBuffer[i + 1] : nullptr;
  }
  b->pFreeHead = nslots ? &b->pBuffer[0] : nullptr;
  b->pFreeTail = nslots ? &b->pBuffer[nslots - 1] : nullptr;
  for (unsigned i = 0; i < nindex; i++) b->pIndex[i].pNext = (i + 1 < nindex) ? &b->pIndex[i + 1] : nullptr;
  b->pFreeIndex = &b->pIndex[0];
  *ppInst = b;
  return 0;

fail:
  for (unsigned i = 0; i < made_locks; i++) pthread_mutex_destroy(&b->pBuffer[i].LockObj);
  if (stored_cond) pthread_cond_destroy(&b->StoredCond);
  if (alloc_lock) pthread_mutex_destroy(&b->AllocLockObj);
  if (free_lock) pthread_mutex_destroy(&b->FreeLockObj);
  free(b->pIndex);
  MEM_POOL_Delete(b->pPoolInst);
  free(b->pBuffer);
  free(b);
  return rc;
}

// Takes no lock itself, so both threads must have stopped using the buffer: destroying a held
// mutex or a condition with waiters is undefined.
void BB_BUFFER_Delete(BB_BUFFER_INST *pInst) {
  if (!pInst) return;
  for (unsigned i = 0; i < pInst->unBufferNodeCount; i++) pthread_mutex_destroy(&pInst->pBuffer[i].LockObj);
  pthread_cond_destroy(&pInst->StoredCond);
  pthread_mutex_destroy(&pInst->AllocLockObj);
  pthread_mutex_destroy(&pInst->FreeLockObj);
  free(pInst->pIndex);
  MEM_POOL_Delete(pInst->pPoolInst);
  free(pInst->pBuffer);
  free(pInst);
}

BB_BUFFER *BB_BUFFER_GetFreeNode(BB_BUFFER_INST *pInst, unsigned unSize) {
  // The upper limit keeps the rounding below from wrapping past 32 bits to a tiny size.
  if (!pInst || unSize == 0 || unSize > 0xFFFFFFFFu - (BB_ALLOC_ALIGN - 1)) return nullptr;
  // Rounds up to a multiple of 16: 100 becomes 115, and clearing the low four bits gives 112.
  unsigned need = (unSize + BB_ALLOC_ALIGN - 1) & ~(BB_ALLOC_ALIGN - 1);
  pthread_mutex_lock(&pInst->FreeLockObj);
  if (!pInst->pFreeHead && !recycle_oldest(pInst)) {
    pthread_mutex_unlock(&pInst->FreeLockObj);
    return nullptr;
  }
  BB_BUFFER *s = free_pop_front(pInst);
  char *mem;
  // One recycled frame may free less than is needed, so the oldest frames go one by one until the
  // allocation succeeds or nothing more can be recycled. Frames dropped on the way stay lost even
  // if the call then fails.
  while ((mem = MEM_POOL_Alloc(pInst->pPoolInst, need)) == nullptr) {
    if (!recycle_oldest(pInst)) {
      free_push_front(pInst, s);
      pthread_mutex_unlock(&pInst->FreeLockObj);
      return nullptr;
    }
  }
  s->pData = mem;
  // Holds the requested size, not the rounded one; PutNode takes it as the upper limit for the
  // frame.
  s->unSize = unSize;
  pthread_mutex_unlock(&pInst->FreeLockObj);
  return s;
}

int BB_BUFFER_PutNode(BB_BUFFER_INST *pInst, BB_BUFFER *pBuffer, char *pData, unsigned unSize,
                      unsigned long long ulTimestamp, BB_STREAM_TYPE StreamType, BB_FRAME_TYPE FrameType) {
  if (!pInst || !pBuffer) return -1;
  if (!pData || !pBuffer->pData || unSize == 0 || unSize > pBuffer->unSize) {
    // Not storable: give the slot and its memory back rather than lose them.
    pthread_mutex_lock(&pInst->FreeLockObj);
    MEM_POOL_Free(pInst->pPoolInst, pBuffer->pData);
    pBuffer->pData = nullptr;
    pBuffer->unSize = 0;
    free_push_front(pInst, pBuffer);
    pthread_mutex_unlock(&pInst->FreeLockObj);
    return -1;
  }
  // Filled under its own lock; it is not reachable from any list yet, so it can be released before
  // the stored list's lock is taken (no nesting against the recycler's lock order).
  pthread_mutex_lock(&pBuffer->LockObj);
  memcpy(pBuffer->pData, pData, unSize);
  pBuffer->unSize = unSize;
  pBuffer->ulTimestamp = ulTimestamp;
  pBuffer->StreamType = StreamType;
  pBuffer->FrameType = FrameType;
  pBuffer->pPrev = pBuffer->pNext = nullptr;
  pthread_mutex_unlock(&pBuffer->LockObj);
  pthread_mutex_lock(&pInst->AllocLockObj);
  // Numbered under the same lock as the append, so list order and sequence order agree, which
  // BB_BUFFER_WaitNewNodes relies on.
  pBuffer->ulSequence = ++pInst->ulSequence;
  pBuffer->pPrev = pInst->pAllocTail;
  if (pInst->pAllocTail) pInst->pAllocTail->pNext = pBuffer; else pInst->pAllocHead = pBuffer;
  pInst->pAllocTail = pBuffer;
  // A key frame left out of the index is still read in order, but cannot be found when stepping
  // back in time.
  if (FrameType == BB_FTYPE_I_FRAME && pInst->pFreeIndex) {  // no unused entry: not indexed
    BB_INDEX *ix = pInst->pFreeIndex;
    pInst->pFreeIndex = ix->pNext;
    ix->ulTimestamp = ulTimestamp;
    ix->pBuffer = pBuffer;
    ix->pNext = nullptr;
    ix->pPrev = pInst->pIndexTail;
    if (pInst->pIndexTail) pInst->pIndexTail->pNext = ix; else pInst->pIndexHead = ix;
    pInst->pIndexTail = ix;
  }
  // The reader sleeps until the frame it waits for: earlier stores need not wake it.
  if (pInst->ulSequence >= pInst->ulWakeSequence) pthread_cond_broadcast(&pInst->StoredCond);
  pthread_mutex_unlock(&pInst->AllocLockObj);
  return 0;
}

BB_BUFFER *BB_BUFFER_GetNextNode(BB_BUFFER_INST *pInst, BB_BUFFER *pPrevBuffer,
                                 unsigned long long ulPreviousRecordTimestamp) {
  if (!pInst) return nullptr;
  BB_BUFFER *next = nullptr;
  pthread_mutex_lock(&pInst->AllocLockObj);
  if (!pPrevBuffer) {
    next = pInst->pAllocTail;  // start at the live edge
  } else if (ulPreviousRecordTimestamp != 0) {
    // Newest indexed key frame at or before the target, else the oldest indexed one.
    for (BB_INDEX *ix = pInst->pIndexTail; ix; ix = ix->pPrev) {
      // Set before the test, so running off the end leaves the oldest entry. With key frames at
      // 1000, 2000 and 3000, target 2500 picks 2000 and target 500 picks 1000.
      next = ix->pBuffer;
      if (ix->ulTimestamp <= ulPreviousRecordTimestamp) break;
    }
  } else {
    next = pPrevBuffer->pNext;
  }
  // Moving this pointer gives up the previous slot for recycling, so the reader must be done with
  // its data. When nothing newer exists, the old slot stays held.
  if (next) pInst->pGetLastBuffer = next;
  pthread_mutex_unlock(&pInst->AllocLockObj);
  return next;
}

BB_BUFFER *BB_BUFFER_GetOldestKeyNode(BB_BUFFER_INST *pInst) {
  if (!pInst) return nullptr;
  pthread_mutex_lock(&pInst->AllocLockObj);
  BB_BUFFER *first = pInst->pIndexHead ? pInst->pIndexHead->pBuffer : nullptr;
  if (first) pInst->pGetLastBuffer = first;
  pthread_mutex_unlock(&pInst->AllocLockObj);
  return first;
}

void BB_BUFFER_WaitNewNode(BB_BUFFER_INST *pInst, BB_BUFFER *pPrevBuffer, unsigned unWaitMs) {
  BB_BUFFER_WaitNewNodes(pInst, pPrevBuffer, 1, unWaitMs);
}

void BB_BUFFER_WaitNewNodes(BB_BUFFER_INST *pInst, BB_BUFFER *pPrevBuffer, unsigned unMinNew, unsigned unWaitMs) {
  if (!pInst) return;
  // With zero, the wait would end at the reader's own frame, that is at once.
  if (unMinNew == 0) unMinNew = 1;
  // Board time runs faster than the PC's on a sped-up board.
  const double speed = plat_clock_speed() > 0 ? plat_clock_speed() : 1;
  // At speed 4, a wait of 200 ms becomes 50,000,000 ns of PC time.
  const uint64_t wait_ns = static_cast<uint64_t>(unWaitMs * 1e6 / speed);
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(wait_ns / 1000000000u);
  until.tv_nsec += static_cast<long>(wait_ns % 1000000000u);
  // pthread_cond_timedwait rejects a nanosecond part of a full second or more. Both summands are
  // below one second, so one carry is enough.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&pInst->AllocLockObj);
  // The sequence of the frame that ends the wait: stored frames carry increasing sequences, and
  // the reader's last frame stays stored (it is never recycled), so the frames after it are the
  // sequences above its own.
  unsigned long long need;
  if (!pPrevBuffer) need = pInst->pAllocTail ? pInst->ulSequence : pInst->ulSequence + 1;
  else if (pPrevBuffer->pNext == nullptr && pPrevBuffer != pInst->pAllocTail) need = pInst->ulSequence + 1;  // not stored: any new frame
  else need = pPrevBuffer->ulSequence + unMinNew;
  // Set under the lock that PutNode holds when it compares, so no store slips by unnoticed. There
  // is one such field, hence room for one waiting reader.
  pInst->ulWakeSequence = need;
  while (pInst->ulSequence < need) {
    // Timeout and error both end the wait without a report; the caller learns from GetNextNode
    // whether a frame came. The loop also absorbs spurious wakeups.
    if (pthread_cond_timedwait(&pInst->StoredCond, &pInst->AllocLockObj, &until) != 0) break;
  }
  pInst->ulWakeSequence = 0;
  pthread_mutex_unlock(&pInst->AllocLockObj);
}

unsigned long long BB_BUFFER_GetPreviousRecordTimestamp(BB_BUFFER_INST *pInst, unsigned unPreviousRecordTime) {
  if (!pInst) return 0;
  unsigned long long found = 0;
  pthread_mutex_lock(&pInst->AllocLockObj);
  if (pInst->pIndexTail) {
    unsigned long long newest = pInst->pIndexTail->ulTimestamp;
    unsigned long long back = static_cast<unsigned long long>(unPreviousRecordTime) * 1000ULL;
    for (BB_INDEX *ix = pInst->pIndexTail; ix; ix = ix->pPrev) {
      found = ix->ulTimestamp;
      // The first test keeps the unsigned subtraction from wrapping. With key frames at 10000,
      // 12000 and 14000 and 3 seconds, the limit is 11000 and 10000 is found.
      if (back <= newest && ix->ulTimestamp <= newest - back) break;
    }
  }
  pthread_mutex_unlock(&pInst->AllocLockObj);
  // Only a time is returned and no slot is held, so the frame may be recycled before GetNextNode
  // looks for it; that call then settles for the oldest indexed frame left.
  return found;
}
