// The simulated AV server's frame rings: serials, not-yet and overwritten answers, and pinned
// frames that the ring goes around.
#include "frame_store.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

// The ring starts 4096 bytes into the area, so it covers area offsets 4096 to 5095 and a
// ring-relative offset would fail the range checks.
class Ring : public ::testing::Test {
 protected:
  Ring() : area_(4096 + 1000, 0), ring_(area_.data(), 4096, 1000, FMT_MPEG4) {}
  // Stores a frame made of one repeated byte, so a test can tell from any byte of the area which
  // frame wrote it. Passes on the ring's answer: the new serial, or -1.
  int put(uint32_t size, uint8_t fill, int flags = 0) {
    std::vector<uint8_t> b(size, fill);
    FrameInfo_t fi = {};
    fi.flags = flags;
    fi.width = 1920;
    return ring_.put(b.data(), size, fi);
  }
  // Must stay declared before ring_ and keep its size: ring_ is built from a pointer into this
  // buffer.
  std::vector<uint8_t> area_;
  StreamRing ring_;
};

TEST_F(Ring, SerialsRiseByOneAndFramesLandInTheRing) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(i, put(100, static_cast<uint8_t>(i + 1)));
  FrameInfo_t f;
  ASSERT_EQ(VIDRA_RET_OK, ring_.lock(3, &f));
  EXPECT_EQ(3, f.serial_no);
  EXPECT_EQ(100u, f.size);
  EXPECT_EQ(FMT_MPEG4, f.format);
  EXPECT_EQ(1920, f.width);
  EXPECT_GE(f.offset, 4096);
  EXPECT_LE(f.offset + 100, 4096 + 1000);
  // Frame i is filled with i + 1, so serial 3 holds the value 4 in its first and last byte.
  EXPECT_EQ(4, area_[f.offset]);
  EXPECT_EQ(4, area_[f.offset + 99]);
  EXPECT_TRUE(ring_.current(&f));
  EXPECT_EQ(4, f.serial_no);
}

TEST_F(Ring, AnswersForSerialsNotThereOrGone) {
  FrameInfo_t f;
  EXPECT_FALSE(ring_.current(&f));
  EXPECT_EQ(VIDRA_RET_NOT_YET, ring_.lock(0, &f));
  for (int i = 0; i < 25; ++i) put(100, 1);  // 2.5 laps: 0..14 are gone
  const struct {
    int serial, answer;
  } cases[] = {{-1, VIDRA_RET_ERROR_OP}, {0, VIDRA_RET_OVERWRITE}, {14, VIDRA_RET_OVERWRITE},
               {20, VIDRA_RET_OK},       {24, VIDRA_RET_OK},        {25, VIDRA_RET_NOT_YET},
               {1000, VIDRA_RET_NOT_YET}};
  for (const auto &c : cases) EXPECT_EQ(c.answer, ring_.lock(c.serial, &f)) << c.serial;
}

TEST_F(Ring, PinnedFramesAreSteppedAroundUntilReleased) {
  EXPECT_EQ(0, put(300, 0xA0));
  FrameInfo_t pinned;
  ASSERT_EQ(VIDRA_RET_OK, ring_.lock(0, &pinned));
  // The pin leaves 700 bytes, while these 39 frames need 5850, so the ring goes round several
  // times; the serial check shows that no frame was dropped.
  for (int i = 1; i < 40; ++i) ASSERT_EQ(i, put(150, static_cast<uint8_t>(i)));
  // Still there, untouched.
  FrameInfo_t f;
  ASSERT_EQ(VIDRA_RET_OK, ring_.lock(0, &f));
  EXPECT_EQ(pinned.offset, f.offset);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(0xA0, area_[pinned.offset + i]) << i;
  // Pinned twice: two releases free it, a third is refused.
  EXPECT_TRUE(ring_.unlock(0));
  EXPECT_TRUE(ring_.unlock(0));
  EXPECT_FALSE(ring_.unlock(0));
  // 1500 bytes are more than a full lap, so the released frame's place is used again.
  for (int i = 0; i < 10; ++i) put(150, 0x55);
  EXPECT_EQ(VIDRA_RET_OVERWRITE, ring_.lock(0, &f));
}

TEST_F(Ring, FramesThatCannotBePlacedAreDroppedWithoutASerial) {
  EXPECT_EQ(-1, put(1001, 1));
  EXPECT_EQ(-1, put(0, 1));
  // Pin two frames so that no 400-byte gap is left.
  EXPECT_EQ(0, put(350, 1));
  EXPECT_EQ(1, put(350, 2));
  FrameInfo_t f;
  ASSERT_EQ(VIDRA_RET_OK, ring_.lock(0, &f));
  ASSERT_EQ(VIDRA_RET_OK, ring_.lock(1, &f));
  EXPECT_EQ(-1, put(400, 3));
  // The two pins hold 700 of 1000 bytes, so 250 can still fit. Serial 2 shows that the refused
  // frames used none.
  EXPECT_EQ(2, put(250, 4)) << "a frame that fits still goes in, with the next serial";
  EXPECT_EQ(2, ring_.next_serial() - 1);
}

TEST_F(Ring, NewestKeyFrameIsPinned) {
  put(100, 1, 1);
  put(100, 2, 0);
  put(100, 3, 1);
  put(100, 4, 0);
  FrameInfo_t f;
  ASSERT_TRUE(ring_.lock_newest_key(&f));
  // Key frames are serials 0 and 2; serial 3 is newer but has no key flag.
  EXPECT_EQ(2, f.serial_no);
  EXPECT_TRUE(ring_.unlock(2));
  StreamRing empty(area_.data(), 0, 1000, FMT_MPEG4);
  EXPECT_FALSE(empty.lock_newest_key(&f));
}

}  // namespace
