// Recovery of cut recordings: a recording made by the writer from real H.264 and AAC, cut at every
// byte of its first samples, with a zeroed tail, an impossible sample size, audio before the first
// key frame, without audio, cut inside its close; files that are no recordings; a corpus of
// damaged files that must never crash it. Recovered files are judged by FFmpeg against the
// complete recording: the same packets with the same time stamps.
#include "mp4_recover.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "be.h"
#include "card_space.h"
#include "config.h"
#include "cut_repair.h"
#include "log.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "rec_file_list.h"
#include "globals.h"
#include "mp4_test_util.h"
#include "mp4_writer.h"
#include "test_board.h"

namespace {

struct MemSource : MP4R_SOURCE {
  explicit MemSource(const std::string &b) : bytes(b) {}
  uint64_t Size() override { return bytes.size(); }
  ssize_t Pread(void *buf, size_t len, uint64_t off) override {
    if (off >= bytes.size()) return 0;
    size_t n = std::min<size_t>(len, bytes.size() - off);
    memcpy(buf, bytes.data() + off, n);
    return static_cast<ssize_t>(n);
  }
  const std::string &bytes;
};
struct MemDest : MP4R_DEST {
  ssize_t Write(const void *buf, size_t len) override {
    bytes.append(static_cast<const char *>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string bytes;
};

int recover(const std::string &in, std::string *out, MP4R_REPORT *r) {
  MemSource src(in);
  MemDest dst;
  int st = MP4R_Recover(&src, out ? &dst : nullptr, r);
  if (out) *out = dst.bytes;
  return st;
}

void save(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Real media, made once: 2 s of 160x120 H.264 (an IDR frame every 10 frames, parameter sets
// before each) and AAC-LC at 8000 Hz mono, as the AV server delivers them.
struct Media {
  std::string sps, pps;
  std::vector<std::string> frames;  // slices, in order
  std::vector<std::string> audio;
};
const Media &media() {
  static Media m;
  if (!m.frames.empty()) return m;
  char dir[] = "/tmp/mp4recover-media.XXXXXX";
  if (!mkdtemp(dir)) return m;
  std::string h264 = std::string(dir) + "/in.h264", aac = std::string(dir) + "/in.aac";
  shell_output("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p "
      "-profile:v high -g 10 -bf 0 -x264-params repeat-headers=1:slices=1 -f h264 " + h264);
  shell_output("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -ac 1 -c:a aac -b:a 24k -f adts " + aac);
  for (const std::string &n : annexb_nal_units(read_file(h264))) {
    int type = n[0] & 0x1F;
    if (type == 7 && m.sps.empty()) m.sps = n;
    if (type == 8 && m.pps.empty()) m.pps = n;
    if (type == 1 || type == 5) m.frames.push_back(n);
  }
  m.audio = adts_frames(read_file(aac));
  shell_output(std::string("rm -rf ") + dir);
  return m;
}

constexpr uint64_t kT0 = 1355000000000ULL;

// A recording as the writer makes it: video at 30 fps, audio every 128 ms from 40 ms on; complete
// (with its moov) unless told otherwise.
std::string make_recording(bool audio, bool close = true, size_t frames = 60) {
  const Media &m = media();
  BBFileFormat f{};
  MemSink sink;
  f.curr_fp = -1;
  f.pSink = &sink;
  f.unMaxRecordTime = 190;
  EXPECT_EQ(0, ML_MP4_SetStream(&f, VIDEO_STREAM, PM_CODEC_TYPE_H264, 160, 120, 0, 0, 0, 66, 1, 0, 30));
  if (audio) {
    EXPECT_EQ(0, ML_MP4_SetStream(&f, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30));
  }
  ML_MP4_BeginFile(&f, kT0, reinterpret_cast<const unsigned char *>(m.sps.data()), m.sps.size(),
                   reinterpret_cast<const unsigned char *>(m.pps.data()), m.pps.size());
  size_t a = 0;
  for (size_t v = 0; v < frames && v < m.frames.size(); v++) {
    uint64_t vts = kT0 + v * 1000 / 30;
    while (audio && a < m.audio.size() && kT0 + 40 + a * 128 <= vts) {
      ML_MP4_PushSample(&f, AUDIO_STREAM, reinterpret_cast<const unsigned char *>(m.audio[a].data()),
                        m.audio[a].size(), kT0 + 40 + a * 128);
      a++;
    }
    ML_MP4_PushSample(&f, VIDEO_STREAM, reinterpret_cast<const unsigned char *>(m.frames[v].data()),
                      m.frames[v].size(), vts);
  }
  if (close) {
    EXPECT_EQ(0, WriteMoovBox(&f));
  }
  ML_MP4_FreeStreams(&f);
  return sink.bytes;
}

size_t moov_offset(const std::string &s) { return find_box(s, "moov").offset; }

// FFmpeg's view of a file: every packet of every stream (stream, pts, size, key flag), and the
// errors of a full decode.
std::string packets(const std::string &path) {
  return shell_output("ffprobe -v error -show_entries packet=stream_index,pts,size,flags -of csv=p=0 " + path);
}
std::string decode_errors(const std::string &path) {
  return shell_output("ffmpeg -nostdin -v error -i " + path + " -f null -");
}

// The first `lines` lines of text.
std::string head(const std::string &text, size_t lines) {
  size_t at = 0;
  for (size_t i = 0; i < lines && at != std::string::npos; i++) {
    at = text.find('\n', at);
    if (at != std::string::npos) at++;
  }
  return at == std::string::npos ? text : text.substr(0, at);
}
size_t count_lines(const std::string &t) { return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')); }

class Mp4Recover : public ::testing::Test {
 protected:
  TestBoard board;
  void SetUp() override {
    sys_firmware_ver = 2.003;
    strcpy(sys_firmware_lang, "Eng");
    ASSERT_FALSE(media().frames.empty()) << "ffmpeg could not make the test media";
  }
  std::string path(const char *name) const { return board.root() + "/" + name; }
  // The mp4recover command of the build ("" when ROADLENS_BIN is not set).
  static std::string tool() {
    const char *bin = getenv("ROADLENS_BIN");
    return bin ? std::string(bin) + "/mp4recover " : "";
  }
  // A whole recording, and the same cut inside its last video frame.
  void recording_and_cut(std::string *full, std::string *cut) {
    *full = make_recording(true);
    bool complete;
    const std::vector<RecoveredSample> all = read_recovery_headers(full->substr(0, moov_offset(*full)), &complete);
    ASSERT_EQ(1, all.back().kind);
    *cut = full->substr(0, all.back().data_offset + 1);
  }
};

}  // namespace

// Cut at every byte of the header and the first samples: either "nothing to recover" (before the
// first whole key frame) or exactly the whole samples before the cut, and an output whose index
// agrees with its samples.
TEST_F(Mp4Recover, CutAtEveryByteOfTheFirstSamples) {
  const std::string whole = make_recording(true, false, 8);
  bool complete = false;
  std::vector<RecoveredSample> all = read_recovery_headers(whole, &complete);
  ASSERT_TRUE(complete);
  ASSERT_GE(all.size(), 8u);
  const size_t last = all[5].data_offset + all[5].size;  // the first six samples and a bit
  const size_t mdat_at = find_box(whole, "mdat").offset;
  for (size_t cut = 0; cut <= last + 20; cut++) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    std::string in = whole.substr(0, cut), out;
    MP4R_REPORT r;
    int st = recover(in, &out, &r);
    size_t whole_v = 0, whole_a = 0;
    for (const RecoveredSample &s : all)
      if (s.data_offset + s.size <= cut) (s.kind == 1 ? whole_v : whole_a)++;
    if (whole_v == 0) {
      ASSERT_EQ(MP4R_NOTHING, st) << r.message;
      ASSERT_NE(nullptr, strstr(r.message, "nothing to recover"));
      continue;
    }
    ASSERT_EQ(MP4R_RECOVERED, st) << r.message;
    ASSERT_EQ(whole_v, r.video_kept);
    ASSERT_EQ(whole_a, r.audio_kept);
    ASSERT_EQ(cut - r.kept_bytes, r.tail_bytes);
    // The output: the input's bytes up to the last whole sample, then a moov.
    size_t moov = moov_offset(out);
    ASSERT_EQ(r.kept_bytes, moov);
    std::string expect = in.substr(0, r.kept_bytes);
    SetUINT32(reinterpret_cast<unsigned char *>(&expect[mdat_at]), static_cast<uint32_t>(r.kept_bytes - mdat_at));
    ASSERT_EQ(expect, out.substr(0, moov));
    std::vector<RecoveredSample> got = read_recovery_headers(out, &complete);
    ASSERT_TRUE(complete) << "the mdat size covers exactly the kept samples";
    ASSERT_EQ(whole_v + whole_a, got.size());
    ASSERT_EQ(whole_v, read_table(out, find_box(out, "moov/trak[0]/mdia/minf/stbl/stsz"), 1, 4).size());
    // Recovering the recovered file finds it complete.
    MP4R_REPORT again;
    ASSERT_EQ(MP4R_COMPLETE, recover(out, nullptr, &again));
  }
}

// Damaged recordings, each judged by FFmpeg: a full decode without an error, and the packets of
// the complete recording (same time stamps, sizes, key flags) up to the last whole sample.
TEST_F(Mp4Recover, DamagedRecordingsPlayWithTheirOriginalTimes) {
  const std::string full = make_recording(true);
  save(path("full.mp4"), full);
  const std::string reference = packets(path("full.mp4"));
  ASSERT_EQ("", decode_errors(path("full.mp4")));
  const size_t moov = moov_offset(full);
  const std::string unclosed = full.substr(0, moov);
  bool complete;
  const std::vector<RecoveredSample> samples = read_recovery_headers(unclosed, &complete);
  const size_t n = samples.size();

  struct Case {
    const char *name;
    std::string bytes;
    size_t kept;  // samples kept from the start of the complete recording
  };
  std::string zeroed = unclosed;
  const size_t zero_from = samples[n / 2].data_offset - 16;
  std::fill(zeroed.begin() + static_cast<long>(zero_from), zeroed.end(), '\0');
  std::string bad_size = unclosed;
  const size_t k = n / 3;
  SetUINT32(reinterpret_cast<unsigned char *>(&bad_size[samples[k].data_offset - 8]), 0xFFFFFF00u);
  std::string mid_sample = unclosed.substr(0, samples[n - 5].data_offset + samples[n - 5].size / 2);
  std::string mid_close = full.substr(0, moov + (full.size() - moov) / 2);
  const Case cases[] = {
      {"no moov at all", unclosed, n},
      {"cut inside the close (moov half written)", mid_close, n},
      {"cut inside a sample", mid_sample, n - 5},
      {"zeroed tail", zeroed, n / 2},
      {"a header with an impossible size", bad_size, k},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    MP4R_REPORT r;
    ASSERT_EQ(MP4R_RECOVERED, recover(c.bytes, &out, &r)) << r.message;
    EXPECT_EQ(c.kept, static_cast<size_t>(r.video_kept + r.audio_kept));
    save(path("out.mp4"), out);
    EXPECT_EQ("", decode_errors(path("out.mp4")));
    // FFmpeg lists packets in file order, like the samples: the first `kept` lines agree.
    std::string got = packets(path("out.mp4"));
    EXPECT_EQ(c.kept, count_lines(got));
    EXPECT_EQ(head(reference, c.kept), got);
  }
}

TEST_F(Mp4Recover, AudioBeforeTheFirstKeyFrameIsDropped) {
  // A recording whose mdat begins with an audio sample (and a P frame) before its first key frame.
  const std::string full = make_recording(true, false, 20);
  bool complete;
  const std::vector<RecoveredSample> s = read_recovery_headers(full, &complete);
  const size_t body = s[0].data_offset - 16;
  std::string p_frame = full.substr(s[1].data_offset - 16, 16 + s[1].size);
  ASSERT_EQ(1, s[1].kind);
  std::string early_audio = full.substr(s[2].data_offset - 16, 16 + s[2].size);
  ASSERT_EQ(2, s[2].kind);
  std::string in = full.substr(0, body) + early_audio + p_frame + full.substr(body);
  std::string out;
  MP4R_REPORT r;
  ASSERT_EQ(MP4R_RECOVERED, recover(in, &out, &r)) << r.message;
  EXPECT_EQ(2u, r.dropped_before_key);
  EXPECT_EQ(s.size(), static_cast<size_t>(r.video_kept + r.audio_kept));
  save(path("out.mp4"), out);
  EXPECT_EQ("", decode_errors(path("out.mp4")));
  EXPECT_EQ(s.size(), count_lines(packets(path("out.mp4"))));
}

// The repaired index is the one the close would have written: the creation and modification times
// are when the first sample was taken (from the recording's own start time), never the moment of
// the repair; in a zone with summer time too.
TEST_F(Mp4Recover, TheIndexCarriesTheRecordingsOwnTimes) {
  for (const char *zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(zone);
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", zone, 1);
    tzset();
    const std::string full = make_recording(true);
    std::string out;
    MP4R_REPORT r;
    ASSERT_EQ(MP4R_RECOVERED, recover(full.substr(0, moov_offset(full)), &out, &r)) << r.message;
    const uint32_t want = static_cast<uint32_t>(kT0 / 1000) + 2082844800u;
    for (const char *box : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd"}) {
      Box b = find_box(out, box);
      EXPECT_EQ(want, be32(out, b.offset + 12)) << box << " creation";
      EXPECT_EQ(want, be32(out, b.offset + 16)) << box << " modification";
    }
    EXPECT_EQ(full.substr(moov_offset(full)), out.substr(moov_offset(out)));
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
}

TEST_F(Mp4Recover, ARecordingWithoutAudioStaysVideoOnly) {
  const std::string full = make_recording(false);
  std::string out;
  MP4R_REPORT r;
  ASSERT_EQ(MP4R_RECOVERED, recover(full.substr(0, moov_offset(full)), &out, &r)) << r.message;
  EXPECT_EQ(60u, r.video_kept);
  EXPECT_EQ(0u, r.audio_kept);
  EXPECT_FALSE(r.audio_described);
  save(path("out.mp4"), out);
  EXPECT_EQ("", decode_errors(path("out.mp4")));
  EXPECT_EQ("video\n", shell_output("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + path("out.mp4")));
}

TEST_F(Mp4Recover, RefusesWhatIsNoRecordingAndLeavesCompleteFilesAlone) {
  save(path("other.mp4"), "");
  shell_output("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libx264 " + path("other.mp4"));
  const std::string other = read_file(path("other.mp4"));
  ASSERT_GT(other.size(), 100u);
  const std::string full = make_recording(true, true, 12);
  std::string no_mvrh = full.substr(0, moov_offset(full));
  size_t mvrh = no_mvrh.find("mvrh");
  ASSERT_NE(std::string::npos, mvrh);
  no_mvrh[mvrh + 1] = 'X';  // the stream description is unreadable; the samples carry no sets
  struct Case {
    const char *name;
    std::string bytes;
    int status;
    const char *message;
  } cases[] = {
      {"an MP4 file from elsewhere", other, MP4R_NOT_RECORDING, "not a recording of this camera"},
      {"a text file", std::string("hello, this is not a video at all\n"), MP4R_NOT_RECORDING, "not a recording"},
      {"an empty file", std::string(), MP4R_NOTHING, "nothing to recover"},
      {"a complete recording", full, MP4R_COMPLETE, "complete"},
      {"no stream description", no_mvrh, MP4R_NOTHING, "describes no video stream"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    MP4R_REPORT r;
    EXPECT_EQ(c.status, recover(c.bytes, &out, &r));
    EXPECT_NE(nullptr, strstr(r.message, c.message)) << r.message;
    EXPECT_EQ("", out);
  }
}

// Damaged files never crash the recovery (the sanitizers watch): bytes flipped, fields set to
// extremes, cut anywhere, garbage spliced in. Whatever it recovers is itself a complete recording
// whose index agrees with its samples.
TEST_F(Mp4Recover, ADamagedFileCorpusNeverCrashesIt) {
  const std::string base = make_recording(true, false, 24);
  std::mt19937 rng(20261215);
  unsigned recovered = 0;
  for (int i = 0; i < 3000; i++) {
    std::string in = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      size_t at = rng() % in.size();
      switch (rng() % 5) {
        case 0: in[at] = static_cast<char>(rng()); break;
        case 1: {
          static const uint32_t extremes[] = {0, 1, 7, 8, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFF00, 16};
          if (at + 4 <= in.size()) SetUINT32(reinterpret_cast<unsigned char *>(&in[at]), extremes[rng() % 8]);
          break;
        }
        case 2: in.resize(at); break;
        case 3: in.insert(at, std::string(rng() % 64, static_cast<char>(rng()))); break;
        default: std::fill(in.begin() + static_cast<long>(at), in.end(), '\0'); break;
      }
      if (in.empty()) break;
    }
    std::string out;
    MP4R_REPORT r;
    int st = recover(in, &out, &r);
    ASSERT_TRUE(st == MP4R_RECOVERED || st == MP4R_COMPLETE || st == MP4R_NOTHING || st == MP4R_NOT_RECORDING) << st;
    if (st != MP4R_RECOVERED) continue;
    recovered++;
    MP4R_REPORT again;
    ASSERT_EQ(MP4R_COMPLETE, recover(out, nullptr, &again)) << "iteration " << i;
    // The tables index exactly the kept samples (a dropped sample in the middle stays in mdat).
    size_t indexed = read_table(out, find_box(out, "moov/trak[0]/mdia/minf/stbl/stsz"), 1, 4).size();
    if (r.audio_kept) indexed += read_table(out, find_box(out, "moov/trak[1]/mdia/minf/stbl/stsz"), 1, 4).size();
    ASSERT_EQ(r.video_kept + r.audio_kept, indexed) << "iteration " << i;
  }
  EXPECT_GT(recovered, 100u);  // the corpus reaches the recovery, not only the refusals
}

// The tool: -o leaves the input alone, --in-place replaces it only with a complete file, and a
// refusal creates nothing.
TEST_F(Mp4Recover, TheToolKeepsItsInputUnlessAsked) {
  const std::string tool = Mp4Recover::tool();
  ASSERT_NE("", tool) << "ROADLENS_BIN is not set";
  std::string full, cut;
  ASSERT_NO_FATAL_FAILURE(recording_and_cut(&full, &cut));
  save(path("cut.mp4"), cut);
  std::string out = shell_output(tool + path("cut.mp4") + " -o " + path("fixed.mp4") + "; echo status $?");
  EXPECT_NE(std::string::npos, out.find("kept 59 video frames")) << out;
  EXPECT_NE(std::string::npos, out.find("status 0")) << out;
  EXPECT_EQ(cut, read_file(path("cut.mp4")));
  EXPECT_EQ("", decode_errors(path("fixed.mp4")));

  out = shell_output(tool + path("cut.mp4") + " -o " + path("cut.mp4") + "; echo status $?");
  EXPECT_NE(std::string::npos, out.find("use --in-place")) << out;
  EXPECT_NE(std::string::npos, out.find("status 2")) << out;
  EXPECT_EQ(cut, read_file(path("cut.mp4")));

  out = shell_output(tool + path("cut.mp4") + " --in-place; echo status $?");
  EXPECT_NE(std::string::npos, out.find("status 0")) << out;
  // The same file as -o made, byte for byte (its times are the recording's own, not the moment
  // of its making).
  EXPECT_EQ(read_file(path("fixed.mp4")), read_file(path("cut.mp4")));
  EXPECT_EQ("", decode_errors(path("cut.mp4")));

  save(path("note.txt"), "not a video\n");
  out = shell_output(tool + path("note.txt") + " --in-place; echo status $?");
  EXPECT_NE(std::string::npos, out.find("not a recording of this camera")) << out;
  EXPECT_NE(std::string::npos, out.find("status 3")) << out;
  EXPECT_EQ("not a video\n", read_file(path("note.txt")));
  EXPECT_EQ("", shell_output("ls -A " + board.root() + " | grep mp4recover"));  // no temporary file left
}

// The tool writes only regular files: an OUTPUT that is a symlink, a FIFO or a folder is refused
// and left as it was (so is what a symlink points to), an existing file is replaced only with
// --force, and a complete INPUT writes nothing and says so with its own status.
TEST_F(Mp4Recover, TheToolWritesOnlyRegularFiles) {
  const std::string tool = Mp4Recover::tool();
  ASSERT_NE("", tool) << "ROADLENS_BIN is not set";
  std::string full, cut;
  ASSERT_NO_FATAL_FAILURE(recording_and_cut(&full, &cut));
  save(path("cut.mp4"), cut);
  save(path("full.mp4"), full);
  save(path("decoy"), "someone's file\n");
  ASSERT_EQ(0, symlink(path("decoy").c_str(), path("link.mp4").c_str()));
  ASSERT_EQ(0, mkfifo(path("fifo.mp4").c_str(), 0644));
  ASSERT_EQ(0, mkdir(path("folder.mp4").c_str(), 0755));
  save(path("old.mp4"), "old\n");
  const struct {
    std::string args;
    int status;
    const char *says;
  } cases[] = {
      {path("cut.mp4") + " -o " + path("link.mp4"), 1, "is a symlink"},
      {path("cut.mp4") + " -o " + path("fifo.mp4"), 1, "is a FIFO"},
      {path("cut.mp4") + " -o " + path("folder.mp4"), 1, "is a folder"},
      {path("cut.mp4") + " -o " + path("link.mp4") + " --force", 1, "is a symlink"},
      {path("cut.mp4") + " -o " + path("old.mp4"), 1, "give --force"},
      {path("full.mp4") + " -o " + path("new.mp4"), 5, "nothing written"},
      {path("cut.mp4") + " --in-place --force", 2, "--force goes with -o"},
  };
  for (const auto &c : cases) {
    std::string out = shell_output(tool + c.args + " 2>&1; echo status $?");
    EXPECT_NE(std::string::npos, out.find(c.says)) << c.args << ": " << out;
    EXPECT_NE(std::string::npos, out.find("status " + std::to_string(c.status))) << c.args << ": " << out;
  }
  struct stat st;
  EXPECT_EQ(0, lstat(path("link.mp4").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("someone's file\n", read_file(path("decoy")));
  EXPECT_EQ(0, lstat(path("fifo.mp4").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ("old\n", read_file(path("old.mp4")));
  EXPECT_NE(0, lstat(path("new.mp4").c_str(), &st));
  std::string out = shell_output(tool + path("cut.mp4") + " -o " + path("old.mp4") + " --force; echo status $?");
  EXPECT_NE(std::string::npos, out.find("status 0")) << out;
  EXPECT_EQ("", decode_errors(path("old.mp4")));
  EXPECT_EQ("", shell_output("ls -A " + board.root() + " | grep mp4recover"));  // no temporary file left
}

// The camera repairs a cut file on its card in place: afterwards it plays with the same packets as
// the recording it was cut from, its index carries the recording's times, the file keeps its own
// times; a second pass finds it whole. A card without room for the index leaves it as it was (and
// says so); a file that is no recording is left alone.
TEST_F(Mp4Recover, TheCameraRepairsACutFileInPlace) {
  const std::string full = make_recording(true);
  const std::string cut = full.substr(0, moov_offset(full) - 700);  // a partial sample at the end
  const std::string dev = "/mnt/mmc/Roadlens/Record/20121208_205320_N.mp4";
  save(path("full.mp4"), full);
  board.write_file("/mnt/mmc/Roadlens/System/.keep", "");  // the card log's folder
  MP4R_REPORT whole_samples;
  ASSERT_EQ(MP4R_RECOVERED, recover(cut, nullptr, &whole_samples));
  closeapp_flag = 0;

  struct {
    uint64_t free_bytes;  // free space left on the card beside the files
    int want;
  } cases[] = {{40000, CUT_REPAIR_SKIPPED}, {8u << 20, CUT_REPAIR_DONE}};  // 40000: the log's cluster only
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    board.write_file(dev, cut);
    struct timeval tv[2] = {{1354999999, 0}, {1355000200, 0}};
    ASSERT_EQ(0, plat_utimes(dev.c_str(), tv));
    board::state()->card_capacity = 8ull << 30;
    const uint64_t used = (8ull << 30) - static_cast<uint64_t>(card_free_bytes());
    board::state()->card_capacity = used + c.free_bytes;
    const std::string before = board.read_file(log_file_today(LOG_CARD));
    EXPECT_EQ(c.want, cut_repair_file(dev.c_str(), 0));
    board::state()->card_capacity = 8ull << 30;
    const std::string logged = board.read_file(log_file_today(LOG_CARD)).substr(before.size());
    const std::string host = board.host(dev);
    if (c.want == CUT_REPAIR_SKIPPED) {
      EXPECT_EQ(cut, read_file(host)) << "left as it was";
      EXPECT_NE(std::string::npos, logged.find("not repaired: no room")) << logged;
      continue;
    }
    EXPECT_NE(std::string::npos, logged.find("20121208_205320_N.mp4 repaired: " + std::to_string(whole_samples.video_kept) +
                                             " video and " + std::to_string(whole_samples.audio_kept) + " audio"))
        << logged;
    EXPECT_EQ("", decode_errors(host));
    const std::string want_packets = packets(path("full.mp4"));
    EXPECT_EQ(head(want_packets, count_lines(packets(host))), packets(host));
    EXPECT_EQ(whole_samples.video_kept + whole_samples.audio_kept, count_lines(packets(host)))
        << "every whole sample is kept";
    const std::string fixed = read_file(host);
    Box mvhd = find_box(fixed, "moov/mvhd");
    EXPECT_EQ(static_cast<uint32_t>(kT0 / 1000) + 2082844800u, be32(fixed, mvhd.offset + 12));
    struct stat st;
    ASSERT_EQ(0, stat(host.c_str(), &st));
    EXPECT_EQ(1355000200, st.st_mtime) << "the file keeps its time";
    EXPECT_EQ(CUT_REPAIR_WHOLE, cut_repair_file(dev.c_str(), 0));
    EXPECT_EQ(fixed, read_file(host));
  }
  board.write_file("/mnt/mmc/Roadlens/Record/20121208_205420_N.mp4", "not a video at all, just text\n");
  EXPECT_EQ(CUT_REPAIR_FAILED, cut_repair_file("/mnt/mmc/Roadlens/Record/20121208_205420_N.mp4", 0));
  EXPECT_EQ("not a video at all, just text\n", board.read_file("/mnt/mmc/Roadlens/Record/20121208_205420_N.mp4"));
}

// Every cut recording is found, whatever kind and whether listed or not, and repaired newest first;
// a whole one is left alone, the one being written is not touched, an empty one goes with its side
// files; the state file tells what became of each.
TEST_F(Mp4Recover, EveryCutRecordingIsFoundAndRepairedNewestFirst) {
  const std::string full = make_recording(true);
  const std::string cut = full.substr(0, moov_offset(full) - 700);
  const std::string dir = "/mnt/mmc/Roadlens/Record/";
  board.write_file("/mnt/mmc/Roadlens/System/.keep", "");
  closeapp_flag = 0;
  reclist_reset();
  struct {
    const char *name;
    const std::string *bytes;  // null: empty
    bool listed;
  } files[] = {
      {"20121204_000000_N.mp4", &cut, true},    // an old cut file (a second cut came before its repair)
      {"20121204_000100_N.mp4", &full, true},   // whole
      {"20121204_000200_E.mp4", nullptr, true}, // no frame reached the card
      {"20121204_000300_N.mp4", &cut, false},   // not listed (the list was full)
      {"20121204_000400_P.mp4", &cut, true},    // the newest cut file
      {"20121204_000500_N.mp4", &cut, true},    // being written now: not a cut file
  };
  for (const auto &f : files) {
    board.write_file(dir + f.name, f.bytes ? *f.bytes : std::string());
    if (f.listed) {
      ASSERT_EQ(1, insert_recfilelist(f.name)) << f.name;
    }
  }
  board.write_file(dir + "20121204_000200_E.3gf", "x");
  ASSERT_EQ(1, insert_recfilelist("20121204_000200_E.3gf"));
  reclist_set_current((dir + "20121204_000500_N").c_str());

  ASSERT_EQ(4, cut_repair_scan());
  const char *want[] = {"20121204_000400_P.mp4", "20121204_000300_N.mp4", "20121204_000200_E.mp4",
                        "20121204_000000_N.mp4"};
  for (int i = 0; i < 4; i++) EXPECT_EQ(dir + want[i], cut_repair_found(i) ? cut_repair_found(i) : "") << i;
  EXPECT_EQ(nullptr, cut_repair_found(4));
  EXPECT_EQ("state repairing\npending " + dir + want[0] + "\npending " + dir + want[1] + "\npending " + dir +
                want[2] + "\npending " + dir + want[3] + "\n",
            board.read_file(CUT_REPAIR_STATE_FILE));

  const CUT_REPAIR_COUNTS c = cut_repair_pass(0);
  EXPECT_EQ(5, c.checked);
  EXPECT_EQ(4, c.found);
  EXPECT_EQ(3, c.repaired);
  EXPECT_EQ(1, c.dropped);
  EXPECT_EQ(0, c.failed + c.skipped);
  for (const char *n : {"20121204_000000_N.mp4", "20121204_000300_N.mp4", "20121204_000400_P.mp4"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ("", decode_errors(board.host(dir + n)));
    EXPECT_EQ(CUT_REPAIR_WHOLE, cut_repair_file((dir + n).c_str(), 0));
  }
  struct stat st;
  EXPECT_NE(0, plat_stat((dir + "20121204_000200_E.mp4").c_str(), &st)) << "the empty file is dropped";
  EXPECT_NE(0, plat_stat((dir + "20121204_000200_E.3gf").c_str(), &st)) << "with its side file";
  EXPECT_EQ(cut, board.read_file(dir + "20121204_000500_N.mp4")) << "the file being written is not touched";
  EXPECT_EQ(full, board.read_file(dir + "20121204_000100_N.mp4"));
  EXPECT_EQ("state done\nrepaired " + dir + want[0] + "\nrepaired " + dir + want[1] + "\ndropped " + dir +
                want[2] + "\nrepaired " + dir + want[3] + "\n",
            board.read_file(CUT_REPAIR_STATE_FILE));
  const std::string logged = board.read_file(log_file_today(LOG_CARD));
  EXPECT_NE(std::string::npos, logged.find("cut file scan: 4 of 5 recordings have no index")) << logged;
  EXPECT_NE(std::string::npos, logged.find("cut files: 3 of 5 checked repaired, 1 dropped, 0 failed")) << logged;

  // A second pass finds nothing left.
  EXPECT_EQ(0, cut_repair_scan());
  EXPECT_EQ("state done\n", board.read_file(CUT_REPAIR_STATE_FILE));
  reclist_set_current("");
  reclist_reset();
}

// More recordings than the file list holds: the cut one is found all the same, among thousands
// of whole ones, none of which is walked beyond its head.
TEST_F(Mp4Recover, ACutFileIsFoundAmongMoreRecordingsThanTheListHolds) {
  const std::string full = make_recording(false, true, 10);
  const std::string cut = make_recording(false, false, 30);
  const std::string dir = "/mnt/mmc/Roadlens/Record/";
  closeapp_flag = 0;
  reclist_reset();
  board.write_file(dir + "20121205_000000_N.mp4", cut);
  const std::string host_dir = board.host(dir);
  save(host_dir + "/proto.mp4", full);
  // 10,050 whole recordings (links to one file), then the cut one, the newest of all.
  for (int i = 0; i < 10050; i++) {
    char n[40];
    snprintf(n, sizeof n, "/20121204_%06d_N.mp4", i);
    ASSERT_EQ(0, link((host_dir + "/proto.mp4").c_str(), (host_dir + n).c_str())) << n;
  }
  unlink((host_dir + "/proto.mp4").c_str());
  board.write_file("/mnt/mmc/Roadlens/System/.keep", "");
  ASSERT_EQ(1, cut_repair_scan());
  EXPECT_EQ(dir + "20121205_000000_N.mp4", cut_repair_found(0));
  EXPECT_NE(std::string::npos, board.read_file(log_file_today(LOG_CARD)).find("cut file scan: 1 of 10051 recordings"));
  shell_output("rm -rf " + host_dir);
}
