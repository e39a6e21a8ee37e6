// tar on the board: the PC's GNU tar, with the names inside a new archive made the device's
// names. Shell commands of the board have their device paths mapped into the board root, so
// "tar -czf /mnt/nand/voices.tgz /mnt/nand/voices/" would otherwise store the board root's
// folders in every member name; on the device the members are "mnt/nand/voices/...", and an
// archive made on the board unpacks with "-C /" exactly where it came from.
//
// A board's tar never makes a device node on the PC, even run as root: the PC's tar runs without
// the capability to make one (so it fails as it would without the right), and each device node it
// was asked to make is noted in the board's command log ("# tar: device node NAME not made").
#include <errno.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/board.h"
#include "standins.h"

namespace standins {

int tar_main(const Args &args) {
  const std::string &root = board::root();
  // Member names lose their leading "/" before the transformations apply.
  std::string r = root.substr(1);
  std::string card = board::card_dir().substr(1);
  std::vector<std::string> argv = {"tar"};
  bool create = false;
  if (!args.empty()) {
    const std::string &first = args[0];
    create = first.find('c') != std::string::npos && (first[0] == '-' || first.find_first_of("-/") == std::string::npos);
    for (const std::string &a : args)
      if (a == "--create") create = true;
  }
  if (create) {
    argv.push_back("--transform=s|^" + card + "|mnt/mmc|");
    argv.push_back("--transform=s|^" + r + "/||");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> a;
  for (std::string &s : argv) a.push_back(&s[0]);
  a.push_back(nullptr);
  int err[2];
  if (pipe(err) != 0) {
    say("tar", "pipe: %s", strerror(errno));
    return 127;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    say("tar", "fork: %s", strerror(errno));
    return 127;
  }
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    // Without CAP_MKNOD in the bounding set, root's tar cannot make device nodes (EPERM).
    prctl(PR_CAPBSET_DROP, CAP_MKNOD, 0, 0, 0);
    for (const char *tar : {"/bin/tar", "/usr/bin/tar"}) execv(tar, a.data());
    fprintf(stderr, "tar: the PC's tar cannot be started: %s\n", strerror(errno));
    _exit(127);
  }
  close(err[1]);
  FILE *in = fdopen(err[0], "r");
  char line[4096];
  while (in != nullptr && fgets(line, sizeof line, in) != nullptr) {
    fputs(line, stderr);
    // GNU tar: "tar: NAME: Cannot mknod: Operation not permitted"
    const char *at = strstr(line, ": Cannot mknod");
    if (at != nullptr) {
      const char *name = strncmp(line, "tar: ", 5) == 0 ? line + 5 : line;
      board::log_command("# tar: device node " + std::string(name, static_cast<size_t>(at - name)) + " not made");
    }
  }
  if (in != nullptr) fclose(in);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

}  // namespace standins
