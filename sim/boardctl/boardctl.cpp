// boardctl: makes simulated board roots and acts on them from the outside.
//
//   boardctl [--root DIR] VERB [ARGS...]
//
// The board is DIR, or the one ROADLENS_ROOT names. The verbs are registered by the
// verbs_*.cpp files of this folder (see verbs.h); "boardctl help" lists them.
#include "verbs.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/board.h"
#include "platform/board_ipc.h"
#include "platform/plat.h"

namespace boardctl {
namespace {

std::vector<Verb> &verb_table() {
  static std::vector<Verb> table;
  return table;
}

std::vector<CreateHook> &hook_table() {
  static std::vector<CreateHook> table;
  return table;
}

std::string g_root;
std::string g_bin_dir;

std::string dir_of_self() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

int print_help() {
  printf("usage: boardctl [--root DIR] VERB [ARGS...]\n");
  printf("Acts on the simulated board in DIR (default: $ROADLENS_ROOT).\n\nverbs:\n");
  std::vector<Verb> sorted = verb_table();
  std::sort(sorted.begin(), sorted.end(),
            [](const Verb &a, const Verb &b) { return strcmp(a.name, b.name) < 0; });
  for (const Verb &v : sorted) {
    if (strlen(v.usage) <= 40) printf("  %-40s %s\n", v.usage, v.summary);
    else printf("  %s\n  %-40s %s\n", v.usage, "", v.summary);
  }
  return 0;
}

int help_verb(const Args &) { return print_help(); }
const VerbRegistrar reg_help{{"help", "help", "list the verbs", help_verb, false}};

}  // namespace

VerbRegistrar::VerbRegistrar(const Verb &verb) { verb_table().push_back(verb); }
CreateHookRegistrar::CreateHookRegistrar(const CreateHook &hook) { hook_table().push_back(hook); }

const std::vector<Verb> &verbs() { return verb_table(); }

const Verb *find_verb(const std::string &name) {
  for (const Verb &v : verb_table())
    if (name == v.name) return &v;
  return nullptr;
}

std::vector<CreateHook> create_hooks() {
  std::vector<CreateHook> hooks = hook_table();
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const CreateHook &a, const CreateHook &b) { return a.order < b.order; });
  return hooks;
}

const std::string &root() { return g_root; }
const std::string &bin_dir() { return g_bin_dir; }
std::string assets_dir() { return g_bin_dir + "/../assets"; }

int fail(const char *fmt, ...) {
  fputs("boardctl: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  return 1;
}

int usage_error(const char *verb) {
  const Verb *v = find_verb(verb);
  fprintf(stderr, "usage: boardctl %s\n", v ? v->usage : verb);
  return 2;
}

bool parse_long(const std::string &text, long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_double(const std::string &text, double *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

int select_board(const std::string &dir, bool must_exist) {
  if (dir.empty())
    return fail("no board: set ROADLENS_ROOT or use --root DIR (make one with: boardctl create DIR)");
  char buf[PATH_MAX];
  if (realpath(dir.c_str(), buf) == nullptr) {
    if (must_exist)
      return fail("no board at %s: %s (make one with: boardctl create DIR)", dir.c_str(), strerror(errno));
    g_root = dir;
  } else {
    g_root = buf;
  }
  if (must_exist) {
    struct stat st;
    std::string state = g_root + "/.board/state";
    if (stat(state.c_str(), &st) != 0)
      return fail("%s is not a board root (no .board/state); make one with: boardctl create DIR",
                  g_root.c_str());
  }
  setenv("ROADLENS_ROOT", g_root.c_str(), 1);
  return 0;
}

}  // namespace boardctl

using namespace boardctl;

int main(int argc, char **argv) {
  g_bin_dir = dir_of_self();
  int i = 1;
  std::string root_opt;
  while (i < argc && argv[i][0] == '-') {
    std::string opt = argv[i];
    if (opt == "--root" && i + 1 < argc) {
      root_opt = argv[i + 1];
      i += 2;
    } else if (opt.rfind("--root=", 0) == 0) {
      root_opt = opt.substr(7);
      i += 1;
    } else if (opt == "-h" || opt == "--help") {
      return print_help();
    } else {
      fail("unknown option %s", opt.c_str());
      print_help();
      return 2;
    }
  }
  if (i >= argc) {
    print_help();
    return 2;
  }
  const Verb *verb = find_verb(argv[i]);
  if (verb == nullptr) {
    fail("unknown verb '%s' (boardctl help lists them)", argv[i]);
    return 2;
  }
  Args args(argv + i + 1, argv + argc);
  // "VERB --help" (or -h) anywhere after the verb: its usage, before any board is chosen or made.
  for (const std::string &a : args)
    if (a == "--help" || a == "-h") {
      printf("usage: boardctl [--root DIR] %s\n  %s\n", verb->usage, verb->summary);
      return 0;
    }
  if (verb->needs_board) {
    if (root_opt.empty()) {
      const char *env = getenv("ROADLENS_ROOT");
      root_opt = env ? env : "";
    }
    if (int rc = select_board(root_opt, true)) return rc;
    if (verb->from_outside != nullptr && verb->from_outside(args)) return verb->run(args);
    // Every verb acts inside the board's own IPC namespace (made on the first one), so that its
    // queues and shared memory, and the programs a boot starts, are this board's alone.
    board::IpcNs how;
    std::string err;
    if (board::ipc_enter(true, &how, &err) != 0) return fail("%s", err.c_str());
    plat_init("boardctl");
    // boardctl is the world around the board, not one of its programs: a reboot of the board
    // or a killall on it must not end a running "press".
    unlink(board::private_path(("proc/" + std::to_string(getpid())).c_str()).c_str());
  } else if (!root_opt.empty()) {
    if (int rc = select_board(root_opt, false)) return rc;
  }
  return verb->run(args);
}
