// flash_eraseall and nandwrite on the board's NAND. The raw partitions are the board's
// "/dev/mtdN" files; the data partition (mtd4, yaffs2, mounted at /mnt/nand) is the NAND tree
// itself, so erasing it empties /mnt/nand. NAND programming can only clear bits: a page written
// without an erase before keeps the AND of old and new data, as on the chip. Each tool leaves a
// record of what the partition now holds (flash_record.h); a board set to cut the power during a
// write ("boardctl flash cut N") loses it halfway through the N-th write; one set to fail writes
// ("boardctl flash fail N") ends each of the next N writes halfway with an I/O error.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "board_layout.h"
#include "board_paths.h"
#include "board_procs.h"
#include "flash_record.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "standins.h"

namespace standins {
namespace {

using boardctl::kMtd;
using boardctl::kNandEraseBlock;
using boardctl::kNandPageSize;

// The partition a device path names ("/dev/mtd3", "/dev/mtdblock3"); nullptr when none.
const boardctl::MtdInfo *partition(const std::string &dev) {
  const char *num = nullptr;
  if (dev.compare(0, 13, "/dev/mtdblock") == 0) num = dev.c_str() + 13;
  else if (dev.compare(0, 8, "/dev/mtd") == 0) num = dev.c_str() + 8;
  if (num == nullptr || *num == '\0') return nullptr;
  char *end;
  long n = strtol(num, &end, 10);
  if (*end != '\0') return nullptr;
  for (const boardctl::MtdInfo &m : kMtd)
    if (m.index == n) return &m;
  return nullptr;
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *ftw) {
  if (ftw->level == 0) return 0;
  return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

// Resolves the device argument of an MTD tool; prints the tool's message on failure.
const boardctl::MtdInfo *open_target(const char *me, const std::string &arg, std::string *dev) {
  struct stat st;
  const boardctl::MtdInfo *m = nullptr;
  if (to_device_path(arg, dev)) m = partition(*dev);
  if (m == nullptr || plat_stat(dev->c_str(), &st) != 0) {
    say(me, "%s: unable to open: %s", arg.c_str(), strerror(ENOENT));
    return nullptr;
  }
  return m;
}

// The board loses its power: every program of the board ends at once, this one last.
[[noreturn]] void power_cut(const std::string &dev) {
  board::log_command("# power cut while writing " + dev);
  std::vector<BoardProcess> procs;
  for (const BoardProcess &p : board_processes())
    if (p.pid != getpid()) procs.push_back(p);
  end_processes(procs, SIGKILL, 0);
  _exit(128 + SIGKILL);
}

}  // namespace

int flash_eraseall_main(const Args &args) {
  const char *me = "flash_eraseall";
  bool quiet = false;
  std::string target;
  for (const std::string &a : args) {
    if (a == "-q" || a == "--quiet") quiet = true;
    else if (!a.empty() && a[0] == '-') continue;  // -j (jffs2 markers): nothing to mark here
    else target = a;
  }
  if (target.empty()) {
    say(me, "usage: flash_eraseall [-jq] MTD_DEVICE");
    return 1;
  }
  std::string dev;
  const boardctl::MtdInfo *m = open_target(me, target, &dev);
  if (m == nullptr) return 1;
  flash_hold_wait(me);
  if (m->size == 0) {
    // The data partition: its content is the NAND tree.
    if (nftw(nand_tree().c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) {
      say(me, "%s: MTD Erase failure: %s", dev.c_str(), strerror(errno));
      return 1;
    }
    if (!quiet) printf("Erased the data partition %s\n", dev.c_str());
    return 0;
  }
  int fd = plat_open(dev.c_str(), O_RDWR);
  if (fd < 0) {
    say(me, "%s: %s", dev.c_str(), strerror(errno));
    return 1;
  }
  std::vector<unsigned char> ff(kNandEraseBlock, 0xff);
  for (uint32_t off = 0; off < m->size; off += kNandEraseBlock) {
    if (plat_pwrite(fd, ff.data(), ff.size(), off) != static_cast<ssize_t>(ff.size())) {
      say(me, "%s: MTD Erase failure: %s", dev.c_str(), strerror(errno));
      plat_close(fd);
      return 1;
    }
  }
  plat_close(fd);
  FlashRecord erased;
  erased.state = "erased";
  flash_record_write(m->index, erased);
  if (!quiet) printf("Erased %u Kibyte @ 0 -- 100 %% complete.\n", m->size / 1024);
  return 0;
}

int nandwrite_main(const Args &args) {
  const char *me = "nandwrite";
  bool pad = false, quiet = false;
  long start = 0;
  Args plain;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    if (a == "-p" || a == "--pad") pad = true;
    else if (a == "-q" || a == "--quiet") quiet = true;
    else if ((a == "-s" || a == "--start") && i + 1 < args.size()) start = strtol(args[++i].c_str(), nullptr, 0);
    else if (!a.empty() && a[0] == '-') continue;  // -a (autoplace), -m, -o: no effect here
    else plain.push_back(a);
  }
  if (plain.size() != 2) {
    say(me, "usage: nandwrite [-apq] [-s START] MTD_DEVICE INPUTFILE");
    return 1;
  }
  std::string dev, src;
  const boardctl::MtdInfo *m = open_target(me, plain[0], &dev);
  if (m == nullptr) return 1;
  if (m->size == 0) {
    say(me, "%s holds the yaffs2 data partition; unpack files into /mnt/nand instead", dev.c_str());
    return 1;
  }
  flash_hold_wait(me);
  if (start < 0 || start % kNandPageSize != 0) {
    say(me, "The start address is not page-aligned !");
    return 1;
  }
  if (!to_device_path(plain[1], &src)) {
    say(me, "%s: not a path of this board", plain[1].c_str());
    return 1;
  }
  // The image is streamed page by page, as the real tool does; its size is judged first, so a
  // misfit is refused before any page is written.
  const int in = plat_open(src.c_str(), O_RDONLY);
  if (in < 0) {
    say(me, "%s: %s", src.c_str(), strerror(errno));
    return 1;
  }
  struct stat ist;
  if (fstat(in, &ist) != 0 || !S_ISREG(ist.st_mode)) {
    say(me, "%s: not a regular file", src.c_str());
    plat_close(in);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(ist.st_size);
  uint64_t total = size;
  if (size % kNandPageSize != 0) {
    if (!pad) {
      say(me, "Input file is not page aligned");
      plat_close(in);
      return 1;
    }
    total += kNandPageSize - size % kNandPageSize;
  }
  if (static_cast<uint64_t>(start) + total > m->size) {
    say(me, "Image %llu bytes, NAND page %u bytes, device size %u bytes", static_cast<unsigned long long>(size),
        kNandPageSize, m->size);
    say(me, "Input file does not fit into device");
    plat_close(in);
    return 1;
  }
  int fd = plat_open(dev.c_str(), O_RDWR);
  if (fd < 0) {
    say(me, "%s: %s", dev.c_str(), strerror(errno));
    plat_close(in);
    return 1;
  }
  FlashRecord rec;
  rec.state = "writing";
  rec.image = src;
  rec.offset = static_cast<uint64_t>(start);
  rec.bytes = total;
  flash_record_write(m->index, rec);
  // A power cut planned for this write lands after half of its pages.
  uint64_t cut_at = UINT64_MAX;
  if (board::State *st = board::state()) {
    int32_t n = st->mtd_cut_nth.load();
    while (n > 0 && !st->mtd_cut_nth.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 1) cut_at = total / kNandPageSize / 2 * kNandPageSize;
  }
  // A write planned to fail ends with an I/O error after half of its pages, as a worn block does.
  uint64_t fail_at = UINT64_MAX;
  if (flash_fail_take()) fail_at = total / kNandPageSize / 2 * kNandPageSize;
  EVP_MD_CTX *sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::string page(kNandPageSize, '\0'), data(kNandPageSize, '\0');
  int rc = 0;
  for (uint64_t off = 0; off < total; off += kNandPageSize) {
    if (off == cut_at) power_cut(dev);
    if (off == fail_at) {
      say(me, "%s: write error at offset 0x%llx: %s", dev.c_str(),
          static_cast<unsigned long long>(start + off), strerror(EIO));
      rc = 1;
      break;
    }
    // One page of the image, padded with erased bytes past its end.
    size_t got = 0;
    while (got < kNandPageSize && off + got < size) {
      const ssize_t n = read(in, &data[got], kNandPageSize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < kNandPageSize && off + got < size) {
      say(me, "%s: read error", src.c_str());
      rc = 1;
      break;
    }
    for (size_t i = got; i < kNandPageSize; i++) data[i] = '\xff';
    EVP_DigestUpdate(sha, data.data(), kNandPageSize);
    const uint64_t at = static_cast<uint64_t>(start) + off;
    if (!quiet && at % kNandEraseBlock == 0)
      printf("Writing data to block %llu at offset 0x%llx\n",
             static_cast<unsigned long long>(at / kNandEraseBlock), static_cast<unsigned long long>(at));
    ssize_t old = pread(fd, &page[0], kNandPageSize, static_cast<off_t>(at));
    if (old < 0) old = 0;
    for (ssize_t i = old; i < static_cast<ssize_t>(kNandPageSize); i++) page[i] = '\xff';
    for (size_t i = 0; i < kNandPageSize; i++) page[i] = static_cast<char>(page[i] & data[i]);
    if (plat_pwrite(fd, page.data(), kNandPageSize, static_cast<off_t>(at)) != static_cast<ssize_t>(kNandPageSize)) {
      say(me, "%s: write error: %s", dev.c_str(), strerror(errno));
      rc = 1;
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(sha, md, &md_len);
  EVP_MD_CTX_free(sha);
  plat_close(in);
  if (rc != 0) {
    plat_close(fd);
    return rc;
  }
  static const char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < md_len; i++) {
    rec.sha256 += digits[md[i] >> 4];
    rec.sha256 += digits[md[i] & 15];
  }
  plat_close(fd);
  rec.state = "written";
  flash_record_write(m->index, rec);
  return 0;
}

}  // namespace standins
