// Memory pool of the frame ring buffer (see mem_pool.h).
#include "mem_pool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int g_nMaxFreeNodeCnt = 0;

namespace {

inline POOL_NODE *node_at(const MEM_POOL_INST *p, uint32_t off) {
  return reinterpret_cast<POOL_NODE *>(p->pMemPool + off);
}
// Offset just past a block's usable bytes.
inline uint64_t block_end(const POOL_NODE *n, uint32_t off) {
  return static_cast<uint64_t>(off) + POOL_HEADER_SIZE + n->unSize;
}

void free_unlink(MEM_POOL_INST *p, uint32_t off) {
  POOL_NODE *n = node_at(p, off);
  if (n->pPrev != POOL_NIL) node_at(p, n->pPrev)->pNext = n->pNext; else p->pFreeHead = n->pNext;
  if (n->pNext != POOL_NIL) node_at(p, n->pNext)->pPrev = n->pPrev; else p->pFreeTail = n->pPrev;
  n->pPrev = n->pNext = POOL_NIL;
  p->unFreeNodeCnt--;
}

void alloc_unlink(MEM_POOL_INST *p, uint32_t off) {
  POOL_NODE *n = node_at(p, off);
  if (n->pPrev != POOL_NIL) node_at(p, n->pPrev)->pNext = n->pNext; else p->pAllocHead = n->pNext;
  if (n->pNext != POOL_NIL) node_at(p, n->pNext)->pPrev = n->pPrev; else p->pAllocTail = n->pPrev;
  n->pPrev = n->pNext = POOL_NIL;
}

void alloc_append(MEM_POOL_INST *p, uint32_t off) {
  POOL_NODE *n = node_at(p, off);
  n->pNext = POOL_NIL;
  n->pPrev = p->pAllocTail;
  if (p->pAllocTail != POOL_NIL) node_at(p, p->pAllocTail)->pNext = off; else p->pAllocHead = off;
  p->pAllocTail = off;
}

// Joins the free block at `off` with the free blocks that touch it; the list is sorted by address,
// so the only candidates are its list neighbours. Returns the offset of the joined block.
uint32_t free_merge(MEM_POOL_INST *p, uint32_t off) {
  POOL_NODE *n = node_at(p, off);
  // The block above, if it starts exactly where this one ends.
  if (n->pNext != POOL_NIL && block_end(n, off) == n->pNext) {
    uint32_t up = n->pNext;
    uint32_t upsize = node_at(p, up)->unSize;
    free_unlink(p, up);
    n->unSize += upsize + POOL_HEADER_SIZE;
  }
  // The block below, if it ends exactly where this one's header starts.
  if (n->pPrev != POOL_NIL) {
    uint32_t down = n->pPrev;
    POOL_NODE *d = node_at(p, down);
    if (block_end(d, down) == off) {
      uint32_t size = n->unSize;
      free_unlink(p, off);
      d->unSize += size + POOL_HEADER_SIZE;
      off = down;
    }
  }
  return off;
}

// Inserts a detached block into the free list at its address position and merges it.
void free_insert(MEM_POOL_INST *p, uint32_t off) {
  POOL_NODE *n = node_at(p, off);
  uint32_t after = POOL_NIL;  // last free block below `off`
  // The free list is short (merging keeps it so); walk from whichever end is nearer in address.
  if (p->pFreeTail != POOL_NIL && p->pFreeTail < off) {
    after = p->pFreeTail;
  } else {
    for (uint32_t c = p->pFreeHead; c != POOL_NIL && c < off; c = node_at(p, c)->pNext) after = c;
  }
  n->pPrev = after;
  n->pNext = (after == POOL_NIL) ? p->pFreeHead : node_at(p, after)->pNext;
  if (n->pPrev != POOL_NIL) node_at(p, n->pPrev)->pNext = off; else p->pFreeHead = off;
  if (n->pNext != POOL_NIL) node_at(p, n->pNext)->pPrev = off; else p->pFreeTail = off;
  p->unFreeNodeCnt++;
  free_merge(p, off);
}

}  // namespace

int MEM_POOL_Create(MEM_POOL_INST **ppInst, unsigned unMemPoolSize, unsigned unMinAllocSize) {
  if (!ppInst || unMemPoolSize == 0 ||
      static_cast<uint64_t>(unMemPoolSize) < static_cast<uint64_t>(unMinAllocSize) + POOL_HEADER_SIZE ||
      unMemPoolSize == POOL_NIL)
    return 1;
  *ppInst = nullptr;
  MEM_POOL_INST *p = static_cast<MEM_POOL_INST *>(calloc(1, sizeof(MEM_POOL_INST)));
  if (!p) return 2;
  p->pMemPool = static_cast<char *>(malloc(unMemPoolSize));
  if (!p->pMemPool) {
    free(p);
    return 3;
  }
  p->unMemPoolSize = unMemPoolSize;
  p->unMinAllocSize = unMinAllocSize;
  p->pAllocHead = p->pAllocTail = POOL_NIL;
  POOL_NODE *first = node_at(p, 0);
  first->unSize = unMemPoolSize - POOL_HEADER_SIZE;
  first->pPrev = first->pNext = POOL_NIL;
  p->pFreeHead = p->pFreeTail = 0;
  p->unFreeNodeCnt = 1;
  *ppInst = p;
  return 0;
}

void MEM_POOL_Delete(MEM_POOL_INST *pInst) {
  if (!pInst) return;
  free(pInst->pMemPool);
  free(pInst);
}

char *MEM_POOL_Alloc(MEM_POOL_INST *pInst, unsigned unSize) {
  if (!pInst || unSize == 0 || pInst->pFreeHead == POOL_NIL) return nullptr;
  uint32_t off = pInst->pFreeHead;
  POOL_NODE *n = node_at(pInst, off);
  if (n->unSize < unSize) return nullptr;  // only the lowest-addressed free block is tried
  free_unlink(pInst, off);
  uint32_t rest = n->unSize - unSize;
  if (rest > POOL_HEADER_SIZE) {
    // Split: the remainder becomes a free block right after the handed-out bytes.
    uint32_t roff = off + POOL_HEADER_SIZE + unSize;
    POOL_NODE *r = node_at(pInst, roff);
    r->unSize = rest - POOL_HEADER_SIZE;
    n->unSize = unSize;
    free_insert(pInst, roff);
  }  // else the whole block is handed out, its size kept
  alloc_append(pInst, off);
  pInst->unUsePoolSize += n->unSize;
  if (static_cast<int>(pInst->unFreeNodeCnt) > g_nMaxFreeNodeCnt) {
    g_nMaxFreeNodeCnt = static_cast<int>(pInst->unFreeNodeCnt);
    printf("<<< MaxFreeNodeCnt : %d >>>\n", g_nMaxFreeNodeCnt);
  }
  return pInst->pMemPool + off + POOL_HEADER_SIZE;
}

void MEM_POOL_Free(MEM_POOL_INST *pInst, char *pMem) {
  if (!pInst || !pMem || pInst->pAllocHead == POOL_NIL) return;
  if (pMem < pInst->pMemPool + POOL_HEADER_SIZE || pMem >= pInst->pMemPool + pInst->unMemPoolSize) return;
  uint32_t off = static_cast<uint32_t>(pMem - pInst->pMemPool) - POOL_HEADER_SIZE;
  POOL_NODE *n = node_at(pInst, off);
  alloc_unlink(pInst, off);
  pInst->unUsePoolSize -= n->unSize;
  free_insert(pInst, off);
}

unsigned MEM_POOL_GetMaxNodeSize(MEM_POOL_INST *pInst) {
  if (!pInst) return 0;
  unsigned best = 0;
  for (uint32_t c = pInst->pFreeHead; c != POOL_NIL; c = node_at(pInst, c)->pNext)
    if (node_at(pInst, c)->unSize > best) best = node_at(pInst, c)->unSize;
  return best;
}

POOL_NODE *MEM_POOL_SearchNDeleteFreeNode(MEM_POOL_INST *pInst, unsigned unSize) {
  if (!pInst) return nullptr;
  for (uint32_t c = pInst->pFreeHead; c != POOL_NIL; c = node_at(pInst, c)->pNext) {
    if (node_at(pInst, c)->unSize >= unSize) {
      free_unlink(pInst, c);
      return node_at(pInst, c);
    }
  }
  return nullptr;
}
