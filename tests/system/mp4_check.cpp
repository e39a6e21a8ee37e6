// mp4_check FILE: reads a recording the way a recovery tool or a careful player would and prints
// what a system test judges: the top-level boxes, whether the mdat size was patched, the samples
// found behind their recovery headers, and whether the sample tables agree with them (sizes,
// offsets, and every key frame listed in stss).
#include <string.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "mp4_test_util.h"

// Compares two separate accounts of the same samples: the recovery headers met while walking mdat,
// and the sample tables under moov. Everything is read into one string first, and box offsets
// index into it. The exit status is 2 for bad usage or a file that yields no bytes, 1 when a table
// disagrees, and 0 otherwise, including when there is no moov to compare.
int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("usage: mp4_check FILE\nPrints an MP4 recording's boxes, tables, start time and recovery headers.\n");
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: mp4_check FILE\n");
    return 2;
  }
  std::string s = read_file(argv[1]);
  if (s.empty()) {
    fprintf(stderr, "mp4_check: cannot read %s\n", argv[1]);
    return 2;
  }
  bool ok = false;
  std::string boxes;
  for (const Box &b : read_boxes(s, 0, s.size(), &ok)) boxes += b.type + " ";
  printf("boxes: %s(%s)\n", boxes.c_str(), ok ? "complete" : "broken");
  Box mdat = find_box(s, "mdat");
  // A zero 32-bit size means the box runs to the end of the file, so here it marks a size that was
  // never filled in.
  printf("mdat_size: %s\n", be32(s, mdat.offset) == 0 ? "open" : "patched");
  bool complete = false;
  std::vector<RecoveredSample> rec = read_recovery_headers(s, &complete);
  std::vector<RecoveredSample> v, a;
  // Kind 1 is video and any other kind lands with the audio. File order is kept, so position i in
  // each list must match entry i of that track's tables.
  for (const RecoveredSample &r : rec) (r.kind == 1 ? v : a).push_back(r);
  unsigned keys = 0;
  for (const RecoveredSample &r : v) keys += r.key;
  printf("recovered: video %zu key %u audio %zu (%s)\n", v.size(), keys, a.size(), complete ? "whole mdat" : "cut");
  printf("first_audio_offset_ms: %d\n", a.empty() ? -1 : static_cast<int>(a[0].time_offset));
  printf("video_span_ms: %u\n", v.empty() ? 0 : v.back().time_offset);
  size_t sttm = s.find("sttm");
  printf("start_ms: %llu\n", sttm == std::string::npos || sttm + 12 > s.size()
                                 ? 0ULL : static_cast<unsigned long long>(be64(s, sttm + 4)));
  if (find_box(s, "moov").type.empty()) {
    printf("moov: none\n");
    return 0;
  }
  struct Track { const char *path; std::vector<RecoveredSample> *samples; bool video; };
  bool agree = true;
  for (const Track &t : {Track{"moov/trak[0]", &v, true}, Track{"moov/trak[1]", &a, false}}) {
    std::string p = std::string(t.path) + "/mdia/minf/stbl/";
    auto stsz = read_table(s, find_box(s, p + "stsz"), 1, 4);
    auto stco = read_table(s, find_box(s, p + "stco"), 1);
    auto stts = read_table(s, find_box(s, p + "stts"), 2);
    uint64_t counted = 0;
    for (auto &e : stts) counted += e[0];
    // The counts are compared first because the loops below index both lists with the same i.
    bool sizes = stsz.size() == t.samples->size(), offsets = stco.size() == t.samples->size();
    for (size_t i = 0; sizes && i < stsz.size(); i++) sizes = stsz[i][0] == (*t.samples)[i].size;
    // Comparing each chunk offset with one sample's offset requires one sample per chunk.
    for (size_t i = 0; offsets && i < stco.size(); i++) offsets = stco[i][0] == (*t.samples)[i].data_offset;
    printf("%s: stsz %s, stco %s, stts counts %llu of %zu", t.video ? "video" : "audio", sizes ? "agree" : "DISAGREE",
           offsets ? "agree" : "DISAGREE", static_cast<unsigned long long>(counted), t.samples->size());
    agree = agree && sizes && offsets && counted == t.samples->size();
    if (t.video) {
      auto stss = read_table(s, find_box(s, p + "stss"), 1);
      std::vector<uint32_t> want, got;
      // stss numbers samples from 1: key frames at positions 0 and 30 must appear as 1 and 31.
      for (size_t i = 0; i < v.size(); i++)
        if (v[i].key) want.push_back(static_cast<uint32_t>(i + 1));
      for (auto &e : stss) got.push_back(e[0]);
      printf(", stss %zu entries %s", got.size(), got == want ? "= every key frame" : "DISAGREE with the key frames");
      agree = agree && got == want;
    }
    printf("\n");
  }
  printf("tables: %s\n", agree ? "agree" : "DISAGREE");
  return agree ? 0 : 1;
}
