// The recorder's start-up read on a board: files by device path, the language choice and its
// fallbacks, the failures, and the mixer commands of the card's config.ini.
#include "config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/plat.h"
#include "platform/testing/test_board.h"

namespace {

// Runs readConfig against files laid out on a test board and checks what it leaves behind: the
// configuration and version records, the globals for language, voice folder and firmware version,
// the return value and the log lines. The fixture gives each test its own configuration record,
// while files and logs build up within a test, so a test that reads more than once has to remove
// old files and look only at newly added log text. This helper makes a version record with CRLF
// line ends and the same language in its firmware and software sections.
std::string version_bin(const char *lang, const char *fw = "2.003") {
  return std::string("[firmware]\r\nversion = ") + fw + "\r\nmodel = 730\r\nlanguage = " + lang +
         "\r\n[software]\r\nversion = 2.003\r\nmodel = 730\r\nlanguage = " + lang +
         "\r\n[config]\r\nversion = 1.040\r\nmodel = 730\r\n";
}

class ReadConfig : public ::testing::Test {
 protected:
  // The language code and firmware version are reset because a read that ends early leaves them as
  // they were; path_sys_lang needs no reset, since readConfig starts by setting it to VOICES_PATH.
  void SetUp() override {
    saved_ = bb_config_live;
    bb_config_live = &live_;
    config_test_mode = false;
    memset(sys_firmware_lang, 0, sizeof sys_firmware_lang);
    sys_firmware_ver = 0;
    // The card's log folder, as a formatted card carries it.
    board_.write_file("/mnt/mmc/Roadlens/System/.keep", "");
  }
  void TearDown() override {
    // live_ dies with the fixture, so the global pointer must be put back before that.
    bb_config_live = saved_;
    config_test_mode = false;
  }

  // Every log line written so far under a folder of the board (card or NAND logs).
  std::string logs(const char *dev_dir, const char *prefix) {
    std::string out;
    DIR *d = plat_opendir(dev_dir);
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      // The size test comes first because size() - 4 would wrap round for a shorter name; rfind at
      // position 0 tests how the name begins.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 && name.rfind(prefix, 0) == 0)
        out += board_.read_file(std::string(dev_dir) + "/" + name);
    }
    closedir(d);
    return out;
  }
  std::string card_log() { return logs("/mnt/mmc/Roadlens/System", "2"); }
  std::string nand_log() { return logs("/mnt/nand/System", "nandlog_"); }

  TestBoard board_;
  BBConfig live_;
  BBConfig *saved_ = nullptr;
};

TEST_F(ReadConfig, LanguageChoice) {
  // "Eng\n" still matches because only three letters are compared, and "German" on the card agrees
  // with "Ger" for the same reason. Voice type 2 gives WOMAN, since only 1 selects MAN. "eng"
  // differs in case from the code and falls back to Korean. An empty device file wins over the
  // card's "Eng", then matches no code, so it ends in Korean too.
  const struct {
    const char *nand;        // system_language content
    const char *card;        // version.bin language, nullptr: no version.bin
    int voice_type;
    const char *path;
    const char *lang;
    const char *logged;      // expected in the card log, or nullptr
  } cases[] = {
      {"Eng", "Eng", 0, "/mnt/nand/voices/ENG/WOMAN", "Eng", nullptr},
      {"Eng\n", "Eng", 1, "/mnt/nand/voices/ENG/MAN", "Eng", nullptr},
      {"Kor", "Eng", 0, "/mnt/nand/voices/KOR/WOMAN", "Kor", "EOUT7-1 card language different : Card[Eng], System[Kor]"},
      {"Tai", "Tai", 2, "/mnt/nand/voices/TWN/WOMAN", "Tai", nullptr},
      {"Chi", "Chi", 0, "/mnt/nand/voices/CHN/WOMAN", "Chi", nullptr},
      {"Rus", "Rus", 0, "/mnt/nand/voices/RUS/WOMAN", "Rus", nullptr},
      {"Jap", "Jap", 0, "/mnt/nand/voices/JPN/WOMAN", "Jap", nullptr},
      {"Ger", "German", 0, "/mnt/nand/voices/GER/WOMAN", "Ger", nullptr},
      {"Spa", "Spa", 0, "/mnt/nand/voices/SPN/WOMAN", "Spa", nullptr},
      {"Fre", "Fre", 0, "/mnt/nand/voices/FRE/WOMAN", "Fre", nullptr},
      {"Ita", "Ita", 0, "/mnt/nand/voices/ITA/WOMAN", "Ita", nullptr},
      {"Xyz", "Xyz", 0, "/mnt/nand/voices/KOR/WOMAN", "Kor", "EOUT7-2 language unknown[Xyz]"},
      {"eng", "Eng", 0, "/mnt/nand/voices/KOR/WOMAN", "Kor", "EOUT7-2 language unknown[eng]"},
      {"", "Eng", 0, "/mnt/nand/voices/KOR/WOMAN", "Kor", "EOUT7-1"},
      // Without version.bin the card language is the device's own.
      {"Fre", nullptr, 0, "/mnt/nand/voices/FRE/WOMAN", "Fre", nullptr},
  };
  for (const auto &c : cases) {
    board_.write_file(SYSTEM_LANGUAGE_PATH, c.nand);
    board_.write_file("/mnt/mmc/Roadlens/Config/config.ini", "VoiceType=" + std::to_string(c.voice_type) + "\n");
    // The rows share one board, so the previous row's version.bin would still be there for the row
    // that needs none.
    plat_unlink("/mnt/mmc/Roadlens/Config/version.bin");
    if (c.card) board_.write_file("/mnt/mmc/Roadlens/Config/version.bin", version_bin(c.card));
    const std::string before = card_log();
    VERSION_INFO v;
    // Filled with junk first, so that the zero checks below prove that readConfig cleared the
    // record.
    memset(&v, 0x7f, sizeof v);
    ASSERT_EQ(readConfig(&v), 0) << c.nand;
    EXPECT_STREQ(path_sys_lang, c.path) << c.nand << "/" << (c.card ? c.card : "-");
    EXPECT_STREQ(sys_firmware_lang, c.lang) << c.nand;
    // Drops the text logged before this row; otherwise an EOUT7 line from an earlier row would
    // fail a later row that expects none.
    const std::string added = card_log().substr(before.size());
    if (c.logged) {
      EXPECT_NE(added.find(c.logged), std::string::npos) << added;
    } else {
      EXPECT_EQ(added.find("EOUT7"), std::string::npos) << added;
    }
    if (!c.card) {
      EXPECT_EQ(v.firmware_version, 0.0) << "the record is cleared";
      EXPECT_STREQ(v.firmware_model, "");
    }
  }
}

TEST_F(ReadConfig, FillsTheRecords) {
  board_.write_file(SYSTEM_LANGUAGE_PATH, "Eng");
  board_.write_file("/mnt/mmc/Roadlens/Config/config.ini", "VOLUME=55\r\nStorageRate=17\r\nweb_id=\r\n");
  board_.write_file("/mnt/mmc/Roadlens/Config/version.bin", version_bin("Eng", "2.004"));
  VERSION_INFO v;
  ASSERT_EQ(readConfig(&v), 0);
  EXPECT_EQ(live_.alert_sound_volume, 55);
  EXPECT_EQ(live_.Protected_Normal, 60);
  EXPECT_STREQ(live_.web_id, "roadlens");
  // The line VOLUME=55 changes the live record alone; the record of defaults keeps 100.
  EXPECT_EQ(def_bb_config.alert_sound_volume, 100);
  EXPECT_DOUBLE_EQ(v.firmware_version, 2.004);
  EXPECT_DOUBLE_EQ(v.config_version, 1.04);
  EXPECT_STREQ(v.config_model, "730");
  EXPECT_DOUBLE_EQ(sys_firmware_ver, 2.004);
  // A second read gives the same folder, not a longer one.
  ASSERT_EQ(readConfig(&v), 0);
  EXPECT_STREQ(path_sys_lang, "/mnt/nand/voices/ENG/WOMAN");
}

// Out-of-range and non-numeric values are replaced by the key's fallback, and the card log says
// which and why;
// values in range are not mentioned.
TEST_F(ReadConfig, OutOfRangeValuesAreLogged) {
  board_.write_file(SYSTEM_LANGUAGE_PATH, "Eng");
  board_.write_file("/mnt/mmc/Roadlens/Config/config.ini", "longkey_sec=0\r\nTimeZone=500\r\nVOLUME=55\r\nweb_pw=\r\n"
                   "NORMALSENSOR1=abc\r\nEventRecordTime=3junk\r\n");
  VERSION_INFO v;
  ASSERT_EQ(readConfig(&v), 0);
  EXPECT_EQ(live_.longkey_sec, 10);
  EXPECT_EQ(live_.time_zone_index, 256);
  EXPECT_EQ(live_.alert_sound_volume, 55);
  const std::string log = card_log();
  EXPECT_NE(log.find("config.ini: longkey_sec=0 is outside 2..60: read as 10"), std::string::npos) << log;
  EXPECT_NE(log.find("config.ini: TimeZone=500 is outside 0..398: read as 256"), std::string::npos) << log;
  EXPECT_NE(log.find("config.ini: NORMALSENSOR1=abc is not a number: read as sensitivity 20"), std::string::npos) << log;
  // A number followed by other text counts as no number, so the leading 3 is not used.
  EXPECT_NE(log.find("config.ini: EventRecordTime=3junk is not a number: read as 1"), std::string::npos) << log;
  // The fallback is a sensitivity of 20, but the record holds the threshold worked out from it,
  // hence the conversion here.
  EXPECT_EQ(live_.g3_sensitivity_x, config_sensitivity_threshold(20));
  EXPECT_EQ(live_.g3_event_recording_filesize, 1);
  EXPECT_EQ(log.find("VOLUME"), std::string::npos) << log;
  EXPECT_EQ(log.find("web_pw"), std::string::npos) << log;
}

// A version.bin that does not begin with "[firmware]" still gives the software and config
// sections; its card language is then empty, so the device's language is taken.
TEST_F(ReadConfig, VersionWithoutFirmwareSection) {
  board_.write_file(SYSTEM_LANGUAGE_PATH, "Ger");
  board_.write_file("/mnt/mmc/Roadlens/Config/config.ini", "");
  board_.write_file("/mnt/mmc/Roadlens/Config/version.bin",
                    "[software]\r\nversion = 1.500\r\nmodel = 731\r\nlanguage = Eng\r\n"
                    "[config]\r\nversion = 1.040\r\nmodel = 732\r\n");
  // Starts at a value other than 0, so that the 0.0 below shows the cleared record's version being
  // copied into the global even though no firmware section was read.
  sys_firmware_ver = 7.0;
  VERSION_INFO v;
  memset(&v, 0x7f, sizeof v);
  ASSERT_EQ(readConfig(&v), 0);
  EXPECT_DOUBLE_EQ(v.software_version, 1.5);
  EXPECT_STREQ(v.software_model, "731");
  EXPECT_STREQ(v.software_language, "Eng");
  EXPECT_DOUBLE_EQ(v.config_version, 1.04);
  EXPECT_STREQ(v.config_model, "732");
  EXPECT_EQ(v.firmware_version, 0.0);
  EXPECT_STREQ(v.firmware_language, "");
  EXPECT_EQ(sys_firmware_ver, 0.0);
  EXPECT_STREQ(path_sys_lang, "/mnt/nand/voices/GER/WOMAN");
  EXPECT_STREQ(sys_firmware_lang, "Ger");
  EXPECT_NE(card_log().find("EOUT7-1 card language different : Card[], System[Ger]"), std::string::npos)
      << card_log();
}

TEST_F(ReadConfig, MissingFilesFail) {
  // No system_language: -1 and EOUT7-0, the record untouched.
  board_.write_file("/mnt/mmc/Roadlens/Config/config.ini", "VOLUME=55\n");
  // With the volume at 0, a read that went on too far would show: the file would give 55 and the
  // defaults 100.
  memset(&live_, 0, sizeof live_);
  VERSION_INFO v;
  EXPECT_EQ(readConfig(&v), -1);
  EXPECT_NE(card_log().find("EOUT7-0"), std::string::npos);
  EXPECT_EQ(live_.alert_sound_volume, 0);

  // No config.ini: -1, and the configuration holds what it held before.
  board_.write_file(SYSTEM_LANGUAGE_PATH, "Eng");
  plat_unlink("/mnt/mmc/Roadlens/Config/config.ini");
  // 77 is neither the default nor the value of the earlier file. It survives because readConfig
  // calls get_default_config only after config.ini has been opened.
  live_.alert_sound_volume = 77;
  // The first failure already logged EOUT7-0, so only text after this point can prove the second.
  const size_t before = card_log().size();
  EXPECT_EQ(readConfig(&v), -1);
  EXPECT_NE(card_log().substr(before).find("EOUT7-0"), std::string::npos);
  EXPECT_EQ(live_.alert_sound_volume, 77);
}

TEST_F(ReadConfig, TestModeReadsItsOwnFolder) {
  config_test_mode = true;
  board_.write_file(SYSTEM_LANGUAGE_PATH, "Spa");
  board_.write_file("/etc/sysconfig/Config/config.ini", "VOLUME=12\n");
  // Both bases hold a config.ini with a different volume, so the value read, 12 or 99, tells which
  // folder was used.
  board_.write_file("/mnt/mmc/Roadlens/Config/config.ini", "VOLUME=99\n");
  // The fallback for a missing version.bin reads the test folder's language file.
  board_.write_file("/etc/sysconfig/system_language", "Ita");
  VERSION_INFO v;
  ASSERT_EQ(readConfig(&v), 0);
  EXPECT_EQ(live_.alert_sound_volume, 12);
  EXPECT_STREQ(path_sys_lang, "/mnt/nand/voices/SPN/WOMAN");  // the device file wins
  EXPECT_NE(card_log().find("Card[Ita], System[Spa]"), std::string::npos);

  board_.write_file("/etc/sysconfig/Config/version.bin", version_bin("Spa", "3.100"));
  ASSERT_EQ(readConfig(&v), 0);
  EXPECT_DOUBLE_EQ(v.firmware_version, 3.1);
}

// This path needs test mode: in normal mode the fallback opens the same system_language file that
// the first step has just read. Here the test folder has neither version.bin nor system_language,
// and readConfig returns 0 before it appends a language or voice folder, so VoiceType=1 leaves no
// trace in the path.
TEST_F(ReadConfig, NoLanguageAnywhereKeepsTheBaseFolder) {
  config_test_mode = true;
  board_.write_file(SYSTEM_LANGUAGE_PATH, "Eng");
  board_.write_file("/etc/sysconfig/Config/config.ini", "VoiceType=1\n");
  strcpy(sys_firmware_lang, "Old");
  VERSION_INFO v;
  ASSERT_EQ(readConfig(&v), 0);
  EXPECT_STREQ(path_sys_lang, "/mnt/nand/voices");
  EXPECT_STREQ(sys_firmware_lang, "Old");
  const char msg[] = "nand system_language file open failed... default voice path:[/mnt/nand/voices]";
  EXPECT_NE(card_log().find(msg), std::string::npos);
  EXPECT_NE(nand_log().find(msg), std::string::npos);
}

TEST_F(ReadConfig, MixerKeysOfTheCardRunOnTheBoard) {
  // Has to be in place before readConfig, which sets off the mixer commands while it works through
  // config.ini; the board's command log then shows them.
  board_.add_logging_standin("amixer");
  board_.write_file(SYSTEM_LANGUAGE_PATH, "Eng");
  board_.write_file("/mnt/mmc/Roadlens/Config/config.ini", "micbias=1\nMicVolume=80\n");
  VERSION_INFO v;
  ASSERT_EQ(readConfig(&v), 0);
  const std::string log = board_.command_log();
  EXPECT_NE(log.find("amixer -c 0 sset MBSEL,0 on"), std::string::npos) << log;
  EXPECT_NE(log.find("amixer set ADC PCM 80"), std::string::npos) << log;
}

}  // namespace
