// The firmware package check: package checksum, check files and the search for image pairs.
#include "package_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "platform/plat.h"

// Decides whether an image and its check file belong together, and finds such pairs in the upgrade
// folder. Tables built by makeCRCtable drive calcCRC, on which the file checksum and the three
// check words rest; both check functions compare the first word, then try the model tag and after
// it the universal tag. The tables must be built before any checksum is taken. Nothing is shared
// between calls: each check allocates its own tables and frees them, and the verdict goes back
// through the caller's pointer.
const uint32_t PACKAGE_POLY = ROADLENS_PACKAGE_POLY;
const char PACKAGE_UNIVERSAL_TAG[8] = ROADLENS_UNIVERSAL_TAG;
const char PACKAGE_MODEL_TAG[8] = "730";
const char UPGRADE_DIR[] = "/mnt/mmc/Roadlens/System/upgrade/";

// Seven characters leave room for the closing zero within the 8 bytes that are checksummed.
static_assert(sizeof(ROADLENS_UNIVERSAL_TAG) <= 8, "the universal tag has at most 7 characters");

// Advances a checksum register over 8 zero bytes.
static inline uint32_t zero8(const uint32_t (*t)[256], uint32_t r) {
  // The lowest byte leaves the register first and still has seven bytes after it, hence t[7]; the
  // highest byte has four after it, hence t[4].
  return t[7][r & 0xFF] ^ t[6][(r >> 8) & 0xFF] ^ t[5][(r >> 16) & 0xFF] ^ t[4][r >> 24];
}

void makeCRCtable(CRCTable *table, uint32_t poly) {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // The register shifts right, lowest bit first, and the polynomial is added by XOR whenever a 1
    // bit drops out.
    for (int k = 0; k < 8; k++) c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
    table->t[0][i] = c;
  }
  // t[k][i]: the byte i followed by k zero bytes.
  for (int k = 1; k < 8; k++) {
    for (int i = 0; i < 256; i++) {
      const uint32_t prev = table->t[k - 1][i];
      // One more zero byte is an ordinary byte step with input 0, so each table follows from the
      // one before and k must rise from 1.
      table->t[k][i] = table->t[0][prev & 0xFF] ^ (prev >> 8);
    }
  }
  // Moving the register over CRC_LANE zero bytes is linear in its bits: move each bit once,
  // then each z entry is the sum of the moved bits it holds.
  uint32_t bit[32];
  for (int b = 0; b < 32; b++) {
    uint32_t r = 1u << b;
    // 1024 / 8 = 128 steps of eight zero bytes.
    for (size_t n = 0; n < CRC_LANE; n += 8) r = zero8(table->t, r);
    bit[b] = r;
  }
  for (int k = 0; k < 4; k++) {
    for (int i = 0; i < 256; i++) {
      uint32_t r = 0;
      // Table k covers register bits 8k to 8k+7: z[1][3] is bit[8] ^ bit[9].
      for (int b = 0; b < 8; b++)
        if (i & (1 << b)) r ^= bit[8 * k + b];
      table->z[k][i] = r;
    }
  }
}

static inline uint32_t load_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One step of eight bytes on register c.
static inline uint32_t step8(const uint32_t (*t)[256], uint32_t c, const unsigned char *p) {
  // The register is added to the first four bytes alone, since it is 32 bits wide. After that each
  // byte is looked up by how many bytes of the step follow it: p[0] has seven and uses t[7], p[7]
  // has none and uses t[0].
  const uint32_t a = load_le32(p) ^ c;
  const uint32_t b = load_le32(p + 4);
  return t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
         t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
}

// Moves register r over CRC_LANE zero bytes.
static inline uint32_t zero_lane(const uint32_t (*z)[256], uint32_t r) {
  return z[0][r & 0xFF] ^ z[1][(r >> 8) & 0xFF] ^ z[2][(r >> 16) & 0xFF] ^ z[3][r >> 24];
}

static_assert(CRC_LANE % 8 == 0, "lanes are whole steps");

// The register is inverted on entry and again on return. The two cancel between chained calls, so
// a buffer may be split anywhere without changing the result, and a size of 0 returns crc
// unchanged.
uint32_t calcCRC(const CRCTable *table, const void *data, size_t size, uint32_t crc) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  const uint32_t(*t)[256] = table->t;
  uint32_t c = ~crc;
  // Four lanes at once: the register over A then B is the register over A moved over |B| zero
  // bytes, plus the register over B started from 0.
  while (size >= 4 * CRC_LANE) {
    // Lane 0 alone carries the incoming register. The others start from 0, because what precedes
    // them is added when the lanes are joined.
    uint32_t c0 = c, c1 = 0, c2 = 0, c3 = 0;
    for (size_t i = 0; i < CRC_LANE; i += 8) {
      c0 = step8(t, c0, p + i);
      c1 = step8(t, c1, p + CRC_LANE + i);
      c2 = step8(t, c2, p + 2 * CRC_LANE + i);
      c3 = step8(t, c3, p + 3 * CRC_LANE + i);
    }
    // Joins from left to right: after this line c covers the first 2048 bytes, then 3072, then all
    // 4096. Changing the order would change the checksum.
    c = zero_lane(table->z, c0) ^ c1;
    c = zero_lane(table->z, c) ^ c2;
    c = zero_lane(table->z, c) ^ c3;
    p += 4 * CRC_LANE;
    size -= 4 * CRC_LANE;
  }
  // Fewer than 4096 bytes are left here; whole groups of eight go first, then up to seven single
  // bytes.
  while (size >= 8) {
    c = step8(t, c, p);
    p += 8;
    size -= 8;
  }
  while (size--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

int getFileCRC(const CRCTable *table, int fd, uint32_t *crc) {
  static_assert(CRC_BLOCK % 8 == 0, "blocks are whole steps of the checksum");
  unsigned char *buf = static_cast<unsigned char *>(malloc(CRC_BLOCK));
  if (!buf) return -1;
  uint32_t c = 0;
  int rc = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, CRC_BLOCK);
    if (n < 0) {
      // An interrupted read took no data, so it is repeated and the checksum so far stays valid.
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    if (n == 0) break;
    // A read may return less than a full block; continuing from c gives the same checksum however
    // the file is divided.
    c = calcCRC(table, buf, static_cast<size_t>(n), c);
  }
  free(buf);
  // The caller's value is untouched when a read fails.
  if (rc == 0) *crc = c;
  return rc;
}

void sue_words(const CRCTable *table, uint32_t image_crc, const char tag[PACKAGE_TAG_LEN],
               uint32_t words[3]) {
  // Split by shifts, so the byte order is the same on any processor. It is the reverse of the
  // order in which sue_encode stores the word.
  const unsigned char le[4] = {static_cast<unsigned char>(image_crc), static_cast<unsigned char>(image_crc >> 8),
                               static_cast<unsigned char>(image_crc >> 16),
                               static_cast<unsigned char>(image_crc >> 24)};
  words[0] = image_crc;
  // Continuing from the image checksum ties the tag word to this image: the same tag gives other
  // words for an image with another checksum.
  words[1] = calcCRC(table, tag, PACKAGE_TAG_LEN, image_crc);
  words[2] = calcCRC(table, le, sizeof le, words[1]);
}

void sue_encode(const uint32_t words[3], unsigned char out[SUE_FILE_LEN]) {
  for (int w = 0; w < 3; w++) {
    // The shifts run 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78.
    for (int b = 0; b < 4; b++) out[w * 4 + b] = static_cast<unsigned char>(words[w] >> (24 - 8 * b));
  }
}

static uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Reads up to `len` bytes; the count read, or -1.
static ssize_t read_full(int fd, unsigned char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

int check_sue_file(const char *image_path, const char *sue_path, int *verdict) {
  // Failure is the default, and just the two tag matches set 0, so each early jump to the exit
  // reports a fail. The variables are declared up here because a goto may not jump past an
  // initialised declaration in C++.
  int result = 1;
  int sue = -1;
  unsigned char words[SUE_FILE_LEN];
  ssize_t got = 0;
  uint32_t s = 0;
  CRCTable *table = nullptr;
  const int image = plat_open(image_path, O_RDONLY);
  if (image < 0) {
    printf("Source File OPEN ERROR [errno:%d]\n", errno);
    return 1;
  }
  sue = plat_open(sue_path, O_RDONLY);
  if (sue < 0) {
    printf("CRC File OPEN ERROR [errno:%d]\n", errno);
    goto out;
  }
  // Just the first word is read now; the tag words are fetched once it has matched, so a wrong
  // image is refused without them.
  got = read_full(sue, words, 4);
  if (got < 4) {
    // A short file is not a system error, so 0 is printed instead of a stale errno.
    printf("CRC File READ ERROR [errno:%d]\n", got < 0 ? errno : 0);
    goto out;
  }
  table = static_cast<CRCTable *>(malloc(sizeof *table));
  if (!table) goto out;
  makeCRCtable(table, PACKAGE_POLY);
  if (getFileCRC(table, image, &s) != 0) {
    printf("Source File READ ERROR [errno:%d]\n", errno);
    goto out;
  }
  // The verdict stays as it was on this path; SUE_VERDICT_FAILED is kept for an image whose own
  // checksum was right.
  if (be32(words) != s) {
    printf("Failed ");
    goto out;
  }
  printf("sue OK %s:%s\n", image_path, sue_path);
  // A check file cut short cannot match: the missing words count as wrong.
  got = read_full(sue, words + 4, 8);
  if (got == 8) {
    uint32_t expect[3];
    sue_words(table, s, PACKAGE_MODEL_TAG, expect);
    if (be32(words + 4) == expect[1] && be32(words + 8) == expect[2]) {
      *verdict = SUE_VERDICT_MODEL;
      result = 0;
      goto out;
    }
    // expect[0] is the same for both tags, so words 1 and 2 alone tell them apart.
    sue_words(table, s, PACKAGE_UNIVERSAL_TAG, expect);
    if (be32(words + 4) == expect[1] && be32(words + 8) == expect[2]) {
      printf("universal tag passed\n");
      *verdict = SUE_VERDICT_UNIVERSAL;
      result = 0;
      goto out;
    }
  } else {
    printf("CRC File READ ERROR [errno:%d]\n", got < 0 ? errno : 0);
  }
  printf("Failed ");
  *verdict = SUE_VERDICT_FAILED;
out:
  // Reached from every exit once the image is open: table may still be null, which free accepts,
  // and sue may still be -1.
  free(table);
  if (sue >= 0) plat_close(sue);
  plat_close(image);
  fflush(stdout);
  return result;
}

int check_sue_buffer(const void *image, size_t size, const unsigned char *sue, size_t sue_len,
                     const char *image_name, const char *sue_name, int *verdict) {
  // be32 below reads four bytes, so a shorter check file must be turned away first.
  if (sue_len < 4) {
    printf("CRC File READ ERROR [errno:%d]\n", 0);
    fflush(stdout);
    return 1;
  }
  CRCTable *table = static_cast<CRCTable *>(malloc(sizeof *table));
  if (!table) return 1;
  makeCRCtable(table, PACKAGE_POLY);
  const uint32_t s = calcCRC(table, image, size, 0);
  int result = 1;
  if (be32(sue) != s) {
    printf("Failed ");
  } else {
    printf("sue OK %s:%s\n", image_name, sue_name);
    uint32_t expect[3];
    // With 4 to 11 bytes the first word can match but the tags cannot be compared, so the verdict
    // becomes SUE_VERDICT_FAILED.
    if (sue_len < static_cast<size_t>(SUE_FILE_LEN)) {
      printf("CRC File READ ERROR [errno:%d]\n", 0);
    } else {
      sue_words(table, s, PACKAGE_MODEL_TAG, expect);
      if (be32(sue + 4) == expect[1] && be32(sue + 8) == expect[2]) {
        *verdict = SUE_VERDICT_MODEL;
        result = 0;
      } else {
        sue_words(table, s, PACKAGE_UNIVERSAL_TAG, expect);
        if (be32(sue + 4) == expect[1] && be32(sue + 8) == expect[2]) {
          printf("universal tag passed\n");
          *verdict = SUE_VERDICT_UNIVERSAL;
          result = 0;
        }
      }
    }
    if (result != 0) {
      printf("Failed ");
      *verdict = SUE_VERDICT_FAILED;
    }
  }
  free(table);
  fflush(stdout);
  return result;
}

static bool ends_with_nocase(const char *name, const char *ext) {
  const size_t n = strlen(name), e = strlen(ext);
  // The length test comes first, so that the pointer never starts before the name.
  return n >= e && strcasecmp(name + n - e, ext) == 0;
}

bool upgrade_candidate(UpgradeKind kind, const char *name) {
  static const char *const prefix[UPGRADE_KIND_COUNT] = {"uImage", "cramfsImage", "patch"};
  // "uImage" and "uImage-1" (8 characters) are refused, "uImage-12" is long enough.
  if (strlen(name) <= 8) return false;
  if (strncmp(name, prefix[kind], strlen(prefix[kind])) != 0) return false;
  if (kind == UPGRADE_PATCH) return ends_with_nocase(name, ".bin") || ends_with_nocase(name, ".sue");
  return strchr(name, '.') == nullptr || ends_with_nocase(name, ".sue");
}

// Names are gathered in alphabetical order, but the roles come from the extension, not from the
// position. For a kernel, "uImage-730" with "uImage-730.sue" is refused, while "uImage-730" with
// "uImage-crc.sue" is a pair.
int find_upgrade_pair(UpgradeKind kind, char *image, char *sue, size_t len) {
  struct dirent **list = nullptr;
  const int n = plat_scandir(UPGRADE_DIR, &list, nullptr, alphasort);
  if (n < 0) return -1;
  const char *found[2] = {nullptr, nullptr};
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (!upgrade_candidate(kind, list[i]->d_name)) continue;
    if (count < 2) found[count] = list[i]->d_name;
    // Counting goes on past two, so a third candidate makes the folder ambiguous and no pair is
    // returned.
    count++;
  }
  if (kind == UPGRADE_PATCH) {
    printf("scandir cnt : %d\n", count);
    if (count == 2) printf("%s\n%s\n", found[0], found[1]);
  }
  int rc = -1;
  if (count == 2) {
    const bool sue0 = ends_with_nocase(found[0], ".sue"), sue1 = ends_with_nocase(found[1], ".sue");
    // Exactly one of the two must be a check file; two images or two check files give -1.
    if (sue0 != sue1) {
      const char *img_name = sue0 ? found[1] : found[0];
      const char *sue_name = sue0 ? found[0] : found[1];
      // snprintf returns the length it needed, so a result of len or more means a cut path. The
      // buffers may hold text even when -1 is returned.
      const int a = snprintf(image, len, "%s%s", UPGRADE_DIR, img_name);
      const int b = snprintf(sue, len, "%s%s", UPGRADE_DIR, sue_name);
      if (a >= 0 && b >= 0 && static_cast<size_t>(a) < len && static_cast<size_t>(b) < len) {
        // The kernel and root file system pairs must not be an image with a check file named
        // after it (that naming is found through the patch pair).
        if (kind == UPGRADE_PATCH || strncmp(image, sue, strlen(image)) != 0) rc = 0;
      }
    }
  }
  // The found names point into these entries, so they are freed only after the paths are built.
  for (int i = 0; i < n; i++) free(list[i]);
  free(list);
  return rc;
}
