// Memory pool of the frame ring buffer (see mem_pool.h).
#include "mem_pool.h"

#include <stdio.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>

int g_nMaxFreeNodeCnt = 0;

namespace {

// A header sits wherever the previous block ended, so it may be unaligned for an odd-sized
// request: its fields are read and written byte-wise (one load on x86; safe on ARMv5).
struct Node {
  char *at;
  uint32_t get(size_t field) const { uint32_t v; memcpy(&v, at + field, 4); return v; }
  void set(size_t field, uint32_t v) { memcpy(at + field, &v, 4); }
  uint32_t size() const { return get(offsetof(POOL_NODE, unSize)); }
  uint32_t prev() const { return get(offsetof(POOL_NODE, pPrev)); }
  uint32_t next() const { return get(offsetof(POOL_NODE, pNext)); }
  void size(uint32_t v) { set(offsetof(POOL_NODE, unSize), v); }
  void prev(uint32_t v) { set(offsetof(POOL_NODE, pPrev), v); }
  void next(uint32_t v) { set(offsetof(POOL_NODE, pNext), v); }
};

inline Node node_at(const MEM_POOL_INST *p, uint32_t off) { return Node{p->pMemPool + off}; }
// Offset just past a block's usable bytes.
inline uint64_t block_end(const Node &n, uint32_t off) {
  return static_cast<uint64_t>(off) + POOL_HEADER_SIZE + n.size();
}

void free_unlink(MEM_POOL_INST *p, uint32_t off) {
  Node n = node_at(p, off);
  if (n.prev() != POOL_NIL) node_at(p, n.prev()).next(n.next()); else p->pFreeHead = n.next();
  if (n.next() != POOL_NIL) node_at(p, n.next()).prev(n.prev()); else p->pFreeTail = n.prev();
  n.prev(POOL_NIL);
  n.next(POOL_NIL);
  p->unFreeNodeCnt--;
}

void alloc_unlink(MEM_POOL_INST *p, uint32_t off) {
  Node n = node_at(p, off);
  if (n.prev() != POOL_NIL) node_at(p, n.prev()).next(n.next()); else p->pAllocHead = n.next();
  if (n.next() != POOL_NIL) node_at(p, n.next()).prev(n.prev()); else p->pAllocTail = n.prev();
  n.prev(POOL_NIL);
  n.next(POOL_NIL);
}

void alloc_append(MEM_POOL_INST *p, uint32_t off) {
  Node n = node_at(p, off);
  n.next(POOL_NIL);
  n.prev(p->pAllocTail);
  if (p->pAllocTail != POOL_NIL) node_at(p, p->pAllocTail).next(off); else p->pAllocHead = off;
  p->pAllocTail = off;
}

// Joins the free block at `off` with the free blocks that touch it; the list is sorted by address,
// so the only candidates are its list neighbours. Returns the offset of the joined block.
uint32_t free_merge(MEM_POOL_INST *p, uint32_t off) {
  Node n = node_at(p, off);
  // The block above, if it starts exactly where this one ends.
  if (n.next() != POOL_NIL && block_end(n, off) == n.next()) {
    uint32_t up = n.next();
    uint32_t upsize = node_at(p, up).size();
    free_unlink(p, up);
    n.size(n.size() + upsize + POOL_HEADER_SIZE);
  }
  // The block below, if it ends exactly where this one's header starts.
  if (n.prev() != POOL_NIL) {
    uint32_t down = n.prev();
    Node d = node_at(p, down);
    if (block_end(d, down) == off) {
      uint32_t size = n.size();
      free_unlink(p, off);
      d.size(d.size() + size + POOL_HEADER_SIZE);
      off = down;
    }
  }
  return off;
}

// Inserts a detached block into the free list at its address position and merges it.
void free_insert(MEM_POOL_INST *p, uint32_t off) {
  Node n = node_at(p, off);
  uint32_t after = POOL_NIL;  // last free block below `off`
  // The free list is short (merging keeps it so); the tail is checked first because a recycled
  // ring mostly frees above every other free block.
  if (p->pFreeTail != POOL_NIL && p->pFreeTail < off) {
    after = p->pFreeTail;
  } else {
    for (uint32_t c = p->pFreeHead; c != POOL_NIL && c < off; c = node_at(p, c).next()) after = c;
  }
  uint32_t before = (after == POOL_NIL) ? p->pFreeHead : node_at(p, after).next();
  n.prev(after);
  n.next(before);
  if (after != POOL_NIL) node_at(p, after).next(off); else p->pFreeHead = off;
  if (before != POOL_NIL) node_at(p, before).prev(off); else p->pFreeTail = off;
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
  Node first = node_at(p, 0);
  first.size(unMemPoolSize - POOL_HEADER_SIZE);
  first.prev(POOL_NIL);
  first.next(POOL_NIL);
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
  Node n = node_at(pInst, off);
  if (n.size() < unSize) return nullptr;  // only the lowest-addressed free block is tried
  free_unlink(pInst, off);
  uint32_t rest = n.size() - unSize;
  if (rest > POOL_HEADER_SIZE) {
    // Split: the remainder becomes a free block right after the handed-out bytes.
    uint32_t roff = off + POOL_HEADER_SIZE + unSize;
    Node r = node_at(pInst, roff);
    r.size(rest - POOL_HEADER_SIZE);
    n.size(unSize);
    free_insert(pInst, roff);
  }  // else the whole block is handed out, its size kept
  alloc_append(pInst, off);
  pInst->unUsePoolSize += n.size();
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
  Node n = node_at(pInst, off);
  alloc_unlink(pInst, off);
  pInst->unUsePoolSize -= n.size();
  free_insert(pInst, off);
}

unsigned MEM_POOL_GetMaxNodeSize(MEM_POOL_INST *pInst) {
  if (!pInst) return 0;
  unsigned best = 0;
  for (uint32_t c = pInst->pFreeHead; c != POOL_NIL; c = node_at(pInst, c).next())
    if (node_at(pInst, c).size() > best) best = node_at(pInst, c).size();
  return best;
}

POOL_NODE *MEM_POOL_SearchNDeleteFreeNode(MEM_POOL_INST *pInst, unsigned unSize) {
  if (!pInst) return nullptr;
  for (uint32_t c = pInst->pFreeHead; c != POOL_NIL; c = node_at(pInst, c).next()) {
    if (node_at(pInst, c).size() >= unSize) {
      free_unlink(pInst, c);
      return reinterpret_cast<POOL_NODE *>(pInst->pMemPool + c);  // may be unaligned: read byte-wise
    }
  }
  return nullptr;
}
