// The flash images' fit and kind, judged before anything is erased: one table of sizes and first
// bytes against each partition, and the whole-file check on a board (a folder, a file cut short
// of what its header names, a sparse 4 GiB image that must be refused without being read).
#include "package_check_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include "package_check.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

// A uImage header naming `data` bytes after it.
std::string uimage_header(uint32_t data) {
  std::string h(64, '\0');
  const unsigned char magic[4] = {0x27, 0x05, 0x19, 0x56};
  for (int i = 0; i < 4; i++) h[i] = static_cast<char>(magic[i]);
  for (int i = 0; i < 4; i++) h[12 + i] = static_cast<char>(data >> (24 - 8 * i));
  return h;
}
// A whole kernel image: a uImage header with both checksums right, then `data` bytes.
std::string uimage(const std::string &data) {
  CRCTable t;
  makeCRCtable(&t, 0xEDB88320u);
  std::string h = uimage_header(static_cast<uint32_t>(data.size()));
  const uint32_t dcrc = calcCRC(&t, data.data(), data.size(), 0);
  for (int i = 0; i < 4; i++) h[24 + i] = static_cast<char>(dcrc >> (24 - 8 * i));
  const uint32_t hcrc = calcCRC(&t, h.data(), h.size(), 0);
  for (int i = 0; i < 4; i++) h[4 + i] = static_cast<char>(hcrc >> (24 - 8 * i));
  return h + data;
}
// A cramfs super block (little-endian) whose size field says `fs` bytes.
std::string cramfs(uint32_t fs) {
  std::string h(76, '\0');
  const unsigned char magic[4] = {0x45, 0x3d, 0xcd, 0x28};
  for (int i = 0; i < 4; i++) h[i] = static_cast<char>(magic[i]);
  for (int i = 0; i < 4; i++) h[4 + i] = static_cast<char>(fs >> (8 * i));
  memcpy(&h[16], "Compressed ROMFS", 16);
  return h;
}
const std::string kCramfs = cramfs(500001);

struct JudgeCase {
  FlashImage which;
  uint64_t size;
  std::string head;
  bool ok;
  const char *why_has;  // a word of the reason when refused
};

TEST(FlashImageJudge, SizeAlignmentAndKind) {
  const JudgeCase cases[] = {
      {FLASH_BOOT, 10240, "", true, ""},
      {FLASH_BOOT, 10000, "", false, "whole number"},          // nandwrite -a refuses it
      {FLASH_BOOT, MTD_BOOT_SIZE, "", true, ""},
      {FLASH_BOOT, MTD_BOOT_SIZE + 2048, "", false, "larger"},
      {FLASH_BOOT, 0, "", false, "empty"},
      {FLASH_KERNEL, 300000, uimage_header(300000 - 64), true, ""},
      {FLASH_KERNEL, 5000000, uimage_header(5000000 - 64), false, "larger"},
      {FLASH_KERNEL, 4ull << 30, uimage_header(1000), false, "larger"},
      {FLASH_KERNEL, MTD_KERNEL_SIZE - 1, uimage_header(1000), true, ""},  // padded to the last page
      {FLASH_KERNEL, MTD_KERNEL_SIZE + 1, uimage_header(1000), false, "larger"},
      {FLASH_KERNEL, 300000, kCramfs + std::string(60, 'x'), false, "uImage"},  // a root file system
      {FLASH_KERNEL, 300000, uimage_header(400000), false, "cut short"},
      {FLASH_KERNEL, 300000, uimage_header(1).substr(0, 30), false, "uImage"},
      {FLASH_ROOTFS, 500001, kCramfs, true, ""},
      {FLASH_ROOTFS, 500001, std::string("\x28\xcd\x3d\x45", 4) + std::string("\0\x07\xa1\x21", 4) +
                                 std::string(8, '\0') + "Compressed ROMFS" + std::string(44, '\0'),
       true, ""},  // big-endian cramfs of 500001 bytes
      {FLASH_ROOTFS, 500001, cramfs(600000), false, "cut short"},  // the super block names more
      {FLASH_ROOTFS, 500001, kCramfs.substr(0, 16) + std::string(60, 'x'), false, "signature"},
      {FLASH_ROOTFS, 500001, kCramfs.substr(0, 4), false, "signature"},
      {FLASH_ROOTFS, 500001, uimage_header(100), false, "cramfs"},
      {FLASH_ROOTFS, MTD_ROOTFS_SIZE + 1, kCramfs, false, "larger"},
  };
  for (const JudgeCase &c : cases) {
    SCOPED_TRACE(std::string(FLASH_IMAGES[c.which].what) + " of " + std::to_string(c.size) + " bytes");
    char why[256] = "";
    const int rc = flash_image_judge(c.which, c.size, reinterpret_cast<const unsigned char *>(c.head.data()),
                                     c.head.size(), why, sizeof why);
    EXPECT_EQ(rc, c.ok ? 0 : -1) << why;
    if (!c.ok) {
      EXPECT_NE(std::string(why).find(c.why_has), std::string::npos) << why;
    }
  }
}

TEST(FlashImageCheck, WholeFilesOnABoard) {
  TestBoard b;
  const std::string kernel = uimage(std::string(300000 - 64, 'k'));
  b.write_file("/mnt/mmc/k_good", kernel);
  // One byte changed in the data, then in the header: each checksum catches its part.
  std::string bad_data = kernel, bad_header = kernel;
  bad_data[1000] ^= 1;
  bad_header[40] ^= 1;
  b.write_file("/mnt/mmc/k_bad_data", bad_data);
  b.write_file("/mnt/mmc/k_bad_header", bad_header);
  b.write_file("/mnt/mmc/k_zero_sums", uimage_header(300000 - 64) + std::string(300000 - 64, 'k'));
  b.write_file("/mnt/mmc/k_cut", kernel.substr(0, 200000));  // header names more than the file has
  b.write_file("/mnt/mmc/dir/x", "");
  char why[256];
  EXPECT_EQ(flash_image_check(FLASH_KERNEL, "/mnt/mmc/k_good", why, sizeof why), 0) << why;
  EXPECT_EQ(flash_image_check(FLASH_KERNEL, "/mnt/mmc/k_bad_data", why, sizeof why), -1);
  EXPECT_NE(std::string(why).find("data checksum"), std::string::npos) << why;
  EXPECT_EQ(flash_image_check(FLASH_KERNEL, "/mnt/mmc/k_bad_header", why, sizeof why), -1);
  EXPECT_NE(std::string(why).find("header checksum"), std::string::npos) << why;
  EXPECT_EQ(flash_image_check(FLASH_KERNEL, "/mnt/mmc/k_zero_sums", why, sizeof why), -1);
  EXPECT_EQ(flash_image_check(FLASH_KERNEL, "/mnt/mmc/k_cut", why, sizeof why), -1);
  EXPECT_NE(std::string(why).find("cut short"), std::string::npos) << why;
  EXPECT_EQ(flash_image_check(FLASH_KERNEL, "/mnt/mmc/dir", why, sizeof why), -1);
  EXPECT_EQ(flash_image_check(FLASH_KERNEL, "/mnt/mmc/none", why, sizeof why), -1);
  // A sparse 4 GiB image: refused from its size, before a single block is read.
  b.write_file("/mnt/mmc/k_huge", uimage_header(1000));
  ASSERT_EQ(truncate(b.host("/mnt/mmc/k_huge").c_str(), 4ll << 30), 0);
  EXPECT_EQ(flash_image_check(FLASH_KERNEL, "/mnt/mmc/k_huge", why, sizeof why), -1);
  EXPECT_NE(std::string(why).find("larger"), std::string::npos) << why;
}

}  // namespace
