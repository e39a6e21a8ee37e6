// Base64 encoding, standard alphabet with "=" padding and no line breaks.
#include "seekerd/base64.h"

#include <stdlib.h>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

char *Base64Encode(const unsigned char *src, size_t len) {
  // Each started group of three bytes takes four characters: 8 bytes give 10 / 3 * 4 = 12, and
  // none give 0, leaving just the terminator.
  size_t outLen = (len + 2) / 3 * 4;
  char *out = static_cast<char *>(malloc(outLen + 1));
  if (out == nullptr) return nullptr;
  char *o = out;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    unsigned v = (unsigned)src[i] << 16 | (unsigned)src[i + 1] << 8 | src[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = len - i;
  if (rest > 0) {
    // With one byte left, src[i + 1] would lie past the input, so zero bits fill in: "f" (0x66)
    // splits into 25 and 32, "Zg", then "==".
    unsigned v = (unsigned)src[i] << 16 | (rest == 2 ? (unsigned)src[i + 1] << 8 : 0u);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  *o = '\0';
  return out;
}
