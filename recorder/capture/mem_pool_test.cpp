// Memory pool: sizes, the lowest-block-only rule, splitting, merging, and the pool's invariants
// under random ring-like use.
#include "mem_pool.h"

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <random>

namespace {

struct PoolDeleter {
  void operator()(MEM_POOL_INST *p) const { MEM_POOL_Delete(p); }
};
using Pool = std::unique_ptr<MEM_POOL_INST, PoolDeleter>;

// size must be at least 44 (the minimum of 32 plus a 12-byte header); below that creation fails
// and the returned pointer is null.
Pool make_pool(unsigned size) {
  MEM_POOL_INST *p = nullptr;
  EXPECT_EQ(0, MEM_POOL_Create(&p, size, 32));
  return Pool(p);
}

// A copy of the header at `off` (headers may be unaligned).
POOL_NODE hdr_copy(const MEM_POOL_INST *p, uint32_t off) {
  POOL_NODE n;
  // Copying avoids a misaligned access: after a 975-byte request, for example, the next header
  // starts at offset 987.
  memcpy(&n, p->pMemPool + off, sizeof n);
  return n;
}

// Every byte belongs to one block; free blocks sorted and never adjacent; the use count adds up.
void check_invariants(const MEM_POOL_INST *p) {
  // A failed ASSERT in here leaves only this helper; the calling test carries on.
  uint64_t covered = 0, used = 0;
  uint32_t prev = POOL_NIL;
  unsigned nfree = 0;
  for (uint32_t c = p->pFreeHead; c != POOL_NIL; c = hdr_copy(p, c).pNext) {
    if (prev != POOL_NIL) {
      ASSERT_LT(prev, c) << "free list out of address order";
      ASSERT_NE(prev + POOL_HEADER_SIZE + hdr_copy(p, prev).unSize, c) << "adjacent free blocks not merged";
    }
    // prev is still POOL_NIL at the first block, so this also checks that the head has no back
    // link.
    ASSERT_EQ(prev, hdr_copy(p, c).pPrev);
    covered += POOL_HEADER_SIZE + hdr_copy(p, c).unSize;
    prev = c;
    nfree++;
  }
  // With an empty free list prev is POOL_NIL, which the tail must then be too.
  ASSERT_EQ(prev, p->pFreeTail);
  ASSERT_EQ(nfree, p->unFreeNodeCnt);
  for (uint32_t c = p->pAllocHead; c != POOL_NIL; c = hdr_copy(p, c).pNext) {
    covered += POOL_HEADER_SIZE + hdr_copy(p, c).unSize;
    used += hdr_copy(p, c).unSize;
  }
  // Headers count as well: after a 975-byte request in a 1000-byte pool, 987 + 13 = 1000. A block
  // missing from both lists, or present in both, breaks the sum.
  ASSERT_EQ(covered, p->unMemPoolSize);
  ASSERT_EQ(used, p->unUsePoolSize);
}

TEST(MemPool, CreateChecksArguments) {
  // Rejected calls return before writing through the pointer, so this dummy value stays until the
  // 44-byte creation replaces it.
  MEM_POOL_INST *p = reinterpret_cast<MEM_POOL_INST *>(1);
  EXPECT_EQ(1, MEM_POOL_Create(nullptr, 1000, 32));
  EXPECT_EQ(1, MEM_POOL_Create(&p, 0, 0));
  EXPECT_EQ(1, MEM_POOL_Create(&p, 43, 32));  // below minimum + header
  ASSERT_EQ(0, MEM_POOL_Create(&p, 44, 32));
  EXPECT_EQ(32u, p->unMinAllocSize);
  MEM_POOL_Delete(p);
  MEM_POOL_Delete(nullptr);
}

TEST(MemPool, FreshPoolIsOneBlockOfSizeMinusHeader) {
  Pool p = make_pool(1000);
  EXPECT_EQ(988u, MEM_POOL_GetMaxNodeSize(p.get()));
  EXPECT_EQ(nullptr, MEM_POOL_Alloc(p.get(), 989));
  EXPECT_EQ(nullptr, MEM_POOL_Alloc(p.get(), 0));
  // An exact fit leaves no remainder, so the free list becomes empty and the largest free size
  // drops to 0.
  char *a = MEM_POOL_Alloc(p.get(), 988);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(p->pMemPool + 12, a);
  EXPECT_EQ(988u, p->unUsePoolSize);
  EXPECT_EQ(0u, MEM_POOL_GetMaxNodeSize(p.get()));
  check_invariants(p.get());
}

TEST(MemPool, SplitOnlyWhenRemainderHoldsAHeaderAndAByte) {
  // free_after is the usable size of the remaining free block, 0 when there is none: a request of
  // 500 leaves 988 - 500 = 488, less 12 for the new header, 476.
  struct Case { unsigned request; unsigned handed; unsigned free_after; };
  const Case cases[] = {
      {980, 988, 0},   // remainder 8: whole block
      {976, 988, 0},   // remainder 12: still whole
      {975, 975, 1},   // remainder 13: a free block of 1 byte
      {500, 500, 476},
  };
  for (const Case &c : cases) {
    Pool p = make_pool(1000);
    char *a = MEM_POOL_Alloc(p.get(), c.request);
    ASSERT_NE(nullptr, a) << c.request;
    EXPECT_EQ(c.handed, hdr_copy(p.get(), 0).unSize) << c.request;
    EXPECT_EQ(c.handed, p->unUsePoolSize) << c.request;
    EXPECT_EQ(c.free_after, MEM_POOL_GetMaxNodeSize(p.get())) << c.request;
    check_invariants(p.get());
  }
}

TEST(MemPool, OnlyTheLowestFreeBlockIsTried) {
  Pool p = make_pool(1000);
  char *a1 = MEM_POOL_Alloc(p.get(), 100);
  char *a2 = MEM_POOL_Alloc(p.get(), 200);
  char *a3 = MEM_POOL_Alloc(p.get(), 300);
  ASSERT_TRUE(a1 && a2 && a3);
  // The free blocks are now 100 bytes at offset 0 and 352 bytes at offset 636, with A2 and A3
  // between them.
  MEM_POOL_Free(p.get(), a1);
  check_invariants(p.get());
  // Plenty of room above A3, but only A1's block is tried.
  EXPECT_EQ(nullptr, MEM_POOL_Alloc(p.get(), 101));
  MEM_POOL_Free(p.get(), a2);
  check_invariants(p.get());
  // A2's header becomes usable space in the merge, so the joined block holds exactly 312 bytes and
  // is handed out whole at A1's old address.
  char *big = MEM_POOL_Alloc(p.get(), 100 + 200 + 12);
  EXPECT_EQ(a1, big);
  check_invariants(p.get());
}

TEST(MemPool, FreeingTheMiddleMergesBothNeighbours) {
  Pool p = make_pool(1000);
  char *a1 = MEM_POOL_Alloc(p.get(), 100);
  char *a2 = MEM_POOL_Alloc(p.get(), 200);
  char *a3 = MEM_POOL_Alloc(p.get(), 300);
  char *a4 = MEM_POOL_Alloc(p.get(), 50);  // keeps A3 from touching the tail free block
  ASSERT_TRUE(a1 && a2 && a3 && a4);
  MEM_POOL_Free(p.get(), a1);
  MEM_POOL_Free(p.get(), a3);
  EXPECT_EQ(3u, p->unFreeNodeCnt);
  // A2 first absorbs A3 above it (200 + 300 + 12 = 512), then A1 below absorbs the result (100 +
  // 512 + 12 = 624). The tail block is the second one left.
  MEM_POOL_Free(p.get(), a2);
  EXPECT_EQ(2u, p->unFreeNodeCnt);
  EXPECT_EQ(0u, p->pFreeHead);
  EXPECT_EQ(100u + 200 + 300 + 24, hdr_copy(p.get(), 0).unSize);
  check_invariants(p.get());
}

TEST(MemPool, ForeignPointersAreIgnored) {
  Pool p = make_pool(1000);
  char outside[16];
  // This call returns because the allocated list is empty; the same call after the allocation gets
  // as far as the address range check.
  MEM_POOL_Free(p.get(), outside);  // no allocated block yet
  char *a = MEM_POOL_Alloc(p.get(), 100);
  MEM_POOL_Free(p.get(), outside);
  MEM_POOL_Free(p.get(), nullptr);
  MEM_POOL_Free(nullptr, a);
  EXPECT_EQ(100u, p->unUsePoolSize);
  check_invariants(p.get());
}

TEST(MemPool, SearchNDeleteTakesTheFirstLargeEnoughBlock) {
  Pool p = make_pool(1000);
  char *a1 = MEM_POOL_Alloc(p.get(), 100);
  char *a2 = MEM_POOL_Alloc(p.get(), 200);
  ASSERT_TRUE(a1 && a2);
  MEM_POOL_Free(p.get(), a1);
  POOL_NODE *n = MEM_POOL_SearchNDeleteFreeNode(p.get(), 150);
  ASSERT_NE(nullptr, n);
  // The function returns the header, not the usable bytes, and the tail block's header starts
  // right where A2 ends. The 100-byte block at offset 0 was passed over as too small.
  EXPECT_EQ(a2 + 200, reinterpret_cast<char *>(n));
  // Only the 100-byte block is still listed. The block taken above is on neither list, so
  // check_invariants would not add up here.
  EXPECT_EQ(nullptr, MEM_POOL_SearchNDeleteFreeNode(p.get(), 101));
}

// Oldest-first release with random sizes: the pool behaves as a ring and keeps its invariants.
TEST(MemPool, RingLikeUseKeepsInvariants) {
  Pool p = make_pool(64 * 1024);
  // The fixed seed makes each run use the same sizes, multiples of 16 from 16 to 3200.
  std::mt19937 rng(7);
  std::deque<char *> live;
  unsigned refused = 0;
  for (int i = 0; i < 20000; i++) {
    unsigned size = 16 * (1 + rng() % 200);
    char *m;
    // Releasing everything merges the pool back into one block of 65524 bytes, larger than any
    // request, so refused stays 0 as long as merging works.
    while ((m = MEM_POOL_Alloc(p.get(), size)) == nullptr && !live.empty()) {
      MEM_POOL_Free(p.get(), live.front());
      live.pop_front();
    }
    if (!m) { refused++; continue; }
    // Writes the full requested size, so a block overlapping a neighbour's header would corrupt it
    // and show up in the invariant checks.
    memset(m, i & 0xFF, size);
    live.push_back(m);
    if (i % 97 == 0) check_invariants(p.get());
  }
  EXPECT_EQ(0u, refused);
  while (!live.empty()) {
    MEM_POOL_Free(p.get(), live.front());
    live.pop_front();
  }
  check_invariants(p.get());
  // One block of the full size minus its header shows that every split was undone.
  EXPECT_EQ(1u, p->unFreeNodeCnt);
  EXPECT_EQ(64u * 1024 - 12, MEM_POOL_GetMaxNodeSize(p.get()));
}

}  // namespace
