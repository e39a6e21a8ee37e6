// soundsink: where the board's sound goes. The board's ALSA configuration routes the "default"
// PCM to a file plugin that pipes every opened stream into "board-standin soundsink". The sink
// keeps each played stream as a WAVE file, in order, so tests hear every prompt, not only the
// last: "<root>/.board/sound/NNNN.wav", a copy as "out.wav", and one line per stream in
// "<root>/.board/sound/played" ("NNNN.wav <board time, ms since 1970> <bytes> <format> <rate> Hz
// <channels> ch").
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/board.h"
#include "platform/plat.h"
#include "standins.h"

namespace standins {
namespace {

void put_le32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The plugin cannot seek back in a pipe, so the RIFF and data lengths of its header are left
// unfinished; they are set here from what arrived.
void finish_header(std::string &wav) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return;
  put_le32(wav, 4, static_cast<uint32_t>(wav.size() - 8));
  size_t pos = 12;
  while (pos + 8 <= wav.size()) {
    uint32_t len = static_cast<uint8_t>(wav[pos + 4]) | static_cast<uint8_t>(wav[pos + 5]) << 8 |
                   static_cast<uint8_t>(wav[pos + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(wav[pos + 7])) << 24;
    if (wav.compare(pos, 4, "data") == 0) {
      put_le32(wav, pos + 4, static_cast<uint32_t>(wav.size() - pos - 8));
      return;
    }
    pos += 8 + len + (len & 1);
  }
}

uint32_t get_le(const std::string &b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// "S16_LE 16000 Hz 1 ch" from the stream's "fmt " chunk, "unknown format" without one.
std::string describe(const std::string &wav) {
  size_t pos = 12;
  while (wav.size() >= 12 && pos + 8 <= wav.size()) {
    uint32_t len = get_le(wav, pos + 4, 4);
    if (wav.compare(pos, 4, "fmt ") == 0 && len >= 16 && pos + 24 <= wav.size()) {
      uint32_t tag = get_le(wav, pos + 8, 2), ch = get_le(wav, pos + 10, 2), rate = get_le(wav, pos + 12, 4);
      uint32_t align = get_le(wav, pos + 20, 2), bits = get_le(wav, pos + 22, 2);
      std::string fmt = "PCM" + std::to_string(bits);
      if (tag == 1 && bits == 8) fmt = "U8";
      else if (tag == 1 && bits == 16) fmt = "S16_LE";
      else if (tag == 1 && bits == 24) fmt = ch && align / ch == 3 ? "S24_3LE" : "S24_LE";
      else if (tag == 1 && bits == 32) fmt = "S32_LE";
      else if (tag == 3) fmt = "FLOAT" + std::to_string(bits);
      return fmt + " " + std::to_string(rate) + " Hz " + std::to_string(ch) + " ch";
    }
    pos += 8 + len + (len & 1);
  }
  return "unknown format";
}

int write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int soundsink_main(const Args &) {
  std::string wav;
  char buf[65536];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    wav.append(buf, static_cast<size_t>(n));
  }
  finish_header(wav);
  std::string dir = board::private_path("sound");
  mkdir(dir.c_str(), 0755);
  // The next free number; O_EXCL keeps two streams that end together apart.
  int fd = -1;
  char name[32];
  for (int i = 1; i < 1000000 && fd < 0; i++) {
    snprintf(name, sizeof name, "%04d.wav", i);
    fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    say("soundsink", "%s: %s", dir.c_str(), strerror(errno));
    return 1;
  }
  int rc = write_all(fd, wav);
  close(fd);
  std::string tmp = dir + "/.out." + std::to_string(getpid());
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) {
    if (write_all(out, wav) != 0) rc = -1;
    close(out);
    if (rename(tmp.c_str(), (dir + "/out.wav").c_str()) != 0) rc = -1;
  }
  FILE *log = fopen((dir + "/played").c_str(), "a");
  if (log) {
    fprintf(log, "%s %llu %zu %s\n", name, static_cast<unsigned long long>(plat_now_ms()), wav.size(),
            describe(wav).c_str());
    fclose(log);
  }
  return rc == 0 ? 0 : 1;
}

}  // namespace standins
