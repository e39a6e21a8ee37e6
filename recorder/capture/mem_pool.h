// Memory pool of the frame ring buffer: one large block taken from the heap once at start, carved
// into variable-size allocations, each preceded by a 12-byte header. Free blocks are kept in an
// address-ordered list and merged with their free neighbours on release. An allocation is tried
// only against the lowest-addressed free block; with the ring buffer releasing oldest-first this
// makes the pool fill like a ring.
//
// Not thread-safe: the ring buffer calls it under its free-list lock.
#pragma once

#include <stdint.h>

// Header before every block, free or allocated. The links are byte offsets of the neighbouring
// headers inside the pool (POOL_NIL for none) rather than pointers, so the header is 12 bytes on
// the 32-bit device and on a 64-bit host alike.
struct POOL_NODE {
  uint32_t unSize;  // usable bytes after the header
  uint32_t pPrev;   // previous block in the free or allocated list
  uint32_t pNext;   // next block in the free or allocated list
};
static_assert(sizeof(POOL_NODE) == 12, "the pool header is 12 bytes");

constexpr uint32_t POOL_NIL = 0xFFFFFFFFu;
constexpr unsigned POOL_HEADER_SIZE = sizeof(POOL_NODE);

struct MEM_POOL_INST {
  unsigned unMemPoolSize;   // bytes of the pool block
  unsigned unCellCnt;       // not used
  unsigned unMinAllocSize;  // minimum allocation given at creation (checked only there)
  unsigned unUsePoolSize;   // bytes handed out (sum of unSize of the allocated blocks)
  uint32_t pFreeHead, pFreeTail;    // free list, ascending address
  uint32_t pAllocHead, pAllocTail;  // allocated list, allocation order
  unsigned unFreeNodeCnt;   // blocks on the free list (for the high-water mark)
  char *pMemPool;           // the pool block
};

// Largest number of free blocks seen so far in this process (diagnostic).
extern int g_nMaxFreeNodeCnt;

// 0 success; 1 bad arguments; 2 no memory for the instance; 3 no memory for the pool.
int MEM_POOL_Create(MEM_POOL_INST **ppInst, unsigned unMemPoolSize, unsigned unMinAllocSize);
void MEM_POOL_Delete(MEM_POOL_INST *pInst);
// unSize usable bytes, or nullptr when the lowest-addressed free block is too small.
char *MEM_POOL_Alloc(MEM_POOL_INST *pInst, unsigned unSize);
// Releases a block from MEM_POOL_Alloc; a pointer outside the pool is ignored.
void MEM_POOL_Free(MEM_POOL_INST *pInst, char *pMem);
// The largest free block's size (0 when none).
unsigned MEM_POOL_GetMaxNodeSize(MEM_POOL_INST *pInst);
// Unlinks and returns the first free block (address order) with at least unSize bytes.
POOL_NODE *MEM_POOL_SearchNDeleteFreeNode(MEM_POOL_INST *pInst, unsigned unSize);
