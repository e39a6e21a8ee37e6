// Voice prompts: the prompt table, the copies of prompts 27 and 28, prompt 6 without the storage
// alert, the retry counts without a sound device, and two quick requests played in order through
// ALSA (a file plugin that appends every stream to one file).
#include "voice_prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bb_config.h"
#include "config.h"
#include "log.h"
#include "platform/board.h"
#include "test_board.h"
#include "wav_player.h"

namespace {

// The tests send prompt requests through audio_play and judge the result by what reaches a
// captured sound file, the board's logs or stderr. Each phrase is a generated WAVE file filled
// with one letter, so the captured bytes tell which phrase sounded, in what order and for how
// long. The fixture points the live configuration and the voice folder at test data, and each test
// that plays something picks an ALSA setup first. Playback runs behind the caller, so a test waits
// for the player to go idle before it reads results or changes phrases and settings.
void put_le(std::string &b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// An 8-bit mono 8000 Hz WAVE file whose samples are all `value`.
std::string wav_of(char value, size_t n) {
  std::string fmt, w = "RIFF";
  put_le(fmt, 1, 2);
  put_le(fmt, 1, 2);
  put_le(fmt, 8000, 4);
  put_le(fmt, 8000, 4);
  put_le(fmt, 1, 2);
  put_le(fmt, 8, 2);
  // The RIFF size leaves out its own eight header bytes: 4 for "WAVE", 8 + 16 for the fmt chunk, 8
  // for the data header, then the samples. With n = 800 it is 836, in a file of 844 bytes.
  put_le(w, static_cast<uint32_t>(4 + 8 + 16 + 8 + n), 4);
  w += "WAVEfmt ";
  put_le(w, 16, 4);
  w += fmt + "data";
  put_le(w, static_cast<uint32_t>(n), 4);
  return w + std::string(n, value);
}

// A file that cannot be opened gives an empty string, so a search in a capture that was never
// created simply finds nothing.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Prompts : public ::testing::Test {
 protected:
  void SetUp() override {
    config_load_defaults(&cfg_);
    // The code under test reads its settings through this pointer, so a test can change cfg_
    // between two requests without loading a configuration again.
    bb_config_live = &cfg_;
    snprintf(path_sys_lang, sizeof path_sys_lang, "/mnt/nand/voices/ENG/WOMAN");
    board_.write_file("/mnt/mmc/Roadlens/System/.keep", "");
    board::set_speed(50);
    out_ = board_.root() + "/speaker.raw";
  }
  void TearDown() override {
    // The player must be done before the fixture goes, because bb_config_live points into cfg_ and
    // the phrases lie under board_.
    wait_idle();
    unsetenv("ALSA_CONFIG_PATH");
  }
  // "default" appends every stream's raw samples to speaker.raw, or is a card that is not there.
  void use_sound(bool present) {
    std::string conf = board_.root() + (present ? "/asound-file.conf" : "/asound-none.conf");
    std::ofstream f(conf);
    // The stock ALSA definitions are included, but their hooks are replaced by an empty list, so
    // no further system or user configuration gets loaded that could redefine "default".
    f << "</usr/share/alsa/alsa.conf>\n!@hooks []\n";
    // The file plugin would start its output anew for each stream; piping into "cat >>" keeps the
    // earlier ones. The null slave means no real sound card is needed.
    if (present)
      f << "pcm.!default {\n type file\n slave.pcm \"null\"\n file \"|cat >> " << out_ << "\"\n format \"raw\"\n}\n";
    else
      f << "pcm.!default {\n type hw\n card 31\n}\n";
    // Closing flushes the text, so the file is complete before the environment variable names it.
    f.close();
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  }
  bool wait_idle() {
    // 6000 polls of 10 ms give the player about 60 s of real time; after that the result is false
    // and the caller's assertion fails.
    for (int i = 0; i < 6000; i++) {
      if (!audio_play_busy()) return true;
      usleep(10000);
    }
    return false;
  }
  TestBoard board_;
  BBConfig cfg_;
  std::string out_;
};

TEST(PromptTable, NamesAttemptsAndActions) {
  struct Case {
    unsigned index;
    AUDIO_ACTION action;
    const char *name;
    unsigned attempts;
  } cases[] = {
      {AFTER_BOOTING_NORMAL, AUDIO_PLAY, "normal_record.wav", 3},
      {EXECPTION_POWER_OFF, AUDIO_PLAY, "exception_power_off.wav", 3},
      {RESET_TIME, AUDIO_PLAY, "reset time.wav", 3},
      {FORMAT_SDCARD, AUDIO_PLAY, "format_sdcard.wav", 3},
      {VOICE_REC_START, AUDIO_COPY_ONCE_PLAY, "voice_record_start.wav", 3},
      {VOICE_REC_STOP, AUDIO_COPY_PLAY, "voice_record_stop.wav", 3},
      {VOICE_MUTE_MODE, AUDIO_MIXER, "/usr/bin/amixer sset 'ADCL',0 on", 0},
      {VOICE_UNMUTE_MODE, AUDIO_MIXER, "/usr/bin/amixer sset 'ADCL',0 off", 0},
      {WIFI_ON_MODE, AUDIO_PLAY, "wifi_on.wav", 10},
      {GPS_LOCK, AUDIO_PLAY, "gps_signal_on.wav", 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    const AUDIO_PROMPT *p = audio_prompt(c.index);
    // A missing entry ends the test here, before the pointer is dereferenced below.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->eAction, c.action);
    EXPECT_STREQ(p->pName, c.name);
    EXPECT_EQ(p->uAttempts, c.attempts);
  }
  // Covers gaps inside the numbering as well as a number far beyond it; the lookup must answer
  // both with a null pointer.
  for (unsigned none : {0u, 5u, 7u, 8u, 11u, 19u, 23u, 24u, 34u, 1000u}) EXPECT_EQ(audio_prompt(none), nullptr) << none;
}

TEST_F(Prompts, TwoQuickRequestsPlayBothInOrder) {
  use_sound(true);
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/event_beep.wav", wav_of('B', 4000));
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/format_sdcard.wav", wav_of('F', 6000));
  audio_play(EVENT_BEEP);
  // Asked for while the beep, 4000 samples or half a second long, may still be waiting or playing.
  audio_play(FORMAT_SDCARD);
  ASSERT_TRUE(wait_idle()) << "prompts still playing";
  std::string got = slurp(out_);
  size_t b = got.find('B'), f = got.find('F');
  ASSERT_NE(b, std::string::npos) << "the beep was not played";
  ASSERT_NE(f, std::string::npos) << "the format prompt was not played";
  // The last beep sample comes before the first format sample, so the two phrases neither overlap
  // nor interleave.
  EXPECT_LT(got.rfind('B'), f);
  // Length of the unbroken run of c starting at `at`. One sample is one byte here, so a phrase
  // played whole and without a gap gives exactly its sample count; a run that reaches the end of
  // the capture is measured to that end.
  auto run_of = [&](char c, size_t at) {
    size_t end = got.find_first_not_of(c, at);
    return (end == std::string::npos ? got.size() : end) - at;
  };
  EXPECT_EQ(run_of('B', b), 4000u);
  EXPECT_EQ(run_of('F', f), 6000u);
}

TEST_F(Prompts, MicrophonePromptsCopyToTmp) {
  use_sound(true);
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/voice_record_start.wav", wav_of('S', 800));
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/voice_record_stop.wav", wav_of('T', 800));
  audio_play(VOICE_REC_START);
  audio_play(VOICE_REC_STOP);
  // Both first copies must be finished before the phrases are replaced below, or a copy could pick
  // up the new samples.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(board_.read_file("/tmp/voice_record_start.wav"), wav_of('S', 800));
  EXPECT_EQ(board_.read_file("/tmp/voice_record_stop.wav"), wav_of('T', 800));
  // New phrases in the voice folder: 27 keeps its first copy, 28 copies again.
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/voice_record_start.wav", wav_of('s', 800));
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/voice_record_stop.wav", wav_of('t', 800));
  audio_play(VOICE_REC_START);
  audio_play(VOICE_REC_STOP);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(board_.read_file("/tmp/voice_record_start.wav"), wav_of('S', 800));
  EXPECT_EQ(board_.read_file("/tmp/voice_record_stop.wav"), wav_of('t', 800));
  std::string got = slurp(out_);
  EXPECT_NE(got.find(std::string(800, 'S')), std::string::npos);
  EXPECT_NE(got.find(std::string(800, 't')), std::string::npos);
  // The lower-case phrase is in the voice folder but never sounds: prompt 27 plays its copy, not
  // the folder's file.
  EXPECT_EQ(got.find('s'), std::string::npos);
}

TEST_F(Prompts, StoragePromptOnlyWithItsAlert) {
  use_sound(true);
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/space_shortage.wav", wav_of('X', 800));
  audio_play(EXECPTION_STORAGE);
  // The first request has to run its course while the alert is still off; otherwise the change
  // below could affect it.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(slurp(out_).find('X'), std::string::npos);
  cfg_.alert_storage_shortage = 1;
  audio_play(EXECPTION_STORAGE);
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(slurp(out_).find(std::string(800, 'X')), std::string::npos);
}

TEST_F(Prompts, AttemptsWithoutASoundDevice) {
  use_sound(false);
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/event_beep.wav", wav_of('B', 800));
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/gps_signal_on.wav", wav_of('G', 800));
  struct Case {
    unsigned index;
    size_t attempts;
  } cases[] = {{EVENT_BEEP, 3}, {GPS_LOCK, 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    testing::internal::CaptureStderr();
    audio_play(c.index);
    // The open errors come from playback, so the capture may be read only after the last attempt.
    ASSERT_TRUE(wait_idle());
    std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    // Each failed open prints this text once, so the number of matches is the number of attempts;
    // starting at p + 1 steps past the match just counted.
    for (size_t p = err.find("audio open error"); p != std::string::npos; p = err.find("audio open error", p + 1)) n++;
    EXPECT_EQ(n, c.attempts) << err;
  }
}

TEST_F(Prompts, UnknownNumberIsLoggedAndMixerPromptsRunAmixer) {
  board_.add_logging_standin("amixer");
  // The prompt names the mixer by its full path.
  board_.write_file("/usr/bin/amixer", slurp(board_.root() + "/bin/amixer"));
  chmod(board_.host("/usr/bin/amixer").c_str(), 0755);
  use_sound(true);
  audio_play(7);
  audio_play(VOICE_MUTE_MODE);
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(board_.read_file(log_file_today(LOG_NAND)).find("EOUT6-1"), std::string::npos);
  // The table holds 'ADCL',0 in quotes; the shell removes them, so the logged argument reads
  // ADCL,0.
  EXPECT_NE(board_.command_log().find("amixer sset ADCL,0 on"), std::string::npos) << board_.command_log();
}

// Threads of this process, from /proc.
int thread_count() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A flood of requests while a phrase plays: one player thread whatever the number of requests,
// each prompt played once in the order first asked (equal waiting requests merged), and a queue
// that drops what does not fit instead of growing.
TEST_F(Prompts, AFloodOfRequestsIsMergedIntoABoundedQueue) {
  use_sound(true);
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/event_beep.wav", wav_of('B', 800));
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/gps_signal_on.wav", wav_of('G', 800));
  board_.write_file("/mnt/nand/voices/ENG/WOMAN/check_sd.wav", wav_of('C', 800));
  audio_play(EVENT_BEEP);  // starts the player if no test did yet
  ASSERT_TRUE(wait_idle());
  // Taken once the player exists, so that its own thread is part of the baseline.
  const int threads = thread_count();
  // Marks the end of the warm-up beep, which must not count in the order checked below.
  const size_t before = slurp(out_).size();
  pthread_mutex_lock(&play_wav_flag_mutex);  // the speaker busy: requests pile up
  audio_play(EVENT_BEEP);
  for (int i = 0; i < 20000; i++) {
    audio_play(GPS_LOCK);
    audio_play(CHECK_SDCARD);
  }
  // These numbers all differ, so merging cannot shrink them: twice the queue length is sent and
  // the surplus has to be dropped.
  for (unsigned n = 1000; n < 1000 + 2 * AUDIO_QUEUE_LEN; n++) audio_play(n);  // numbers that play nothing
  // This stays an EXPECT: an ASSERT would leave the test with the mutex still locked, and TearDown
  // would then wait for a player that cannot go on.
  EXPECT_EQ(thread_count(), threads) << "a request made a thread";
  pthread_mutex_unlock(&play_wav_flag_mutex);
  ASSERT_TRUE(wait_idle()) << "prompts still playing";
  std::string got = slurp(out_).substr(before);
  // Runs of one letter shrink to a single character: 800 B, 800 G and 800 C become "BGC", while a
  // prompt coming back later would add a letter, as in "BGCG".
  std::string order;
  for (char c : got)  // the phrases' samples, without the silence that pads each
    if ((c == 'B' || c == 'G' || c == 'C') && (order.empty() || order.back() != c)) order += c;
  EXPECT_EQ(order, "BGC") << "each prompt once, in the order first asked";
  const std::string nand = board_.read_file(log_file_today(LOG_NAND));
  size_t unknown = 0;
  for (size_t p = nand.find("EOUT6-1"); p != std::string::npos; p = nand.find("EOUT6-1", p + 1)) unknown++;
  // At least one unknown number got into the queue and was logged, which shows that the upper
  // bound below is tested on real entries.
  EXPECT_GT(unknown, 0u);
  EXPECT_LE(unknown, AUDIO_QUEUE_LEN) << "more requests waited than the queue holds";
}

}  // namespace
