// MP4 writer throughput: samples pushed per second into a sink that discards the bytes (the
// writer's own cost: recovery header, table entries, one gathered write per sample), and the close
// of a three-minute file (moov with its tables).
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "mp4_writer.h"

namespace {

class NullSink : public ML_MP4_SINK {
 public:
  ssize_t Writev(const struct iovec *iov, int n) override {
    ssize_t t = 0;
    for (int i = 0; i < n; i++) t += static_cast<ssize_t>(iov[i].iov_len);
    return t;
  }
  ssize_t Pwrite(const void *, size_t len, uint64_t) override { return static_cast<ssize_t>(len); }
};

const unsigned char kSps[] = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78};
const unsigned char kPps[] = {0x68, 0xEB, 0xE3, 0xCB};

void configure(BBFileFormat *f, NullSink *sink) {
  *f = BBFileFormat{};
  f->curr_fp = -1;
  f->pSink = sink;
  f->unMaxRecordTime = 190;
  ML_MP4_SetStream(f, VIDEO_STREAM, PM_CODEC_TYPE_H264, 1920, 1080, 0, 0, 0, 66, 1, 0, 30);
  ML_MP4_SetStream(f, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30);
  f->sps_len = sizeof kSps;
  memcpy(f->sps_data, kSps, sizeof kSps);
  f->pps_len = sizeof kPps;
  memcpy(f->pps_data, kPps, sizeof kPps);
}

// One file of 30 s at a time (the tables are rewound between files, as in the recorder).
void BM_PushSample(benchmark::State &state) {
  static BBFileFormat f;
  NullSink sink;
  configure(&f, &sink);
  std::vector<unsigned char> idr(90000, 0x11), p(30000, 0x22), aac(380, 0x33);
  idr[0] = 0x65;
  p[0] = 0x41;
  uint64_t ts = 1355000000000ULL;
  unsigned i = 0;
  for (auto _ : state) {
    if (i % 900 == 0 && i) {
      WriteMoovBox(&f);
      ML_MP4_ResetFile(&f);
      f.unOffset = 0;
    }
    const std::vector<unsigned char> &v = (i % 30 == 0) ? idr : p;
    ML_MP4_PushSample(&f, VIDEO_STREAM, v.data(), static_cast<uint32_t>(v.size()), ts);
    if (i % 4 == 0) ML_MP4_PushSample(&f, AUDIO_STREAM, aac.data(), static_cast<uint32_t>(aac.size()), ts + 5);
    ts += 33;
    i++;
  }
  state.SetItemsProcessed(state.iterations());
  ML_MP4_FreeStreams(&f);
}
BENCHMARK(BM_PushSample);

// Closing a three-minute file: 5400 video and 1406 audio samples in the tables.
void BM_CloseThreeMinuteFile(benchmark::State &state) {
  static BBFileFormat f;
  NullSink sink;
  configure(&f, &sink);
  std::vector<unsigned char> frame(64, 0x22), aac(64, 0x33);
  for (auto _ : state) {
    state.PauseTiming();
    f.unOffset = 0;
    uint64_t ts = 1355000000000ULL;
    for (int i = 0; i < 5400; i++) {
      frame[0] = i % 30 == 0 ? 0x65 : 0x41;
      ML_MP4_PushSample(&f, VIDEO_STREAM, frame.data(), static_cast<uint32_t>(frame.size()), ts);
      if (i % 4 == 0) ML_MP4_PushSample(&f, AUDIO_STREAM, aac.data(), static_cast<uint32_t>(aac.size()), ts + 5);
      ts += 33;
    }
    state.ResumeTiming();
    WriteMoovBox(&f);
    ML_MP4_ResetFile(&f);
  }
  ML_MP4_FreeStreams(&f);
}
BENCHMARK(BM_CloseThreeMinuteFile);

}  // namespace

BENCHMARK_MAIN();
