// Verbs for the camera's network side: the board's web server (lighttpd with the live-view
// streamer and the device description) and the discovery responder.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "verbs.h"
#include "web/seekerd_ctl.h"
#include "web/web_forward.h"
#include "web/web_server.h"

namespace boardctl {
namespace {

std::string base_url(const simweb::Status &st) {
  std::string host = st.bind == "0.0.0.0" ? "127.0.0.1" : st.bind;
  return "http://" + host + ":" + std::to_string(st.port) + "/";
}

// Passed to the registrar along with web_verb. The empty test must come first, because args[0]
// does not exist for a bare "web".
bool is_forward(const Args &args) { return !args.empty() && args[0] == "forward"; }

// The page from the PC's browser: run in the PC's network (outside the board's namespace).
int forward_verb(const Args &args) {
  std::string err;
  if (args.size() == 2 && args[1] == "stop") {
    if (simweb::forward_stop(&err) != 0) return fail("web forward stop: %s", err.c_str());
    printf("web forward: stopped\n");
    return 0;
  }
  // Zero stands for "no port given" and is passed on as such. A port typed by the user must be 1
  // to 65535, so "--port 0" is a usage error and the cast to uint16_t loses nothing.
  long port = 0;
  if (args.size() == 3 && args[1] == "--port") {
    if (!parse_long(args[2], &port) || port < 1 || port > 65535) return usage_error("web");
  } else if (args.size() != 1) {
    return usage_error("web");
  }
  simweb::Forward f;
  bool same_net = false;
  if (simweb::forward_start(static_cast<uint16_t>(port), &f, &same_net, &err) != 0)
    return fail("web forward: %s", err.c_str());
  // The call succeeded but the shell is already in the board's network, so f is not used and the
  // server's own address is printed instead.
  if (same_net) {
    simweb::Status st = simweb::status();
    fprintf(stderr, "web forward: this shell shares the board's network; no forward needed\n");
    printf("%s\n", base_url(st).c_str());
    return 0;
  }
  // The explanation goes to stderr and the bare URL to stdout, so a script can capture the URL
  // alone.
  fprintf(stderr, "web forward: 127.0.0.1:%u on this PC to the board's web server (forwarder pid %d; "
          "boardctl web forward stop ends it)\n", static_cast<unsigned>(f.port), static_cast<int>(f.pid));
  printf("http://127.0.0.1:%u/\n", static_cast<unsigned>(f.port));
  return 0;
}

int web_verb(const Args &args) {
  if (args.empty()) return usage_error("web");
  const std::string &what = args[0];
  // Must come before the word counts below, since forward takes words of its own, such as "forward
  // stop".
  if (what == "forward") return forward_verb(args);
  std::string err;
  if (what == "start") {
    long port = 0;
    if (args.size() == 3 && args[1] == "--port") {
      if (!parse_long(args[2], &port) || port < 1 || port > 65535) return usage_error("web");
    } else if (args.size() != 1) {
      return usage_error("web");
    }
    simweb::Status st;
    if (simweb::start(bin_dir(), static_cast<uint16_t>(port), &st, &err) != 0)
      return fail("web start: %s", err.c_str());
    printf("web: lighttpd runs (pid %d), %s\n", static_cast<int>(st.pid), base_url(st).c_str());
    return 0;
  }
  // Only start and forward take further words; from here on a command is exactly one word.
  if (args.size() != 1) return usage_error("web");
  if (what == "stop") {
    if (simweb::stop(&err) != 0) return fail("web stop: %s", err.c_str());
    printf("web: stopped\n");
    return 0;
  }
  // One snapshot serves both status and url, so the running flag, pid and address they print
  // belong together.
  simweb::Status st = simweb::status();
  if (what == "status") {
    if (st.running) {
      printf("web: running (pid %d), %s\n", static_cast<int>(st.pid), base_url(st).c_str());
    } else {
      printf("web: stopped\n");
    }
    return 0;
  }
  if (what == "url") {
    // Unlike status, which reports a stopped server and returns 0, url fails here, so a caller
    // never gets an address nobody serves.
    if (!st.running) return fail("web url: the web server is not running (boardctl web start)");
    printf("%s\n", base_url(st).c_str());
    return 0;
  }
  return usage_error("web");
}

int seekerd_verb(const Args &args) {
  if (args.size() != 1) return usage_error("seekerd");
  std::string err;
  if (args[0] == "start") {
    pid_t pid = 0;
    if (simweb::seekerd_start(bin_dir(), &pid, &err) != 0)
      return fail("seekerd start: %s", err.c_str());
    printf("seekerd: running (pid %d), log %s\n", static_cast<int>(pid), simweb::kSeekerdLog);
    return 0;
  }
  if (args[0] == "stop") {
    if (simweb::seekerd_stop(&err) != 0) return fail("seekerd stop: %s", err.c_str());
    printf("seekerd: stopped\n");
    return 0;
  }
  if (args[0] == "status") {
    std::vector<pid_t> pids = simweb::seekerd_pids();
    if (pids.empty()) {
      printf("seekerd: stopped\n");
    } else {
      // Several responders may be found; the first pid stands for them, and an empty list means
      // stopped.
      printf("seekerd: running (pid %d)\n", static_cast<int>(pids[0]));
    }
    return 0;
  }
  return usage_error("seekerd");
}

const VerbRegistrar reg_web{{"web", "web start [--port N]|stop|status|url|forward [--port N]|forward stop",
                             "the board's web server (live view, recordings page); forward: from the PC's "
                             "shell, a port on the PC's 127.0.0.1 into the board's network (prints its URL)",
                             web_verb, true, is_forward}};
const VerbRegistrar reg_seekerd{
    {"seekerd", "seekerd start|stop|status", "the discovery responder (own network only)",
     seekerd_verb}};

}  // namespace
}  // namespace boardctl
