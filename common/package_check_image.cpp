// Fit and kind of a package's flash images (see package_check_image.h).
#include "package_check_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package_check.h"
#include "platform/plat.h"

// Refuses an image that would not fit its partition or is of the wrong kind, cheapest checks
// first. A check by path opens the file and hands the descriptor on; the descriptor check judges
// size and first bytes, then reads the whole file into memory and judges it again there, adding
// the checksums for a kernel. Every step returns 0 or -1 and leaves its reason in the caller's
// buffer. The table is indexed by FlashImage, so its rows must stay in the order of that enum.
const FlashImageInfo FLASH_IMAGES[FLASH_IMAGE_COUNT] = {
    {"boot loader", "/dev/mtd0", MTD_BOOT_SIZE, true},
    {"kernel", "/dev/mtd2", MTD_KERNEL_SIZE, false},
    {"root file system", "/dev/mtd3", MTD_ROOTFS_SIZE, false},
};

namespace {

constexpr uint32_t kUImageMagic = 0x27051956u;   // uImage header, big-endian at offset 0
constexpr size_t kUImageHeader = 64;             // bytes
constexpr uint32_t kCramfsMagic = 0x28cd3d45u;   // cramfs super block, at offset 0
constexpr size_t kReadBlock = 32768;             // bytes per read of the whole-file pass
constexpr size_t kCramfsSuper = 76;              // bytes of a cramfs super block
constexpr uint32_t kCrc32Poly = 0xEDB88320u;     // the standard CRC-32 (uImage checksums), reflected

// Each byte is widened before the shift: a byte of 0x80 or more promoted to a signed int would not
// fit after a shift by 24.
uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[0]);
}

}  // namespace

uint64_t flash_image_footprint(FlashImage which, uint64_t size) {
  (void)which;
  // Rounds up to whole pages: 10000 gives 12047 / 2048 = 5 pages, or 10240 bytes, while 10240
  // stays as it is.
  return (size + NAND_PAGE_SIZE - 1) / NAND_PAGE_SIZE * NAND_PAGE_SIZE;
}

int flash_image_judge(FlashImage which, uint64_t size, const unsigned char *head, size_t head_len, char *why,
                      size_t len) {
  const FlashImageInfo &info = FLASH_IMAGES[which];
  if (size == 0) {
    snprintf(why, len, "the %s image is empty", info.what);
    return -1;
  }
  if (info.whole_pages && size % NAND_PAGE_SIZE != 0) {
    snprintf(why, len, "the %s image is %llu bytes, not a whole number of %u-byte pages", info.what,
             static_cast<unsigned long long>(size), NAND_PAGE_SIZE);
    return -1;
  }
  // The padded size is compared, not the file's own. A kernel of 4194303 bytes pads to exactly 4
  // MiB and fits; one of 4194305 pads to 4196352 and is refused.
  if (flash_image_footprint(which, size) > info.partition) {
    snprintf(why, len, "the %s image is %llu bytes, larger than its %llu-byte partition %s", info.what,
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(info.partition), info.device);
    return -1;
  }
  if (which == FLASH_KERNEL) {
    // The length test comes first, so neither the magic nor the data size at offset 12 is read
    // from beyond a short head.
    if (head_len < kUImageHeader || be32(head) != kUImageMagic) {
      snprintf(why, len, "the kernel image has no uImage header");
      return -1;
    }
    // Held in 64 bits so that adding the header cannot wrap, even for 0xffffffff. A 300000-byte
    // file may name at most 299936 bytes; bytes left over after the data are accepted.
    const uint64_t data = be32(head + 12);
    if (data + kUImageHeader > size) {
      snprintf(why, len, "the kernel image is cut short: its header names %llu bytes of data, the file holds %llu",
               static_cast<unsigned long long>(data), static_cast<unsigned long long>(size - kUImageHeader));
      return -1;
    }
  } else if (which == FLASH_ROOTFS) {
    // The magic also tells the byte order: 45 3d cd 28 is little-endian, the reverse big-endian.
    // The size field below is read in the same order.
    const bool little = head_len >= 4 && le32(head) == kCramfsMagic;
    if (head_len < 4 || (!little && be32(head) != kCramfsMagic)) {
      snprintf(why, len, "the root file system image is not a cramfs image");
      return -1;
    }
    if (head_len < 32 || memcmp(head + 16, "Compressed ROMFS", 16) != 0) {
      snprintf(why, len, "the root file system image has no cramfs signature");
      return -1;
    }
    // The super block's size field is the image's length: a file shorter than it is cut short.
    const uint64_t fs = little ? le32(head + 4) : be32(head + 4);
    if (fs < kCramfsSuper || fs > size) {
      snprintf(why, len, "the root file system image is cut short: its super block names %llu bytes, the file holds %llu",
               static_cast<unsigned long long>(fs), static_cast<unsigned long long>(size));
      return -1;
    }
  }
  return 0;
}

int flash_image_judge_whole(FlashImage which, const unsigned char *data, uint64_t size, char *why, size_t len) {
  // Must come before the checksums: it proves that the 64-byte header is there and that the data
  // length it names ends inside the buffer.
  if (flash_image_judge(which, size, data, size < kUImageHeader ? static_cast<size_t>(size) : kUImageHeader, why,
                        len) != 0)
    return -1;
  if (which != FLASH_KERNEL) return 0;
  // The boot loader checks both checksums of a uImage (standard CRC-32) before it starts it.
  CRCTable *table = static_cast<CRCTable *>(malloc(sizeof *table));
  if (table == nullptr) {
    snprintf(why, len, "out of memory");
    return -1;
  }
  makeCRCtable(table, kCrc32Poly);
  unsigned char header[kUImageHeader];
  memcpy(header, data, kUImageHeader);
  // The header checksum is computed with its own field (bytes 4 to 7) as zero, hence the copy,
  // which leaves the caller's image untouched.
  memset(header + 4, 0, 4);
  const uint32_t hcrc = calcCRC(table, header, kUImageHeader, 0);
  const uint32_t dcrc = calcCRC(table, data + kUImageHeader, be32(data + 12), 0);
  free(table);
  // The header is judged first because it holds the data's length and checksum, which mean little
  // if it is damaged.
  if (hcrc != be32(data + 4)) {
    snprintf(why, len, "the kernel image's header checksum is wrong (0x%08x, the header holds 0x%08x)", hcrc, be32(data + 4));
    return -1;
  }
  if (dcrc != be32(data + 24)) {
    snprintf(why, len, "the kernel image's data checksum is wrong (0x%08x, the header holds 0x%08x)", dcrc, be32(data + 24));
    return -1;
  }
  return 0;
}

int flash_image_check(FlashImage which, const char *path, char *why, size_t len) {
  const int fd = plat_open(path, O_RDONLY);
  if (fd < 0) {
    snprintf(why, len, "%s cannot be opened: %s", path, strerror(errno));
    return -1;
  }
  const int rc = flash_image_check_fd(which, fd, path, why, len);
  plat_close(fd);
  return rc;
}

// Leaves `fd` open for the caller to close. The offset must be at the start of the file, since the
// main read goes on from wherever it stands.
int flash_image_check_fd(FlashImage which, int fd, const char *path, char *why, size_t len) {
  // Starts as a refusal, so every early jump to `out` returns -1 without setting it.
  int rc = -1;
  struct stat st;
  unsigned char *buf = nullptr;
  uint64_t total = 0;
  size_t head_len = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    snprintf(why, len, "%s is not a file", path);
    goto out;
  }
  // The size is judged first: a huge (or sparse) image is refused before it is read.
  {
    unsigned char head[kUImageHeader];
    ssize_t n;
    // pread leaves the file offset alone, so the full read below still begins at byte 0. Short
    // reads are added up until 64 bytes or the end of the file.
    while ((n = pread(fd, head + head_len, sizeof head - head_len, static_cast<off_t>(head_len))) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      head_len += static_cast<size_t>(n);
      if (head_len == sizeof head) break;
    }
    if (flash_image_judge(which, static_cast<uint64_t>(st.st_size), head, head_len, why, len) != 0) goto out;
  }
  // Then the whole image, at most its partition's size, read into memory for the checksums.
  buf = static_cast<unsigned char *>(malloc(static_cast<size_t>(st.st_size) + 1));
  if (buf == nullptr) {
    snprintf(why, len, "out of memory");
    goto out;
  }
  for (;;) {
    // Asks for one byte more than fstat reported, to notice a file that has grown: for 10240
    // bytes, a total of 10241 fails the comparison after the loop.
    const size_t want = static_cast<size_t>(st.st_size) + 1 - static_cast<size_t>(total);
    if (want == 0) break;
    const ssize_t n = read(fd, buf + total, want < kReadBlock ? want : kReadBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      snprintf(why, len, "%s: read error after %llu bytes: %s", path, static_cast<unsigned long long>(total),
               strerror(errno));
      goto out;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
  }
  if (total != static_cast<uint64_t>(st.st_size)) {
    snprintf(why, len, "%s: %llu of its %llu bytes read", path, static_cast<unsigned long long>(total),
             static_cast<unsigned long long>(st.st_size));
    goto out;
  }
  // Judges the head again from the bytes now in memory, as the file may have changed since the
  // first look.
  rc = flash_image_judge_whole(which, buf, total, why, len);
out:
  free(buf);
  return rc;
}
