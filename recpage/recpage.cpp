// recpage: the recordings page's program, run by the camera's web server as a CGI program (see
// recpage_core.h). Reads the request from the CGI environment; its standard output is the response.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/bb_config.h"
#include "common/cipher.h"
#include "common/log.h"
#include "platform/plat.h"
#include "recpage_core.h"
#include "side_read.h"

namespace {
std::string env(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

void log_refusal(const char *line) { log_msg(LOG_AUTO, "%s", line); }

// The camera's configuration as the recorder reads it: the card's config.ini, else the flash's
// reference copy, else the factory settings.
void load_config(BBConfig *cfg) {
  static BBConfig def;
  config_load_defaults(cfg);
  config_load_defaults(&def);
  for (const char *p : {"/mnt/mmc/Roadlens/Config/config.ini", "/mnt/nand/System/config.ini"}) {
    if (FILE *f = fopen(plat_path(p).c_str(), "r")) {
      ConfigEnv env{};
      config_parse_stream(f, cfg, &def, &env);
      fclose(f);
      return;
    }
  }
}
}  // namespace

int main() {
  plat_init("recpage");
  // A client that goes away makes the next write fail and the answer end.
  signal(SIGPIPE, SIG_IGN);
  // The answer goes to the web server on the standard output as it came; what the log facility
  // prints goes to the standard error (the server's CGI log) instead, never into the answer.
  const int answer_fd = dup(STDOUT_FILENO);
  FILE *answer = answer_fd >= 0 ? fdopen(answer_fd, "w") : nullptr;
  if (!answer || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  RecPageRequest req;
  req.method = env("REQUEST_METHOD");
  req.query = env("QUERY_STRING");
  req.range = env("HTTP_RANGE");
  std::string err;
  if (SIDE_FindRecordDir(plat_path("/mnt/mmc"), &req.record_dir, &err) != 0) req.record_dir.clear();
  req.config_ini = plat_path("/mnt/mmc/Roadlens/Config/config.ini");
  req.authorization = env("HTTP_AUTHORIZATION");
  req.remote = env("REMOTE_ADDR");
  BBConfig cfg;
  load_config(&cfg);
  req.login_id = cfg.web_id;
  char plain[PASSWD_BLOCK + 1] = "";
  if (DecryptPasswd(cfg.web_pw, plain) == 0) req.login_pw.assign(plain, strnlen(plain, PASSWD_MAX));
  memset(plain, 0, sizeof plain);
  // In the RAM file system: failures are counted across requests and forgotten at a restart.
  req.login_state = plat_path("/tmp/recpage_logins");
  req.log = log_refusal;
  recpage_handle(req, answer);
  fclose(answer);
  return 0;
}
