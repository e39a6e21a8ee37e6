// The WAV player: the header parser on well-formed and malformed files, and playing through a real
// ALSA "default" PCM that a file plugin turns into a WAVE file the test reads back.
#include "wav_player.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

// Builds WAVE files byte by byte and checks what wav_parse, play_wav and fileCopy make of them.
// put_le writes the numbers, fmt_body the format fields, chunk wraps a body and riff wraps the
// chunks, so a case can falsify any one layer. The parser tests pass the resulting string to
// parse, which runs wav_parse on a memory file. The playing tests store it on a TestBoard and call
// play_wav, while the WavPlay fixture redirects ALSA into a file; that file is then read with the
// same parse helper.
void put_le(std::string &b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A chunk; `claimed` (when not -1) is the length its header states instead of the body's.
std::string chunk(const std::string &id, const std::string &body, int64_t claimed = -1) {
  std::string c = id;
  // The body keeps its real size whatever length is claimed; that is how the lying headers below
  // are made.
  put_le(c, claimed < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(claimed), 4);
  c += body;
  // The pad byte is not part of the stated length, matching the way wav_parse steps over odd
  // chunks.
  if (body.size() & 1) c.push_back('\0');
  return c;
}

std::string fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits) {
  std::string b;
  put_le(b, tag, 2);
  put_le(b, channels, 2);
  put_le(b, rate, 4);
  // Bytes per second; wav_parse does not read this field.
  put_le(b, rate * align, 4);
  put_le(b, align, 2);
  put_le(b, bits, 2);
  return b;
}

std::string riff(const std::string &chunks) {
  std::string w = "RIFF";
  // The 4 extra bytes are the "WAVE" tag, which the RIFF length includes.
  put_le(w, static_cast<uint32_t>(chunks.size() + 4), 4);
  return w + "WAVE" + chunks;
}

// A fixed pattern that runs through all 256 byte values before it repeats, so lost or shifted
// bytes show up in a comparison.
std::string samples(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>(i * 7 + 3));
  return s;
}

// Parses bytes held in an anonymous memory file.
int parse(const std::string &bytes, WAV_INFO *info, std::string *err) {
  int fd = memfd_create("wav", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  char msg[160] = "";
  // No rewind is needed after the write, because wav_parse reads by offset.
  int rc = wav_parse(fd, bytes.size(), info, msg, sizeof msg);
  close(fd);
  *err = msg;
  return rc;
}

struct FormatCase {
  const char *name;
  uint16_t channels, align, bits;
  WAV_FORMAT format;
  unsigned bytes_per_frame;
};

TEST(WavParse, EachSampleFormat) {
  const FormatCase cases[] = {
      {"8-bit mono", 1, 1, 8, WAV_FMT_U8, 1},
      {"16-bit stereo", 2, 4, 16, WAV_FMT_S16_LE, 4},
      {"24-bit in 3 bytes", 1, 3, 24, WAV_FMT_S24_3LE, 3},
      {"24-bit in 4 bytes, stereo", 2, 8, 24, WAV_FMT_S24_LE, 8},
      {"32-bit", 1, 4, 32, WAV_FMT_S32_LE, 4},
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Ten frames, an even number of bytes in each case, so no pad byte follows the data.
    std::string data = samples(c.align * 10u);
    std::string w = riff(chunk("fmt ", fmt_body(1, c.channels, 22050, c.align, c.bits)) + chunk("data", data));
    WAV_INFO info{};
    std::string err;
    ASSERT_EQ(parse(w, &info, &err), 0) << err;
    EXPECT_EQ(info.eFormat, c.format);
    EXPECT_EQ(info.uChannels, c.channels);
    EXPECT_EQ(info.uRate, 22050u);
    EXPECT_EQ(info.uBytesPerFrame, c.bytes_per_frame);
    // The data chunk is the last one and unpadded, so its first byte lies exactly data.size()
    // before the end.
    EXPECT_EQ(info.ullDataOffset, w.size() - data.size());
    EXPECT_EQ(info.unDataLength, data.size());
  }
}

TEST(WavParse, ChunksAroundFmtAreSkippedAndOddLengthsPadded) {
  std::string data = samples(40);
  // An odd-length LIST before "fmt ", a longer "fmt " (extensions), another chunk before "data".
  std::string w = riff(chunk("LIST", "INFOISFT\x05\0\0\0abcde") + chunk("fmt ", fmt_body(1, 1, 16000, 2, 16) + "\0\0") +
                       chunk("LIST", "INFO") + chunk("fact", "1234") + chunk("data", data));
  WAV_INFO info{};
  std::string err;
  ASSERT_EQ(parse(w, &info, &err), 0) << err;
  EXPECT_EQ(info.eFormat, WAV_FMT_S16_LE);
  EXPECT_EQ(info.uRate, 16000u);
  // Comes out right only if every chunk before it was stepped over by its exact length, pad byte
  // included.
  EXPECT_EQ(info.ullDataOffset, w.size() - data.size());
  EXPECT_EQ(info.unDataLength, 40u);
}

TEST(WavParse, RefusedHeadersSayWhy) {
  std::string good_fmt = chunk("fmt ", fmt_body(1, 1, 8000, 2, 16));
  std::string data = chunk("data", samples(16));
  // Put together by hand: the header states 16 bytes and only 10 follow, which makes the chunk the
  // end of the file.
  std::string fmt_claims_more = "fmt ";
  put_le(fmt_claims_more, 16, 4);
  fmt_claims_more += fmt_body(1, 1, 8000, 2, 16).substr(0, 10);  // file ends inside the chunk
  struct Case {
    const char *name;
    std::string bytes;
    // Only the beginning of the expected message, so a case can leave out the figures at its end.
    const char *message;
  } cases[] = {
      {"not RIFF", "RIFX" + riff(good_fmt + data).substr(4), "not a RIFF/WAVE file"},
      {"too short", "RIFF", "read error"},
      {"format tag 3 (float)", riff(chunk("fmt ", fmt_body(3, 1, 8000, 4, 32)) + data),
       "can't play not PCM-coded WAVE-files"},
      {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 2, 16)) + data), "can't play WAVE-files"},
      {"12-bit samples", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 12)) + data), " can't play WAVE-files"},
      {"24 bits in 2 bytes", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 24)) + data), " can't play WAVE-files"},
      {"short fmt chunk", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16).substr(0, 14)) + data),
       "unknown length of 'fmt ' chunk"},
      {"fmt chunk longer than the file", riff(fmt_claims_more), "chunk 'fmt ' claims 16 bytes but only 10 are left"},
      {"data chunk longer than the file", riff(good_fmt + chunk("data", samples(16), 1000000)),
       "chunk 'data' claims 1000000 bytes but only 16 are left"},
      {"chunk length wrapping the 32-bit range", riff(chunk("LIST", "ab", 0xFFFFFFFFu) + good_fmt + data),
       "chunk 'LIST' claims 4294967295 bytes"},
      {"no data chunk", riff(good_fmt), "no 'data' chunk"},
      {"data before fmt only", riff(data), "no 'fmt ' chunk"},
      {"rate 0", riff(chunk("fmt ", fmt_body(1, 1, 0, 2, 16)) + data), "can't play WAVE-files with a rate of 0 Hz"},
  };
  // The claimed length 0xFFFFFFFF fits chunk's 64-bit parameter and stays distinct from -1, so the
  // header really carries 4294967295.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WAV_INFO info{};
    std::string err;
    EXPECT_EQ(parse(c.bytes, &info, &err), -1);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
  }
}

// ---- playing through ALSA ---------------------------------------------------------------------

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A board whose ALSA "default" is a file plugin writing each stream to <root>/played.wav.
class WavPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = board_.root() + "/played.wav";
    std::string conf = board_.root() + "/asound.conf";
    // The slave is the "null" device, so no sound hardware is needed. The stream object is a
    // temporary and closes at the end of this statement, so the configuration is complete before
    // ALSA reads it.
    std::ofstream(conf) << "</usr/share/alsa/alsa.conf>\n!@hooks []\npcm.!default {\n type file\n"
                           " slave.pcm \"null\"\n file \"" << out_ << "\"\n format \"wav\"\n}\n";
    // Has to be set before play_wav opens the device, as ALSA finds its configuration through it.
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    board::set_speed(50);  // the one-second waits between attempts
  }
  // Keeps the setting from reaching later tests in the same process.
  void TearDown() override { unsetenv("ALSA_CONFIG_PATH"); }
  TestBoard board_;
  std::string out_;
};

TEST_F(WavPlay, PlaysTheDataAtTheFilesFormatAndRate) {
  std::string data;
  // 16000 samples at 16000 Hz, 32000 bytes, which is more than the player's first buffer holds.
  for (int i = 0; i < 16000; i++) put_le(data, static_cast<uint32_t>((i * 37) & 0xffff), 2);  // 1 s
  board_.write_file("/mnt/nand/voices/p.wav",
                    riff(chunk("LIST", "INFOx") + chunk("fmt ", fmt_body(1, 1, 16000, 2, 16)) + chunk("data", data)));
  testing::internal::CaptureStderr();
  ASSERT_EQ(play_wav("/mnt/nand/voices/p.wav", 3), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // Play_init starts at unsigned 8-bit, so a 16-bit file has to bring up this warning.
  EXPECT_NE(err.find("Warning: format is changed to S16_LE\n"), std::string::npos) << err;

  std::string got = slurp(out_);
  WAV_INFO info{};
  std::string perr;
  ASSERT_EQ(parse(got, &info, &perr), 0) << perr;
  EXPECT_EQ(info.eFormat, WAV_FMT_S16_LE);
  EXPECT_EQ(info.uRate, 16000u);
  EXPECT_EQ(info.uChannels, 1u);
  // Every byte of the file's data, in order; the last period is padded with silence.
  std::string played = got.substr(info.ullDataOffset, info.unDataLength);
  // May be longer than the file's data, because the player writes whole periods only.
  ASSERT_GE(played.size(), data.size());
  EXPECT_TRUE(played.compare(0, data.size(), data) == 0);
  // Silence in signed 16-bit is all zero bytes, so nothing else may follow the data.
  EXPECT_EQ(played.find_first_not_of('\0', data.size()), std::string::npos);
}

TEST_F(WavPlay, UnplayableFilesPlayNothing) {
  board_.write_file("/mnt/nand/voices/float.wav",
                    riff(chunk("fmt ", fmt_body(3, 1, 8000, 4, 32)) + chunk("data", samples(64))));
  board_.write_file("/mnt/nand/voices/lying.wav",
                    riff(chunk("fmt ", fmt_body(1, 1, 8000, 1, 8)) + chunk("data", samples(64), 99999)));
  struct Case {
    const char *file, *message;
  } cases[] = {
      {"/mnt/nand/voices/float.wav", "/mnt/nand/voices/float.wav: can't play not PCM-coded WAVE-files\n"},
      {"/mnt/nand/voices/lying.wav", "/mnt/nand/voices/lying.wav: chunk 'data' claims 99999 bytes"},
      {"/mnt/nand/voices/missing.wav", "/mnt/nand/voices/missing.wav: No such file or directory\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // Removes the output of the case before, so that anything found afterwards comes from this
    // one.
    unlink(out_.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(play_wav(c.file, 3), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The device was opened, but no sound reached it.
    std::string got = slurp(out_);
    WAV_INFO info{};
    std::string perr;
    // The output may be missing or unreadable, which also means no sound; if it does parse, it has
    // to hold no audio bytes.
    if (parse(got, &info, &perr) == 0) {
      EXPECT_EQ(info.unDataLength, 0u);
    }
  }
}

TEST(FileCopy, ResultCodes) {
  TestBoard b;
  // Larger than the 16384-byte copy buffer: three full rounds make 49152 bytes and a fourth
  // carries the last 848.
  b.write_file("/mnt/nand/voices/a.wav", samples(50000));
  EXPECT_EQ(fileCopy("/mnt/nand/voices/a.wav", "/tmp/a.wav"), 0);
  EXPECT_EQ(b.read_file("/tmp/a.wav"), samples(50000));
  EXPECT_EQ(fileCopy("/tmp/a.wav", "/tmp/a.wav"), 4);
  EXPECT_EQ(fileCopy("/mnt/nand/voices/none.wav", "/tmp/b.wav"), 1);
  // The source is opened first, so a missing one leaves no empty destination behind.
  EXPECT_FALSE(b.exists("/tmp/b.wav"));
  EXPECT_EQ(fileCopy("/mnt/nand/voices/a.wav", "/tmp/no/such/folder/b.wav"), 2);
  // A write that fails part-way leaves no partial copy (the card is full after a few writes).
  board::state()->card_fail_errno.store(ENOSPC);
  board::state()->card_fail_nth.store(2);
  // The failure strikes after the destination was created, so the code has to be 3 and the file
  // has to be gone again.
  EXPECT_EQ(fileCopy("/mnt/nand/voices/a.wav", "/mnt/mmc/a.wav"), 3);
  EXPECT_FALSE(b.exists("/mnt/mmc/a.wav"));
}

}  // namespace
