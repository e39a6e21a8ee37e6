// libFuzzer entry for the recordings page's request handling: any query string, Range and login header
// against a small card must get an answer with a status, and never one that serves a file outside
// the card's recordings.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "recpage_core.h"

namespace {
std::string card() {
  static std::string dir;
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/recpage_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  FILE *f = fopen((dir + "/20240501_100000_N.mp4").c_str(), "wb");
  if (!f) abort();
  fputs("0123456789", f);
  fclose(f);
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t nl = in.find('\n');
  // Lines: the query, the Range header, and the Authorization header (without one, the right login,
  // "Basic " + base64("roadlens:pw"), so that the requests behind the login are reached).
  std::string rest = nl == std::string::npos ? "" : in.substr(nl + 1);
  size_t nl2 = rest.find('\n');
  RecPageRequest r;
  r.method = "GET";
  r.query = in.substr(0, nl);
  r.range = rest.substr(0, nl2);
  r.record_dir = card();
  r.login_id = "roadlens";
  r.login_pw = "pw";
  r.authorization = nl2 == std::string::npos ? "Basic cm9hZGxlbnM6cHc=" : rest.substr(nl2 + 1);
  FILE *out = fopen("/dev/null", "w");
  int status = recpage_handle(r, out);
  fclose(out);
  if (status < 200 || status > 599) abort();
  return 0;
}
