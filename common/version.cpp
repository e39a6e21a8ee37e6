// Reading and writing of the version record "version.bin".
#include "version.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Reads the next blank-separated word into `buf`, keeping at most `len - 1` characters (the rest
// of a longer word is consumed). False at end of file.
bool next_word(FILE *f, char *buf, size_t len) {
  int c;
  do {
    c = getc(f);
  } while (c != EOF && isspace(c));
  if (c == EOF) return false;
  size_t n = 0;
  for (; c != EOF && !isspace(c); c = getc(f)) {
    // Keeps one byte for the terminator: with len 64, 63 characters are stored and the rest are
    // read and dropped, so the next call starts at a new word.
    if (n + 1 < len) buf[n++] = static_cast<char>(c);
  }
  buf[n] = '\0';
  return true;
}

// Skips "name" and "=" and reads the value word of one triple.
bool triple_value(FILE *f, char *buf, size_t len) {
  char skip[64];
  // The equals sign has to stand between blanks, because each call takes one word. "version=2.003"
  // would count as a single word and shift the value to a later one.
  return next_word(f, skip, sizeof skip) && next_word(f, skip, sizeof skip) && next_word(f, buf, len);
}

bool read_version(FILE *f, double *out, int flags) {
  char w[64];
  if (!triple_value(f, w, sizeof w)) return false;
  // "2.0034" becomes "2.003"; a shorter word already ends before this position.
  if (flags & VERSION_READ_CUT5) w[5] = '\0';
  *out = strtod(w, nullptr);
  return true;
}

bool read_text(FILE *f, char *field, size_t size) {
  char w[64];
  if (!triple_value(f, w, sizeof w)) return false;
  memset(field, 0, size);
  const size_t n = strnlen(w, size - 1);  // a longer word is cut to fit
  memcpy(field, w, n);
  return true;
}

}  // namespace

int version_read(FILE *f, VERSION_INFO *ver, int flags) {
  // Counts a section only when all its triples were read. If the file ends inside one, the loop
  // stops, but the fields read so far stay in ver. With one stray word before "[firmware]", the
  // turns go to that word, firmware and software, and the result is 2.
  int sections = 0;
  char word[64];
  for (int turn = 0; turn < 3; ++turn) {
    if (!next_word(f, word, sizeof word)) break;
    if (strstr(word, "[firmware]")) {
      if (!read_version(f, &ver->firmware_version, flags) ||
          !read_text(f, ver->firmware_model, sizeof ver->firmware_model) ||
          !read_text(f, ver->firmware_language, sizeof ver->firmware_language))
        break;
      ++sections;
    } else if (strstr(word, "[software]")) {
      if (!read_version(f, &ver->software_version, flags) ||
          !read_text(f, ver->software_model, sizeof ver->software_model) ||
          !read_text(f, ver->software_language, sizeof ver->software_language))
        break;
      ++sections;
    } else if (strstr(word, "[config]")) {
      if (!read_version(f, &ver->config_version, flags) ||
          !read_text(f, ver->config_model, sizeof ver->config_model))
        break;
      ++sections;
    }
  }
  return sections;
}

bool version_has_header(FILE *f) {
  char line[40];
  const bool ok = fgets(line, sizeof line, f) && strstr(line, "[firmware]");
  // rewind also clears the end-of-file mark that a short file leaves, so version_read can follow
  // on the same stream.
  rewind(f);
  return ok;
}

int version_write(FILE *f, const VERSION_INFO *ver) {
  // The precisions 15 and 7 are the field sizes less the terminator.
  const int rc = fprintf(f,
                         "[firmware]\r\nversion = %0.3f\r\nmodel = %.15s\r\nlanguage = %.7s\r\n"
                         "[software]\r\nversion = %0.3f\r\nmodel = %.15s\r\nlanguage = %.7s\r\n"
                         "[config]\r\nversion = %0.3f\r\nmodel = %.15s\r\n",
                         ver->firmware_version, ver->firmware_model, ver->firmware_language,
                         ver->software_version, ver->software_model, ver->software_language,
                         ver->config_version, ver->config_model);
  // fprintf may only have filled the buffer, so the flush brings out a write error such as a full
  // card.
  if (rc < 0 || fflush(f) != 0 || ferror(f)) return -1;
  return 0;
}
