// recpage: the recordings page's program, run by the camera's web server as a CGI program (see
// recpage_core.h). Reads the request from the CGI environment; its standard output is the response.
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "platform/plat.h"
#include "recpage_core.h"
#include "side_read.h"

namespace {
std::string env(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}
}  // namespace

int main() {
  plat_init("recpage");
  // A client that goes away makes the next write fail and the answer end.
  signal(SIGPIPE, SIG_IGN);
  RecPageRequest req;
  req.method = env("REQUEST_METHOD");
  req.query = env("QUERY_STRING");
  req.range = env("HTTP_RANGE");
  std::string err;
  if (SIDE_FindRecordDir(plat_path("/mnt/mmc"), &req.record_dir, &err) != 0) req.record_dir.clear();
  req.config_ini = plat_path("/mnt/mmc/Roadlens/Config/config.ini");
  recpage_handle(req, stdout);
  return 0;
}
