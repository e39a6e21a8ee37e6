// avdump: writes N seconds of the AV server's main video and audio streams to files.
#include <stdio.h>

#include "avdump.h"
#include "avdump_mp4.h"
#include "vidra_interface.h"

int main(int argc, char **argv) {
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
    return rc;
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
  return rc;
}
