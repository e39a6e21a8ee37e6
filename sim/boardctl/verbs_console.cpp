// console: what the board's programs printed on its serial console ("<root>/var/log/console"),
// shown as text: bytes that are not UTF-8 (a program's binary noise, a cut multi-byte character)
// are shown as "\xNN" so that a terminal is never confused and no line is dropped.
//
//   boardctl console              every line
//   boardctl console --tail N     the last N lines
//   boardctl console --match TEXT the lines that hold TEXT
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>

#include "verbs.h"

namespace boardctl {
namespace {

// `line` with every byte that is not part of a well-formed UTF-8 sequence written "\xNN".
std::string console_text(const std::string &line) {
  std::string out;
  out.reserve(line.size());
  const auto *p = reinterpret_cast<const unsigned char *>(line.data());
  size_t n = line.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) ok = (p[i + k] & 0xc0) == 0x80;
    if (ok && len > 1) {  // no overlong forms, surrogates or code points past U+10FFFF
      unsigned cp = len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
      for (size_t k = 1; k < len; k++) cp = (cp << 6) | (p[i + k] & 0x3fu);
      ok = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff)) ||
           (len == 4 && cp >= 0x10000 && cp <= 0x10ffff);
    }
    if (ok && len == 1 && (c < 0x20 && c != '\t')) ok = false;  // control bytes (but tabs)
    if (!ok) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
      i++;
      continue;
    }
    out.append(line, i, len);
    i += len;
  }
  return out;
}

int console_verb(const Args &args) {
  long tail = -1;
  std::string match;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage_error("console");
    if (args[i] == "--tail" && parse_long(args[i + 1], &tail) && tail >= 0) continue;
    if (args[i] == "--match") {
      match = args[i + 1];
      continue;
    }
    return usage_error("console");
  }
  std::string path = root() + "/var/log/console";
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    if (errno == ENOENT) return 0;  // the board has not printed anything yet
    return fail("%s: %s", path.c_str(), strerror(errno));
  }
  std::deque<std::string> last;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t got;
  while ((got = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!match.empty() && line.find(match) == std::string::npos) continue;
    std::string text = console_text(line);
    if (tail < 0) {
      printf("%s\n", text.c_str());
      continue;
    }
    last.push_back(std::move(text));
    if (static_cast<long>(last.size()) > tail) last.pop_front();
  }
  free(buf);
  fclose(f);
  for (const std::string &t : last) printf("%s\n", t.c_str());
  return 0;
}

const VerbRegistrar reg_console{{"console", "console [--tail N] [--match TEXT]",
                                 "the board's console (bytes that are not UTF-8 shown as \\xNN)", console_verb}};

}  // namespace
}  // namespace boardctl
