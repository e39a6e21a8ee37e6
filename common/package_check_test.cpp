// The package check: the sliced checksum against the byte-at-a-time definition, the check file
// words and verdicts, candidate names and the search for a pair in the upgrade folder.
#include "package_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/plat.h"
#include "test_board.h"

namespace {

// The checksum exactly as defined: one byte per step over the byte table.
uint32_t crc_bytewise(uint32_t poly, const std::string &data, uint32_t crc) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Eight steps, low bit first: a set bit shifted out on the right folds in the polynomial, so
    // poly must be given in its bit-reversed form.
    for (int k = 0; k < 8; k++) c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  // The start value is inverted here and the result inverted again at the end. A finished checksum
  // can therefore be passed back in as crc to go on, and empty data returns crc unchanged.
  uint32_t c = ~crc;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

// The same n and seed give the same bytes on every run, so a failing length or offset can be
// reproduced. Overflow of the unsigned product is well defined and part of the generator.
std::string pseudo_random(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of a generator modulo 2^32 repeat after very
    // few steps.
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

CRCTable package_table() {
  CRCTable t;
  makeCRCtable(&t, PACKAGE_POLY);
  return t;
}

TEST(PackageCRC, ArrangementIsTheReflectedCrc) {
  // With the standard polynomial the arrangement gives the well-known CRC-32 check value, so
  // only the polynomial sets the package checksum apart.
  CRCTable std_table;
  makeCRCtable(&std_table, 0xEDB88320u);
  // "123456789" is the customary input for published CRC check values, so this result can be
  // compared with any other CRC-32 implementation.
  EXPECT_EQ(calcCRC(&std_table, "123456789", 9, 0), 0xCBF43926u);
  EXPECT_NE(PACKAGE_POLY, 0xEDB88320u);
  const CRCTable t = package_table();
  // The same input over the package's own polynomial must give another value, or the table would
  // not depend on the polynomial passed in.
  EXPECT_NE(calcCRC(&t, "123456789", 9, 0), 0xCBF43926u);
}

TEST(PackageCRC, SlicedEqualsBytewiseAtEveryLengthAndOffset) {
  const CRCTable t = package_table();
  const std::string data = pseudo_random(300, 7);
  // Eight neighbouring offsets cover every alignment to an 8-byte word, whatever the address of
  // the buffer. Lengths from 0 to 80 - off cover short heads and tails as well as runs of several
  // words.
  for (size_t off = 0; off < 8; off++) {
    for (size_t len = 0; off + len <= 80; len++) {
      const std::string piece = data.substr(off, len);
      // The start value is not zero, so an implementation that ignored it would fail. At length 0
      // both sides must return it unchanged.
      ASSERT_EQ(calcCRC(&t, data.data() + off, len, 0x12345678u), crc_bytewise(PACKAGE_POLY, piece, 0x12345678u))
          << "offset " << off << " length " << len;
    }
  }
  // Around and across the four-lane steps.
  const std::string big = pseudo_random(5 * 4 * CRC_LANE, 9);
  // One byte below, exactly at and one byte above a single four-lane step, then two and three
  // steps with an odd tail left over.
  for (size_t len : {4 * CRC_LANE - 1, 4 * CRC_LANE, 4 * CRC_LANE + 1, 8 * CRC_LANE + 13, 12 * CRC_LANE + 7}) {
    for (size_t off : {0, 3}) {
      const std::string piece = big.substr(off, len);
      ASSERT_EQ(calcCRC(&t, piece.data(), len, 0), crc_bytewise(PACKAGE_POLY, piece, 0))
          << "offset " << off << " length " << len;
    }
  }
}

TEST(PackageCRC, ChainedCallsContinueOneChecksum) {
  const CRCTable t = package_table();
  const std::string data = pseudo_random(1000, 3);
  const uint32_t whole = calcCRC(&t, data.data(), data.size(), 0);
  // Cuts at 0 and 1000 make one of the two calls empty, and an empty call must hand the checksum
  // on unchanged. 7 and 8 lie on either side of one 8-byte word.
  for (size_t cut : {0u, 1u, 7u, 8u, 333u, 999u, 1000u}) {
    const uint32_t a = calcCRC(&t, data.data(), cut, 0);
    EXPECT_EQ(calcCRC(&t, data.data() + cut, data.size() - cut, a), whole) << "cut at " << cut;
  }
}

TEST(PackageCRC, FileChecksumAcrossBlockEdges) {
  const CRCTable t = package_table();
  // The sizes put the end of the file just before, at and just after a block edge, and add an
  // empty file and one with a short last block.
  for (size_t n : {size_t(0), size_t(1), CRC_BLOCK - 1, CRC_BLOCK, CRC_BLOCK + 1, 3 * CRC_BLOCK + 5}) {
    const std::string data = pseudo_random(n, static_cast<uint32_t>(n));
    FILE *f = tmpfile();
    ASSERT_EQ(fwrite(data.data(), 1, n, f), n);
    // getFileCRC reads through the descriptor and cannot see bytes still held in the stdio buffer,
    // so they must reach the file first.
    fflush(f);
    // The stream and its descriptor share one file position, which stands at the end after the
    // write.
    rewind(f);
    // The checksum of the empty file is 0, so starting from 1 shows that the result is really
    // stored and that the old value does not enter it.
    uint32_t crc = 1;
    ASSERT_EQ(getFileCRC(&t, fileno(f), &crc), 0);
    EXPECT_EQ(crc, crc_bytewise(PACKAGE_POLY, data, 0)) << n << " bytes";
    fclose(f);
  }
}

TEST(PackageCRC, UnreadableFileIsAnError) {
  const CRCTable t = package_table();
  // A directory opens for reading without error, but read() on it fails. This gives a valid
  // descriptor with a read error and needs no special file.
  const int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  uint32_t crc = 0;
  EXPECT_EQ(getFileCRC(&t, fd, &crc), -1);
  close(fd);
}

TEST(SueFile, WordsAreStoredMostSignificantByteFirst) {
  // Every byte within a word differs from its neighbours, so any swapped order shows up in the
  // comparison.
  const uint32_t w[3] = {0x01020304u, 0xA0B0C0D0u, 0xFFEE0011u};
  unsigned char out[SUE_FILE_LEN];
  sue_encode(w, out);
  const unsigned char expect[SUE_FILE_LEN] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0xFF, 0xEE, 0x00, 0x11};
  EXPECT_EQ(memcmp(out, expect, sizeof out), 0);
}

TEST(SueFile, WordsFollowTheirDefinition) {
  const CRCTable t = package_table();
  const uint32_t s = 0x89ABCDEFu;
  uint32_t w[3];
  sue_words(&t, s, PACKAGE_MODEL_TAG, w);
  EXPECT_EQ(w[0], s);
  // The length 8 is given because the tag goes into the checksum with its zero padding; built from
  // the literal alone, the string would end after "730".
  EXPECT_EQ(w[1], crc_bytewise(PACKAGE_POLY, std::string("730\0\0\0\0\0", 8), s));
  // Here the image checksum enters least significant byte first, 0x89ABCDEF as EF CD AB 89, the
  // opposite of the order in which sue_encode stores words. The calculation goes on from W1, so W2
  // depends on the tag as well.
  EXPECT_EQ(w[2], crc_bytewise(PACKAGE_POLY, std::string("\xEF\xCD\xAB\x89", 4), w[1]));
}

// Builds the 12 bytes of a check file that fits `image` under `tag`, in the same steps the check
// has to follow. `w0_flip` gives the bits to invert in the first word.
std::string sue_bytes(const std::string &image, const char *tag, uint32_t w0_flip = 0) {
  const CRCTable t = package_table();
  uint32_t w[3];
  sue_words(&t, calcCRC(&t, image.data(), image.size(), 0), tag, w);
  // The flip comes after sue_words, so W1 and W2 still belong to the true checksum and only W0
  // disagrees with the image.
  w[0] ^= w0_flip;
  unsigned char out[SUE_FILE_LEN];
  sue_encode(w, out);
  return std::string(reinterpret_cast<char *>(out), sizeof out);
}

TEST(SueFile, VerdictsOfCheckFiles) {
  TestBoard board;
  const std::string image = pseudo_random(100000, 11);
  const char kImage[] = "/mnt/mmc/Roadlens/System/upgrade/patch_QM730.bin";
  const char kSue[] = "/mnt/mmc/Roadlens/System/upgrade/patch_QM730.sue";
  char universal[8] = {0};
  memcpy(universal, PACKAGE_UNIVERSAL_TAG, 8);
  // The initialiser fills the rest of the array with zeros, so this tag has the same padded form
  // as "730".
  const char other_model[8] = "731";
  const std::string model = sue_bytes(image, PACKAGE_MODEL_TAG);
  // The verdict changes only once W0 has matched the image. A wrong W0, or a file too short to
  // hold it, leaves the earlier value, so 3 bytes keep 3. With W0 right and no tag matching, it
  // becomes SUE_VERDICT_FAILED; 11 bytes hold W0 but lack the last byte of W2.
  const struct {
    const char *what;
    bool write_image;
    std::string sue;  // content; "-" for no check file
    int verdict_before;
    int result;
    int verdict_after;
  } cases[] = {
      {"model tag", true, model, 0, 0, SUE_VERDICT_MODEL},
      {"universal tag", true, sue_bytes(image, universal), 0, 0, SUE_VERDICT_UNIVERSAL},
      {"tag of another model", true, sue_bytes(image, other_model), 0, 1, SUE_VERDICT_FAILED},
      {"wrong W0 leaves the verdict", true, sue_bytes(image, PACKAGE_MODEL_TAG, 0x100), 1, 1, 1},
      {"longer check file: first 12 bytes count", true, model + "tail", 0, 0, SUE_VERDICT_MODEL},
      {"11 bytes, W0 right: cannot match", true, model.substr(0, 11), 0, 1, SUE_VERDICT_FAILED},
      {"3 bytes", true, model.substr(0, 3), 3, 1, 3},
      {"empty check file", true, "", 0, 1, 0},
      {"no check file", true, "-", 0, 1, 0},
      {"no image", false, model, 0, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Files left by the previous case would otherwise stand in for the missing ones in "no check
    // file" and "no image".
    plat_unlink(kImage);
    plat_unlink(kSue);
    if (c.write_image) board.write_file(kImage, image);
    // "-" means that no file is written, while an empty string creates a file of length 0; the two
    // are separate cases.
    if (c.sue != "-") board.write_file(kSue, c.sue);
    int verdict = c.verdict_before;
    EXPECT_EQ(check_sue_file(kImage, kSue, &verdict), c.result);
    EXPECT_EQ(verdict, c.verdict_after);
  }
}

TEST(SueFile, ChangedImageFails) {
  TestBoard board;
  std::string image = pseudo_random(70000, 5);
  board.write_file("/mnt/mmc/img", image);
  board.write_file("/mnt/mmc/img.sue", sue_bytes(image, PACKAGE_MODEL_TAG));
  int verdict = 0;
  EXPECT_EQ(check_sue_file("/mnt/mmc/img", "/mnt/mmc/img.sue", &verdict), 0);
  // One changed bit always changes a CRC, so W0 no longer fits the image. That is the branch that
  // returns 1 and leaves the verdict at 0.
  image[40000] ^= 1;
  board.write_file("/mnt/mmc/img", image);
  verdict = 0;
  EXPECT_EQ(check_sue_file("/mnt/mmc/img", "/mnt/mmc/img.sue", &verdict), 1);
  EXPECT_EQ(verdict, 0);
}

TEST(UpgradeNames, Candidates) {
  const struct {
    const char *name;
    bool kernel, rootfs, patch;
  } cases[] = {
      {"uImage_QM730", true, false, false},
      {"uImage_QM730.sue", true, false, false},
      {"uImage_QM730.SuE", true, false, false},  // extensions in any case
      {"uImage_QM730.bin", false, false, false},  // a "." but no ".sue"
      {"uImage12", false, false, false},          // 8 characters: never
      {"uImage123", true, false, false},
      {"UImage_QM730", false, false, false},      // prefixes are case-sensitive
      {"cramfsImage_QM730", false, true, false},
      {"cramfsImage_QM730.sue", false, true, false},
      {"cramfsimage_QM730", false, false, false},
      {"patch_QM730.bin", false, false, true},
      {"patch_QM730.BIN", false, false, true},
      {"patch_QM730.Sue", false, false, true},
      {"patch.bin", false, false, true},          // 9 characters
      {"patchbin", false, false, false},
      {"patch_QM730", false, false, false},       // no extension
      {"patch_QM730.tgz", false, false, false},
      {"Patch_QM730.bin", false, false, false},
  };
  // Each name is tried against all three kinds, so a prefix rule that grew too wide for one kind
  // would show up on the names of another.
  for (const auto &c : cases) {
    EXPECT_EQ(upgrade_candidate(UPGRADE_KERNEL, c.name), c.kernel) << c.name;
    EXPECT_EQ(upgrade_candidate(UPGRADE_ROOTFS, c.name), c.rootfs) << c.name;
    EXPECT_EQ(upgrade_candidate(UPGRADE_PATCH, c.name), c.patch) << c.name;
  }
}

TEST(UpgradeNames, Pairs) {
  const std::string dir = "/mnt/mmc/Roadlens/System/upgrade/";
  // A pair needs exactly two candidates of the kind, one image and one check file; other names in
  // the folder are ignored. A patch pair may share its stem, but a kernel or root file system
  // check file called after its image gives no pair.
  const struct {
    const char *what;
    std::vector<std::string> files;
    UpgradeKind kind;
    const char *image;  // nullptr: no pair
    const char *sue;
  } cases[] = {
      {"patch pair", {"patch_QM730.bin", "patch_QM730.sue"}, UPGRADE_PATCH, "patch_QM730.bin", "patch_QM730.sue"},
      {"patch pair, capital extensions", {"patch_QM730.BIN", "patch_QM730.SUE"}, UPGRADE_PATCH,
       "patch_QM730.BIN", "patch_QM730.SUE"},
      {"a third candidate", {"patch_QM730.bin", "patch_QM730.sue", "patch_QM730b.sue"}, UPGRADE_PATCH,
       nullptr, nullptr},
      {"two check files", {"patch_QM730a.sue", "patch_QM730b.sue"}, UPGRADE_PATCH, nullptr, nullptr},
      {"two images", {"patch_QM730a.bin", "patch_QM730b.bin"}, UPGRADE_PATCH, nullptr, nullptr},
      {"one file", {"patch_QM730.bin"}, UPGRADE_PATCH, nullptr, nullptr},
      {"other files do not count", {"patch_QM730.bin", "patch_QM730.sue", "README.txt", "patch.sh"},
       UPGRADE_PATCH, "patch_QM730.bin", "patch_QM730.sue"},
      {"kernel named after its image: refused", {"uImage_QM730", "uImage_QM730.sue"}, UPGRADE_KERNEL,
       nullptr, nullptr},
      {"kernel check file named otherwise", {"uImage_QM730", "uImage_check.sue"}, UPGRADE_KERNEL,
       "uImage_QM730", "uImage_check.sue"},
      {"root file system named after its image: refused", {"cramfsImage_QM730", "cramfsImage_QM730.sue"},
       UPGRADE_ROOTFS, nullptr, nullptr},
      {"kernel files are not patch candidates", {"uImage_QM730", "uImage_check.sue"}, UPGRADE_PATCH,
       nullptr, nullptr},
  };
  TestBoard board;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is emptied first, since a file left from the previous case would count as a
    // further candidate.
    plat_system("rm -rf /mnt/mmc/Roadlens/System/upgrade");
    for (const auto &f : c.files) board.write_file(dir + f, "x");
    char image[256] = "", sue[256] = "";
    // One size is passed for both buffers, so they must be equally long.
    const int rc = find_upgrade_pair(c.kind, image, sue, sizeof image);
    if (!c.image) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(image, dir + c.image);
    EXPECT_EQ(sue, dir + c.sue);
    // A buffer too short for the paths gives no pair rather than a cut path.
    char small_image[40], small_sue[40];
    // The folder alone takes 33 characters. Even the shortest image name here, the 12 of
    // "uImage_QM730", needs 46 bytes with its NUL, so 40 is too short for every pair in the table.
    EXPECT_EQ(find_upgrade_pair(c.kind, small_image, small_sue, sizeof small_image), -1);
  }
  plat_system("rm -rf /mnt/mmc/Roadlens/System/upgrade");
  char image[256], sue[256];
  // After the removal above the folder itself is missing, which must give the same result as a
  // folder without a pair.
  EXPECT_EQ(find_upgrade_pair(UPGRADE_PATCH, image, sue, sizeof image), -1) << "no upgrade folder";
}

}  // namespace
