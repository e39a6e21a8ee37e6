// boardctl's verb registry.
//
// boardctl is the outside world of a simulated board: it makes a board root and then acts on it
// the way people and the car act on a camera (power, the button, the card, the clock...). Each
// group of verbs lives in its own sim/boardctl/verbs_*.cpp and registers itself with a static
// object, so a new group is one new file and nothing else:
//
//   static int av_start(const boardctl::Args &args) { ...; return 0; }
//   static const boardctl::VerbRegistrar reg_av{
//       {"av", "av start|stop|state", "the AV server substitute", av_start}};
//
// Verbs run with the board already chosen (ROADLENS_ROOT or --root) and the platform
// initialised, so they may use the plat_* calls with device paths and the board:: back door.
// A verb returns the process exit status: 0 done, 1 failed (after a message on stderr),
// 2 wrong usage (use usage_error()).
//
// Hooks of `create`: a group may add its own things to every new board (install a program into
// the board's NAND, write a device file...). Hooks run after the standard board is complete, in
// ascending `order`, with the board's platform ready.
#pragma once

#include <string>
#include <vector>

namespace boardctl {

// The words after the verb.
using Args = std::vector<std::string>;

struct Verb {
  const char *name;     // the word on the command line
  const char *usage;    // e.g. "card insert|remove|status"
  const char *summary;  // one line for "boardctl help"
  int (*run)(const Args &args);
  // false for verbs that do not act on an existing board (create, help).
  bool needs_board = true;
  // True for the words after the verb that act from the PC's side of the board (they enter none
  // of the board's namespaces, nor register with it as a board program): web forward.
  bool (*from_outside)(const Args &args) = nullptr;
};

struct VerbRegistrar {
  explicit VerbRegistrar(const Verb &verb);
};

// Where a new board is being made.
struct CreateContext {
  std::string root;        // host path of the new board root (absolute)
  std::string bin_dir;     // folder of the boardctl program (build/bin)
  std::string assets_dir;  // the board's prebuilt assets (build/assets)
};

struct CreateHook {
  const char *name;  // shown when the hook fails
  int order;         // hooks run in ascending order; the standard board is complete before any
  int (*run)(const CreateContext &ctx);  // 0 done, else create fails
};

struct CreateHookRegistrar {
  explicit CreateHookRegistrar(const CreateHook &hook);
};

// ---- helpers for verbs ---------------------------------------------------------------------
// Makes DIR the board of this process (ROADLENS_ROOT, root()). `must_exist`: DIR must already be
// a board root. 0, or 1 after a message.
int select_board(const std::string &dir, bool must_exist);
// Host path of the board root in use.
const std::string &root();
// Folder of the boardctl program; the board's assets are in <bin_dir>/../assets.
const std::string &bin_dir();
std::string assets_dir();

// Prints "boardctl: <message>" on stderr and returns 1 (for `return fail(...)`).
int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "usage: boardctl <usage of verb>" on stderr and returns 2.
int usage_error(const char *verb);

// Parses a whole decimal number / a floating-point number; false when the text is not one.
bool parse_long(const std::string &text, long *out);

// After bootkeeper ended by a signal: when it had handed the board to the flash writer (the
// console from byte `from` on says so), waits for the flash writer to restart the board, halt or
// end, says what happened and gives boardctl's exit status (0: upgraded and restarted). -1 when
// no hand-over took place.
int flash_upgrade_outcome(long from, bool quiet);
bool parse_double(const std::string &text, double *out);

// The AV server substitute's state file ("key=value" lines, "" when there is none) and one value
// of it ("" when missing).
std::string av_state_text();
std::string av_state_value(const std::string &text, const std::string &key);

// Registry access (boardctl's main and help).
const std::vector<Verb> &verbs();
const Verb *find_verb(const std::string &name);
std::vector<CreateHook> create_hooks();

}  // namespace boardctl
