// The boot supervisor's decisions: configuration keys, version records, languages, zones, the
// build time, the clock request, KEY0, the card device search and the downgrade rule.
#include <gtest/gtest.h>

#include <cmath>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio.h"
#include "boot_flow.h"
#include "boot_state.h"
#include "card_check.h"
#include "keys_leds.h"
#include "log.h"
#include "package_check.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"
#include "time_set.h"

namespace {

// Table-driven tests call the boot supervisor's decision functions and compare results, log text
// and files. Pure rules are called directly; functions that read the card or internal flash get
// their input through a TestBoard, written at device paths and read back from there. Several tests
// share process-wide state: upgrade_state, config_format_version, the voice folder, the TZ and
// ALSA variables and the board's speed. A test that depends on one of these sets it first, and
// prompts must have ended before the sound setup is withdrawn.
const std::vector<std::string> kRequiredKeys = {
    "TimeZone", "ImageSetting", "Brightness", "NormalRecord", "VoiceRecord", "DateDisplay", "NormalRecordTime",
    "EventRecordTime", "StorageSetting", "StorageRate", "AutoParking", "FileFormat", "VideoQuality",
    "NORMALSENSOR1", "NORMALSENSOR2", "NORMALSENSOR3", "PARKINGSENSOR1", "PARKINGSENSOR2", "PARKINGSENSOR3",
    "MOTIONSENSOR", "LED1", "LED2", "NORMALCOLOR", "PARKINGCOLOR", "STARTVOICE", "NORMALSTARTVOICE",
    "EVENTSTARTVOICE", "CHANGERECORDMODEVOICE", "PARKINGMODEVOICE", "ENDVOICE", "VOLUME"};

// Writes one "key=1" line per required key except `skip`, then `extra` at the end. Passing a key
// as `skip` and a variant of its line as `extra` makes the result depend on that variant alone.
// The default empty `skip` matches no key, so nothing is left out.
std::string config_text(const std::string &skip = "", const std::string &extra = "") {
  std::string s;
  for (const auto &k : kRequiredKeys)
    if (k != skip) s += k + "=1\r\n";
  return s + extra;
}

bool complete(const std::string &text);

// Routes this process's sound into the board: every stream's samples appended to `out` (a host
// path), so no prompt of a test reaches the PC's sound card.
void board_sound(const TestBoard &b, const std::string &out) {
  // The default device becomes a file writer over the null device, so nothing is heard. Piping
  // into cat with >> keeps the samples of earlier streams, and the raw format adds no header
  // between them. The emptied @hooks keeps the included alsa.conf from loading further settings
  // over these.
  b.write_file("/etc/asound.conf", "</usr/share/alsa/alsa.conf>\n!@hooks []\npcm.!default { type file; slave.pcm "
                                   "\"null\"; file \"|cat >>" + out + "\"; format \"raw\" }\n");
  // The sound library opens this path itself, so it needs the host path. The setting lasts beyond
  // this call; tests remove it once their prompts have ended.
  setenv("ALSA_CONFIG_PATH", b.host("/etc/asound.conf").c_str(), 1);
}

// Parses the text through an in-memory stream, without a board or a card file. The stream is
// opened for reading, so the cast away from const leads to no write.
ConfigMasks masks_of(const std::string &text) {
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  ConfigMasks m;
  config_key_masks(f, &m);
  fclose(f);
  return m;
}

bool complete(const std::string &text) {
  const ConfigMasks m = masks_of(text);
  return config_masks_complete(&m);
}

// Leaves out one key at a time, so a key that the completeness check forgot would show up by name.
TEST(CheckConfig, EveryRequiredKeyMissingInTurn) {
  EXPECT_TRUE(complete(config_text())) << "every key but AVOUT";
  for (const auto &k : kRequiredKeys) {
    // NormalRecordTime also begins with NormalRecord, so it cannot stand in for it, nor the other way.
    EXPECT_FALSE(complete(config_text(k))) << "without " << k;
  }
}

// Most cases drop one key and offer a doubtful line in its place, so `complete` tells whether that
// line counts as the key. In the long-line case "Unknown=" and 120 x's put VOLUME at offset 129,
// where a reader taking the line in pieces might mistake the tail for a line of its own. The
// 300-character case checks that the following line is still read from its start.
TEST(CheckConfig, LineForms) {
  const struct {
    const char *what;
    std::string text;
    bool complete;
  } cases[] = {
      {"AVOUT is recognised, not required", config_text("", "AVOUT=1\r\n"), true},
      {"blanks around =", config_text("TimeZone", "TimeZone = 256\r\n"), true},
      {"extra letters after a key", config_text("TimeZone", "TimeZoneX=256\r\n"), true},
      {"a line without = does not count", config_text("TimeZone", "TimeZone\r\n"), false},
      {"keys are case-sensitive", config_text("TimeZone", "timezone=256\r\n"), false},
      {"leading blanks before the key", config_text("VOLUME", "   VOLUME=5\n"), true},
      {"looping and magic change nothing", config_text("VOLUME", "looping=1\nmagic=2\n"), false},
      {"the tail of a long line is no key", config_text("VOLUME", "Unknown=" + std::string(120, 'x') + " VOLUME=5\n"),
       false},
      {"a long line does not hide the next", config_text("VOLUME", "Unknown=" + std::string(300, 'x') + "\nVOLUME=5\n"),
       true},
      {"empty file", "", false},
  };
  for (const auto &c : cases) EXPECT_EQ(complete(c.text), c.complete) << c.what;
}

TEST(CheckConfig, MasksPerKey) {
  // Whole words are compared, so a stray bit fails the test too, such as NormalRecord being
  // counted because NormalRecordTime begins with the same letters.
  const ConfigMasks m = masks_of("NormalRecordTime=3\nAVOUT=0\nMOTIONSENSOR=1\n");
  EXPECT_EQ(m.tab[0], 0x80u) << "NormalRecordTime sets only its own bit";
  EXPECT_EQ(m.tab[1], 0x40u);
  EXPECT_EQ(m.tab[2], 0x800u);
}

TEST(CheckConfig, CardFileSetsTheConfigFormatVersion) {
  TestBoard b;
  // The variable is global and may hold 1.04 from an earlier test, which would spoil the check
  // after the incomplete file.
  config_format_version = CONFIG_VERSION_INCOMPLETE;
  EXPECT_EQ(check_config(), -1) << "no file";
  // The incomplete file comes before the complete one, so the change to 1.04 can be tied to the
  // second check_config call.
  b.write_file(CARD_CONFIG, config_text("StorageRate"));
  EXPECT_EQ(check_config(), -1);
  EXPECT_EQ(config_format_version, CONFIG_VERSION_INCOMPLETE);
  b.write_file(CARD_CONFIG, config_text());
  EXPECT_EQ(check_config(), 0);
  EXPECT_EQ(config_format_version, CONFIG_VERSION_COMPLETE);
}

// Builds a version record whose firmware fields and config version vary while the [software]
// section stays fixed. Line ends are CRLF, as in the rewritten record that a later test compares
// byte for byte.
std::string version_text(const char *fw, const char *model, const char *lang, const char *cfg = "1.040") {
  return std::string("[firmware]\r\nversion = ") + fw + "\r\nmodel = " + model + "\r\nlanguage = " + lang +
         "\r\n[software]\r\nversion = 1.200\r\nmodel = 730\r\nlanguage = Eng\r\n[config]\r\nversion = " + cfg +
         "\r\nmodel = 730\r\n";
}

// Results are -1 for no file, -100 when the first line does not yield the [firmware] header, 1 for
// a wrong model and 0 for an accepted record. The model counts when the state before is 0 or 1,
// and a wrong one then moves the state to SUE_VERDICT_FAILED. With 2 or 3 before, a foreign model
// passes and the state stays as it was.
TEST(CheckModelInfo, VerdictsAndModelRule) {
  TestBoard b;
  const struct {
    const char *what;
    std::string content;  // "-" for no file
    int state_before;
    int result;
    int state_after;
    double version;
  } cases[] = {
      {"no file", "-", 0, -1, 0, 0},
      {"first line is [software]", "[software]\r\nversion = 2.003\r\n", 0, -100, 0, 0},
      {"header beyond the first 39 characters", std::string(40, ' ') + "[firmware]\r\n", 0, -100, 0, 0},
      {"good record", version_text("2.003", "730", "Eng"), 0, 0, 0, 2.003},
      {"version word cut to 5 characters", version_text("2.0034", "730", "Eng"), 1, 0, 1, 2.003},
      {"wrong model", version_text("2.003", "731", "Eng"), 0, 1, SUE_VERDICT_FAILED, 2.003},
      {"wrong model under the model tag", version_text("2.003", "731", "Eng"), 1, 1, SUE_VERDICT_FAILED, 2.003},
      {"wrong model after a wrong-model pass", version_text("2.003", "731", "Eng"), 2, 0, 2, 2.003},
      {"wrong model under the universal tag", version_text("1.500", "820", "Eng"), 3, 0, 3, 1.5},
      {"overlong words stay in their fields", version_text("2.003", std::string(200, 'M').c_str(),
                                                            std::string(100, 'L').c_str()), 2, 0, 2, 2.003},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's record, so that "-" really means no file.
    plat_unlink(CARD_VERSION);
    if (c.content != "-") b.write_file(CARD_VERSION, c.content);
    upgrade_state = c.state_before;
    // A new record for each case keeps an earlier version number from answering for this one.
    VERSION_INFO v;
    EXPECT_EQ(check_model_info(&v), c.result);
    EXPECT_EQ(upgrade_state, c.state_after);
    EXPECT_DOUBLE_EQ(v.firmware_version, c.version);
    // A model of 200 letters and a language of 100 must still end inside their fields; a length
    // below the field size shows that the terminator fits.
    EXPECT_LT(strlen(v.firmware_model), sizeof v.firmware_model);
    EXPECT_LT(strlen(v.firmware_language), sizeof v.firmware_language);
  }
  // Puts the global verdict back, as later code in this process reads it.
  upgrade_state = 0;
}

TEST(CheckVersion, FirmwareVersionRounding) {
  const struct {
    double v;
    bool match;
  } cases[] = {{2.003, true}, {2.0034, true}, {2.0025, true}, {2.0024, false}, {2.002, false}, {2.004, false}, {0, false}};
  for (const auto &c : cases) EXPECT_EQ(firmware_version_matches(c.v), c.match) << c.v;
}

TEST(CheckVersion, RewritesTheRecordAndCopiesToNand) {
  TestBoard b;
  // Version and model both differ from this firmware's 2.003 and 730. The language Ger must
  // survive the rewrite, as must the [software] section.
  b.write_file(CARD_VERSION, version_text("2.001", "731", "Ger"));
  b.write_file(CARD_CONFIG, config_text());
  b.write_file(CARD_ROOT "/System/upgrade/patch_QM730.bin", "x");
  upgrade_state = SUE_VERDICT_FAILED;  // a wrong-model pass: the model is not checked again
  VERSION_INFO v;
  // The order matters: check_model_info fills `v` and check_config sets config_format_version to
  // 1.04, and check_version then works from both.
  ASSERT_EQ(check_model_info(&v), 0);
  ASSERT_EQ(check_config(), 0);
  check_version(&v);
  const std::string expect =
      "[firmware]\r\nversion = 2.003\r\nmodel = 730\r\nlanguage = Ger\r\n[software]\r\nversion = 1.200\r\n"
      "model = 730\r\nlanguage = Eng\r\n[config]\r\nversion = 1.040\r\nmodel = 730\r\n";
  EXPECT_EQ(b.read_file(CARD_VERSION), expect);
  EXPECT_EQ(b.read_file(NAND_VERSION), expect);
  // The configuration reaches the internal flash here because it is complete, so its version 1.04
  // equals the record's 1.040.
  EXPECT_EQ(b.read_file(NAND_CONFIG), config_text());
  EXPECT_FALSE(b.exists(CARD_ROOT "/System/upgrade")) << "a rewritten record drops the package";
  upgrade_state = 0;
}

TEST(CheckVersion, MatchingRecordIsKeptAndAnIncompleteConfigIsNotCopied) {
  TestBoard b;
  const std::string record = version_text("2.0034", "730", "Eng");
  b.write_file(CARD_VERSION, record);
  b.write_file(CARD_CONFIG, config_text("VOLUME"));
  // A text unlike the card's file, so an unwanted copy over it would be noticed.
  b.write_file(NAND_CONFIG, "nand copy\n");
  board::set_speed(50);  // the version prompt's waits
  board_sound(b, b.root() + "/sound.raw");
  // An earlier test may have left 1.04 here; the incomplete file would then appear to match the
  // record's config version.
  config_format_version = CONFIG_VERSION_INCOMPLETE;
  VERSION_INFO v;
  ASSERT_EQ(check_model_info(&v), 0);
  ASSERT_EQ(check_config(), -1);
  check_version(&v);
  EXPECT_EQ(b.read_file(CARD_VERSION), record) << "2.0034 reads as 2.003: no rewrite";
  EXPECT_EQ(b.read_file(NAND_CONFIG), "nand copy\n") << "config version 1.0 differs from the record's 1.04";
  // The version record is still copied, although the configuration beside it is held back.
  EXPECT_EQ(b.read_file(NAND_VERSION), record);
  // Prompt threads may still be about to open the sound device, so the ALSA setting must stay
  // until they have ended.
  audio_wait_idle(30000);
  unsetenv("ALSA_CONFIG_PATH");
}

// Three letters decide, so "Engl" equals "English". An empty card language returns LANG_SAME
// before any comparison, but an empty device language adopts the card's. Kor against Rus is a
// mismatch even though both are fixed languages.
TEST(Languages, Pairs) {
  const struct {
    const char *device, *card;
    LanguageVerdict v;
  } cases[] = {
      {"Eng", "Eng", LANG_SAME},     {"Engl", "English", LANG_SAME}, {"Eng", "Ger", LANG_ADOPT},
      {"Ger", "Eng", LANG_ADOPT},    {"Xyz", "Eng", LANG_ADOPT},     {"Rus", "Eng", LANG_MISMATCH},
      {"Eng", "Kor", LANG_MISMATCH}, {"Kor", "Rus", LANG_MISMATCH},  {"Kor", "Kor", LANG_SAME},
      {"Rus", "Rus", LANG_SAME},     {"Eng", "", LANG_SAME},         {"", "Eng", LANG_ADOPT},
  };
  for (const auto &c : cases) EXPECT_EQ(language_verdict(c.device, c.card), c.v) << c.device << " / " << c.card;
}

// These three replace the look at the voices folder, so the fallback order can be tested without
// any files.
bool none_installed(const char *) { return false; }
// Refuses KOR, which is asked for first, so the choice moves on to RUS.
bool rus_installed(const char *f) { return strcmp(f, "RUS") == 0; }
bool all_installed(const char *) { return true; }

// One word is put through both folder tables, whose names differ: Tai gives config_twn and TWN,
// Jap gives config_jap and JPN. Kor and Rus have no default configuration folder but do have
// voices, even when the probe finds nothing installed. The unknown Dut uses config_eng, while its
// voices depend on the probe: KOR wins when all are installed.
TEST(Languages, FoldersOfALanguage) {
  const struct {
    const char *word;
    const char *config;  // nullptr: fixed language
    const char *voices;
    bool (*installed)(const char *);
  } cases[] = {
      {"English\r\n", "config_eng", "ENG", none_installed}, {"Tai", "config_twn", "TWN", none_installed},
      {"Chi", "config_chn", "CHN", none_installed},         {"Jap", "config_jap", "JPN", none_installed},
      {"Spa", "config_spa", "SPN", none_installed},         {"Ger", "config_ger", "GER", none_installed},
      {"Fre", "config_fre", "FRE", none_installed},         {"Ita", "config_ita", "ITA", none_installed},
      {"Kor", nullptr, "KOR", none_installed},              {"Rus", nullptr, "RUS", none_installed},
      {"Dut", "config_eng", "KOR", all_installed},          {"Dut", "config_eng", "RUS", rus_installed},
      {"Dut", "config_eng", "ENG", none_installed},         {"", "config_eng", "ENG", none_installed},
  };
  for (const auto &c : cases) {
    const char *cfg = language_config_folder(c.word);
    if (c.config) EXPECT_STREQ(cfg, c.config) << c.word;
    else EXPECT_EQ(cfg, nullptr) << c.word;
    EXPECT_STREQ(language_prompt_folder(c.word, c.installed), c.voices) << c.word;
  }
}

// The three steps build on each other: the last expects KOR because the second one set it. The
// 80-byte buffer is larger than the 64-byte folder name, so the copy is not cut.
TEST(Languages, VoiceFolderFollowsTheDeviceLanguage) {
  TestBoard b;
  char folder[80];
  b.write_file(NAND_LANGUAGE, "German\r\n");
  LanguagePathSet();
  voice_folder(folder, sizeof folder);
  EXPECT_STREQ(folder, "/mnt/nand/voices/GER/WOMAN");
  // An unknown language takes the Korean set when it is installed under the voices folder.
  b.write_file("/mnt/nand/voices/KOR/WOMAN/event_beep.wav", "x");
  b.write_file(NAND_LANGUAGE, "Dutch\r\n");
  LanguagePathSet();
  voice_folder(folder, sizeof folder);
  EXPECT_STREQ(folder, "/mnt/nand/voices/KOR/WOMAN");
  // Without the file LanguagePathSet returns at its failed open, before it reaches the folder.
  plat_unlink(NAND_LANGUAGE);
  LanguagePathSet();
  voice_folder(folder, sizeof folder);
  EXPECT_STREQ(folder, "/mnt/nand/voices/KOR/WOMAN") << "no language file: nothing changes";
}

// Besides the known numbers, this tries the gaps 2 and 8 and the values just outside the range, 0
// and 16.
TEST(Prompts, FileNames) {
  const struct {
    int n;
    const char *file;
  } cases[] = {{1, "system_reboot.wav"},       {3, "init_sdcard.wav"},
               {4, "exception_sd_off.wav"},    {5, "version_miss.wav"},
               {6, "check_sd.wav"},            {7, "exception_power_off.wav"},
               {9, "model_info_different.wav"}, {10, "reset time.wav"},
               {11, "config_info_different.wav"}, {12, "no_config_info.wav"},
               {13, "error_no1.wav"},          {14, "event_beep.wav"},
               {15, "format_sdcard.wav"},      {2, nullptr}, {8, nullptr}, {0, nullptr}, {16, nullptr}};
  for (const auto &c : cases) {
    if (c.file) EXPECT_STREQ(prompt_file(c.n), c.file) << c.n;
    else EXPECT_EQ(prompt_file(c.n), nullptr) << c.n;
  }
}

std::string host_file(const std::string &path);

// A mono 16-bit 8000 Hz WAVE file of `frames` samples from `seed`, and its samples.
std::string wave(size_t frames, uint32_t seed, std::string *samples) {
  samples->clear();
  for (size_t i = 0; i < frames; i++) {
    // Unsigned arithmetic wraps, so a seed gives the same samples on each run. Noise from
    // different seeds lets a search of the recording tell two prompts apart.
    seed = seed * 1103515245u + 12345u;
    samples->push_back(static_cast<char>(seed >> 16));
    samples->push_back(static_cast<char>(seed >> 24));
  }
  // Writes the low `n` bytes of a number, lowest first, as WAVE headers need: 8000 is 0x1F40 and
  // becomes 40 1F 00 00.
  auto le = [](uint32_t v, int n) {
    std::string b;
    for (int i = 0; i < n; i++) b.push_back(static_cast<char>(v >> (8 * i)));
    return b;
  };
  // For 4000 frames of two bytes this is 8000. The RIFF size is then 8036: the 44-byte header less
  // its first 8 bytes, plus the samples.
  const uint32_t len = static_cast<uint32_t>(samples->size());
  return "RIFF" + le(36 + len, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(len, 4) + *samples;
}

TEST(Prompts, EachThreadPlaysItsOwnNumber) {
  TestBoard b;
  // The board's sound: every stream appended, samples only, to one file.
  const std::string out = b.root() + "/sound.raw";
  board_sound(b, out);
  b.write_file(NAND_LANGUAGE, "English\r\n");
  LanguagePathSet();
  std::string no_config, init_card;
  b.write_file("/mnt/nand/voices/ENG/WOMAN/no_config_info.wav", wave(4000, 1, &no_config));
  b.write_file("/mnt/nand/voices/ENG/WOMAN/init_sdcard.wav", wave(4000, 2, &init_card));
  // Started back to back: each thread must play its own prompt, not the later number twice.
  audio_play(PROMPT_NO_CONFIG);
  audio_play(PROMPT_INIT_SDCARD);
  // Stops the test on a timeout, as the recording would still be incomplete.
  ASSERT_TRUE(audio_wait_idle(30000)) << "the prompts did not end";
  // Each prompt is searched for on its own, since either thread may get the prompt lock first.
  const std::string played = host_file(out);
  EXPECT_NE(played.find(no_config), std::string::npos) << "prompt 12 was not played";
  EXPECT_NE(played.find(init_card), std::string::npos) << "prompt 3 was not played";
  EXPECT_EQ(b.pin(PIN_SPEAKER), 0) << "the speaker amplifier stays on after the prompts";
  unsetenv("ALSA_CONFIG_PATH");
}

// Reads a file of the PC, not of the board, in binary form. One that cannot be opened gives an
// empty string.
std::string host_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Indexes 0 and 398 are the ends of the table; 399 and -1 lie just outside and must install
// nothing.
TEST(Zones, Indexes) {
  const struct {
    int index;
    const char *zone;  // nullptr: nothing installed
  } cases[] = {{0, "Africa/Abidjan"}, {256, "Asia/Seoul"}, {398, "Pacific/Wallis"}, {399, nullptr}, {-1, nullptr}};
  for (const auto &c : cases) {
    // A board for each case, so a zone file from an earlier index cannot pass for this one's.
    TestBoard b;
    EXPECT_EQ(set_tz(c.index), c.zone ? 0 : -1) << c.index;
    if (c.zone) EXPECT_EQ(b.read_file(LOCAL_ZONE_FILE), host_file(std::string("/usr/share/zoneinfo/") + c.zone));
    else EXPECT_FALSE(b.exists(LOCAL_ZONE_FILE));
  }
}

TEST(Zones, FirstTimeZoneLineWins) {
  TestBoard b;
  b.write_file(CARD_CONFIG, "Brightness=3\nTimeZone=256\nTimeZone=398\n");
  TimeSet();
  EXPECT_EQ(b.read_file(LOCAL_ZONE_FILE), host_file("/usr/share/zoneinfo/Asia/Seoul"));
  // Time 0 is midnight UTC and 09:00 in Seoul. localtime_r need not look for a changed zone
  // itself, so hour 9 shows that TimeSet refreshed this process's zone data.
  time_t t = 0;
  struct tm lt;
  localtime_r(&t, &lt);
  EXPECT_EQ(lt.tm_hour, 9) << "this process's local time follows the new zone at once";
}

// An index outside the zone table installs the factory zone (as the recorder reads the key) and
// says so in the card log.
TEST(Zones, IndexOutsideTheTableIsTheFactoryZone) {
  // Just past the end, below 0, and a number too large for a 32-bit int. The log must quote each
  // as it was written.
  for (const char *value : {"399", "-1", "100000000000"}) {
    TestBoard b;
    b.write_file(CARD_CONFIG, std::string("TimeZone=") + value + "\r\n");
    b.write_file("/mnt/mmc/Roadlens/System/.keep", "");  // the card log's folder
    TimeSet();
    EXPECT_EQ(b.read_file(LOCAL_ZONE_FILE), host_file("/usr/share/zoneinfo/Asia/Seoul")) << value;
    EXPECT_NE(b.read_file(log_file_today(LOG_CARD)).find(std::string("config.ini: TimeZone=") + value +
                                                         " is outside 0..398: read as 256"),
              std::string::npos)
        << value;
  }
}

// A request that cannot be removed from the card (write-protected) is not applied: applied, it
// would set the clock back to the same moment at every boot.
TEST(SetTime, RequestThatStaysOnTheCardIsNotApplied) {
  TestBoard b;
  board::set_speed(200);  // the ten removal tries, one board second apart
  b.write_file(CARD_CONFIG, "TimeZone=256\n");
  // The lowest byte comes first, so these bytes read as 0x70DBD880.
  const unsigned char y2030[] = {0x80, 0xD8, 0xDB, 0x70};  // 1893456000: 2030-01-01 00:00:00 UTC
  // The explicit length is needed because the byte array has no terminator.
  b.write_file(CARD_SETTIME, std::string(reinterpret_cast<const char *>(y2030), 4));
  board::state()->card_wp = 1;
  TimeSet();
  // Write protection and speed are restored before the checks, so a failed check cannot leave them
  // changed.
  board::state()->card_wp = 0;
  board::set_speed(1);
  EXPECT_TRUE(b.exists(CARD_SETTIME));
  // A clock set from the request would read 1893456000 or later; the bound sits one day below
  // that.
  EXPECT_LT(plat_time(), 1893456000 - 86400) << "the clock was set from a request still on the card";
  EXPECT_NE(b.read_file(log_file_today(LOG_NAND)).find("cannot be removed: clock left unchanged"), std::string::npos)
      << b.read_file(log_file_today(LOG_NAND));
}

// The inputs have the layout of the compiler's __DATE__ and __TIME__, where a one-digit day is
// padded with a blank, as in "Jan  5 2027". Years count from 1900 and months from 0, so December
// 2026 is 126 and 11.
TEST(BuildTime, Stamps) {
  const struct {
    const char *date, *clock;
    int rc, year, mon, mday, hour, min, sec;
  } cases[] = {
      {"Dec 15 2026", "20:12:28", 0, 126, 11, 15, 20, 12, 28},
      {"Jan  5 2027", "00:00:01", 0, 127, 0, 5, 0, 0, 1},
      {"Sep 30 2025", "23:59:59", 0, 125, 8, 30, 23, 59, 59},
      {"Xyz  1 2026", "01:02:03", 0, 126, 0, 1, 1, 2, 3},  // an unknown month gives January
      {"ugly", "01:02:03", -1, 0, 0, 0, 0, 0, 0},
      {"Dec 15 2026", "noon", -1, 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    struct tm tm;
    ASSERT_EQ(parse_build_time(c.date, c.clock, &tm), c.rc) << c.date << " " << c.clock;
    // After a refusal the contents of `tm` are not part of the contract tested here.
    if (c.rc != 0) continue;
    EXPECT_EQ(tm.tm_year, c.year);
    EXPECT_EQ(tm.tm_mon, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
    // The value -1 leaves it to mktime to work out whether summer time applies.
    EXPECT_EQ(tm.tm_isdst, -1);
  }
}

// A request is a 32-bit number, lowest byte first: 80 43 6D 38 is 0x386D4380, or 946684800. It is
// signed, so four FF bytes mean -1, which is why the return code and the time are checked
// separately.
TEST(SetTime, RequestWords) {
  time_t t = 0;
  const unsigned char y2k[] = {0x80, 0x43, 0x6D, 0x38};  // 946684800
  ASSERT_EQ(settime_request(y2k, 4, &t), 0);
  EXPECT_EQ(t, 946684800);
  const unsigned char longer[] = {0x80, 0x43, 0x6D, 0x38, 0xFF, 0xFF};
  ASSERT_EQ(settime_request(longer, 6, &t), 0);
  EXPECT_EQ(t, 946684800) << "only the first 4 bytes count";
  const unsigned char negative[] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(settime_request(negative, 4, &t), 0);
  EXPECT_EQ(t, -1);
  EXPECT_EQ(settime_request(y2k, 3, &t), -1) << "a short file holds no time";
}

// The same moment is 09:00 on 1 January 2000 in Seoul but 19:00 on 31 December 1999 in New York,
// so its validity depends on the local date.
TEST(SetTime, TwoThousandEastAndWestOfUtc) {
  const struct {
    const char *zone;
    bool valid;
  } cases[] = {{"Asia/Seoul", true}, {"UTC", true}, {"America/New_York", false}};
  const char *old = getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  for (const auto &c : cases) {
    setenv("TZ", c.zone, 1);
    // Makes the C library take up the changed TZ before local time is worked out.
    tzset();
    EXPECT_EQ(settime_valid(946684800), c.valid) << c.zone;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(KeyWatch, HoldTimes) {
  const struct {
    const char *what;
    int held_ms;
    int period_ms;
    bool beep, format;
  } cases[] = {
      {"short press", 500, 100, false, false},
      {"held 10.0 s: beep, no format", 10000, 100, true, false},
      {"held 10.2 s: beep and format", 10200, 100, true, true},
      {"held 10.5 s, samples delayed to 300 ms", 10500, 300, true, true},
      {"held 9.5 s", 9500, 100, false, false},
  };
  for (const auto &c : cases) {
    KeyWatch k;
    key_watch_init(&k);
    int beeps = 0, formats = 0;
    uint64_t t = 1000;
    auto sample = [&](int word) {
      KeyAction a = key_watch_step(&k, word, t);
      // Actions are counted rather than noted, so one repeated during the same hold fails the
      // test.
      beeps += a == KEY_BEEP;
      formats += a == KEY_FORMAT;
      t += c.period_ms;
    };
    // The two words differ in bit 0, which is 1 while the key is up and 0 while it is held.
    // Starting released gives the watcher a clear moment of pressing.
    for (int i = 0; i < 5; i++) sample(0x777);
    const uint64_t start = t;
    while (t < start + static_cast<uint64_t>(c.held_ms)) sample(0x776);
    for (int i = 0; i < 5; i++) sample(0x777);
    EXPECT_EQ(beeps, c.beep ? 1 : 0) << c.what;
    EXPECT_EQ(formats, c.format ? 1 : 0) << c.what;
  }
}

// Lower disks win over higher ones, and within a disk the highest partition wins: p5 is chosen
// before p1, and p10 before p2. The bare disk is taken when none of its partitions exists.
TEST(CardDevice, Search) {
  const struct {
    const char *what;
    std::vector<std::string> nodes;
    const char *found;  // nullptr: none
  } cases[] = {
      {"usual card", {"/dev/mmcblk0", "/dev/mmcblk0p1"}, "/dev/mmcblk0p1"},
      {"logical partition", {"/dev/mmcblk0", "/dev/mmcblk0p5", "/dev/mmcblk0p1"}, "/dev/mmcblk0p5"},
      {"no partition table", {"/dev/mmcblk0"}, "/dev/mmcblk0"},
      {"partition 10", {"/dev/mmcblk0p10", "/dev/mmcblk0p2"}, "/dev/mmcblk0p10"},
      {"second disk", {"/dev/mmcblk1"}, "/dev/mmcblk1"},
      {"disk 9", {"/dev/mmcblk9p1"}, "/dev/mmcblk9p1"},
      {"no card", {}, nullptr},
  };
  TestBoard b;
  for (const auto &c : cases) {
    // Nodes left from the previous case could be found before this one's.
    plat_system("rm -f /dev/mmcblk*");
    for (const auto &n : c.nodes) b.write_file(n, "");
    char dev[32];
    const int rc = find_card_device(dev, sizeof dev);
    if (!c.found) {
      // The buffer is not checked here: after a failed search it holds the last name tried, not a
      // device.
      EXPECT_EQ(rc, -1) << c.what;
    } else {
      ASSERT_EQ(rc, 0) << c.what;
      EXPECT_STREQ(dev, c.found) << c.what;
    }
  }
}

// Both versions get half a thousandth added and are rounded down in thousandths: 2.0029 becomes
// 2003 and is accepted, 2.002 becomes 2002 and is refused. A comparison with NaN is false, and the
// rule negates it, so NaN is refused. The universal verdict lets even 1.0 through.
TEST(Package, DowngradeRule) {
  const struct {
    double version;
    int verdict;
    bool refused;
  } cases[] = {{2.002, SUE_VERDICT_MODEL, true},  {2.003, SUE_VERDICT_MODEL, false}, {2.004, SUE_VERDICT_MODEL, false},
               {1.0, SUE_VERDICT_UNIVERSAL, false}, {2.0029, SUE_VERDICT_MODEL, false}, {0, SUE_VERDICT_NONE, true},
               // Out of the range of an int: no undefined cast, the order still holds.
               {1e300, SUE_VERDICT_MODEL, false}, {-1e300, SUE_VERDICT_MODEL, true},
               {std::nan(""), SUE_VERDICT_MODEL, true}, {HUGE_VAL, SUE_VERDICT_MODEL, false}};
  for (const auto &c : cases) EXPECT_EQ(downgrade_refused(c.version, c.verdict), c.refused) << c.version;
}

}  // namespace
