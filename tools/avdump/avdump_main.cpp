// avdump: writes N seconds of the AV server's main video and audio streams to files.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "avdump.h"
#include "avdump_mp4.h"
#include "vidra_interface.h"

namespace {

void on_stop(int sig) { avdump_stop_signal.store(sig); }

// SIGINT and SIGTERM end the run early; the files made so far are finished as at the end of a
// run. No SA_RESTART: a blocking call returns, so the request is noticed at once.
void catch_stop_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The exit status: 128 + the signal when one ended the run and nothing else failed.
int final_status(int rc) {
  const int sig = avdump_stop_signal.load();
  if (sig == 0 || rc != AVDUMP_OK) return rc;
  fprintf(stderr, "avdump: ended by %s; what was taken is finished\n", strsignal(sig));
  return 128 + sig;
}

}  // namespace

int main(int argc, char **argv) {
  // --help (or -h) anywhere: the usage, before the board or any file is touched.
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(avdump_usage(), stdout);
      return 0;
    }
  catch_stop_signals();
  AvdumpOptions o;
  std::string err;
  if (!avdump_parse(argc, argv, &o, &err)) {
    fprintf(stderr, "avdump: %s\n%s", err.c_str(), avdump_usage());
    return AVDUMP_UNAVAILABLE;
  }
  int rc = avdump_connect(o, &err);
  if (rc != AVDUMP_OK) {
    fprintf(stderr, "avdump: %s\n", err.c_str());
    return rc;
  }
  if (!o.mp4.empty() || !o.record.empty()) {
    Mp4RunStats st;
    rc = avdump_mp4_run(o, o.mp4, &st, &err);
    printf("%s\n", describe_mp4_stats(o.record.empty() ? o.mp4 : o.record, st).c_str());
    if (rc != AVDUMP_OK) fprintf(stderr, "avdump: %s\n", err.c_str());
    VidraInterfaceExit();
    return final_status(rc);
  }
  std::vector<std::unique_ptr<FrameSink>> sinks;
  if (!avdump_make_sinks(o, &sinks, &err)) {
    fprintf(stderr, "avdump: %s\n", err.c_str());
    VidraInterfaceExit();
    return AVDUMP_FAILED;
  }
  StreamStats video, audio;
  rc = avdump_run(o, sinks, &video, &audio, &err);
  printf("%s\n%s\n", describe_stats("video", video, true).c_str(),
         describe_stats("audio", audio, false).c_str());
  if (rc != AVDUMP_OK) fprintf(stderr, "avdump: %s\n", err.c_str());
  VidraInterfaceExit();
  return final_status(rc);
}
