// Host paths of a board back to device paths (see board_paths.h).
#include "board_paths.h"

#include <limits.h>
#include <unistd.h>

#include "platform/board.h"

namespace standins {
namespace {

// `path` equals `prefix` or lies below it; `rest` gets what follows (with its leading '/').
bool strip(const std::string &path, const std::string &prefix, std::string *rest) {
  if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.size() != prefix.size() && path[prefix.size()] != '/') return false;
  *rest = path.substr(prefix.size());
  return true;
}

std::string absolute(const std::string &arg) {
  if (!arg.empty() && arg[0] == '/') return arg;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "/" + arg;
  return std::string(cwd) + "/" + arg;
}

}  // namespace

std::string card_medium() { return board::card_dir(); }
std::string nand_tree() { return board::root() + "/mnt/nand"; }

bool to_device_path(const std::string &arg, std::string *dev) {
  const std::string &root = board::root();
  if (root.empty()) return false;
  std::string path = absolute(arg);
  std::string rest;
  if (strip(path, board::card_dir(), &rest)) {
    *dev = "/mnt/mmc" + rest;
    return true;
  }
  if (strip(path, root + "/.board", &rest)) return false;  // the board's own bookkeeping
  if (strip(path, root, &rest)) {
    *dev = rest.empty() ? "/" : rest;
    return true;
  }
  // Not under the root: a device path written directly (a stand-in run by hand), or a path of the
  // PC. Device paths of the board's own folders are accepted; anything else is the PC's. (/tmp is
  // left out: board roots usually live there, so a /tmp path is a PC path next to the board.)
  static const char *const kDeviceDirs[] = {"/mnt/", "/dev/", "/proc/", "/sys/", "/etc/"};
  for (const char *d : kDeviceDirs) {
    if (path.compare(0, std::string(d).size(), d) == 0 || path + "/" == d) {
      *dev = path;
      return !arg.empty() && arg[0] == '/';
    }
  }
  return false;
}

std::string log_line(const std::vector<std::string> &argv) {
  std::string line;
  const std::string &root = board::root();
  for (size_t i = 0; i < argv.size(); i++) {
    std::string word = argv[i];
    std::string dev, rest;
    if (!root.empty() && (strip(word, board::card_dir(), &rest) || strip(word, root, &rest)) &&
        to_device_path(word, &dev))
      word = dev;
    if (word.empty() || word.find_first_of(" \t'\"") != std::string::npos) {
      std::string q = "'";
      for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      word = q + "'";
    }
    if (i) line += ' ';
    line += word;
  }
  return line;
}

}  // namespace standins
