// Frame ring buffer: sizes, recycling under slot and pool pressure, the reader's slot, the
// key-frame index and the look-back queries, and the two threads together.
#include "bb_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct BufDeleter {
  void operator()(BB_BUFFER_INST *b) const { BB_BUFFER_Delete(b); }
};
using Buf = std::unique_ptr<BB_BUFFER_INST, BufDeleter>;

Buf make_buf(unsigned bps, unsigned seconds) {
  BB_BUFFER_INST *b = nullptr;
  EXPECT_EQ(0, BB_BUFFER_Create(&b, bps, seconds));
  return Buf(b);
}

// Stores one frame of `size` bytes filled with a pattern of its timestamp; true when stored.
bool store(BB_BUFFER_INST *b, unsigned size, unsigned long long ts, BB_FRAME_TYPE ft = BB_FTYPE_P_FRAME,
           BB_STREAM_TYPE st = BB_STYPE_VIDEO) {
  BB_BUFFER *s = BB_BUFFER_GetFreeNode(b, size);
  if (!s) return false;
  std::string bytes(size, static_cast<char>(ts & 0xFF));
  EXPECT_EQ(0, BB_BUFFER_PutNode(b, s, bytes.data(), size, ts, st, ft));
  return true;
}

unsigned count_list(const BB_BUFFER *head) {
  unsigned n = 0;
  for (; head; head = head->pNext) n++;
  return n;
}
unsigned count_index(const BB_INDEX *head) {
  unsigned n = 0;
  for (; head; head = head->pNext) n++;
  return n;
}

TEST(BBBuffer, CreateSizesSlotsPoolAndIndex) {
  Buf b = make_buf(7500 * 1000 + 24000, 15);
  EXPECT_EQ(1500u, b->unBufferNodeCount);
  EXPECT_EQ(1500u, count_list(b->pFreeHead));
  EXPECT_EQ(&b->pBuffer[0], b->pFreeHead);
  EXPECT_EQ(&b->pBuffer[1499], b->pFreeTail);
  EXPECT_EQ(35u, b->unIndexCount);
  EXPECT_EQ(15u * (7524000 / 8), b->pPoolInst->unMemPoolSize);
  EXPECT_EQ(32u, b->pPoolInst->unMinAllocSize);
  EXPECT_EQ(1, BB_BUFFER_Create(nullptr, 1000, 1));
  BB_BUFFER_INST *tiny = nullptr;
  EXPECT_NE(0, BB_BUFFER_Create(&tiny, 8, 1));  // 1-byte pool: the pool refuses it
  EXPECT_EQ(nullptr, tiny);
}

TEST(BBBuffer, StoresFramesInOrderWithSequenceNumbers) {
  Buf b = make_buf(800000, 2);
  ASSERT_TRUE(store(b.get(), 100, 1000, BB_FTYPE_I_FRAME));
  ASSERT_TRUE(store(b.get(), 33, 1033, BB_FTYPE_NOT_DEFINED, BB_STYPE_AUDIO));
  ASSERT_TRUE(store(b.get(), 50, 1066));
  EXPECT_EQ(nullptr, BB_BUFFER_GetFreeNode(b.get(), 0));
  const BB_BUFFER *s = b->pAllocHead;
  unsigned long long seq = 1;
  for (unsigned long long ts : {1000ULL, 1033ULL, 1066ULL}) {
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(ts, s->ulTimestamp);
    EXPECT_EQ(seq++, s->ulSequence);
    EXPECT_EQ(static_cast<char>(ts & 0xFF), s->pData[0]);
    s = s->pNext;
  }
  EXPECT_EQ(BB_STYPE_AUDIO, b->pAllocHead->pNext->StreamType);
  EXPECT_EQ(1u, count_index(b->pIndexHead));
  EXPECT_EQ(b->pAllocHead, b->pIndexHead->pBuffer);
  // Pool allocations are rounded up to 16 bytes.
  EXPECT_EQ(112u + 48 + 64, b->pPoolInst->unUsePoolSize);
}

TEST(BBBuffer, TheSlotBeyondCapacityRecyclesTheOldest) {
  Buf b = make_buf(8 * 1000 * 1000, 15);  // pool far bigger than 1500 small frames
  for (unsigned i = 0; i < 1500; i++) ASSERT_TRUE(store(b.get(), 64, 1000 + i));
  EXPECT_EQ(nullptr, b->pFreeHead);
  ASSERT_TRUE(store(b.get(), 64, 5000));
  EXPECT_EQ(1500u, count_list(b->pAllocHead));
  EXPECT_EQ(1001u, b->pAllocHead->ulTimestamp);
  EXPECT_EQ(5000u, b->pAllocTail->ulTimestamp);
}

TEST(BBBuffer, PoolPressureRecyclesOldestUntilTheFrameFits) {
  Buf b = make_buf(8 * 10000, 1);  // 10000-byte pool, 100 slots
  for (unsigned i = 0; i < 9; i++) ASSERT_TRUE(store(b.get(), 1000, 1000 + i));
  // 4000 bytes do not fit behind nine 1000-byte frames: the oldest go until they do.
  ASSERT_TRUE(store(b.get(), 4000, 2000));
  EXPECT_EQ(2000u, b->pAllocTail->ulTimestamp);
  EXPECT_GT(b->pAllocHead->ulTimestamp, 1000u);
  unsigned stored = count_list(b->pAllocHead);
  EXPECT_EQ(100u, stored + count_list(b->pFreeHead));
  unsigned long long used = 0;
  for (const BB_BUFFER *s = b->pAllocHead; s; s = s->pNext) used += (s->unSize + 15) / 16 * 16;
  EXPECT_EQ(used, b->pPoolInst->unUsePoolSize);
}

TEST(BBBuffer, AFrameThatCannotFitIsRefusedAndNoSlotIsLost) {
  Buf b = make_buf(8 * 10000, 1);
  for (unsigned i = 0; i < 5; i++) ASSERT_TRUE(store(b.get(), 1000, 1000 + i, BB_FTYPE_I_FRAME));
  // The reader holds the newest frame.
  BB_BUFFER *held = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  ASSERT_EQ(b->pAllocTail, held);
  EXPECT_EQ(nullptr, BB_BUFFER_GetFreeNode(b.get(), 9900));
  // Everything but the reader's frame was recycled; all other slots are free again.
  EXPECT_EQ(1u, count_list(b->pAllocHead));
  EXPECT_EQ(held, b->pAllocHead);
  EXPECT_EQ(99u, count_list(b->pFreeHead));
  EXPECT_EQ(1004u, held->ulTimestamp);
  EXPECT_EQ(static_cast<char>(1004 & 0xFF), held->pData[999]);
  EXPECT_EQ(1u, count_index(b->pIndexHead));
  EXPECT_EQ(20u, count_index(b->pFreeIndex));  // 1 s of capacity: 21 entries
}

TEST(BBBuffer, TheReadersSlotIsNeverRecycled) {
  Buf b = make_buf(8 * 100000, 1);  // 100 slots
  ASSERT_TRUE(store(b.get(), 100, 1, BB_FTYPE_I_FRAME));
  BB_BUFFER *held = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  ASSERT_NE(nullptr, held);
  // With the reader parked on the oldest frame, the buffer fills and then refuses.
  unsigned stored = 1;
  while (store(b.get(), 100, 1 + stored)) stored++;
  EXPECT_EQ(100u, stored);
  EXPECT_EQ(held, b->pAllocHead);
  EXPECT_EQ(1u, held->ulTimestamp);
  // The reader steps on; now the frame it left can go.
  BB_BUFFER *next = BB_BUFFER_GetNextNode(b.get(), held, 0);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(2u, next->ulTimestamp);
  EXPECT_TRUE(store(b.get(), 100, 500));
  EXPECT_EQ(next, b->pAllocHead);
  EXPECT_FALSE(store(b.get(), 100, 501));
}

TEST(BBBuffer, ReadingFollowsTheStoredOrder) {
  Buf b = make_buf(800000, 2);
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), nullptr, 0));
  ASSERT_TRUE(store(b.get(), 10, 100, BB_FTYPE_I_FRAME));
  ASSERT_TRUE(store(b.get(), 10, 133));
  BB_BUFFER *r = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);  // live edge: the newest
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(133u, r->ulTimestamp);
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), r, 0));
  EXPECT_EQ(r, b->pGetLastBuffer);
  ASSERT_TRUE(store(b.get(), 10, 166));
  BB_BUFFER *n = BB_BUFFER_GetNextNode(b.get(), r, 0);
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(166u, n->ulTimestamp);
  EXPECT_EQ(n, b->pGetLastBuffer);
}

TEST(BBBuffer, RewindPicksAKeyFrameByTimestamp) {
  Buf b = make_buf(8000000, 15);
  for (unsigned s = 1; s <= 15; s++) {
    ASSERT_TRUE(store(b.get(), 50, s * 1000ULL, BB_FTYPE_I_FRAME));
    ASSERT_TRUE(store(b.get(), 50, s * 1000ULL + 500));
  }
  BB_BUFFER *cur = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  struct Case { unsigned long long t; unsigned long long want; };
  const Case cases[] = {
      {7300, 7000},     // newest key frame at or before t
      {7000, 7000},
      {500, 1000},      // older than every key frame: the oldest
      {99999, 15000},   // newer than all: the newest
  };
  for (const Case &c : cases) {
    BB_BUFFER *k = BB_BUFFER_GetNextNode(b.get(), cur, c.t);
    ASSERT_NE(nullptr, k) << c.t;
    EXPECT_EQ(c.want, k->ulTimestamp) << c.t;
    EXPECT_EQ(BB_FTYPE_I_FRAME, k->FrameType);
    EXPECT_EQ(k, b->pGetLastBuffer);
    cur = k;
  }
  EXPECT_EQ(5000u, BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 10));
  EXPECT_EQ(10000u, BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 5));
  EXPECT_EQ(1000u, BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 60));
  EXPECT_EQ(15000u, BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 0));
}

// A boot's first file starts at the oldest key frame still held: after recycling has taken the
// oldest frames (and their index entries), it is the oldest key frame left, and it stays held.
TEST(BBBuffer, TheOldestKeyFrameLeftStartsTheReader) {
  Buf b = make_buf(8 * 100000, 1);  // 100 slots
  EXPECT_EQ(nullptr, BB_BUFFER_GetOldestKeyNode(b.get()));
  ASSERT_TRUE(store(b.get(), 100, 1));  // a frame before any key frame is not a start
  EXPECT_EQ(nullptr, BB_BUFFER_GetOldestKeyNode(b.get()));
  // Key frames every 30 frames from 1000 ms on, 130 frames: the first 30 are recycled.
  for (unsigned i = 0; i < 130; i++)
    ASSERT_TRUE(store(b.get(), 100, 1000 + 33ULL * i, i % 30 == 0 ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME));
  BB_BUFFER *k = BB_BUFFER_GetOldestKeyNode(b.get());
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(1000u + 33 * 30, k->ulTimestamp);  // the key frame at index 30
  EXPECT_EQ(BB_FTYPE_I_FRAME, k->FrameType);
  EXPECT_EQ(k, b->pGetLastBuffer);
  // Held: the stores that follow recycle the frames before it, never it.
  for (unsigned i = 0; i < 200; i++) store(b.get(), 100, 10000 + i);
  EXPECT_EQ(k, b->pAllocHead);
  BB_BUFFER *n = BB_BUFFER_GetNextNode(b.get(), k, 0);
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(1000u + 33 * 31, n->ulTimestamp);
}

TEST(BBBuffer, EmptyIndexAnswersNothing) {
  Buf b = make_buf(800000, 2);
  EXPECT_EQ(0u, BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 5));
  ASSERT_TRUE(store(b.get(), 10, 100));
  BB_BUFFER *r = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), r, 50));
  EXPECT_EQ(r, b->pGetLastBuffer);
}

TEST(BBBuffer, AFullIndexSkipsKeyFramesUntilEntriesComeBack) {
  Buf b = make_buf(8 * 1000000, 1);  // 100 slots, 21 index entries
  for (unsigned i = 0; i < 21; i++) ASSERT_TRUE(store(b.get(), 16, 1000 + i, BB_FTYPE_I_FRAME));
  ASSERT_TRUE(store(b.get(), 16, 2000, BB_FTYPE_I_FRAME));  // no entry left
  EXPECT_EQ(21u, count_index(b->pIndexHead));
  EXPECT_EQ(1020u, b->pIndexTail->ulTimestamp);
  EXPECT_EQ(nullptr, b->pFreeIndex);
  // Fill the slots so the oldest indexed frames are recycled; later key frames are indexed again.
  for (unsigned i = 0; i < 78; i++) ASSERT_TRUE(store(b.get(), 16, 3000 + i));
  EXPECT_EQ(nullptr, b->pFreeHead);
  ASSERT_TRUE(store(b.get(), 16, 4000));  // recycles key frame 1000
  ASSERT_TRUE(store(b.get(), 16, 4001));  // recycles 1001
  ASSERT_TRUE(store(b.get(), 16, 5000, BB_FTYPE_I_FRAME));  // recycles 1002, indexed
  EXPECT_EQ(5000u, b->pIndexTail->ulTimestamp);
  EXPECT_EQ(1003u, b->pIndexHead->ulTimestamp);
  EXPECT_EQ(19u, count_index(b->pIndexHead));
  EXPECT_EQ(2u, count_index(b->pFreeIndex));
  // Every index entry still points at a stored key frame with its timestamp.
  for (const BB_INDEX *ix = b->pIndexHead; ix; ix = ix->pNext) {
    EXPECT_EQ(ix->ulTimestamp, ix->pBuffer->ulTimestamp);
    EXPECT_EQ(BB_FTYPE_I_FRAME, ix->pBuffer->FrameType);
    EXPECT_NE(0u, ix->pBuffer->unSize);
  }
}

// The intake and a reader running together: the reader sees every frame it reads intact and in
// increasing order, whatever the intake recycles.
// The reader's wait for a frame: over at once when one is there, ended by the store of one, and
// bounded when none comes.
TEST(BBBuffer, TheReaderWaitsForTheNextStoredFrame) {
  Buf b = make_buf(800000, 2);
  BB_BUFFER_WaitNewNode(b.get(), nullptr, 1);  // nothing stored: ends after its bound
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), nullptr, 0));
  ASSERT_TRUE(store(b.get(), 10, 100, BB_FTYPE_I_FRAME));
  BB_BUFFER_WaitNewNode(b.get(), nullptr, 3600000);  // one is there: no wait
  BB_BUFFER *r = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  ASSERT_NE(nullptr, r);
  // A frame stored by another thread ends the wait; the bound (an hour) would end the test.
  std::thread writer([&] { EXPECT_TRUE(store(b.get(), 10, 133)); });
  BB_BUFFER_WaitNewNode(b.get(), r, 3600000);
  writer.join();
  BB_BUFFER *n = BB_BUFFER_GetNextNode(b.get(), r, 0);
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(133u, n->ulTimestamp);
  BB_BUFFER_WaitNewNode(b.get(), n, 1);
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), n, 0));
}

// A reader that waits for a batch is woken when the batch's last frame is stored, not by the first
// one; a wait for a batch still ends at its bound, and at once when the batch is already there.
TEST(BBBuffer, TheReaderWaitsForABatchOfFrames) {
  Buf b = make_buf(800000, 2);
  ASSERT_TRUE(store(b.get(), 10, 100, BB_FTYPE_I_FRAME));
  BB_BUFFER *r = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  ASSERT_NE(nullptr, r);
  ASSERT_TRUE(store(b.get(), 10, 133));
  BB_BUFFER_WaitNewNodes(b.get(), r, 3, 1);  // one of three there: ends after its bound
  // Another thread stores the other two with a pause between them: the wait (bound: an hour) ends
  // only with the second.
  std::thread intake([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(store(b.get(), 10, 166));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(store(b.get(), 10, 200));
  });
  BB_BUFFER_WaitNewNodes(b.get(), r, 3, 3600000);
  unsigned after = 0;
  for (BB_BUFFER *n = BB_BUFFER_GetNextNode(b.get(), r, 0); n; n = BB_BUFFER_GetNextNode(b.get(), n, 0)) after++;
  EXPECT_EQ(3u, after) << "the wait ended before its batch was stored";
  intake.join();
  BB_BUFFER_WaitNewNodes(b.get(), r, 3, 3600000);  // the batch is there: no wait
}

TEST(BBBuffer, WriterAndReaderThreads) {
  Buf b = make_buf(8 * 200000, 1);
  constexpr unsigned kFrames = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (unsigned i = 1; i <= kFrames; i++) {
      unsigned size = 100 + (i * 37) % 3000;
      BB_BUFFER *s;
      while ((s = BB_BUFFER_GetFreeNode(b.get(), size)) == nullptr) std::this_thread::yield();
      std::vector<char> bytes(size, static_cast<char>(i & 0xFF));
      BB_BUFFER_PutNode(b.get(), s, bytes.data(), size, i, BB_STYPE_VIDEO,
                        i % 30 == 1 ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME);
    }
    done = true;
  });
  BB_BUFFER *cur = nullptr;
  unsigned long long last = 0;
  unsigned reads = 0, bad = 0;
  while (true) {
    BB_BUFFER *n = BB_BUFFER_GetNextNode(b.get(), cur, 0);
    if (!n) {
      if (done && cur && cur->ulTimestamp == kFrames) break;
      std::this_thread::yield();
      continue;
    }
    if (n->ulTimestamp <= last) bad++;
    for (unsigned k = 0; k < n->unSize; k += 97)
      if (n->pData[k] != static_cast<char>(n->ulTimestamp & 0xFF)) { bad++; break; }
    last = n->ulTimestamp;
    cur = n;
    reads++;
  }
  writer.join();
  EXPECT_EQ(0u, bad);
  EXPECT_GT(reads, 0u);
}

}  // namespace
