// Big-endian field helpers.
#include "be.h"

#include <gtest/gtest.h>

// Stores 16-, 32- and 64-bit values in one shared buffer, checks where the bytes land, reads the
// two wider ones back, then passes null pointers.
TEST(BigEndian, WritesMostSignificantByteFirstAndReadsBack) {
  uint8_t b[8] = {0};
  SetUINT16(b, 0x1234);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  SetUINT32(b, 0xA1B2C3D4);
  EXPECT_EQ(GetUINT32(b), 0xA1B2C3D4u);
  EXPECT_EQ(b[0], 0xA1);
  EXPECT_EQ(b[3], 0xD4);
  SetUINT64(b, 0x01020304, 0xF5F6F7F8);
  EXPECT_EQ(GetUINT64(b), 0x01020304F5F6F7F8ull);
  EXPECT_EQ(b[7], 0xF8);
  SetUINT32(nullptr, 1);  // ignored
  EXPECT_EQ(GetUINT32(nullptr), 0u);
  EXPECT_EQ(GetUINT64(nullptr), 0u);
}
