// Pins and registers of the board as the world outside the chip sees them.
#include "board_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_layout.h"
#include "platform/plat.h"

namespace boardctl {

static std::string pin_path(int pin, const char *leaf) {
  return "/sys/class/gpio/gpio" + std::to_string(pin) + "/" + leaf;
}

int write_device_file(const char *dev_path, const std::string &content) {
  int fd = plat_open(dev_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  ssize_t n = plat_write(fd, content.data(), content.size());
  int saved = errno;
  plat_close(fd);
  if (n != static_cast<ssize_t>(content.size())) {
    errno = n < 0 ? saved : EIO;
    return -1;
  }
  return 0;
}

int read_device_file(const char *dev_path, std::string *content) {
  int fd = plat_open(dev_path, O_RDONLY);
  if (fd < 0) return -1;
  content->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) content->append(buf, static_cast<size_t>(n));
  int saved = errno;
  plat_close(fd);
  if (n < 0) {
    errno = saved;
    return -1;
  }
  return 0;
}

// The file that holds a pin's level: its value file, or, while the pin is stuck (its value file
// is a FIFO whose readers hang), the level kept aside for it.
static std::string level_path(int pin) {
  struct stat st;
  std::string value = pin_path(pin, "value");
  if (plat_stat(value.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return pin_path(pin, "value.held");
  return value;
}

int pin_level(int pin) {
  std::string text;
  if (read_device_file(level_path(pin).c_str(), &text) != 0) return -1;
  return !text.empty() && text[0] == '1' ? 1 : 0;
}

int set_pin_level(int pin, int level) {
  struct stat st;
  if (plat_stat(pin_path(pin, "value").c_str(), &st) != 0) return -1;
  return write_device_file(level_path(pin).c_str(), level ? "1\n" : "0\n");
}

bool pin_stuck(int pin) { return level_path(pin) != pin_path(pin, "value"); }

int set_pin_stuck(int pin, bool stuck) {
  std::string value = pin_path(pin, "value"), held = pin_path(pin, "value.held");
  struct stat st;
  if (plat_stat(value.c_str(), &st) != 0) return -1;
  if (stuck == S_ISFIFO(st.st_mode)) return 0;
  if (stuck) {
    std::string fifo = pin_path(pin, "value.fifo");
    plat_unlink(fifo.c_str());
    if (mkfifo(plat_path(fifo.c_str()).c_str(), 0644) != 0) return -1;
    if (plat_rename(value.c_str(), held.c_str()) != 0) return -1;
    return plat_rename(fifo.c_str(), value.c_str());
  }
  std::string text;
  if (read_device_file(held.c_str(), &text) != 0) return -1;
  // A regular file again first, so new readers no longer hang; then the reader that hangs in its
  // open of the FIFO (if any) gets the level.
  int fifo = open(plat_path(value.c_str()).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (plat_rename(held.c_str(), value.c_str()) != 0) {
    if (fifo >= 0) close(fifo);
    return -1;
  }
  if (fifo >= 0) {
    ssize_t n = write(fifo, text.data(), text.size());
    (void)n;
    close(fifo);
  }
  return 0;
}

std::string pin_direction(int pin) {
  std::string text;
  if (read_device_file(pin_path(pin, "direction").c_str(), &text) != 0) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

static int check_window(uint32_t phys) {
  if (phys < kRegWindowBase || phys + 4 > kRegWindowBase + kRegWindowSize || (phys & 3) != 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int read_register(uint32_t phys, uint32_t *value) {
  if (check_window(phys) != 0) return -1;
  int fd = plat_open("/dev/mem", O_RDONLY);
  if (fd < 0) return -1;
  uint8_t b[4];
  ssize_t n = pread(fd, b, sizeof b, phys);
  plat_close(fd);
  if (n != 4) {
    errno = EIO;
    return -1;
  }
  *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return 0;
}

int write_register(uint32_t phys, uint32_t value) {
  if (check_window(phys) != 0) return -1;
  int fd = plat_open("/dev/mem", O_WRONLY);
  if (fd < 0) return -1;
  // One aligned 4-byte write: a program that maps the window sees the old or the new word.
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  ssize_t n = plat_pwrite(fd, b, sizeof b, phys);
  int saved = errno;
  plat_close(fd);
  if (n != 4) {
    errno = n < 0 ? saved : EIO;
    return -1;
  }
  return 0;
}

}  // namespace boardctl
