// Private copies of a package's files. Each image is read from the card exactly once into memory;
// that copy is judged (check file, kind, signature entry), written to a private file in /tmp
// that the MTD tools read, and compared with what the partition holds after the write. Nothing
// that happens on the card after the read can change what is written.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "flashkeeper.h"
#include "package_check_image.h"
#include "platform/plat.h"

namespace {

constexpr size_t kStep = 65536;  // bytes per read

// Reads until `len` bytes or the end; the count read, or -1.
ssize_t read_all(int fd, unsigned char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

int fk_read_once(const char *path, uint64_t limit, std::vector<unsigned char> *out, std::string *why) {
  out->clear();
  const int fd = plat_open(path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    *why = std::string(path) + " cannot be opened: " + strerror(errno);
    return -1;
  }
  int rc = -1;
  struct stat before, after;
  if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    *why = std::string(path) + " is not a file";
  } else if (static_cast<uint64_t>(before.st_size) > limit) {
    // Refused before a byte is read: a huge (or sparse) file never fills the memory.
    *why = std::string(path) + " is " + std::to_string(before.st_size) + " bytes, larger than its place of " +
           std::to_string(limit) + " bytes";
  } else {
    // One byte more than the size is asked for, so a file that grows while it is read is seen.
    const size_t want = static_cast<size_t>(before.st_size) + 1;
    out->resize(want);
    size_t got = 0;
    bool bad = false;
    while (got < want) {
      const ssize_t n = read_all(fd, out->data() + got, want - got < kStep ? want - got : kStep);
      if (n < 0) {
        *why = std::string(path) + ": read error after " + std::to_string(got) + " bytes: " + strerror(errno);
        bad = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (!bad) {
      if (fstat(fd, &after) != 0 || got != static_cast<size_t>(before.st_size) || after.st_size != before.st_size ||
          after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        *why = std::string(path) + " changed while it was read (" + std::to_string(got) + " bytes read, " +
               std::to_string(before.st_size) + " expected)";
      } else {
        out->resize(got);
        rc = 0;
      }
    }
  }
  plat_close(fd);
  if (rc != 0) out->clear();
  return rc;
}

int fk_write_copy(const char *name, const std::vector<unsigned char> &data, mode_t mode, std::string *copy,
                  std::string *why) {
  if (plat_mkdir(FK_COPY_DIR, 0700) != 0 && errno != EEXIST) {
    *why = std::string(FK_COPY_DIR " cannot be made: ") + strerror(errno);
    return -1;
  }
  struct stat st;
  if (plat_stat(FK_COPY_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = FK_COPY_DIR " is not a folder";
    return -1;
  }
  *copy = std::string(FK_COPY_DIR "/") + name;
  plat_unlink(copy->c_str());
  const int fd = plat_open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) {
    *why = *copy + " cannot be made: " + strerror(errno);
    return -1;
  }
  size_t done = 0;
  int rc = 0;
  while (done < data.size()) {
    const ssize_t n = plat_write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = *copy + ": write error: " + strerror(n < 0 ? errno : ENOSPC);
      rc = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (plat_close(fd) != 0 && rc == 0) {
    *why = *copy + ": write error: " + strerror(errno);
    rc = -1;
  }
  if (rc != 0) plat_unlink(copy->c_str());
  return rc;
}

int fk_partition_holds(const char *device, const std::vector<unsigned char> &data, std::string *why) {
  const int fd = plat_open(device, O_RDONLY);
  if (fd < 0) {
    *why = std::string(device) + " cannot be read back: " + strerror(errno);
    return -1;
  }
  // The write command pads the last page with erased bytes (0xff): those are compared too.
  const size_t total = (data.size() + NAND_PAGE_SIZE - 1) / NAND_PAGE_SIZE * NAND_PAGE_SIZE;
  std::vector<unsigned char> page(NAND_PAGE_SIZE);
  int rc = 1;
  for (size_t off = 0; off < total; off += NAND_PAGE_SIZE) {
    const ssize_t n = read_all(fd, page.data(), NAND_PAGE_SIZE);
    if (n != static_cast<ssize_t>(NAND_PAGE_SIZE)) {
      *why = std::string(device) + ": read back error at offset " + std::to_string(off);
      rc = -1;
      break;
    }
    const size_t have = off < data.size() ? std::min<size_t>(NAND_PAGE_SIZE, data.size() - off) : 0;
    if (have > 0 && memcmp(page.data(), data.data() + off, have) != 0) {
      rc = 0;
      break;
    }
    bool erased = true;
    for (size_t i = have; i < NAND_PAGE_SIZE; i++)
      if (page[i] != 0xff) erased = false;
    if (!erased) {
      rc = 0;
      break;
    }
  }
  if (rc == 0) *why = std::string(device) + " does not hold the image";
  plat_close(fd);
  return rc;
}
