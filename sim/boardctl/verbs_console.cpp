// console: what the board's programs printed on its serial console ("<root>/var/log/console"),
// shown as text: bytes that are not UTF-8 (a program's binary noise, a cut multi-byte character)
// are shown as "\xNN" so that a terminal is never confused and no line is dropped.
//
//   boardctl console              every line
//   boardctl console --tail N     the last N lines
//   boardctl console --match TEXT the lines that hold TEXT
//   boardctl console --level fail the failure lines: an "EOUT" code, or "error"/"fail" in the text
//   boardctl console --level out  the milestones: an "OUT" code that is not a failure's
//   boardctl console --since HH:MM[:SS]  from the first line stamped at or after that local time on
//                                 (the firmware's log lines begin "[HH:MM:SS]"; unstamped lines
//                                 between them are kept)
// The options combine; --tail applies last.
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

// Seconds into the day of a line's "[HH:MM:SS]" stamp, -1 when it has none.
long line_stamp(const std::string &line) {
  unsigned h, m, sec;
  char close;
  if (sscanf(line.c_str(), "[%2u:%2u:%2u%c", &h, &m, &sec, &close) != 4 || close != ']' || h > 23 || m > 59 ||
      sec > 59)
    return -1;
  return static_cast<long>(h * 3600 + m * 60 + sec);
}

// "HH:MM" or "HH:MM:SS" as seconds into the day, -1 when it is neither.
long parse_clock(const std::string &text) {
  unsigned h, m, sec = 0;
  int used = 0;
  if ((sscanf(text.c_str(), "%2u:%2u%n:%2u%n", &h, &m, &used, &sec, &used) < 2) ||
      static_cast<size_t>(used) != text.size() || h > 23 || m > 59 || sec > 59)
    return -1;
  return static_cast<long>(h * 3600 + m * 60 + sec);
}

bool holds_word(const std::string &line, const char *word) { return strcasestr(line.c_str(), word) != nullptr; }

// A failure line: the firmware's failure codes ("EOUT3-1") or a plain error or failure message.
bool is_failure(const std::string &line) {
  return line.find("EOUT") != std::string::npos || holds_word(line, "error") || holds_word(line, "fail");
}

// A milestone line: an "OUT" code of the firmware that is not part of a failure code.
bool is_milestone(const std::string &line) {
  for (size_t at = line.find("OUT"); at != std::string::npos; at = line.find("OUT", at + 1))
    if ((at == 0 || line[at - 1] != 'E') && at + 3 < line.size() && line[at + 3] >= '0' && line[at + 3] <= '9')
      return true;
  return false;
}

int console_verb(const Args &args) {
  long tail = -1, since = -1;
  std::string match, level;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage_error("console");
    if (args[i] == "--tail" && parse_long(args[i + 1], &tail) && tail >= 0) continue;
    if (args[i] == "--match") {
      match = args[i + 1];
      continue;
    }
    if (args[i] == "--level" && (args[i + 1] == "fail" || args[i + 1] == "out")) {
      level = args[i + 1];
      continue;
    }
    if (args[i] == "--since" && (since = parse_clock(args[i + 1])) >= 0) continue;
    return usage_error("console");
  }
  bool reached = since < 0;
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
    if (!reached) {
      long stamp = line_stamp(line);
      if (stamp < since) continue;
      reached = true;
    }
    if (!match.empty() && line.find(match) == std::string::npos) continue;
    if (level == "fail" && !is_failure(line)) continue;
    if (level == "out" && !is_milestone(line)) continue;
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

const VerbRegistrar reg_console{{"console", "console [--tail N] [--match TEXT] [--level fail|out] [--since HH:MM[:SS]]",
                                 "the board's console, filtered (bytes that are not UTF-8 shown as \\xNN)",
                                 console_verb}};

}  // namespace
}  // namespace boardctl
