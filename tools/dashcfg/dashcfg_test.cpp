// dashcfg as its users run it: on files of the PC, without a board, with the camera's parsers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs the dashcfg program through a shell, as a user would, and checks its exit status, standard
// output and standard error. The fixture makes a fresh temporary folder for the test; the test
// writes its input files there, and run() sends the three streams through files in the same folder
// and reads them back into a Result. The folder of the programs comes from the environment, while
// the test data path and the factory password come from macros of the build. Several tests feed
// one run's output to the next, so the order of the calls inside them matters.
struct Result {
  // The exit code, or -1 when the process system() started did not exit normally, so a crash
  // cannot pass for one of dashcfg's own codes.
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream is closed on return, so a program started afterwards
// sees the whole text, and NUL bytes in `text` are written too.
void put(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

class Dashcfg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before use: building a std::string from a null pointer is undefined. A failed ASSERT
    // in SetUp also keeps the test body from running.
    const char *bin = getenv("ROADLENS_BIN");
    ASSERT_NE(bin, nullptr) << "ROADLENS_BIN names the folder of the programs";
    exe_ = std::string(bin) + "/dashcfg";
    // A writable array, not a pointer to a literal: mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/dashcfg-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (system(("rm -rf '" + dir_ + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  // Runs dashcfg with `args` (shell words) and no board: ROADLENS_ROOT is removed.
  Result run(const std::string &args, const std::string &input = "") {
    // The same three files serve every call and are overwritten by the next one. A Result holds
    // copies, so an earlier one stays valid after a later run.
    const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    put(in, input);
    // `args` goes in unquoted so that the shell splits it; a test that needs blanks or an empty
    // argument in it brings its own quotes. Standard input is always a file, empty by default, so
    // dashcfg cannot wait on a terminal. The bin folder put first in PATH exists only if the test
    // creates it.
    const std::string cmd = "env -u ROADLENS_ROOT PATH='" + dir_ + "/bin':\"$PATH\" '" + exe_ + "' " + args + " <'" +
                            in + "' >'" + out + "' 2>'" + err + "'";
    const int rc = system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
  }

  std::string data(const char *name) { return std::string(DASHCFG_TESTDATA) + "/" + name; }

  std::string exe_, dir_;
};

TEST_F(Dashcfg, ShowAgreesWithTheKeyTableOnEveryKey) {
  // A fake amixer first in PATH: the mixer keys must be reported, never run.
  mkdir((dir_ + "/bin").c_str(), 0755);
  put(dir_ + "/bin/amixer", "#!/bin/sh\ntouch '" + dir_ + "/amixer-ran'\n");
  // put() creates the file without execute permission. Without this the PATH search would pass
  // over it and the marker check would prove nothing.
  chmod((dir_ + "/bin/amixer").c_str(), 0755);

  const Result r = run("show --mac 00:11:22:1A:2B:3C " + data("every_key.ini"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, slurp(data("every_key.expected")));
  EXPECT_NE(r.err.find("amixer -c 0 sset 'MBSEL',0 off"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("amixer set 'ADC PCM' 67"), std::string::npos) << r.err;
  EXPECT_NE(access((dir_ + "/amixer-ran").c_str(), F_OK), 0) << "a mixer command was run";
}

TEST_F(Dashcfg, EmptyApSsidWithoutMacShowsZeros) {
  put(dir_ + "/c.ini", "ap_ssid=\n");
  const Result r = run("show " + dir_ + "/c.ini");
  ASSERT_EQ(r.status, 0);
  // The key is present but empty, so the name gets the last three bytes of the address, here
  // zeros, as a suffix. The leading newline ties the match to the start of a line.
  EXPECT_NE(r.out.find("\nap_ssid=QM730-000000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("--mac"), std::string::npos) << r.err;
}

TEST_F(Dashcfg, ShowWarnsAboutLinesTheCameraReadsDifferently) {
  put(dir_ + "/c.ini", "\xEF\xBB\xBFVOLUME=5\nNormalRecord = 1\nLED2x=0\nVolume=3\nlooping=1\nVoiceType=1\nweb_id=" +
                           std::string(100, 'w') + "\n");
  const Result r = run("show " + dir_ + "/c.ini");
  ASSERT_EQ(r.status, 0);
  for (const char *want : {"c.ini:1: starts with a byte-order mark", "c.ini:2: blanks around \"=\"",
                           "c.ini:3: LED2x is read as LED2", "c.ini:4: unknown key Volume", "c.ini:7: longer than 99"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << " in\n" << r.err;
  EXPECT_EQ(r.err.find("looping"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(":6:"), std::string::npos) << r.err;
  // The record is what the camera builds all the same.
  EXPECT_NE(r.out.find("\nVOLUME=100  (alert_sound_volume)\n"), std::string::npos);
  // The misspelt LED2x does take effect, unlike the ignored lines around it.
  EXPECT_NE(r.out.find("\nLED2=0  (led_recording)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nNormalRecord=0  (normal_recording)\n"), std::string::npos);
}

// Values the camera reads as something else are named, with what they are read as; the record
// printed is still what the camera builds.
TEST_F(Dashcfg, ShowSaysWhatItClampsAndCuts) {
  // 63 + 2 + 1 = 66 bytes, and the message counts bytes as characters. A cut at 64 keeps the first
  // byte of the e-acute and drops the second.
  const std::string ssid = std::string(63, 's') + "\xC3\xA9x";  // the 64th byte starts an e-acute
  // 4294967296 is 2 to the 32nd, which would wrap to 0 in 32 bits; the message must still show the
  // number as written. The web_id line is 87 characters, so it meets the value limit of 64 but not
  // the line limit of 99.
  put(dir_ + "/c.ini", "web_id=" + std::string(80, 'w') + "\nVOLUME=500\nap_ssid=" + ssid +
                           "\nlongkey_sec=4294967296\nBrightness=3\nMOTIONSENSOR=\nTimeZone=abc\nVOLUME=1e3\n");
  const Result r = run("show " + dir_ + "/c.ini");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *want : {"c.ini:1: web_id: 80 characters, cut to the first 64\n",
                           "c.ini:2: VOLUME=500 is outside 0..100: read as 100\n",
                           "c.ini:3: ap_ssid: 66 characters, cut to the first 64 (inside a UTF-8 character)\n",
                           "c.ini:4: longkey_sec=4294967296 is outside 2..60: read as 10\n",
                           "c.ini:6: MOTIONSENSOR= is empty, not in 0..100: read as 40\n",
                           "c.ini:7: TimeZone=abc is not a number: read as 256\n",
                           "c.ini:8: VOLUME=1e3 is not a number: read as 100\n"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << " in\n" << r.err;
  // Brightness=3 is in range: a good value gets no message.
  EXPECT_EQ(r.err.find(":5:"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\nVOLUME=100  (alert_sound_volume)\n"), std::string::npos);
  // An out-of-range longkey_sec becomes 10, not the nearer bound of 2..60.
  EXPECT_NE(r.out.find("\nlongkey_sec=10\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nTimeZone=256  (time_zone_index: "), std::string::npos) << r.out;
  // The newline right after the 64th w shows that nothing of the cut part is left.
  EXPECT_NE(r.out.find("\nweb_id=" + std::string(64, 'w') + "\n"), std::string::npos);
}

// The record is shown under the file's own key names, the zone by name; the text shown is itself
// a config.ini that the camera reads as the same record (the names beside follow a blank).
TEST_F(Dashcfg, ShowIsAConfigFileOfTheSameRecord) {
  put(dir_ + "/c.ini", "NormalRecordTime=3\nTimeZone=326\nNORMALSENSOR2=55\nStorageRate=12\nchannel=6\nweb_id=me\n"
                       "longkey_sec=0\n");
  // The address goes unused: ap_ssid is missing from the file, not empty, so the plain QM730 is
  // expected below.
  const Result r = run("show --mac 00:00:00:AA:BB:CC " + dir_ + "/c.ini");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *want : {"\nNormalRecordTime=3  (normal_recording_filesize)\n", "\nTimeZone=326  (time_zone_index: Europe/Paris)\n",
                           "\nNORMALSENSOR2=55  (g3_sensitivity_y=69)\n",
                           "\nStorageRate=12  (Protected_Normal=20 Protected_Event=30 Protected_Parking=50)\n",
                           "\nchannel=6  (ap_channel)\n", "\nweb_id=me\n", "\nlongkey_sec=10\n", "\nap_ssid=QM730\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;
  EXPECT_NE(r.err.find("c.ini:7: longkey_sec=0 is outside 2..60: read as 10"), std::string::npos) << r.err;
  put(dir_ + "/again.ini", r.out);
  const Result again = run("show " + dir_ + "/again.ini");
  ASSERT_EQ(again.status, 0) << again.err;
  // A second pass must change nothing. This breaks if a value shown is not one the parser reads
  // back as itself, or if the name beside it is taken as part of the value.
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(again.err, "") << "the shown file reads back without a warning";
}

// Endless or huge input is refused instead of read for ever.
TEST_F(Dashcfg, ShowRefusesEndlessInput) {
  // The reader takes blocks of 65536 bytes. Sixteen full ones make exactly 1048576, which is still
  // allowed; the next one goes over and ends the read.
  const Result r = run("show /dev/zero");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("/dev/zero: more than 1048576 bytes: not a config.ini"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// 64 digits that are no stored password (all zeros, random) are refused, not printed as bytes;
// a password with a NUL inside is refused instead of being cut at it.
TEST_F(Dashcfg, PasswordsThatAreNotOnesAreRefused) {
  // Both strings have the right length and digits, so they get past the format check and are
  // refused only after deciphering, by the look of the result.
  for (const std::string &hex : {std::string(64, '0'), std::string("9f3b0c1d5e7a2b4c6d8e0f1a3b5c7d9e") +
                                                          "0123456789abcdeffedcba9876543210"}) {
    const Result r = run("decrypt " + hex);
    EXPECT_EQ(r.status, 2) << hex;
    EXPECT_NE(r.err.find("not a stored password"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << hex;
  }
  // The explicit length keeps the bytes after the NUL; without it the string would end at "ab", a
  // valid password. Standard input is used because a program argument cannot hold a NUL.
  const Result n = run("encrypt -", std::string("ab\0cd\n", 6));
  EXPECT_EQ(n.status, 2);
  EXPECT_NE(n.err.find("NUL"), std::string::npos) << n.err;
  EXPECT_EQ(n.out, "");
  // The shell's printf turns \t into a real tab, and the double quotes keep it inside one
  // argument.
  EXPECT_EQ(run("encrypt \"$(printf 'a\\tb')\"").status, 2) << "a control character";
}

TEST_F(Dashcfg, DefaultsReadBackAsTheFactoryRecord) {
  const Result def = run("defaults");
  ASSERT_EQ(def.status, 0);
  put(dir_ + "/factory.ini", def.out);
  put(dir_ + "/empty.ini", "");
  const Result a = run("show --mac 00:00:00:AA:BB:CC " + dir_ + "/factory.ini");
  // An empty file sets no key, so this is the record of pure defaults.
  const Result b = run("show " + dir_ + "/empty.ini");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  // The two records may differ in one line only. The factory file has ap_ssid present but empty,
  // which brings the suffix AABBCC from the address; the empty file lacks the key and keeps the
  // plain name.
  std::string want = b.out;
  const std::string plain = "\nap_ssid=QM730\n";
  // Must hold before the replace below, which throws if the position is npos.
  ASSERT_NE(want.find(plain), std::string::npos);
  want.replace(want.find(plain), plain.size(), "\nap_ssid=QM730-AABBCC\n");
  EXPECT_EQ(a.out, want);
  // Every key of the boot supervisor's presence check is there.
  for (const char *key : {"TimeZone=", "ImageSetting=", "Brightness=", "NormalRecord=", "VoiceRecord=", "DateDisplay=",
                          "NormalRecordTime=", "EventRecordTime=", "StorageSetting=", "StorageRate=", "AutoParking=",
                          "FileFormat=", "VideoQuality=", "NORMALSENSOR1=", "NORMALSENSOR2=", "NORMALSENSOR3=",
                          "PARKINGSENSOR1=", "PARKINGSENSOR2=", "PARKINGSENSOR3=", "MOTIONSENSOR=", "LED1=", "LED2=",
                          "NORMALCOLOR=", "PARKINGCOLOR=", "STARTVOICE=", "NORMALSTARTVOICE=", "EVENTSTARTVOICE=",
                          "CHANGERECORDMODEVOICE=", "PARKINGMODEVOICE=", "ENDVOICE=", "VOLUME=", "AVOUT="})
    EXPECT_NE(def.out.find(std::string("\n") + key), std::string::npos) << key;
}

TEST_F(Dashcfg, PasswordsRoundTrip) {
  const Result e = run("encrypt 'my pass'");
  ASSERT_EQ(e.status, 0) << e.err;
  // A block of 32 bytes gives 64 digits, plus the newline.
  ASSERT_EQ(e.out.size(), 65u) << e.out;
  const std::string hex = e.out.substr(0, 64);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(run("decrypt " + hex).out, "my pass\n");
  std::string lower = hex;
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("decrypt " + lower).out, "my pass\n");
  // From standard input, so the password stays off the command line.
  EXPECT_EQ(run("encrypt -", "my pass\n").out, e.out);
  // An empty password is valid input; only a missing argument is refused.
  EXPECT_EQ(run("encrypt ''").status, 0);
  // The factory password of the build decrypts and enciphers back to the same text.
  const Result d = run(std::string("decrypt ") + ROADLENS_DEFAULT_PW_HEX);
  ASSERT_EQ(d.status, 0);
  // d.out already ends in the newline that closes the input line. The comparison is exact and
  // encrypt prints capitals, so the build's macro must be in upper case.
  EXPECT_EQ(run("encrypt -", d.out).out, std::string(ROADLENS_DEFAULT_PW_HEX) + "\n");
}

TEST_F(Dashcfg, VersionRecordWrittenAndShown) {
  const std::string out = dir_ + "/version.bin";
  // The software and config model options are left out, so they take the firmware's values. ENG is
  // stored as the code Eng, and 1.04 is written with three decimals.
  const Result w = run("version --firmware 2.003 --model 730 --config 1.04 --lang ENG " + out);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(slurp(out),
            "[firmware]\r\nversion = 2.003\r\nmodel = 730\r\nlanguage = Eng\r\n"
            "[software]\r\nversion = 2.003\r\nmodel = 730\r\nlanguage = Eng\r\n"
            "[config]\r\nversion = 1.040\r\nmodel = 730\r\n");
  // Writes over the first record, with every option given and different values, so that a field
  // filled from the wrong option would show.
  const Result w2 = run("version --firmware 2.1 --model 730 --config 1.0 --lang tai --software 1.25 "
                        "--software-model QM --software-lang KOR --config-model 731 " + out);
  ASSERT_EQ(w2.status, 0) << w2.err;
  const Result s = run("version-show " + out);
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out,
            "firmware_version=2.100\nsoftware_version=1.250\nconfig_version=1.000\n"
            "firmware_model=730\nsoftware_model=QM\nconfig_model=731\n"
            "firmware_language=Tai\nsoftware_language=Kor\n");
  // The temporary file has been renamed over the target, so it must be gone.
  EXPECT_EQ(access((out + ".tmp").c_str(), F_OK), -1);
}

TEST_F(Dashcfg, BadInputIsRefusedWithStatus2) {
  const std::string out = dir_ + "/version.bin";
  // Several cases below name this file as their output. The text must survive, which shows that
  // they are refused before the target is touched.
  put(out, "keep me");
  put(dir_ + "/not-version", "hello world\n");
  // Complete but for the output file, and it ends in a blank so that more words can be appended.
  const std::string v = "version --firmware 2.003 --model 730 --config 1.04 --lang Eng ";
  // Each message is a fragment looked for in standard error. Some cases sit just past a limit: a
  // password of 33 bytes where 32 fit, a model of 16 characters where 15 fit, 63 digits instead of
  // 64. The last case names a folder, which can be opened for reading but fails at the first read.
  const struct {
    std::string args;
    const char *message;
  } cases[] = {
      {"", "usage"},
      {"frobnicate", "unknown command"},
      {"show", "usage"},
      {"show " + dir_ + "/missing.ini", "cannot open"},
      {"show --mac 00:11 " + data("every_key.ini"), "--mac"},
      {"decrypt XYZ", "64 hexadecimal digits"},
      {"decrypt " + std::string(63, 'A'), "64 hexadecimal digits"},
      {"decrypt " + std::string(63, 'A') + "G", "64 hexadecimal digits"},
      {"encrypt 0123456789abcdef0123456789abcdefX", "at most 32 bytes"},
      {"encrypt", "usage"},
      {"defaults extra", "usage"},
      {"version --firmware 2.003 --config 1.04 --lang Eng " + out, "--model"},
      {"version --firmware abc --model 730 --config 1.04 --lang Eng " + out, "--firmware"},
      {"version --firmware 2.003 --model 730 --config -1 --lang Eng " + out, "--config"},
      {"version --firmware 2.003 --model 730 --config 1.04 --lang Klingon " + out, "unknown language"},
      {"version --firmware 2.003 --model 0123456789abcdef --config 1.04 --lang Eng " + out, "--model"},
      {"version --firmware 2.003 --model 'a b' --config 1.04 --lang Eng " + out, "--model"},
      {v + "--colour red " + out, "unknown option"},
      {v, "output file"},
      {"version-show " + dir_ + "/not-version", "not a version record"},
      {"version-show " + dir_ + "/missing", "cannot open"},
      {"show " + dir_, "cannot read"},
  };
  for (const auto &c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_EQ(slurp(out), "keep me");

  // A record that cannot be written: status 1, nothing left behind.
  const Result w = run(v + dir_ + "/no-such-folder/version.bin");
  // The arguments are good and only the write fails, hence 1 and not 2.
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("cannot write"), std::string::npos) << w.err;
}

}  // namespace
