// The firmware package check: a package on the card is a set of images in
// "/mnt/mmc/Roadlens/System/upgrade/", each with a 12-byte check file ".sue" of three words,
// most significant byte first:
//   W0  package checksum of the whole image
//   W1  package checksum of the 8-byte tag, continued from W0
//   W2  package checksum of W0's 4 bytes taken least significant byte first, continued from W1
// The tag is the model tag ("730" and five zero bytes) or the universal tag (a build setting) of
// a package that any model accepts. The checksum is the reflected table-driven CRC arrangement
// with the package polynomial (a build setting, not the standard CRC-32 polynomial).
//
// Shared by the boot supervisor, which decides whether to hand the device over to the flash
// writer, the flash writer, which checks each image again before writing it, and the package
// builder.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The package polynomial (reflected form) and the universal tag, from the build settings.
extern const uint32_t PACKAGE_POLY;
extern const char PACKAGE_UNIVERSAL_TAG[8];  // text, zero padded
extern const char PACKAGE_MODEL_TAG[8];      // "730", zero padded

constexpr int SUE_FILE_LEN = 12;        // bytes of a check file
constexpr int PACKAGE_TAG_LEN = 8;      // bytes of a tag
constexpr size_t CRC_BLOCK = 32768;     // bytes read per step by getFileCRC

// Verdict of the last package check (the supervisor state word).
enum {
  SUE_VERDICT_NONE = 0,       // no check file examined yet
  SUE_VERDICT_MODEL = 1,      // W0 and the model tag matched
  SUE_VERDICT_FAILED = 2,     // W0 matched but no tag did (also: the card's model is wrong)
  SUE_VERDICT_UNIVERSAL = 3,  // W0 and the universal tag matched
};

// Lookup tables of the checksum for a polynomial: t[0] is the byte table, t[k] advances a byte
// that lies k bytes further on, so the checksum takes eight bytes per step. Long inputs are
// taken as four interleaved lanes of CRC_LANE bytes (independent chains the processor runs side
// by side); z[k] moves a lane's checksum register over CRC_LANE zero bytes, one byte of the
// register per table, to join the lanes.
constexpr size_t CRC_LANE = 1024;  // bytes
struct CRCTable {
  uint32_t t[8][256];
  uint32_t z[4][256];
};

// Builds the tables for `poly` (reflected form).
void makeCRCtable(CRCTable *table, uint32_t poly);
// Continues the checksum `crc` over `size` bytes (start with 0; chained calls give the checksum
// of the concatenation).
uint32_t calcCRC(const CRCTable *table, const void *data, size_t size, uint32_t crc);
// The checksum of everything readable from descriptor `fd` (from its current offset to the end),
// read in CRC_BLOCK-byte steps. 0 with *crc set, or -1 (errno set) when a read fails.
int getFileCRC(const CRCTable *table, int fd, uint32_t *crc);

// The three words of the check file of an image whose checksum is `image_crc`, for `tag`
// (8 bytes), and their 12-byte stored form.
void sue_words(const CRCTable *table, uint32_t image_crc, const char tag[PACKAGE_TAG_LEN],
               uint32_t words[3]);
void sue_encode(const uint32_t words[3], unsigned char out[SUE_FILE_LEN]);

// Checks an image (device path) against its check file. 0 (pass) or 1 (fail); sets *verdict to
// SUE_VERDICT_MODEL or SUE_VERDICT_UNIVERSAL on a pass and to SUE_VERDICT_FAILED when W0 matched
// but no tag did; leaves it unchanged on every other failure (missing or unreadable files, wrong
// W0). A check file shorter than 12 bytes never passes.
int check_sue_file(const char *image_path, const char *sue_path, int *verdict);

// The same check on an image already read into memory (`size` bytes at `image`) against the
// bytes of its check file (`sue`, `sue_len` of them); the names are only for the console lines.
// 0 (pass) or 1 (fail), *verdict as check_sue_file sets it. The flash writer judges the private
// copy it then writes with this, so nothing read again from the card can differ from what passed.
int check_sue_buffer(const void *image, size_t size, const unsigned char *sue, size_t sue_len,
                     const char *image_name, const char *sue_name, int *verdict);

// Image kinds, in the order in which the boot supervisor tries them.
enum UpgradeKind {
  UPGRADE_KERNEL = 0,  // "uImage..."
  UPGRADE_ROOTFS = 1,  // "cramfsImage..."
  UPGRADE_PATCH = 2,   // "patch..."
};
constexpr int UPGRADE_KIND_COUNT = 3;

// The upgrade folder on the card (device path, with the closing "/").
extern const char UPGRADE_DIR[];

// True when a file name in the upgrade folder is a candidate of `kind`: longer than 8 characters,
// beginning with the kind's prefix (case-sensitive) and, for the kernel and root file system,
// either without any "." or ending in ".sue", for the patch ending in ".bin" or ".sue"
// (extensions in any case).
bool upgrade_candidate(UpgradeKind kind, const char *name);

// Finds the image and check file of `kind` in the upgrade folder: exactly two candidates, one
// ending in ".sue" (the check file) and one not. For the kernel and root file system the pair is
// also refused when the check file's path begins with the whole image path. Writes both device
// paths (each buffer `len` bytes) and returns 0, or -1 when there is no pair (or a path does not
// fit).
int find_upgrade_pair(UpgradeKind kind, char *image, char *sue, size_t len);
