// MP4 writer: the file checked box by box against the layout, the sample tables for constant and
// varying intervals, skipped frames, files without audio, files cut off before the close, write
// errors classified like card writes, and files that FFmpeg reads back.
#include "mp4_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "globals.h"
#include "mp4_test_util.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

const std::string kSps("\x67\x64\x00\x28\xAC\xD9\x40\x78\x02\x27\xE5\x84", 12);  // High profile, level 4.0
const std::string kPps("\x68\xEB\xE3\xCB\x22\xC0", 6);
constexpr uint64_t kT0 = 1355000000000ULL;  // ms since 1970

struct Frame {
  enum Kind { IDR, P, AUDIO } kind;
  uint64_t ts;    // ms
  size_t size;    // bytes
};

std::string frame_bytes(const Frame &f) {
  std::string b(f.size, '\0');
  b[0] = f.kind == Frame::IDR ? '\x65' : f.kind == Frame::P ? '\x41' : '\x21';
  for (size_t i = 1; i < f.size; i++) b[i] = static_cast<char>((f.ts + i) & 0xFF);
  return b;
}

std::string nand_logs(const TestBoard &board) {
  std::string all;
  std::string dir = board.host("/mnt/nand/System");
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, "nandlog_", 8) == 0) all += read_file(dir + "/" + e->d_name);
    closedir(d);
  }
  return all;
}

class Mp4Writer : public ::testing::Test {
 protected:
  TestBoard board;
  BBFileFormat f{};
  MemSink sink;

  void SetUp() override {
    closeapp_flag = 0;
    sys_firmware_ver = 2.003;
    strcpy(sys_firmware_lang, "Eng");
    f.curr_fp = -1;
    f.pSink = &sink;
    f.unMaxRecordTime = 190;
  }
  void TearDown() override {
    ML_MP4_FreeStreams(&f);
    closeapp_flag = 0;
  }
  void configure(bool audio) {
    ASSERT_EQ(0, ML_MP4_SetStream(&f, VIDEO_STREAM, PM_CODEC_TYPE_H264, 1920, 1080, 0, 0, 0, 66, 1, 0, 30));
    if (audio) {
      ASSERT_EQ(0, ML_MP4_SetStream(&f, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30));
    }
  }
  void open_file(uint64_t start) {
    ML_MP4_BeginFile(&f, start, reinterpret_cast<const unsigned char *>(kSps.data()),
                     static_cast<uint32_t>(kSps.size()), reinterpret_cast<const unsigned char *>(kPps.data()),
                     static_cast<uint32_t>(kPps.size()));
  }
  int push(const Frame &fr) {
    std::string b = frame_bytes(fr);
    return ML_MP4_PushSample(&f, fr.kind == Frame::AUDIO ? AUDIO_STREAM : VIDEO_STREAM,
                             reinterpret_cast<const unsigned char *>(b.data()), static_cast<uint32_t>(b.size()), fr.ts);
  }
  void push_all(const std::vector<Frame> &frames) {
    for (const Frame &fr : frames) ASSERT_EQ(0, push(fr)) << fr.ts;
  }
  void close_file() {
    ASSERT_EQ(0, WriteMoovBox(&f));
    ASSERT_EQ(0, ML_MP4_ResetFile(&f));
  }
  const std::string &bytes() const { return sink.bytes; }
};

// ---- layout --------------------------------------------------------------------------------

TEST_F(Mp4Writer, SmallFileFollowsTheLayoutBoxByBox) {
  configure(true);
  open_file(kT0);
  const std::vector<Frame> pushed = {
      {Frame::AUDIO, kT0 - 50, 20},  // before the first IDR frame: skipped
      {Frame::P, kT0 - 33, 300},     // not a key frame: skipped
      {Frame::IDR, kT0, 1000},
      {Frame::AUDIO, kT0 + 10, 40},
      {Frame::P, kT0 + 33, 200},
      {Frame::AUDIO, kT0 + 138, 41},
      {Frame::P, kT0 + 66, 210},
      {Frame::IDR, kT0 + 99, 900},
  };
  push_all(pushed);
  close_file();
  const std::string &s = bytes();

  // Top level: ftyp, free, mdat, moov, nothing else.
  bool ok = false;
  std::vector<Box> top = read_boxes(s, 0, s.size(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(4u, top.size());
  EXPECT_EQ("ftyp", top[0].type);
  EXPECT_EQ("free", top[1].type);
  EXPECT_EQ("mdat", top[2].type);
  EXPECT_EQ("moov", top[3].type);

  // ftyp: 24 bytes, mp42, minor 1, mp42 mp42.
  EXPECT_EQ(std::string("\0\0\0\x18" "ftypmp42\0\0\0\x01" "mp42mp42", 24), s.substr(0, 24));

  // free: cprt text (zero-terminated, the box starts with the text's type letters), sttm, mvrh.
  size_t at = top[1].body();
  uint32_t cprt_size = be32(s, at);
  std::string text = s.substr(at + 4, cprt_size - 5);
  EXPECT_EQ(0, text.compare(0, 5, "cprt "));
  EXPECT_NE(std::string::npos, text.find("2.003"));
  EXPECT_NE(std::string::npos, text.find("Eng"));
  EXPECT_EQ('\0', s[at + cprt_size - 1]);
  at += cprt_size;
  EXPECT_EQ(16u, be32(s, at));
  EXPECT_EQ("sttm", s.substr(at + 4, 4));
  time_t secs = kT0 / 1000;
  struct tm lt;
  localtime_r(&secs, &lt);
  EXPECT_EQ(kT0 + lt.tm_gmtoff * 1000, be64(s, at + 8));
  at += 16;
  const uint32_t mvvi = 24 + 12 + 6;
  EXPECT_EQ(8 + mvvi + 24, be32(s, at));
  EXPECT_EQ("mvrh", s.substr(at + 4, 4));
  at += 8;
  EXPECT_EQ(mvvi, be32(s, at));
  EXPECT_EQ("mvvi", s.substr(at + 4, 4));
  EXPECT_EQ(1, be16(s, at + 8));
  EXPECT_EQ("avc1", s.substr(at + 10, 4));
  EXPECT_EQ(1920, be16(s, at + 14));
  EXPECT_EQ(1080, be16(s, at + 16));
  EXPECT_EQ(2, be16(s, at + 18));
  EXPECT_EQ(12, be16(s, at + 20));
  EXPECT_EQ(kSps, s.substr(at + 22, 12));
  EXPECT_EQ(6, be16(s, at + 34));
  EXPECT_EQ(kPps, s.substr(at + 36, 6));
  at += mvvi;
  EXPECT_EQ(std::string("\0\0\0\x18" "mvso\0\x02" "mp4a\0\x01\0\x10\0\0\x1f\x40\0\0", 24), s.substr(at, 24));
  at += 24;
  EXPECT_EQ(top[2].offset, at);  // free ends where mdat starts

  // mdat: its size patched; every written sample behind its recovery header, in push order.
  EXPECT_EQ(top[2].size, be32(s, top[2].offset));
  bool complete = false;
  std::vector<RecoveredSample> rec = read_recovery_headers(s, &complete);
  EXPECT_TRUE(complete);
  std::vector<Frame> written(pushed.begin() + 2, pushed.end());
  ASSERT_EQ(written.size(), rec.size());
  for (size_t i = 0; i < rec.size(); i++) {
    const Frame &fr = written[i];
    std::string data = frame_bytes(fr);
    bool video = fr.kind != Frame::AUDIO;
    EXPECT_EQ(video ? 1 : 2, rec[i].kind) << i;
    EXPECT_EQ(fr.kind == Frame::IDR ? 1 : 0, rec[i].key) << i;
    EXPECT_EQ(fr.ts - kT0, rec[i].time_offset) << i;
    if (video) {
      EXPECT_EQ(data.size() + 4, rec[i].size) << i;
      EXPECT_EQ(data.size(), be32(s, rec[i].data_offset)) << i;
      EXPECT_EQ(data, s.substr(rec[i].data_offset + 4, data.size())) << i;
    } else {
      EXPECT_EQ(data.size(), rec[i].size) << i;
      EXPECT_EQ(data, s.substr(rec[i].data_offset, data.size())) << i;
    }
  }

  // moov: mvhd, video trak, audio trak.
  std::vector<Box> moov = read_boxes(s, top[3].body(), top[3].offset + top[3].size, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(3u, moov.size());
  EXPECT_EQ("mvhd", moov[0].type);
  EXPECT_EQ(108u, moov[0].size);
  size_t mv = moov[0].offset;
  uint32_t ctime = be32(s, mv + 12);
  EXPECT_EQ(static_cast<uint32_t>(kT0 / 1000) + 2082844800u, ctime);  // the first sample's time
  EXPECT_EQ(ctime, be32(s, mv + 16));
  EXPECT_EQ(1000u, be32(s, mv + 20));
  EXPECT_EQ(138u, be32(s, mv + 24));  // the later of the two tracks' last sample times
  EXPECT_EQ(0x00010000u, be32(s, mv + 28));
  EXPECT_EQ(0x0100, be16(s, mv + 32));
  EXPECT_EQ(0x40000000u, be32(s, mv + 44 + 32));
  EXPECT_EQ(3u, be32(s, mv + 104));

  struct TrackCase {
    const char *trak;
    uint32_t id;
    uint32_t duration;
    const char *handler;
    const char *name;
    const char *media_header;
    uint32_t width;
  };
  const TrackCase tracks[] = {
      {"moov/trak[0]", 1, 99, "vide", "Morvenlab Video Media Handler", "vmhd", 1920u << 16},
      {"moov/trak[1]", 2, 138, "soun", "Morvenlab Sound Media Handler", "smhd", 0},
  };
  for (const TrackCase &tc : tracks) {
    SCOPED_TRACE(tc.trak);
    std::string p = tc.trak;
    Box tkhd = find_box(s, p + "/tkhd");
    ASSERT_EQ(92u, tkhd.size);
    EXPECT_EQ(1u, be32(s, tkhd.offset + 8));  // version 0, flags 1
    EXPECT_EQ(tc.id, be32(s, tkhd.offset + 20));
    EXPECT_EQ(tc.duration, be32(s, tkhd.offset + 28));
    EXPECT_EQ(tc.width, be32(s, tkhd.offset + 84));
    Box mdhd = find_box(s, p + "/mdia/mdhd");
    ASSERT_EQ(32u, mdhd.size);
    EXPECT_EQ(1000u, be32(s, mdhd.offset + 20));
    EXPECT_EQ(tc.duration, be32(s, mdhd.offset + 24));
    EXPECT_EQ(0x15C7, be16(s, mdhd.offset + 28));
    Box hdlr = find_box(s, p + "/mdia/hdlr");
    ASSERT_EQ(61u, hdlr.size);
    EXPECT_EQ(tc.handler, s.substr(hdlr.offset + 16, 4));
    EXPECT_EQ(tc.name, s.substr(hdlr.offset + 32, 29));
    Box mh = find_box(s, p + "/mdia/minf/" + tc.media_header);
    EXPECT_EQ(std::string(tc.media_header) == "vmhd" ? 20u : 16u, mh.size);
    EXPECT_EQ(1u, be32(s, mh.offset + 8));
    Box dinf = find_box(s, p + "/mdia/minf/dinf");
    EXPECT_EQ(36u, dinf.size);
    Box url = find_box(s, p + "/mdia/minf/dinf/dref/url ");
    EXPECT_EQ(12u, url.size);
    EXPECT_EQ(1u, be32(s, url.offset + 8));
    // stbl children in the layout's order.
    Box stbl = find_box(s, p + "/mdia/minf/stbl");
    std::vector<Box> kids = read_boxes(s, stbl.body(), stbl.offset + stbl.size, &ok);
    EXPECT_TRUE(ok);
    std::string order;
    for (const Box &k : kids) order += k.type + " ";
    EXPECT_EQ(tc.id == 1 ? "stsd stts stsz stco stsc stss " : "stsd stts stsz stco stsc ", order);
  }

  // Video sample description: avc1 with avcC taken from the file's own SPS.
  Box stsd = find_box(s, "moov/trak[0]/mdia/minf/stbl/stsd");
  EXPECT_EQ(121u + 12 + 6, stsd.size);
  Box avc1 = find_box(s, "moov/trak[0]/mdia/minf/stbl/stsd/avc1");
  EXPECT_EQ(stsd.size - 16, avc1.size);
  EXPECT_EQ(1920, be16(s, avc1.offset + 32));
  EXPECT_EQ(1080, be16(s, avc1.offset + 34));
  EXPECT_EQ(0x00480000u, be32(s, avc1.offset + 36));
  EXPECT_EQ(1, be16(s, avc1.offset + 48));
  EXPECT_EQ(0x0018, be16(s, avc1.offset + 82));
  EXPECT_EQ(0xFFFF, be16(s, avc1.offset + 84));
  Box avcc = find_box(s, "moov/trak[0]/mdia/minf/stbl/stsd/avc1/avcC");
  EXPECT_EQ(19u + 12 + 6, avcc.size);
  std::string expect_avcc = std::string("\x01\x64\x00\x28\xFF\xE1\x00\x0C", 8) + kSps + std::string("\x01\x00\x06", 3) + kPps;
  EXPECT_EQ(expect_avcc, s.substr(avcc.body(), avcc.size - 8));

  // Audio sample description: mp4a with esds for AAC LC, 8000 Hz (index 11), mono.
  Box astsd = find_box(s, "moov/trak[1]/mdia/minf/stbl/stsd");
  EXPECT_EQ(91u, astsd.size);
  Box mp4a = find_box(s, "moov/trak[1]/mdia/minf/stbl/stsd/mp4a");
  EXPECT_EQ(75u, mp4a.size);
  EXPECT_EQ(1, be16(s, mp4a.offset + 24));
  EXPECT_EQ(16, be16(s, mp4a.offset + 26));
  EXPECT_EQ(8000u << 16, be32(s, mp4a.offset + 32));
  Box esds = find_box(s, "moov/trak[1]/mdia/minf/stbl/stsd/mp4a/esds");
  EXPECT_EQ(39u, esds.size);
  const std::string expect_esds(
      "\0\0\0\0"
      "\x03\x19\0\0\0"
      "\x04\x11\x40\x15\0\0\0\0\0\0\0\0\0\0\0"
      "\x05\x02\x15\x88"
      "\x06\x01\x02", 31);
  EXPECT_EQ(expect_esds, s.substr(esds.body(), 31));

  // Tables: every sample its own chunk, offsets pointing at the sample data in mdat.
  std::vector<RecoveredSample> vrec, arec;
  for (const RecoveredSample &r : rec) (r.kind == 1 ? vrec : arec).push_back(r);
  auto stco = read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stco"), 1);
  ASSERT_EQ(vrec.size(), stco.size());
  for (size_t i = 0; i < stco.size(); i++) EXPECT_EQ(vrec[i].data_offset, stco[i][0]);
  auto astco = read_table(s, find_box(s, "moov/trak[1]/mdia/minf/stbl/stco"), 1);
  ASSERT_EQ(arec.size(), astco.size());
  for (size_t i = 0; i < astco.size(); i++) EXPECT_EQ(arec[i].data_offset, astco[i][0]);
  auto stsz = read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stsz"), 1, 4);
  ASSERT_EQ(4u, stsz.size());
  EXPECT_EQ(1004u, stsz[0][0]);
  EXPECT_EQ(904u, stsz[3][0]);
  auto stss = read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stss"), 1);
  ASSERT_EQ(2u, stss.size());
  EXPECT_EQ(1u, stss[0][0]);
  EXPECT_EQ(4u, stss[1][0]);
  auto astts = read_table(s, find_box(s, "moov/trak[1]/mdia/minf/stbl/stts"), 2);
  ASSERT_EQ(1u, astts.size());
  EXPECT_EQ((std::vector<uint32_t>{2, 128}), astts[0]);  // 10 -> 138: 128 ms, the last one repeats it
}

// Expected bytes assembled from the layout, independently of the writer.
struct Expect {
  std::string b;
  Expect &u8(uint8_t v) { b.push_back(static_cast<char>(v)); return *this; }
  Expect &u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  Expect &u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  Expect &str(const std::string &s) { b += s; return *this; }
  Expect &zeros(size_t n) { b.append(n, '\0'); return *this; }
  Expect &matrix() {
    for (uint32_t m : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(m);
    return *this;
  }
};

std::string box_bytes(const std::string &s, const Box &b) { return s.substr(b.offset, b.size); }

// Every fixed box of moov compared whole with the bytes the layout prescribes.
TEST_F(Mp4Writer, MoovBoxesMatchTheLayoutByteForByte) {
  configure(true);
  open_file(kT0);
  push_all({{Frame::IDR, kT0, 500}, {Frame::AUDIO, kT0 + 20, 40}, {Frame::P, kT0 + 33, 200},
            {Frame::AUDIO, kT0 + 148, 41}, {Frame::P, kT0 + 66, 210}});
  close_file();
  const std::string &s = bytes();
  Box mvhd = find_box(s, "moov/mvhd");
  ASSERT_EQ(108u, mvhd.size);
  const uint32_t ctime = be32(s, mvhd.offset + 12);
  EXPECT_EQ(static_cast<uint32_t>(kT0 / 1000) + 2082844800u, ctime);

  Expect e;
  e.u32(108).str("mvhd").u32(0).u32(ctime).u32(ctime).u32(1000).u32(148).u32(0x00010000).u16(0x0100).u16(0)
      .u32(0).u32(0).matrix().zeros(24).u32(3);
  EXPECT_EQ(e.b, box_bytes(s, mvhd));

  struct Track {
    const char *path;
    uint32_t id, duration;
    uint16_t volume;
    uint32_t width, height;
    const char *handler, *name, *media_header;
  };
  const Track tracks[] = {
      {"moov/trak[0]", 1, 66, 0, 1920u << 16, 1080u << 16, "vide", "Morvenlab Video Media Handler", "vmhd"},
      {"moov/trak[1]", 2, 148, 0x0100, 0, 0, "soun", "Morvenlab Sound Media Handler", "smhd"},
  };
  for (const Track &t : tracks) {
    SCOPED_TRACE(t.path);
    const std::string p = t.path;
    Expect tkhd;
    tkhd.u32(92).str("tkhd").u32(1).u32(ctime).u32(ctime).u32(t.id).u32(0).u32(t.duration).u32(0).u32(0)
        .u16(0).u16(0).u16(t.volume).u16(0).matrix().u32(t.width).u32(t.height);
    EXPECT_EQ(tkhd.b, box_bytes(s, find_box(s, p + "/tkhd")));
    Expect mdhd;
    mdhd.u32(32).str("mdhd").u32(0).u32(ctime).u32(ctime).u32(1000).u32(t.duration).u16(0x15C7).u16(0);
    EXPECT_EQ(mdhd.b, box_bytes(s, find_box(s, p + "/mdia/mdhd")));
    Expect hdlr;
    hdlr.u32(61).str("hdlr").u32(0).u32(0).str(t.handler).zeros(12).str(t.name);
    EXPECT_EQ(hdlr.b, box_bytes(s, find_box(s, p + "/mdia/hdlr")));
    Expect mh;
    if (t.id == 1) mh.u32(20).str("vmhd").u32(1).u16(0).u16(0).u16(0).u16(0);
    else mh.u32(16).str("smhd").u32(1).u16(0).u16(0);
    EXPECT_EQ(mh.b, box_bytes(s, find_box(s, p + "/mdia/minf/" + t.media_header)));
    Expect dinf;
    dinf.u32(36).str("dinf").u32(28).str("dref").u32(0).u32(1).u32(12).str("url ").u32(1);
    EXPECT_EQ(dinf.b, box_bytes(s, find_box(s, p + "/mdia/minf/dinf")));

    // The containers hold exactly their children, and their sizes are patched.
    const char *containers[] = {"", "/mdia", "/mdia/minf", "/mdia/minf/stbl"};
    for (const char *c : containers) {
      Box b = find_box(s, p + c);
      ASSERT_FALSE(b.type.empty()) << c;
      EXPECT_NE(0x20202020u, be32(s, b.offset)) << c;
      bool ok = false;
      read_boxes(s, b.body(), b.offset + b.size, &ok);
      EXPECT_TRUE(ok) << c;
    }
  }

  Expect avc1;
  avc1.u32(105 + 12 + 6).str("avc1").zeros(6).u16(1).u16(0).u16(0).zeros(12).u16(1920).u16(1080)
      .u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32).u16(0x0018).u16(0xFFFF)
      .u32(19 + 12 + 6).str("avcC").u8(1).u8(0x64).u8(0x00).u8(0x28).u8(0xFF).u8(0xE1).u16(12).str(kSps)
      .u8(1).u16(6).str(kPps);
  Expect vstsd;
  vstsd.u32(121 + 12 + 6).str("stsd").u32(0).u32(1).str(avc1.b);
  EXPECT_EQ(vstsd.b, box_bytes(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stsd")));

  Expect astsd;
  astsd.u32(91).str("stsd").u32(0).u32(1)
      .u32(75).str("mp4a").zeros(6).u16(1).u32(0).u32(0).u16(1).u16(16).u16(0).u16(0).u32(8000u << 16)
      .u32(39).str("esds").u32(0)
      .u8(0x03).u8(25).u16(0).u8(0)
      .u8(0x04).u8(17).u8(0x40).u8(0x15).zeros(3).u32(0).u32(0)
      .u8(0x05).u8(2).u8(0x15).u8(0x88)
      .u8(0x06).u8(1).u8(2);
  EXPECT_EQ(astsd.b, box_bytes(s, find_box(s, "moov/trak[1]/mdia/minf/stbl/stsd")));
}

// Every table box: size = header + entries, entry count, entries; nothing between or after.
TEST_F(Mp4Writer, TableBoxesMatchTheLayoutByteForByte) {
  configure(true);
  open_file(kT0);
  push_all({{Frame::IDR, kT0, 100}, {Frame::AUDIO, kT0 + 7, 30}, {Frame::P, kT0 + 33, 60},
            {Frame::P, kT0 + 66, 70}, {Frame::AUDIO, kT0 + 135, 31}, {Frame::IDR, kT0 + 100, 90}});
  close_file();
  const std::string &s = bytes();
  bool complete = false;
  auto rec = read_recovery_headers(s, &complete);
  ASSERT_TRUE(complete);
  ASSERT_EQ(6u, rec.size());
  const size_t v[] = {0, 2, 3, 5}, a[] = {1, 4};

  const std::string vp = "moov/trak[0]/mdia/minf/stbl/", ap = "moov/trak[1]/mdia/minf/stbl/";
  Expect stts;  // 33 33 34, the last repeating 34
  stts.u32(16 + 2 * 8).str("stts").u32(0).u32(2).u32(2).u32(33).u32(2).u32(34);
  EXPECT_EQ(stts.b, box_bytes(s, find_box(s, vp + "stts")));
  Expect stsz;
  stsz.u32(20 + 4 * 4).str("stsz").u32(0).u32(0).u32(4).u32(104).u32(64).u32(74).u32(94);
  EXPECT_EQ(stsz.b, box_bytes(s, find_box(s, vp + "stsz")));
  Expect stco;
  stco.u32(16 + 4 * 4).str("stco").u32(0).u32(4);
  for (size_t i : v) stco.u32(static_cast<uint32_t>(rec[i].data_offset));
  EXPECT_EQ(stco.b, box_bytes(s, find_box(s, vp + "stco")));
  Expect stsc;
  stsc.u32(16 + 4 * 12).str("stsc").u32(0).u32(4);
  for (uint32_t k = 1; k <= 4; k++) stsc.u32(k).u32(1).u32(1);
  EXPECT_EQ(stsc.b, box_bytes(s, find_box(s, vp + "stsc")));
  Expect stss;
  stss.u32(16 + 2 * 4).str("stss").u32(0).u32(2).u32(1).u32(4);
  EXPECT_EQ(stss.b, box_bytes(s, find_box(s, vp + "stss")));
  // stss closes the video stbl.
  Box stbl = find_box(s, "moov/trak[0]/mdia/minf/stbl");
  Box vstss = find_box(s, vp + "stss");
  EXPECT_EQ(stbl.offset + stbl.size, vstss.offset + vstss.size);

  Expect astts;
  astts.u32(16 + 8).str("stts").u32(0).u32(1).u32(2).u32(128);
  EXPECT_EQ(astts.b, box_bytes(s, find_box(s, ap + "stts")));
  Expect astsz;
  astsz.u32(20 + 2 * 4).str("stsz").u32(0).u32(0).u32(2).u32(30).u32(31);
  EXPECT_EQ(astsz.b, box_bytes(s, find_box(s, ap + "stsz")));
  Expect astco;
  astco.u32(16 + 2 * 4).str("stco").u32(0).u32(2);
  for (size_t i : a) astco.u32(static_cast<uint32_t>(rec[i].data_offset));
  EXPECT_EQ(astco.b, box_bytes(s, find_box(s, ap + "stco")));
  Expect astsc;
  astsc.u32(16 + 2 * 12).str("stsc").u32(0).u32(2).u32(1).u32(1).u32(1).u32(2).u32(1).u32(1);
  EXPECT_EQ(astsc.b, box_bytes(s, find_box(s, ap + "stsc")));
  Box astbl = find_box(s, "moov/trak[1]/mdia/minf/stbl");
  Box astsc_box = find_box(s, ap + "stsc");
  EXPECT_EQ(astbl.offset + astbl.size, astsc_box.offset + astsc_box.size);

  // mdat size: from its own size field to the start of moov; moov runs to the end of the file.
  Box mdat = find_box(s, "mdat"), moov = find_box(s, "moov");
  EXPECT_EQ(moov.offset - mdat.offset, be32(s, mdat.offset));
  EXPECT_EQ(s.size() - moov.offset, be32(s, moov.offset));
}

// The audio description follows the configured rate and channel count: mvso in the header, mp4a
// and the AudioSpecificConfig (AAC LC, MPEG-4 frequency index, channels) in the sample entry.
TEST_F(Mp4Writer, AudioDescriptionFollowsRateAndChannels) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint8_t asc0, asc1;  // AudioSpecificConfig
  };
  const Case cases[] = {
      {96000, 2, 0x10, 0x10}, {48000, 2, 0x11, 0x90}, {44100, 1, 0x12, 0x08}, {22050, 1, 0x13, 0x88},
      {16000, 1, 0x14, 0x08}, {8000, 1, 0x15, 0x88},  {7350, 2, 0x16, 0x10},  {12345, 1, 0x17, 0x88},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    ML_MP4_FreeStreams(&f);
    ASSERT_EQ(0, ML_MP4_SetStream(&f, VIDEO_STREAM, PM_CODEC_TYPE_H264, 640, 480, 0, 0, 0, 66, 1, 0, 30));
    ASSERT_EQ(0, ML_MP4_SetStream(&f, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, c.rate, c.channels, 16, 66, 1, 0, 30));
    sink.bytes.clear();
    open_file(kT0);
    push_all({{Frame::IDR, kT0, 100}, {Frame::AUDIO, kT0 + 5, 30}});
    close_file();
    const std::string &s = bytes();
    Box free_box = find_box(s, "free");
    size_t m = s.find("mvso", free_box.offset);
    ASSERT_NE(std::string::npos, m);
    Expect mvso;
    mvso.u32(24).str("mvso").u16(2).str("mp4a").u16(c.channels).u16(16).u32(c.rate).u16(0);
    EXPECT_EQ(mvso.b, s.substr(m - 4, 24));
    Box mp4a = find_box(s, "moov/trak[1]/mdia/minf/stbl/stsd/mp4a");
    ASSERT_EQ(75u, mp4a.size);
    EXPECT_EQ(c.channels, be16(s, mp4a.offset + 24));
    EXPECT_EQ(c.rate << 16, be32(s, mp4a.offset + 32));
    Box esds = find_box(s, "moov/trak[1]/mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_EQ(39u, esds.size);
    EXPECT_EQ(0x05, static_cast<uint8_t>(s[esds.offset + 12 + 5 + 2 + 13]));
    EXPECT_EQ(c.asc0, static_cast<uint8_t>(s[esds.offset + 34]));
    EXPECT_EQ(c.asc1, static_cast<uint8_t>(s[esds.offset + 35]));
  }
}

// sttm: the start time in ms since 1970 local time, with the zone offset in force at that instant.
TEST_F(Mp4Writer, StartTimeCarriesTheLocalZoneOffset) {
  struct Case {
    const char *tz;
    uint64_t start;   // ms since 1970 UTC
    int64_t offset;   // s east of UTC at that instant
  };
  const uint64_t kSummer = 1341000000000ULL;  // 2012-06-29
  const Case cases[] = {
      {"UTC0", kT0, 0},
      {"XST-9", kT0, 9 * 3600},
      {"YST+5:30", kT0, -(5 * 3600 + 1800)},
      {"EST5EDT,M3.2.0,M11.1.0", kT0, -5 * 3600},      // December: standard time
      {"EST5EDT,M3.2.0,M11.1.0", kSummer, -4 * 3600},  // June: daylight saving time
  };
  const char *old = getenv("TZ");
  std::string saved = old ? old : "";
  configure(false);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.start));
    setenv("TZ", c.tz, 1);
    tzset();
    sink.bytes.clear();
    open_file(c.start);
    push_all({{Frame::IDR, c.start, 100}});
    close_file();
    const std::string &s = bytes();
    size_t at = s.find("sttm");
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(16u, be32(s, at - 4));
    EXPECT_EQ(static_cast<uint64_t>(static_cast<int64_t>(c.start) + c.offset * 1000), be64(s, at + 4));
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// A video frame is a key frame when it is an IDR slice (NAL type 5): the file starts with it, its
// recovery header says so and stss lists it. Other NAL types are not.
TEST_F(Mp4Writer, KeyFramesAreTheIdrSlices) {
  struct Case {
    uint8_t first;
    bool key;
  };
  const Case cases[] = {
      {0x65, true},  {0x45, true},  {0x25, true},             // IDR slice, any reference priority
      {0x41, false}, {0x61, false}, {0x21, false}, {0x01, false},  // non-IDR slices
      {0x67, false}, {0x68, false}, {0x06, false},            // SPS, PPS, SEI
  };
  configure(false);
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    sink.bytes.clear();
    open_file(kT0);
    // As the first frame of a file: written only when it is a key frame.
    std::string d(50, '\x11');
    d[0] = static_cast<char>(c.first);
    ASSERT_EQ(0, ML_MP4_PushSample(&f, VIDEO_STREAM, reinterpret_cast<const unsigned char *>(d.data()), 50, kT0));
    EXPECT_EQ(c.key, !bytes().empty());
    if (!c.key) {
      ASSERT_EQ(0, push({Frame::IDR, kT0, 60}));
    }
    // As a later frame: key flag in its recovery header and an stss entry.
    ASSERT_EQ(0, ML_MP4_PushSample(&f, VIDEO_STREAM, reinterpret_cast<const unsigned char *>(d.data()), 50,
                                   kT0 + 33));
    close_file();
    const std::string &s = bytes();
    bool complete = false;
    auto rec = read_recovery_headers(s, &complete);
    ASSERT_EQ(2u, rec.size());
    EXPECT_EQ(1, rec[0].key);
    EXPECT_EQ(c.key ? 1 : 0, rec[1].key);
    std::vector<std::vector<uint32_t>> want = {{1}};
    if (c.key) want.push_back({2});
    EXPECT_EQ(want, read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stss"), 1));
  }
}

// ---- sample tables -------------------------------------------------------------------------

TEST_F(Mp4Writer, SampleTablesForIntervals) {
  struct Case {
    const char *name;
    std::vector<uint32_t> times;           // ms after the first frame; the first is an IDR frame
    std::vector<std::vector<uint32_t>> stts;
  };
  const Case cases[] = {
      {"constant", {0, 33, 66, 99, 132}, {{5, 33}}},
      // A sample lasts until the next one: 33 33 34 33 33, and the last one repeats 33.
      {"one deviating interval", {0, 33, 66, 100, 133, 166}, {{2, 33}, {1, 34}, {3, 33}}},
      {"single sample", {0}, {{1, 0}}},
      {"two samples", {0, 40}, {{2, 40}}},
      {"slowing down", {0, 33, 67, 102}, {{1, 33}, {1, 34}, {2, 35}}},
      // Two frames stamped alike: the second is placed 1 ms later, the next one takes it back.
      {"equal stamps", {0, 33, 33, 66}, {{1, 33}, {1, 1}, {2, 32}}},
  };
  configure(false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sink.bytes.clear();
    open_file(kT0);
    for (size_t i = 0; i < c.times.size(); i++)
      ASSERT_EQ(0, push({i == 0 || i == 3 ? Frame::IDR : Frame::P, kT0 + c.times[i], 100 + i}));
    close_file();
    const std::string &s = bytes();
    size_t n = c.times.size();
    EXPECT_EQ(c.stts, read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stts"), 2));
    auto stsz = read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stsz"), 1, 4);
    ASSERT_EQ(n, stsz.size());
    for (size_t i = 0; i < n; i++) EXPECT_EQ(100 + i + 4, stsz[i][0]);
    EXPECT_EQ(n, read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stco"), 1).size());
    auto stsc = read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stsc"), 3);
    ASSERT_EQ(n, stsc.size());
    for (size_t k = 0; k < n; k++) EXPECT_EQ((std::vector<uint32_t>{uint32_t(k + 1), 1, 1}), stsc[k]);
    std::vector<std::vector<uint32_t>> want_stss = {{1}};
    if (n > 3) want_stss.push_back({4});
    EXPECT_EQ(want_stss, read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stss"), 1));
    Box mvhd = find_box(s, "moov/mvhd");
    EXPECT_EQ(c.times.back(), be32(s, mvhd.offset + 24));
  }
}

TEST_F(Mp4Writer, AudioOlderThanTheFileStartIsSkipped) {
  configure(true);
  open_file(kT0);
  push_all({{Frame::IDR, kT0, 100}, {Frame::AUDIO, kT0 - 1, 30}, {Frame::AUDIO, kT0, 31}, {Frame::P, kT0 + 33, 50}});
  close_file();
  bool complete;
  auto rec = read_recovery_headers(bytes(), &complete);
  ASSERT_EQ(3u, rec.size());
  EXPECT_EQ(2, rec[1].kind);
  EXPECT_EQ(31u, rec[1].size);
  EXPECT_EQ(0u, rec[1].time_offset);
}

TEST_F(Mp4Writer, WithoutAudioThereIsNoMvsoAndNoSecondTrak) {
  configure(false);
  open_file(kT0);
  push_all({{Frame::IDR, kT0, 100}, {Frame::P, kT0 + 33, 50}});
  EXPECT_EQ(-1, push({Frame::AUDIO, kT0 + 40, 20}));  // no audio stream configured
  close_file();
  const std::string &s = bytes();
  Box mvrh = find_box(s, "free");
  EXPECT_EQ(std::string::npos, s.substr(mvrh.offset, mvrh.size).find("mvso"));
  EXPECT_TRUE(find_box(s, "moov/trak[1]").type.empty());
  EXPECT_FALSE(find_box(s, "moov/trak[0]").type.empty());
  EXPECT_EQ(3u, be32(s, find_box(s, "moov/mvhd").offset + 104));
  Box mv = find_box(s, "free");
  size_t m = s.find("mvrh", mv.offset);
  ASSERT_NE(std::string::npos, m);
  EXPECT_EQ(8u + 24 + 12 + 6, be32(s, m - 4));
}

TEST_F(Mp4Writer, AnAudioTrackWithoutSamplesHasEmptyTables) {
  configure(true);
  open_file(kT0);
  push_all({{Frame::IDR, kT0, 100}, {Frame::P, kT0 + 33, 50}});
  close_file();
  const std::string &s = bytes();
  for (const char *t : {"stts", "stsz", "stco", "stsc"}) {
    Box b = find_box(s, std::string("moov/trak[1]/mdia/minf/stbl/") + t);
    ASSERT_FALSE(b.type.empty()) << t;
    EXPECT_EQ(0u, be32(s, b.body() + (std::string(t) == "stsz" ? 8 : 4))) << t;
  }
}

TEST_F(Mp4Writer, NothingIsWrittenUntilTheFirstIdrFrame) {
  configure(true);
  open_file(kT0);
  push_all({{Frame::AUDIO, kT0, 30}, {Frame::P, kT0 + 33, 50}});
  EXPECT_TRUE(bytes().empty());
  EXPECT_EQ(0, WriteMoovBox(&f));  // a file that never began stays empty
  EXPECT_TRUE(bytes().empty());
}

TEST_F(Mp4Writer, AFileCutOffBeforeTheCloseKeepsEverySample) {
  configure(true);
  open_file(kT0);
  std::vector<Frame> frames;
  for (int i = 0; i < 90; i++) {
    frames.push_back({i % 30 == 0 ? Frame::IDR : Frame::P, kT0 + i * 33ULL, 500 + 7 * static_cast<size_t>(i)});
    if (i % 4 == 1) frames.push_back({Frame::AUDIO, kT0 + i * 33ULL + 5, 30});
  }
  push_all(frames);
  const std::string &s = bytes();  // power lost here: no moov
  bool ok;
  std::vector<Box> top = read_boxes(s, 0, s.size(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(3u, top.size());
  EXPECT_EQ("mdat", top[2].type);
  EXPECT_EQ(0u, be32(s, top[2].offset));
  bool complete;
  auto rec = read_recovery_headers(s, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(frames.size(), rec.size());
  for (size_t i = 0; i < rec.size(); i++) {
    EXPECT_EQ(frames[i].ts - kT0, rec[i].time_offset);
    std::string data = frame_bytes(frames[i]);
    size_t skip = frames[i].kind == Frame::AUDIO ? 0 : 4;
    EXPECT_EQ(data, s.substr(rec[i].data_offset + skip, data.size()));
  }
}

TEST_F(Mp4Writer, ShortWritesGiveTheSameFile) {
  configure(true);
  std::string files[2];
  for (int k = 0; k < 2; k++) {
    sink.bytes.clear();
    sink.max_chunk = k == 0 ? 0 : 7;
    open_file(kT0);
    push_all({{Frame::IDR, kT0, 300}, {Frame::AUDIO, kT0 + 3, 30}, {Frame::P, kT0 + 33, 90}});
    close_file();
    files[k] = bytes();
  }
  // The times are the first sample's: the two files are identical.
  EXPECT_EQ(files[0], files[1]);
}

TEST_F(Mp4Writer, TheNextFileAfterAResetStartsFresh) {
  configure(true);
  open_file(kT0);
  push_all({{Frame::IDR, kT0, 100}, {Frame::AUDIO, kT0 + 5, 30}, {Frame::P, kT0 + 33, 50}, {Frame::P, kT0 + 66, 50}});
  close_file();
  sink.bytes.clear();
  open_file(kT0 + 100000);
  push_all({{Frame::P, kT0 + 100000, 70}, {Frame::IDR, kT0 + 100033, 120}, {Frame::AUDIO, kT0 + 100040, 30},
            {Frame::P, kT0 + 100066, 50}});
  close_file();
  const std::string &s = bytes();
  bool complete;
  auto rec = read_recovery_headers(s, &complete);
  ASSERT_EQ(3u, rec.size());
  EXPECT_EQ(0u, rec[0].time_offset);
  EXPECT_EQ(7u, rec[1].time_offset);
  EXPECT_EQ((std::vector<std::vector<uint32_t>>{{2, 33}}),
            read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stts"), 2));
  EXPECT_EQ(2u, read_table(s, find_box(s, "moov/trak[0]/mdia/minf/stbl/stsz"), 1, 4).size());
  EXPECT_EQ(1u, read_table(s, find_box(s, "moov/trak[1]/mdia/minf/stbl/stco"), 1).size());
  EXPECT_EQ(33u, be32(s, find_box(s, "moov/mvhd").offset + 24));
}

TEST_F(Mp4Writer, SamplesBeyondTheTablesAreRefused) {
  f.unMaxRecordTime = 1;  // 32 video entries
  configure(false);
  open_file(kT0);
  for (int i = 0; i < 32; i++) ASSERT_EQ(0, push({i == 0 ? Frame::IDR : Frame::P, kT0 + i * 33ULL, 40}));
  EXPECT_LT(push({Frame::P, kT0 + 32 * 33, 40}), 0);
  close_file();
  EXPECT_EQ(32u, read_table(bytes(), find_box(bytes(), "moov/trak[0]/mdia/minf/stbl/stsz"), 1, 4).size());
}

TEST_F(Mp4Writer, BeginFileRewindsAndKeepsAtMost128BytesOfEachParameterSet) {
  std::vector<unsigned char> sps(200, 0x67), pps(3, 0x68);
  f.unOffset = 12345;
  ML_MP4_BeginFile(&f, 777, sps.data(), static_cast<uint32_t>(sps.size()), pps.data(),
                   static_cast<uint32_t>(pps.size()));
  EXPECT_EQ(f.unOffset, 0u);
  EXPECT_EQ(f.video_start_time, 777u);
  EXPECT_EQ(f.sps_len, 128u);
  EXPECT_EQ(f.pps_len, 3u);
  EXPECT_EQ(0, memcmp(f.sps_data, sps.data(), 128));
  EXPECT_EQ(0, memcmp(f.pps_data, pps.data(), 3));
}

TEST_F(Mp4Writer, ConfigurationChecks) {
  EXPECT_EQ(-1, ML_MP4_SetStream(nullptr, VIDEO_STREAM, PM_CODEC_TYPE_H264, 1, 1, 0, 0, 0, 66, 1, 0, 30));
  EXPECT_EQ(-1, ML_MP4_SetStream(&f, VIDEO_STREAM, PM_CODEC_TYPE_MPEG4, 1, 1, 0, 0, 0, 66, 1, 0, 30));
  EXPECT_EQ(-1, WriteMoovBox(&f));  // no track
  configure(true);
  EXPECT_EQ(190u * 32 * 8, f.pVideoTrak->STTS_Buffer.unBufferSize);
  EXPECT_EQ(190u * 32 * 12, f.pVideoTrak->STSC_Buffer.unBufferSize);
  EXPECT_EQ(190u * 32 * 4, f.pVideoTrak->STSS_Buffer.unBufferSize);
  EXPECT_EQ(190u * 10 * 4, f.pAudioTrak->STSZ_Buffer.unBufferSize);
  EXPECT_EQ(nullptr, f.pAudioTrak->STSS_Buffer.pHead);
  f.pSink = nullptr;
  EXPECT_EQ(-1, push({Frame::IDR, kT0, 10}));  // no file open
}

// Odd input: random streams, sizes (0 included), bytes and time stamps that jump back and
// forth. The writer never crashes, and the finished file stays self-consistent: its tables list
// exactly the samples found behind the recovery headers, at their offsets.
TEST_F(Mp4Writer, OddInputKeepsTheFileConsistent) {
  configure(true);
  std::mt19937 rng(5);
  for (int round = 0; round < 20; round++) {
    sink.bytes.clear();
    open_file(kT0);
    uint64_t ts = kT0;
    for (int i = 0; i < 200; i++) {
      std::string data(rng() % 3 == 0 ? rng() % 4 : rng() % 3000, '\0');
      for (char &c : data) c = static_cast<char>(rng());
      if (!data.empty() && rng() % 10 == 0) data[0] = '\x65';
      ts += static_cast<int64_t>(rng() % 200) - 60;
      uint16_t stream = static_cast<uint16_t>(rng() % 3);  // 2: no such stream
      int rc = ML_MP4_PushSample(&f, stream, reinterpret_cast<const unsigned char *>(data.data()),
                                 static_cast<uint32_t>(data.size()), ts);
      if (stream == 2) EXPECT_EQ(-1, rc); else EXPECT_EQ(0, rc);
    }
    ASSERT_EQ(0, WriteMoovBox(&f));
    ASSERT_EQ(0, ML_MP4_ResetFile(&f));
    const std::string &s = bytes();
    if (s.empty()) continue;  // no IDR frame came
    bool ok, complete;
    read_boxes(s, 0, s.size(), &ok);
    ASSERT_TRUE(ok);
    auto rec = read_recovery_headers(s, &complete);
    ASSERT_TRUE(complete);
    for (int track = 0; track < 2; track++) {
      std::vector<RecoveredSample> mine;
      for (const RecoveredSample &r : rec)
        if (r.kind == track + 1) mine.push_back(r);
      std::string p = "moov/trak[" + std::to_string(track) + "]/mdia/minf/stbl/";
      auto stco = read_table(s, find_box(s, p + "stco"), 1);
      auto stts = read_table(s, find_box(s, p + "stts"), 2);
      ASSERT_EQ(mine.size(), stco.size());
      uint64_t counted = 0;
      for (auto &e : stts) {
        counted += e[0];
        EXPECT_LT(e[1], 0x80000000u);  // no negative durations
      }
      EXPECT_EQ(mine.size(), counted);
      for (size_t i = 0; i < mine.size(); i++) EXPECT_EQ(mine[i].data_offset, stco[i][0]);
    }
  }
}

// ---- write errors --------------------------------------------------------------------------

TEST_F(Mp4Writer, WriteErrorsAreClassifiedLikeCardWrites) {
  struct Case { int err; unsigned long flag; const char *code; };
  const Case cases[] = {
      {EROFS, CLOSE_CHECKSD, "EOUT0-1"}, {ENOSPC, CLOSE_NOSPACE, "EOUT0-3"}, {EIO, CLOSE_SDEIO, "EOUT0-5"},
      {EAGAIN, 0, "EOUT0-6"},            {EINVAL, 0, "EOUT0-7"},            {EPERM, 0, "EOUT0-8"},
  };
  configure(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    closeapp_flag = 0;
    sink.bytes.clear();
    sink.calls = 0;
    sink.fail_at = 2;  // the header goes through, the first sample fails
    sink.fail_errno = c.err;
    open_file(kT0);
    EXPECT_LT(push({Frame::IDR, kT0, 100}), 0);
    EXPECT_EQ(c.flag, closeapp_flag.load());
    EXPECT_NE(std::string::npos, nand_logs(board).find(c.code));
    ML_MP4_ResetFile(&f);
  }
}

// Fail the 1st, 2nd, ... call of a whole file until none fails: the failing step reports it,
// the card's stop reason is set, and nothing past the failure is claimed as written.
TEST_F(Mp4Writer, FaultLoopOverEveryWriteOfAFile) {
  configure(true);
  const std::vector<Frame> frames = {{Frame::IDR, kT0, 400}, {Frame::AUDIO, kT0 + 2, 30}, {Frame::P, kT0 + 33, 90},
                                     {Frame::P, kT0 + 66, 95}, {Frame::IDR, kT0 + 99, 380}};
  for (unsigned n = 1;; n++) {
    SCOPED_TRACE(n);
    closeapp_flag = 0;
    sink.bytes.clear();
    sink.calls = 0;
    sink.fail_at = n;
    sink.fail_errno = EIO;
    open_file(kT0);
    int failed = 0;
    for (const Frame &fr : frames) {
      int rc = push(fr);
      if (rc < 0) { failed = rc; break; }
    }
    if (!failed) failed = WriteMoovBox(&f);
    ML_MP4_ResetFile(&f);
    if (sink.calls < n) {  // nothing failed: the file is complete
      EXPECT_EQ(0, failed);
      bool complete;
      EXPECT_EQ(frames.size(), read_recovery_headers(bytes(), &complete).size());
      EXPECT_TRUE(complete);
      EXPECT_GT(n, 5u);
      break;
    }
    EXPECT_LT(failed, 0);
    EXPECT_EQ(static_cast<unsigned long>(CLOSE_SDEIO), closeapp_flag.load());
    EXPECT_EQ(bytes().size() >= f.unOffset, true);
  }
}

// What each failing write prints before the card classification: the raw result in the form of
// its step ("ERROR [f : n] r" for the header and the sample data, "ERROR : [f : n] : r" for the
// recovery header and the close, "ERROR [f : n]" from inside a track box).
TEST_F(Mp4Writer, AFailingWritePrintsItsStepsForm) {
  struct Case {
    const char *name;
    int step;  // 0 header, 1 recovery header, 2 sample data, 3 a track of the close
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"header", 0, {"ERROR [WriteMP4Header : ", "] -1 \n"}},
      {"recovery header", 1, {"ERROR : [ML_MP4_PushSample : ", "] : -1\n"}},
      {"sample data", 2, {"ERROR [ML_MP4_PushSample : ", "] -1 \n"}},
      {"track", 3, {"ERROR [write_trak : ", "] \n", "ERROR : [WriteMoovBox : ", "] : -1\n"}},
  };
  configure(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    closeapp_flag = 0;
    sink.bytes.clear();
    sink.calls = 0;
    sink.fail_at = 0;
    sink.max_chunk = 0;
    sink.fail_errno = ENOSPC;
    open_file(kT0);
    int rc = 0;
    testing::internal::CaptureStdout();
    if (c.step == 0) {
      sink.fail_at = 1;
      rc = push({Frame::IDR, kT0, 100});
    } else {
      EXPECT_EQ(0, push({Frame::IDR, kT0, 100}));
      if (c.step == 3) {
        sink.fail_at = sink.calls + 2;  // moov + mvhd go through, the video trak fails
        rc = WriteMoovBox(&f);
      } else {
        sink.max_chunk = 16;  // the recovery header alone, then the rest
        sink.fail_at = sink.calls + c.step;
        rc = push({Frame::P, kT0 + 33, 100});
      }
    }
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, rc);
    size_t at = 0;
    for (const std::string &piece : c.printed) {
      at = out.find(piece, at);
      ASSERT_NE(std::string::npos, at) << piece << " in:\n" << out;
      at += piece.size();
    }
    EXPECT_NE(std::string::npos, out.find("EOUT0-3")) << out;
    EXPECT_EQ(static_cast<unsigned long>(CLOSE_NOSPACE), closeapp_flag.load());
    ML_MP4_ResetFile(&f);
  }
}

// Reset after close: every table rewound and every counter zeroed, the file's start time kept.
TEST_F(Mp4Writer, ResetRewindsTablesAndZeroesCounters) {
  configure(true);
  open_file(kT0);
  push_all({{Frame::IDR, kT0 + 7, 100}, {Frame::AUDIO, kT0 + 9, 30}, {Frame::P, kT0 + 40, 50}});
  ASSERT_EQ(0, WriteMoovBox(&f));
  ASSERT_EQ(0, ML_MP4_ResetFile(&f));
  EXPECT_FALSE(f.bFirstIFrame);
  EXPECT_EQ(kT0 + 7, f.ulRecordStartTime);
  for (ML_MP4_TRAK *t : {f.pVideoTrak, f.pAudioTrak}) {
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0u, t->unPrevTimestamp);
    EXPECT_EQ(0u, t->unExpectedNextOffset);
    EXPECT_EQ(0u, t->unSampleNumber);
    EXPECT_EQ(0u, t->unSTTS_EntryCount);
    EXPECT_EQ(0u, t->unSTTS_SampleCount);
    EXPECT_EQ(0u, t->unSTTS_SampleDelta);
    EXPECT_EQ(0u, t->unSTSZ_SampleSize);
    EXPECT_EQ(0u, t->unSTSZ_SampleCount);
    EXPECT_EQ(0u, t->unSTSC_EntryCount);
    EXPECT_EQ(0u, t->unSTSC_FirstChunk);
    EXPECT_EQ(0u, t->unSTSC_SamplesPerChunk);
    EXPECT_EQ(0u, t->unSTCO_EntryCount);
    EXPECT_EQ(0u, t->unSTSS_EntryCount);
    EXPECT_EQ(0u, t->unDuration);
    for (ML_MP4_BOX_BUFFER *b : {&t->STTS_Buffer, &t->STSZ_Buffer, &t->STSC_Buffer, &t->STCO_Buffer}) {
      ASSERT_NE(nullptr, b->pHead);
      EXPECT_EQ(b->pHead, b->pTail);
      EXPECT_EQ(b->pHead->pDataOrg, b->pHead->pData);
      EXPECT_EQ(0u, b->pHead->unOffset);
      EXPECT_EQ(nullptr, b->pHead->pNext);
    }
  }
  EXPECT_EQ(0u, f.pVideoTrak->STSS_Buffer.pHead->unOffset);
}

// A track with a missing table: the reset fails, frees the tables before the missing one, and the
// track is freed; the other track is reset as usual.
TEST_F(Mp4Writer, ResetWithAMissingTableFreesTheTrack) {
  struct Case {
    int missing;  // 0 stts, 1 stsz, 2 stsc, 3 stco, 4 stss
  };
  for (Case c : {Case{0}, Case{1}, Case{2}, Case{3}, Case{4}}) {
    SCOPED_TRACE(c.missing);
    ML_MP4_FreeStreams(&f);
    configure(true);
    ML_MP4_TRAK *t = f.pVideoTrak;
    ML_MP4_BOX_BUFFER *tables[] = {&t->STTS_Buffer, &t->STSZ_Buffer, &t->STSC_Buffer, &t->STCO_Buffer,
                                   &t->STSS_Buffer};
    DeleteBufferMemory(tables[c.missing]);
    EXPECT_EQ(nullptr, tables[c.missing]->pHead);
    EXPECT_EQ(0u, tables[c.missing]->unBufferSize);
    // Without stss the video track resets unless the missing table is another one.
    EXPECT_EQ(c.missing == 4 ? 0 : -1, ResetFixedSizeTrakMemory(t, false));
    if (c.missing != 4) {
      for (int k = 0; k < c.missing; k++) EXPECT_EQ(nullptr, tables[k]->pHead) << k;  // freed
      for (int k = c.missing + 1; k < 5; k++) EXPECT_NE(nullptr, tables[k]->pHead) << k;  // untouched
    }
    f.bFirstIFrame = true;
    EXPECT_EQ(-1, ML_MP4_ResetFile(&f));
    EXPECT_EQ(nullptr, f.pVideoTrak);
    ASSERT_NE(nullptr, f.pAudioTrak);
    EXPECT_EQ(f.pAudioTrak->STTS_Buffer.pHead->pDataOrg, f.pAudioTrak->STTS_Buffer.pHead->pData);
    EXPECT_FALSE(f.bFirstIFrame);
  }
}

// Stream routing: video always answers to VIDEO_STREAM, audio to the identifier it was
// configured with; any other identifier is refused.
TEST_F(Mp4Writer, SamplesAreRoutedByTheConfiguredStreamIds) {
  ASSERT_EQ(0, ML_MP4_SetStream(&f, 9, PM_CODEC_TYPE_H264, 640, 480, 0, 0, 0, 66, 1, 0, 30));
  ASSERT_EQ(0, ML_MP4_SetStream(&f, 6, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30));
  EXPECT_EQ(VIDEO_STREAM, f.uwVideoStreamID);
  EXPECT_EQ(6, f.uwAudioStreamID);
  open_file(kT0);
  std::string v = frame_bytes({Frame::IDR, kT0, 80}), a = frame_bytes({Frame::AUDIO, kT0 + 5, 20});
  auto p = [&](uint16_t id, const std::string &d, uint64_t ts) {
    return ML_MP4_PushSample(&f, id, reinterpret_cast<const unsigned char *>(d.data()), d.size(), ts);
  };
  EXPECT_EQ(-1, p(9, v, kT0));
  EXPECT_EQ(0, p(VIDEO_STREAM, v, kT0));
  EXPECT_EQ(-1, p(AUDIO_STREAM, a, kT0 + 5));
  EXPECT_EQ(0, p(6, a, kT0 + 5));
  close_file();
  bool complete = false;
  auto rec = read_recovery_headers(bytes(), &complete);
  ASSERT_EQ(2u, rec.size());
  EXPECT_EQ(1, rec[0].kind);
  EXPECT_EQ(2, rec[1].kind);
}

// Power lost during the close: the boxes whose sizes were not patched yet keep their
// placeholders (0x20202020 for trak, mdia, minf and stbl; 0 for moov and mdat).
TEST_F(Mp4Writer, ACloseCutOffLeavesThePlaceholderSizes) {
  configure(true);
  open_file(kT0);
  push_all({{Frame::IDR, kT0, 100}, {Frame::AUDIO, kT0 + 5, 30}, {Frame::P, kT0 + 33, 50}});
  sink.fail_at = sink.calls + 3;  // moov+mvhd, the video trak, then its first size patch fails
  sink.fail_errno = EIO;
  EXPECT_LT(WriteMoovBox(&f), 0);
  const std::string &s = bytes();
  Box mdat = find_box(s, "mdat");
  EXPECT_EQ(0u, be32(s, mdat.offset));
  size_t moov = s.find("moov", mdat.offset + 8) - 4;
  EXPECT_EQ(0u, be32(s, moov));
  for (const char *type : {"trak", "mdia", "minf", "stbl"}) {
    size_t at = s.find(type, moov);
    ASSERT_NE(std::string::npos, at) << type;
    EXPECT_EQ(0x20202020u, be32(s, at - 4)) << type;
  }
  bool complete;
  EXPECT_EQ(3u, read_recovery_headers(s, &complete).size());  // mdat still reads to the moov
}

// The recorder's own path: the descriptor sink on a card file, with the board's card faults.
TEST_F(Mp4Writer, CardFaultsReachTheWriterThroughTheDescriptor) {
  configure(false);
  ASSERT_EQ(0, plat_mkdir("/mnt/mmc/Roadlens"));
  int fd = plat_open("/mnt/mmc/Roadlens/a.mp4", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  f.pSink = nullptr;
  f.curr_fp = fd;
  open_file(kT0);
  ASSERT_EQ(0, push({Frame::IDR, kT0, 100}));
  board::state()->card_full = 1;
  EXPECT_LT(push({Frame::P, kT0 + 33, 100}), 0);
  EXPECT_EQ(static_cast<unsigned long>(CLOSE_NOSPACE), closeapp_flag.load());
  board::state()->card_full = 0;
  plat_close(fd);
  std::string s = board.read_file("/mnt/mmc/Roadlens/a.mp4");
  bool complete;
  EXPECT_EQ(1u, read_recovery_headers(s, &complete).size());
  f.curr_fp = -1;
}

// A file closed just before a power cut is whole afterwards: the close puts it on the card,
// whatever the card's write-back still held; the samples pushed after it are what the cut takes.
TEST_F(Mp4Writer, AFileClosedBeforeAPowerCutKeepsItsIndex) {
  configure(true);
  ASSERT_EQ(0, plat_mkdir("/mnt/mmc/Roadlens"));
  const char *names[] = {"/mnt/mmc/Roadlens/closed.mp4", "/mnt/mmc/Roadlens/open.mp4"};
  f.pSink = nullptr;
  for (const char *name : names) {
    f.curr_fp = plat_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(f.curr_fp, 0);
    open_file(kT0);
    push_all({{Frame::IDR, kT0, 500}, {Frame::AUDIO, kT0 + 5, 30}, {Frame::P, kT0 + 33, 200}});
    if (name == names[0]) {
      close_file();
      plat_close(f.curr_fp);
    }
  }
  const std::string closed = board.read_file(names[0]);
  board::CutReport r;
  ASSERT_EQ(0, board::card_power_cut(board::now_us(), &r));
  plat_close(f.curr_fp);
  f.curr_fp = -1;
  EXPECT_EQ(closed, board.read_file(names[0]));
  EXPECT_NE("", find_box(closed, "moov").type);
  EXPECT_EQ("", board.read_file(names[1]));
  EXPECT_GT(r.writes_lost, 0u);
}

}  // namespace

// ---- read back by FFmpeg -------------------------------------------------------------------

TEST_F(Mp4Writer, FfmpegReadsAFileMadeFromRealH264AndAac) {
  const std::string dir = board.root();
  const std::string h264 = dir + "/in.h264", aac = dir + "/in.aac", mp4 = dir + "/out.mp4";
  // Three seconds of High-profile H.264 (an IDR frame every second, parameter sets before each)
  // and AAC-LC at 8000 Hz, mono, as the AV server delivers them.
  ASSERT_EQ("", shell_output("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 3 -c:v libx264 "
                        "-pix_fmt yuv420p -profile:v high -g 30 -bf 0 -x264-params repeat-headers=1:slices=1 -f h264 " + h264));
  ASSERT_EQ("", shell_output("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -ac 1 "
                        "-c:a aac -b:a 24k -f adts " + aac));
  std::vector<std::string> nals = annexb_nal_units(read_file(h264));
  std::vector<std::string> afr = adts_frames(read_file(aac));
  ASSERT_GT(afr.size(), 20u);

  configure(true);
  open_file(kT0);
  f.sps_len = f.pps_len = 0;
  unsigned video = 0, audio = 0, keys = 0;
  const uint64_t audio_start = kT0 + 40;  // audio begins 40 ms after the first video frame
  for (const std::string &n : nals) {
    int type = n[0] & 0x1F;
    if (type == 7 && f.sps_len == 0) { f.sps_len = n.size(); memcpy(f.sps_data, n.data(), n.size()); }
    if (type == 8 && f.pps_len == 0) { f.pps_len = n.size(); memcpy(f.pps_data, n.data(), n.size()); }
    if (type != 1 && type != 5) continue;
    uint64_t vts = kT0 + video * 1000ULL / 30;
    // Audio frames due before this video frame go first, as the intake interleaves them.
    while (audio < afr.size() && audio_start + audio * 128ULL <= vts) {
      ASSERT_EQ(0, ML_MP4_PushSample(&f, AUDIO_STREAM, reinterpret_cast<const unsigned char *>(afr[audio].data()),
                                     afr[audio].size(), audio_start + audio * 128ULL));
      audio++;
    }
    ASSERT_EQ(0, ML_MP4_PushSample(&f, VIDEO_STREAM, reinterpret_cast<const unsigned char *>(n.data()), n.size(), vts));
    keys += type == 5;
    video++;
  }
  close_file();
  ASSERT_EQ(90u, video);
  ASSERT_EQ(3u, keys);
  {
    FILE *out = fopen(mp4.c_str(), "wb");
    ASSERT_NE(nullptr, out);
    fwrite(bytes().data(), 1, bytes().size(), out);
    fclose(out);
  }
  EXPECT_EQ("", shell_output("ffmpeg -nostdin -v error -i " + mp4 + " -f null -"));
  EXPECT_EQ("h264,High,320,240,90\n",
            shell_output("ffprobe -v error -count_frames -select_streams v -show_entries "
                    "stream=codec_name,profile,width,height,nb_read_frames -of csv=p=0 " + mp4));
  EXPECT_EQ("aac,8000,1," + std::to_string(audio) + "\n",
            shell_output("ffprobe -v error -count_packets -select_streams a -show_entries "
                    "stream=codec_name,sample_rate,channels,nb_read_packets -of csv=p=0 " + mp4));
  // Key frames as listed in stss: every IDR frame, each second.
  EXPECT_EQ("0.000000,K_\n1.000000,K_\n2.000000,K_\n",
            shell_output("ffprobe -v error -select_streams v -skip_frame nokey -show_entries packet=pts_time,flags "
                    "-of csv=p=0 " + mp4 + " | grep K"));
}
