// The flash writer's decisions, case by case on a small board: the language rules (device D,
// package P, installed I), the voice set check after a patch, and the two version records.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "flashkeeper.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

void set_lang(char *field, const char *l) { snprintf(field, VERSION_LANG_LEN, "%s", l); }

struct RuleCase {
  const char *device_file;  // content of system_language; nullptr: no file
  const char *package, *installed;
  int verdict;
  bool accepted;
  const char *file_after;   // content of system_language afterwards
};

TEST(LanguageRules, DevicePackageInstalled) {
  const RuleCase cases[] = {
      {"English\r\n", "Ger", "Eng", 1, true, "English\r\n"},  // free to free; D kept
      {"Korean\r\n", "Kor", "Kor", 1, true, "Korean\r\n"},
      {"Korean\r\n", "Kor", "Eng", 1, false, "Korean\r\n"},    // installed not Kor
      {"English\r\n", "Kor", "Kor", 1, false, "English\r\n"},  // device not Kor
      {"Russian\r\n", "Rus", "Rus", 1, true, "Russian\r\n"},
      {"Russian\r\n", "Eng", "Eng", 1, false, "Russian\r\n"},  // fixed device, free package
      {"Chinese\r\n", "Rus", "Rus", 1, false, "Chinese\r\n"},
      {"Taiwan\r\n", "Eng", "Eng", 1, false, "Taiwan\r\n"},    // Tai is not a free language
      {"English\r\n", "Tai", "Eng", 1, true, "English\r\n"},   // nor a fixed one
      {"", "Spa", "Eng", 1, true, "Spa"},                      // empty: takes the package's
      {"Russian\r\n", "Eng", "Rus", 3, true, "Eng"},           // universal: no refusal
  };
  for (const RuleCase &c : cases) {
    SCOPED_TRACE(std::string(c.device_file ? c.device_file : "(none)") + " / " + c.package + " / " + c.installed);
    TestBoard b;
    board::set_speed(1000);
    b.write_file("/mnt/nand/System/config.ini", "[x]\n");
    b.write_file("/mnt/nand/System/version.bin", "[firmware]\n");
    if (c.device_file) b.write_file(FK_LANGUAGE_FILE, c.device_file);
    FkRun run;
    run.verdict = c.verdict;
    fk_read_language(run.device_language);
    set_lang(run.package.firmware_language, c.package);
    set_lang(run.installed.firmware_language, c.installed);
    EXPECT_EQ(fk_language_rules(&run), c.accepted ? 0 : -1);
    led_thread_stop();
    EXPECT_EQ(b.read_file(FK_LANGUAGE_FILE), c.file_after);
    // A universal package takes the device's reference configuration away.
    EXPECT_EQ(b.exists("/mnt/nand/System/version.bin"), c.verdict != 3);
    EXPECT_EQ(b.exists("/mnt/nand/System/config.ini"), c.verdict != 3);
  }
}

struct VoiceCase {
  const char *device;
  std::vector<std::string> folders;
  bool accepted;
};

TEST(VoiceSetCheck, FirstFolderAgainstTheDeviceLanguage) {
  const VoiceCase cases[] = {
      {"Engl", {"CHN", "ENG", "FRE"}, true},  // F = CHN, free
      {"Engl", {"ENG"}, true},
      {"Engl", {"KOR"}, false},               // a free device must not get a fixed set first
      {"Engl", {"RUS", "SPN"}, false},
      {"Kore", {"KOR"}, true},
      {"Kore", {"CHN", "KOR"}, false},        // F = CHN
      {"Kore", {"KOR", "RUS"}, true},         // only the first folder counts
      {"Russ", {"ENG"}, false},
      {"Russ", {"RUS_2"}, true},              // matches by its first three letters
      {"Engl", {}, false},                    // nothing brought
  };
  for (const VoiceCase &c : cases) {
    SCOPED_TRACE(std::string(c.device) + " / " + std::to_string(c.folders.size()) + " folders");
    TestBoard b;
    for (const std::string &f : c.folders) b.write_file("/mnt/nand/voices/" + f + "/WOMAN/a.wav", "x");
    FkRun run;
    snprintf(run.device_language, sizeof run.device_language, "%s", c.device);
    EXPECT_EQ(fk_check_voices(&run), c.accepted ? 0 : -1);
  }
}

const char kRecord[] =
    "[firmware]\r\nversion = %s\r\nmodel = %s\r\nlanguage = Eng\r\n[software]\r\nversion = %s\r\nmodel = %s\r\n"
    "language = Eng\r\n[config]\r\nversion = 1.040\r\nmodel = %s\r\n";

std::string record(const char *version, const char *model) {
  char buf[512];
  snprintf(buf, sizeof buf, kRecord, version, model, version, model, model);
  return buf;
}

TEST(VersionRecords, ThePackagesRecord) {
  struct {
    const char *content;  // nullptr: no file
    int result;
  } cases[] = {{nullptr, -1}, {"garbage\r\n", -100}, {"2.003|730", 0}, {"2.004|730", 0},
               {"2.002|730", 1}, {"2.004|740", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    TestBoard b;
    if (c.content) {
      std::string s = c.content;
      size_t bar = s.find('|');
      b.write_file("/mnt/mmc/Roadlens/Config/version.bin",
                   bar == std::string::npos ? s : record(s.substr(0, bar).c_str(), s.substr(bar + 1).c_str()));
    }
    VERSION_INFO v{};
    EXPECT_EQ(get_version_info(&v), c.result);
  }
}

TEST(VersionRecords, TheInstalledFirmwaresRecordInTheFactoryImage) {
  struct {
    const char *version;  // nullptr: the image holds no record
    const char *model;
    int result;
  } cases[] = {{"2.003", "730", 0}, {"2.002", "730", 0}, {"2.004", "730", 1}, {"2.003", "740", 1}, {nullptr, "", -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version ? c.version : "(no record)");
    TestBoard b;
    b.write_file("/tmp/img/Roadlens/Record/.keep", "");
    if (c.version) b.write_file("/tmp/img/Roadlens/Config/version.bin", record(c.version, c.model));
    b.write_file("/mnt/nand/default/.keep", "");
    std::string cmd = "tar -czf /mnt/nand/default/default_sd.tgz -C /tmp/img Roadlens";
    ASSERT_EQ(plat_system(cmd.c_str()), 0);
    VERSION_INFO v{};
    EXPECT_EQ(get_default_info(&v), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(v.firmware_model, "730");
    }
    // The extraction leaves nothing behind, with or without a record.
    EXPECT_FALSE(b.exists("/mnt/nand/System/Roadlens"));
  }
}

}  // namespace

namespace {

// The voice set judged before the patch is unpacked: what the preparation keeps on NAND (the
// device's own folder; nothing for a universal package) together with what the patch brings.
// Nothing on NAND changes, whatever the verdict.
struct JudgeCase {
  const char *device;
  std::vector<std::string> on_nand, in_patch;
  int verdict;
  bool accepted;
};

TEST(VoiceSetJudge, BeforeTheNandChanges) {
  const JudgeCase cases[] = {
      {"Korean\r\n", {"KOR"}, {"CHN", "KOR"}, 1, false},  // CHN would come first
      {"Korean\r\n", {"KOR"}, {}, 1, true},               // only the own folder stays
      {"Korean\r\n", {"CHN", "KOR"}, {}, 1, true},        // CHN is pruned before the patch
      {"Korean\r\n", {"KOR"}, {"KOR"}, 3, true},
      {"Korean\r\n", {"KOR"}, {}, 3, false},              // universal: nothing kept, nothing brought
      {"English\r\n", {"ENG"}, {"CHN", "ENG", "FRE"}, 1, true},
      {"English\r\n", {"ENG"}, {"KOR"}, 1, true},         // ENG stays and comes first
      {"English\r\n", {"ENG"}, {"KOR"}, 3, false},        // universal: KOR alone
      {"English\r\n", {}, {"ENG"}, 1, true},
      {"Russian\r\n", {"RUS"}, {"ENG"}, 1, false},
  };
  for (const JudgeCase &c : cases) {
    SCOPED_TRACE(std::string(c.device) + " verdict " + std::to_string(c.verdict) + ", patch brings " +
                 std::to_string(c.in_patch.size()));
    TestBoard b;
    board::set_speed(1000);
    b.write_file(FK_LANGUAGE_FILE, c.device);
    for (const std::string &f : c.on_nand) b.write_file("/mnt/nand/voices/" + f + "/WOMAN/a.wav", "x");
    FkRun run;
    run.verdict = c.verdict;
    run.patch_voices = c.in_patch;
    EXPECT_EQ(fk_judge_patch_voices(&run), c.accepted ? 0 : -1);
    for (const std::string &f : c.on_nand) EXPECT_TRUE(b.exists("/mnt/nand/voices/" + f + "/WOMAN/a.wav")) << f;
  }
}

}  // namespace
