// The patch archive's listing and what it would do (see package_check_patch.h).
#include "package_check_patch.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/plat.h"

namespace {

constexpr size_t kBlock = 512;  // bytes of a tar block
constexpr unsigned long long kMaxExtended = 1 << 16;  // bytes of a long-name or pax header taken

unsigned long long octal(const unsigned char *p, size_t n) {
  // Large sizes are stored as base-256 with the top bit of the first byte set.
  if (p[0] & 0x80) {
    unsigned long long v = p[0] & 0x7f;
    for (size_t i = 1; i < n; i++) v = v << 8 | p[i];
    return v;
  }
  unsigned long long v = 0;
  for (size_t i = 0; i < n && p[i]; i++) {
    if (p[i] == ' ') continue;
    if (p[i] < '0' || p[i] > '7') break;
    v = v * 8 + (p[i] - '0');
  }
  return v;
}

std::string field(const unsigned char *p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) len++;
  return std::string(reinterpret_cast<const char *>(p), len);
}

bool read_block(FILE *in, unsigned char *b) { return fread(b, 1, kBlock, in) == kBlock; }

// Reads `size` bytes of member data (rounded up to whole blocks); keeps at most `keep` of them.
bool read_data(FILE *in, unsigned long long size, std::string *out, size_t keep) {
  unsigned char b[kBlock];
  for (unsigned long long left = size; left > 0;) {
    if (!read_block(in, b)) return false;
    const size_t n = left < kBlock ? static_cast<size_t>(left) : kBlock;
    if (out && out->size() < keep) out->append(reinterpret_cast<const char *>(b), n);
    left -= n;
  }
  return true;
}

// The records "LEN key=value\n" of a pax header. Every length is bounded by what remains of the
// header. False when a record is malformed or carries a key that changes what tar unpacks and that
// this listing does not model (a size, anything but the names and the times).
bool pax_records(const std::string &data, std::string *path, std::string *link, std::string *why) {
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t left = data.size() - pos;
    size_t len = 0, digits = 0;
    while (digits < left && digits < 9 && data[pos + digits] >= '0' && data[pos + digits] <= '9')
      len = len * 10 + static_cast<size_t>(data[pos + digits++] - '0');
    if (digits == 0 || digits >= left || data[pos + digits] != ' ' || len <= digits + 1 || len > left ||
        data[pos + len - 1] != '\n') {
      *why = "a malformed pax record";
      return false;
    }
    const std::string rec = data.substr(pos + digits + 1, len - digits - 2);
    const size_t eq = rec.find('=');
    if (eq == std::string::npos) {
      *why = "a malformed pax record";
      return false;
    }
    const std::string key = rec.substr(0, eq);
    if (key == "path") {
      *path = rec.substr(eq + 1);
    } else if (key == "linkpath") {
      *link = rec.substr(eq + 1);
    } else if (key != "mtime" && key != "atime" && key != "ctime" && key != "uid" && key != "gid" &&
               key != "uname" && key != "gname") {
      *why = "a pax record \"" + key + "\" that this check does not model";
      return false;
    }
    pos += len;
  }
  return true;
}


bool has_dotdot(const std::string &name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
    start = slash + 1;
  }
  return false;
}

// True when normalised parts lie inside mnt/nand (the data partition itself or below it).
bool inside_nand(const std::vector<std::string> &parts) {
  return parts.size() >= 2 && parts[0] == "mnt" && parts[1] == "nand";
}

}  // namespace

bool path_parts(const std::string &path, std::vector<std::string> *parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (parts->empty()) return false;
      parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    start = slash + 1;
  }
  return true;
}

int tar_list(FILE *in, std::vector<TarMember> *members, std::string *why) {
  unsigned char b[kBlock];
  std::string long_name, long_link, pax_path, pax_link;
  std::set<std::string> links;          // normalised names of link members
  std::map<std::string, char> types;    // normalised name -> type of the last member so named
  for (;;) {
    if (!read_block(in, b)) {
      *why = "the archive is cut short";
      return -1;
    }
    bool zero = true;
    for (unsigned char c : b)
      if (c) zero = false;
    if (zero) return 0;  // end of archive
    unsigned long sum = 0;
    for (size_t i = 0; i < kBlock; i++) sum += (i >= 148 && i < 156) ? ' ' : b[i];
    if (sum != octal(b + 148, 8)) {
      *why = "a member header is damaged (checksum)";
      return -1;
    }
    TarMember m;
    m.type = b[156] ? static_cast<char>(b[156]) : '0';
    m.size = octal(b + 124, 12);
    m.mode = static_cast<unsigned>(octal(b + 100, 8) & 07777);
    m.name = field(b, 100);
    if (memcmp(b + 257, "ustar", 5) == 0) {
      const std::string prefix = field(b + 345, 155);
      if (!prefix.empty()) m.name = prefix + "/" + m.name;
    }
    const bool posix = memcmp(b + 257, "ustar\0" "00", 8) == 0;
    if (!posix && memcmp(b + 257, "ustar", 5) == 0) {
      // Old GNU headers keep times in the place of the prefix: a name there is not what tar reads.
      for (size_t i = 345; i < 500; i++)
        if (b[i] != 0) {
          *why = "an old GNU header with bytes in its prefix field";
          return -1;
        }
      m.name = field(b, 100);
    }
    m.link = field(b + 157, 100);
    if (m.type == 'g') {
      *why = "a pax global header";
      return -1;
    }
    if (m.type == 'L' || m.type == 'K' || m.type == 'x') {
      if (m.size > kMaxExtended) {
        *why = "an extended header of " + std::to_string(m.size) + " bytes";
        return -1;
      }
      std::string data;
      if (!read_data(in, m.size, &data, kMaxExtended)) {
        *why = "the archive is cut short";
        return -1;
      }
      if (m.type == 'L') long_name = data.c_str();
      if (m.type == 'K') long_link = data.c_str();
      if (m.type == 'x' && !pax_records(data, &pax_path, &pax_link, why)) return -1;
      continue;
    }
    if (m.type != '0' && m.type != '7' && m.type != '1' && m.type != '2' && m.type != '3' && m.type != '4' &&
        m.type != '5' && m.type != '6') {
      *why = std::string("a member of type '") + m.type + "' that this check does not model";
      return -1;
    }
    if (!long_name.empty()) m.name = long_name;
    if (!long_link.empty()) m.link = long_link;
    if (!pax_path.empty()) m.name = pax_path;
    if (!pax_link.empty()) m.link = pax_link;
    long_name.clear();
    long_link.clear();
    pax_path.clear();
    pax_link.clear();
    // Links, devices and folders carry no data whatever their size field says.
    const bool has_data = m.type == '0' || m.type == '7';
    if (has_data && !read_data(in, m.size, nullptr, 0)) {
      *why = "the archive is cut short";
      return -1;
    }
    // A member reached through a link of the same archive is not where its name says.
    {
      std::vector<std::string> parts;
      path_parts(m.name, &parts);
      std::string at;
      for (size_t i = 0; i + 1 < parts.size(); i++) {
        at += (i ? "/" : "") + parts[i];
        if (links.count(at)) {
          *why = m.name + ": reached through the link " + at;
          return -1;
        }
      }
      std::string whole;
      for (size_t i = 0; i < parts.size(); i++) whole += (i ? "/" : "") + parts[i];
      auto seen = types.find(whole);
      if (seen != types.end() && seen->second != m.type) {
        *why = m.name + ": given twice, as different kinds";
        return -1;
      }
      types[whole] = m.type;
      if (m.type == '1' || m.type == '2') links.insert(whole);
    }
    members->push_back(m);
  }
}

int patch_list(const char *path, std::vector<TarMember> *members, std::string *why) {
  // The path is the package's fixed name; it is quoted all the same.
  if (strchr(path, '\'') != nullptr) {
    *why = "a name with a quote";
    return -1;
  }
  const std::string cmd = std::string("gzip -dc '") + path + "' 2>/dev/null";
  FILE *p = plat_popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *why = "gzip cannot be started";
    return -1;
  }
  int rc = tar_list(p, members, why);
  // Drain what is left so gzip ends on its own.
  char sink[4096];
  while (fread(sink, 1, sizeof sink, p) > 0) {
  }
  const int st = plat_pclose(p);
  if (rc == 0 && st != 0) {
    *why = "not a gzip'd archive, or a damaged one";
    rc = -1;
  }
  if (rc == 0 && members->empty()) {
    *why = "the archive holds nothing";
    rc = -1;
  }
  return rc;
}

void patch_review(const std::vector<TarMember> &members, PatchReview *review) {
  for (const TarMember &m : members) {
    std::string reason;
    std::vector<std::string> parts;
    if (!m.name.empty() && m.name[0] == '/') reason = "an absolute name";
    else if (has_dotdot(m.name)) reason = "a \"..\" part";
    else if (m.type == '3' || m.type == '4') reason = "a device file";
    else if (m.type == '6') reason = "a FIFO";
    else if ((m.type == '0' || m.type == '7') && (m.mode & 06000)) reason = "a set-user or set-group program";
    path_parts(m.name, &parts);
    if (reason.empty() && m.type == '2') {
      // A symbolic link is resolved from its own folder; an absolute target from the root.
      std::vector<std::string> target;
      bool ok;
      if (!m.link.empty() && m.link[0] == '/') {
        ok = path_parts(m.link, &target);
      } else {
        target.assign(parts.begin(), parts.empty() ? parts.end() : parts.end() - 1);
        std::string joined;
        for (const std::string &t : target) joined += t + "/";
        target.clear();
        ok = path_parts(joined + m.link, &target);
      }
      if (m.link.empty() || !ok || !inside_nand(target)) reason = "a symbolic link to " + m.link + ", outside /mnt/nand";
    }
    if (reason.empty() && m.type == '1') {
      std::vector<std::string> target;
      if (m.link.empty() || m.link[0] == '/' || has_dotdot(m.link) || !path_parts(m.link, &target) ||
          !inside_nand(target))
        reason = "a hard link to " + m.link + ", outside /mnt/nand";
    }
    if (!reason.empty()) {
      review->refused.push_back(m.name + ": " + reason);
      continue;
    }
    // Only the NAND data partition is unpacked (into a staging folder on it, then moved into
    // place): a member anywhere else is refused, the folders that lead to it excepted.
    const bool nand_or_above = parts.empty() || (parts.size() == 1 && parts[0] == "mnt");
    if (!inside_nand(parts)) {
      if (!nand_or_above || m.type != '5') review->refused.push_back(m.name + ": outside /mnt/nand");
      continue;
    }
    if (parts.size() >= 4 && parts[2] == "voices") {
      if (std::find(review->voices.begin(), review->voices.end(), parts[3]) == review->voices.end())
        review->voices.push_back(parts[3]);
    }
  }
  std::sort(review->voices.begin(), review->voices.end());
}

bool voice_set_acceptable(const char *device, const char *first) {
  auto same3 = [](const char *a, const char *b) { return strncmp(a, b, 3) == 0; };
  return (!same3(device, "Rus") || same3(first, "RUS")) && (!same3(device, "Kor") || same3(first, "KOR")) &&
         (!same3(first, "RUS") || same3(device, "Rus")) && (!same3(first, "KOR") || same3(device, "Kor"));
}
