// Checks of a package's flash images before anything is erased: each image must fit its NAND
// partition the way the write command will lay it out, be of the kind its partition takes, and
// read whole. The flash writer checks every image of a package this way before its first erase,
// and the package builder (and its "verify") runs the same checks, so a package the builder
// passes is one the camera writes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// NAND geometry of the DM368 boards and the partitions the flash writer fills.
constexpr uint32_t NAND_PAGE_SIZE = 2048;              // bytes
constexpr uint64_t MTD_BOOT_SIZE = 1u << 20;           // bytes, /dev/mtd0
constexpr uint64_t MTD_KERNEL_SIZE = 4u << 20;         // bytes, /dev/mtd2
constexpr uint64_t MTD_ROOTFS_SIZE = 16u << 20;        // bytes, /dev/mtd3

enum FlashImage {
  FLASH_BOOT = 0,    // boot loader, written with "nandwrite -a" (whole pages only)
  FLASH_KERNEL = 1,  // kernel, a uImage, written with "nandwrite -p" (last page padded)
  FLASH_ROOTFS = 2,  // root file system, a cramfs image, written with "nandwrite -p"
};
constexpr int FLASH_IMAGE_COUNT = 3;

struct FlashImageInfo {
  const char *what;       // "boot loader", "kernel", "root file system"
  const char *device;     // "/dev/mtd0"...
  uint64_t partition;     // bytes
  bool whole_pages;       // the write command refuses a size that is not whole pages
};
extern const FlashImageInfo FLASH_IMAGES[FLASH_IMAGE_COUNT];

// The size an image takes on NAND once its write command has padded it (bytes).
uint64_t flash_image_footprint(FlashImage which, uint64_t size);

// Checks an image from its size and its first bytes (`head`, `head_len` of them, as many as the
// file has up to 64): not empty, whole pages where needed, fits its partition, of its kind (a
// uImage header naming no more data than the file holds for the kernel; for the root file system
// the cramfs magic and signature, and a super block size field no larger than the file). 0, or
// -1 with the
// reason in `why` (`len` bytes).
int flash_image_judge(FlashImage which, uint64_t size, const unsigned char *head, size_t head_len, char *why,
                      size_t len);

// The check of a whole image in memory: flash_image_judge, and for the kernel the uImage header
// checksum and data checksum (standard CRC-32) that the boot loader checks before it starts it.
// 0, or -1 with the reason in `why`.
int flash_image_judge_whole(FlashImage which, const unsigned char *data, uint64_t size, char *why, size_t len);

// The whole check of an image open on `fd` (named `path` in the reasons): a regular file that
// passes flash_image_judge and reads whole to its end. 0, or -1 with the reason in `why`.
int flash_image_check_fd(FlashImage which, int fd, const char *path, char *why, size_t len);

// The whole check of an image file (device path): it opens as a regular file, passes
// flash_image_judge, and reads whole to its end. 0, or -1 with the reason in `why`.
int flash_image_check(FlashImage which, const char *path, char *why, size_t len);
