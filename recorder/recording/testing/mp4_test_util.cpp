// Test helpers for the MP4 writer (see mp4_test_util.h).
#include "mp4_test_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

// Keeps a written MP4 file in a string and takes it apart again without the writer's own code. The
// sink appends, patches in place, and can fail or shorten calls on demand. Reading is layered:
// big-endian fields, boxes laid side by side, a path walk through nested boxes, then the sample
// headers in mdat and entry tables. Malformed input gives zeros, an empty result or the part read
// so far.
ssize_t MemSink::Writev(const struct iovec *iov, int iovcnt) {
  ++calls;
  if (fail_at && calls == fail_at) { errno = fail_errno; return -1; }
  // One budget covers the whole call, not each buffer: with max_chunk 10 and buffers of 6 and 8
  // bytes, 6 + 4 bytes are stored and 10 is returned.
  size_t budget = max_chunk ? max_chunk : SIZE_MAX, n = 0;
  for (int i = 0; i < iovcnt && budget > 0; i++) {
    size_t k = iov[i].iov_len < budget ? iov[i].iov_len : budget;
    bytes.append(static_cast<const char *>(iov[i].iov_base), k);
    budget -= k;
    n += k;
  }
  return static_cast<ssize_t>(n);
}

ssize_t MemSink::Pwrite(const void *buf, size_t len, uint64_t offset) {
  ++calls;
  if (fail_at && calls == fail_at) { errno = fail_errno; return -1; }
  // A patch past the end first grows the string with zero bytes.
  if (offset + len > bytes.size()) bytes.resize(offset + len);
  memcpy(&bytes[offset], buf, len);
  return static_cast<ssize_t>(len);
}

uint16_t be16(const std::string &s, size_t at) {
  if (at + 2 > s.size()) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}
uint32_t be32(const std::string &s, size_t at) {
  if (at + 4 > s.size()) return 0;
  return static_cast<uint32_t>(be16(s, at)) << 16 | be16(s, at + 2);
}
uint64_t be64(const std::string &s, size_t at) {
  return static_cast<uint64_t>(be32(s, at)) << 32 | be32(s, at + 4);
}

std::vector<Box> read_boxes(const std::string &s, size_t from, size_t to, bool *ok) {
  std::vector<Box> out;
  if (ok) *ok = true;
  size_t at = from;
  while (at + 8 <= to) {
    Box b;
    b.offset = at;
    b.type = s.substr(at + 4, 4);
    uint32_t size = be32(s, at);
    b.size = size == 0 ? to - at : size;
    // A size below 8 cannot even hold the header. This also stops at size 1, the mark of a 64-bit
    // size, which is not read here.
    if (b.size < 8 || at + b.size > to) {
      if (ok) *ok = false;
      break;
    }
    out.push_back(b);
    at += b.size;
  }
  if (at != to && ok) *ok = false;
  return out;
}

namespace {
// Bytes of fixed fields before the first child, e.g. version and flags (4) plus entry count (4) in
// stsd.
size_t child_skip(const std::string &type) {
  if (type == "stsd" || type == "dref") return 8;
  if (type == "avc1") return 78;
  if (type == "mp4a") return 28;
  return 0;
}
}  // namespace

Box find_box(const std::string &s, const std::string &path) {
  size_t from = 0, to = s.size();
  Box found;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    size_t want = 0;
    std::string type = part;
    size_t br = part.find('[');
    if (br != std::string::npos) {
      type = part.substr(0, br);
      want = std::stoul(part.substr(br + 1));
    }
    bool hit = false;
    size_t seen = 0;
    for (const Box &b : read_boxes(s, from, to)) {
      if (b.type != type) continue;
      // Only boxes of the wanted type are counted, so trak[1] is the second trak whatever lies
      // between.
      if (seen++ != want) continue;
      found = b;
      hit = true;
      break;
    }
    if (!hit) return Box{};
    from = found.body() + child_skip(found.type);
    to = found.offset + found.size;
  }
  return found;
}

std::vector<RecoveredSample> read_recovery_headers(const std::string &s, bool *complete) {
  std::vector<RecoveredSample> out;
  Box mdat = find_box(s, "mdat");
  *complete = false;
  if (mdat.type.empty()) return out;
  size_t at = mdat.body(), end = mdat.offset + mdat.size;
  while (at + 16 <= end) {
    RecoveredSample r;
    r.kind = be16(s, at);
    r.key = be16(s, at + 2);
    r.time_offset = be32(s, at + 4);
    r.size = be32(s, at + 8);
    r.data_offset = at + 16;
    // A header at 48 with size 100 has its data at 64 and the next header at 164. A nonzero last
    // word or data past mdat ends the walk, keeping the samples found so far.
    if (be32(s, at + 12) != 0 || r.data_offset + r.size > end) return out;
    out.push_back(r);
    at = r.data_offset + r.size;
  }
  *complete = (at == end);
  return out;
}

std::vector<std::vector<uint32_t>> read_table(const std::string &s, const Box &b, int width, size_t skip) {
  std::vector<std::vector<uint32_t>> rows;
  size_t count_at = b.body() + 4 + skip;
  uint32_t n = be32(s, count_at);
  size_t at = count_at + 4;
  // The box end also bounds the loop, so a count that is too large gives fewer rows.
  for (uint32_t i = 0; i < n && at + 4 * width <= b.offset + b.size; i++) {
    std::vector<uint32_t> row;
    for (int k = 0; k < width; k++, at += 4) row.push_back(be32(s, at));
    rows.push_back(row);
  }
  return rows;
}

std::string read_file(const std::string &host_path) {
  std::ifstream f(host_path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string shell_output(const std::string &cmd) {
  std::string out;
  // The parentheses make the redirection cover every command in the line, not just the last.
  FILE *p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> annexb_nal_units(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && (s[i + 2] == 1 || (i + 4 <= s.size() && s[i + 2] == 0 && s[i + 3] == 1))) {
      size_t sc = s[i + 2] == 1 ? 3 : 4;
      // A unit ends where the next start code begins, less trailing zeros: 00 00 00 01 65 AA 00 00
      // 01 41 gives 65 AA and 41.
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) end--;
        out.push_back(s.substr(start, end - start));
      }
      i += sc;
      start = i;
    } else {
      i++;
    }
  }
  if (start != std::string::npos && start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> adts_frames(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i + 7 <= s.size() && static_cast<uint8_t>(s[i]) == 0xFF) {
    const size_t hl = (s[i + 1] & 1) ? 7 : 9;  // protection_absent = 0: a 2-byte CRC follows
    // The 13-bit length includes the header: bytes 3 to 5 of 00 10 60 give 128 + 3 = 131, so 124
    // raw bytes after a 7-byte header.
    const size_t len =
        ((s[i + 3] & 3) << 11) | (static_cast<uint8_t>(s[i + 4]) << 3) | (static_cast<uint8_t>(s[i + 5]) >> 5);
    if (len < hl || i + len > s.size()) break;
    out.push_back(s.substr(i + hl, len - hl));
    i += len;
  }
  return out;
}
