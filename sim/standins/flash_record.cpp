// Records of the raw NAND partitions (see flash_record.h).
#include "flash_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>

#include "platform/board.h"

namespace standins {
namespace {

// Keeps the board's flash state in small text files, so that tools running as separate processes,
// and the tests steering them, share it. The fail_writes and hold_nth files each hold a decimal
// count that is lowered by one per use, while the held file marks a waiting tool and its removal
// ends the wait. Partition records are replaced through a temporary file; the counts are rewritten
// in place without a lock, which relies on the tools running in turn.
std::string record_path(int mtd) { return board::private_path("flash") + "/mtd" + std::to_string(mtd); }

std::string fail_path() { return board::private_path("flash") + "/fail_writes"; }
std::string hold_path() { return board::private_path("flash") + "/hold_nth"; }
std::string held_path() { return board::private_path("flash") + "/held"; }

// Makes the folder on first use; one that exists already is fine. The fclose result counts because
// buffered text may reach the disk only there.
int write_count(const std::string &path, int count) {
  std::string dir = board::private_path("flash");
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) return -1;
  fprintf(f, "%d\n", count);
  return fclose(f) == 0 ? 0 : -1;
}

}  // namespace

int flash_fail_set(int count) {
  std::string dir = board::private_path("flash");
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  FILE *f = fopen(fail_path().c_str(), "w");
  if (f == nullptr) return -1;
  fprintf(f, "%d\n", count);
  return fclose(f) == 0 ? 0 : -1;
}

bool flash_fail_take(void) {
  // One MTD tool runs at a time on a board (the flash writer runs them in turn).
  FILE *f = fopen(fail_path().c_str(), "r");
  if (f == nullptr) return false;
  int left = 0;
  if (fscanf(f, "%d", &left) != 1) left = 0;
  fclose(f);
  // A count of 2 fails two writes, leaving 1 and then 0 in the file; from then on this returns
  // false.
  if (left <= 0) return false;
  flash_fail_set(left - 1);
  return true;
}

int flash_hold_set(int nth) {
  // A leftover marker would make flash_held report a waiting tool before one has reached its turn.
  // Removing it also lets go a tool that is waiting now.
  unlink(held_path().c_str());
  return write_count(hold_path(), nth);
}

void flash_hold_wait(const char *tool) {
  FILE *f = fopen(hold_path().c_str(), "r");
  if (f == nullptr) return;
  int left = 0;
  if (fscanf(f, "%d", &left) != 1) left = 0;
  fclose(f);
  if (left <= 0) return;
  write_count(hold_path(), left - 1);
  // Armed with 2, the first tool stores 1 and goes on, the second stores 0 and waits, and a third
  // finds 0 and returns above.
  if (left != 1) return;
  if (write_count(held_path(), 1) != 0) return;
  board::log_command(std::string("# ") + tool + " held until boardctl flash release");
  // Real time, not the board's clock: the test that holds the tool releases it.
  for (int i = 0; i < 600 * 100 && access(held_path().c_str(), F_OK) == 0; i++) usleep(10 * 1000);
  // After a time-out the marker is still there and would keep flash_held true; after a release
  // this finds nothing to remove.
  unlink(held_path().c_str());
}

bool flash_held(void) { return access(held_path().c_str(), F_OK) == 0; }

int flash_release(void) {
  // Also disarms a hold whose turn has not come yet, so no later tool stops for it.
  unlink(hold_path().c_str());
  return unlink(held_path().c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

FlashRecord flash_record_read(int mtd) {
  FlashRecord rec;
  std::ifstream f(record_path(mtd));
  std::string line;
  while (std::getline(f, line)) {
    // Splits at the first '=', so a value, such as an image path, may hold more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "state") rec.state = value;
    else if (key == "image") rec.image = value;
    else if (key == "offset") rec.offset = strtoull(value.c_str(), nullptr, 10);
    else if (key == "bytes") rec.bytes = strtoull(value.c_str(), nullptr, 10);
    else if (key == "sha256") rec.sha256 = value;
  }
  return rec;
}

int flash_record_write(int mtd, const FlashRecord &rec) {
  std::string dir = board::private_path("flash");
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  std::string path = record_path(mtd), tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return -1;
  fprintf(f, "state=%s\nimage=%s\noffset=%llu\nbytes=%llu\nsha256=%s\n", rec.state.c_str(),
          rec.image.c_str(), static_cast<unsigned long long>(rec.offset),
          static_cast<unsigned long long>(rec.bytes), rec.sha256.c_str());
  if (fclose(f) != 0) return -1;
  // The temporary file lies in the same folder, so the rename swaps the record in one step and a
  // reader sees either the old or the new one.
  return rename(tmp.c_str(), path.c_str());
}

std::string sha256_hex(const void *data, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    // High half first: byte 0x3a becomes "3a", and the 32 bytes of a SHA-256 give 64 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace standins
