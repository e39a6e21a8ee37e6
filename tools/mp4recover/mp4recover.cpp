// mp4recover: makes a recording that was cut off before its close (power cut, card pulled) playable
// again, from its own stream description and the recovery headers before its samples.
//
//   mp4recover INPUT -o OUTPUT [--force]  writes the recovered recording to OUTPUT (INPUT is not
//                                         changed); an existing OUTPUT is replaced only with --force
//   mp4recover INPUT --in-place    replaces INPUT, once the recovered file is complete
//   mp4recover INPUT --check       only reports what a recovery would keep
//
// Only regular files are written: the new file is made beside OUTPUT and renamed onto it, and an
// OUTPUT that is a symlink, a device, a FIFO or a folder is refused (never replaced, never written
// through).
//
// Exit status: 0 recovered (--check: checked), 1 input or output failed, 2 wrong usage, 3 not a
// recording of this camera, 4 nothing recoverable, 5 the input is complete: nothing to recover,
// nothing written.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "mp4_recover.h"

namespace {

enum { EXIT_RECOVERED = 0, EXIT_IO = 1, EXIT_USAGE = 2, EXIT_NOT_RECORDING = 3, EXIT_NOTHING = 4, EXIT_COMPLETE = 5 };

const char kUsage[] =
    "usage: mp4recover INPUT -o OUTPUT [--force] | INPUT --in-place | INPUT --check\n"
    "Makes a recording cut off before its close playable again: every whole sample from the first\n"
    "key frame on, audio included, with its original time stamp.\n"
    "  -o OUTPUT    write the recovered recording to OUTPUT (INPUT is left as it is); OUTPUT must be\n"
    "               new or a regular file\n"
    "  --force      replace an existing OUTPUT\n"
    "  --in-place   replace INPUT, keeping it until the recovered file is complete\n"
    "  --check      only report what a recovery would keep and drop\n"
    "Exit status: 0 recovered (or checked), 1 input or output failed, 2 wrong usage, 3 not a\n"
    "recording of this camera, 4 nothing recoverable, 5 the input is complete (nothing written).\n";

int usage(const char *why) {
  fprintf(stderr, "mp4recover: %s\n%s", why, kUsage);
  return EXIT_USAGE;
}

std::string dir_of(const std::string &path) {
  std::string copy = path;
  return dirname(&copy[0]);
}

void print_report(const char *input, const MP4R_REPORT &r) {
  double secs = (r.last_video_ms - r.first_video_ms) / 1000.0;
  printf("%s: kept %u video frames (%u key frames, %.3f s, %ux%u) and %u audio frames\n", input, r.video_kept,
         r.key_frames, secs, r.width, r.height, r.audio_kept);
  printf("%s: dropped %u sample(s) before the first key frame, %u malformed, %u audio without a description; "
         "cut-off tail %llu bytes%s%s\n",
         input, r.dropped_before_key, r.dropped_malformed, r.dropped_audio,
         static_cast<unsigned long long>(r.tail_bytes), r.message[0] ? " (" : "", r.message[0] ? r.message : "");
}

}  // namespace

int main(int argc, char **argv) {
  std::string input, output;
  bool in_place = false, check = false, force = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o" || a == "--output") {
      if (i + 1 >= argc) return usage("-o needs OUTPUT");
      output = argv[++i];
    } else if (a == "--in-place") {
      in_place = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else if (input.empty()) {
      input = a;
    } else {
      return usage("one INPUT only");
    }
  }
  if (input.empty()) return usage("INPUT is missing");
  if (static_cast<int>(!output.empty()) + in_place + check != 1)
    return usage("give exactly one of -o OUTPUT, --in-place, --check");

  int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat ist;
  if (in < 0 || fstat(in, &ist) != 0) {
    fprintf(stderr, "mp4recover: %s: %s\n", input.c_str(), strerror(errno));
    return EXIT_IO;
  }
  if (!S_ISREG(ist.st_mode)) {
    fprintf(stderr, "mp4recover: %s: not a regular file\n", input.c_str());
    return EXIT_IO;
  }
  if (force && output.empty()) return usage("--force goes with -o OUTPUT");
  if (!output.empty()) {
    struct stat ost;
    if (stat(output.c_str(), &ost) == 0 && ost.st_dev == ist.st_dev && ost.st_ino == ist.st_ino) {
      close(in);
      return usage("OUTPUT is INPUT: use --in-place to replace it");
    }
    if (lstat(output.c_str(), &ost) == 0) {
      const char *what = S_ISLNK(ost.st_mode) ? "a symlink" : S_ISDIR(ost.st_mode) ? "a folder"
                         : S_ISFIFO(ost.st_mode) ? "a FIFO" : S_ISCHR(ost.st_mode) || S_ISBLK(ost.st_mode) ? "a device"
                         : !S_ISREG(ost.st_mode) ? "not a regular file" : nullptr;
      if (what != nullptr || !force) {
        close(in);
        if (what != nullptr)
          fprintf(stderr, "mp4recover: %s is %s; OUTPUT must be a new or a regular file\n", output.c_str(), what);
        else
          fprintf(stderr, "mp4recover: %s exists; give --force to replace it\n", output.c_str());
        return EXIT_IO;
      }
    } else if (errno != ENOENT) {
      fprintf(stderr, "mp4recover: %s: %s\n", output.c_str(), strerror(errno));
      close(in);
      return EXIT_IO;
    }
  }

  MP4R_FdSource src(in);
  MP4R_REPORT rep;
  // A check first: nothing is created for a file that is refused or needs nothing.
  int st = MP4R_Recover(&src, nullptr, &rep);
  if (st == MP4R_NOT_RECORDING || st == MP4R_NOTHING || st == MP4R_IO_ERROR) {
    fprintf(stderr, "mp4recover: %s: %s\n", input.c_str(), rep.message);
    close(in);
    return st == MP4R_NOT_RECORDING ? EXIT_NOT_RECORDING : st == MP4R_NOTHING ? EXIT_NOTHING : EXIT_IO;
  }
  if (st == MP4R_COMPLETE) {
    printf("%s: %s; nothing written\n", input.c_str(), rep.message);
    close(in);
    return check ? EXIT_RECOVERED : EXIT_COMPLETE;
  }
  print_report(input.c_str(), rep);
  if (check) {
    close(in);
    return EXIT_RECOVERED;
  }

  // The new file is made beside its destination under a temporary name and takes the final name
  // only when it is complete and on the disk, so neither INPUT (--in-place) nor an earlier OUTPUT
  // is lost to a failure half-way.
  const std::string dest = in_place ? input : output;
  std::string tmp = dir_of(dest) + "/.mp4recover.XXXXXX";
  int out = mkstemp(&tmp[0]);
  if (out < 0) {
    fprintf(stderr, "mp4recover: cannot create a file beside %s: %s\n", dest.c_str(), strerror(errno));
    close(in);
    return EXIT_IO;
  }
  fchmod(out, in_place ? (ist.st_mode & 07777) : 0644);
  MP4R_FdDest dst(out);
  st = MP4R_Recover(&src, &dst, &rep);
  int err = errno;
  bool ok = st == MP4R_RECOVERED;
  if (ok && fsync(out) != 0) ok = false, err = errno, snprintf(rep.message, sizeof rep.message, "sync: %s", strerror(err));
  if (close(out) != 0 && ok) ok = false, err = errno, snprintf(rep.message, sizeof rep.message, "close: %s", strerror(err));
  if (ok && rename(tmp.c_str(), dest.c_str()) != 0) {
    ok = false;
    err = errno;
    snprintf(rep.message, sizeof rep.message, "cannot name it %s: %s", dest.c_str(), strerror(err));
  }
  close(in);
  if (!ok) {
    unlink(tmp.c_str());
    fprintf(stderr, "mp4recover: %s: %s; %s is unchanged\n", input.c_str(), rep.message,
            in_place ? input.c_str() : dest.c_str());
    return EXIT_IO;
  }
  printf("%s: recovered into %s\n", input.c_str(), dest.c_str());
  return EXIT_RECOVERED;
}
