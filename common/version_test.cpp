// The version record: the writer's exact layout, the word-stream reader and its turns, cuts.
#include "version.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Checks version_write, version_read and version_has_header against text held in temporary files.
// text_file turns a string into an open stream, and read_text reads such a stream into a zeroed
// VERSION_INFO, so a field the reader left alone shows as 0 or an empty string. kBoot is the
// reference text: the writer has to produce it byte for byte and the reader has to recover the
// same values from it. The remaining tests vary section order, stray words, word lengths and
// leading blanks, and the last one sends a record out and back.
FILE *text_file(const std::string &text) {
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  return f;
}

// The reader's return value goes to *sections when the caller asks for it; the stream is closed
// here, so the record is all that outlives the call.
VERSION_INFO read_text(const std::string &text, int *sections = nullptr, int flags = 0) {
  VERSION_INFO v;
  memset(&v, 0, sizeof v);
  FILE *f = text_file(text);
  const int n = version_read(f, &v, flags);
  fclose(f);
  if (sections) *sections = n;
  return v;
}

// Lines end in CR LF, versions carry three decimals, and [config] has no language line.
const char kBoot[] =
    "[firmware]\r\nversion = 2.003\r\nmodel = 730\r\nlanguage = Eng\r\n"
    "[software]\r\nversion = 1.500\r\nmodel = 731\r\nlanguage = Kor\r\n"
    "[config]\r\nversion = 1.040\r\nmodel = 732\r\n";

TEST(Version, WriterLayoutIsTheBootSupervisors) {
  VERSION_INFO v;
  memset(&v, 0, sizeof v);
  v.firmware_version = 2.003;
  // Has to come out as 1.500, since the layout pads to three decimals.
  v.software_version = 1.5;
  v.config_version = 1.04;
  strcpy(v.firmware_model, "730");
  strcpy(v.software_model, "731");
  strcpy(v.config_model, "732");
  strcpy(v.firmware_language, "Eng");
  strcpy(v.software_language, "Kor");
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ASSERT_EQ(version_write(f, &v), 0);
  // open_memstream guarantees buf and len only after a flush or close, so the comparison has to
  // wait for this. The buffer then belongs to the test, which frees it.
  fclose(f);
  EXPECT_EQ(std::string(buf, len), kBoot);
  free(buf);
}

TEST(Version, ReadsTheFullLayout) {
  int n = 0;
  const VERSION_INFO v = read_text(kBoot, &n);
  EXPECT_EQ(n, 3);
  EXPECT_DOUBLE_EQ(v.firmware_version, 2.003);
  EXPECT_DOUBLE_EQ(v.software_version, 1.5);
  EXPECT_DOUBLE_EQ(v.config_version, 1.04);
  EXPECT_STREQ(v.firmware_model, "730");
  EXPECT_STREQ(v.software_model, "731");
  EXPECT_STREQ(v.config_model, "732");
  EXPECT_STREQ(v.firmware_language, "Eng");
  EXPECT_STREQ(v.software_language, "Kor");
}

// Which sections a layout fills: F firmware, S software, C config.
TEST(Version, TurnsAndSections) {
  // These sections end their lines with a bare LF, unlike kBoot, so both line endings are covered.
  const std::string fw = "[firmware]\nversion = 2.003\nmodel = 730\nlanguage = Eng\n";
  const std::string sw = "[software]\nversion = 1.500\nmodel = 731\nlanguage = Kor\n";
  const std::string cf = "[config]\nversion = 1.040\nmodel = 732\n";
  const struct {
    std::string text;
    // One letter per section expected to be filled; the length of the string is also the expected
    // return value.
    const char *read;
  } cases[] = {
      {fw + sw + cf, "FSC"},
      {cf + sw + fw, "FSC"},                          // any order, each header right behind the last
      {"garbage\n" + sw + cf, "SC"},                  // the first word is no header: firmware lost
      {"[version]\n" + fw + sw + cf, "FS"},           // the stray word uses up a turn: config lost
      {fw + "build = 5\n" + sw + cf, "F"},            // an extra triple eats the remaining turns
      {fw + "\n\n   " + sw + "\t" + cf, "FSC"},       // blanks of any kind between words
      {"x[firmware]y" + fw.substr(10) + sw + cf, "FSC"},  // a word that contains the header counts
      {"", ""},
  };
  // In the case built with fw.substr(10), the 10 characters of "[firmware]" are dropped so that
  // the decorated word takes the header's place.
  for (const auto &c : cases) {
    int n = 0;
    const VERSION_INFO v = read_text(c.text, &n);
    const std::string read = c.read;
    EXPECT_EQ(n, static_cast<int>(read.size())) << c.text;
    const bool F = read.find('F') != std::string::npos, S = read.find('S') != std::string::npos,
               C = read.find('C') != std::string::npos;
    // Compared exactly: the parsed text has to give the same double as the literal, and an unread
    // section has to keep its zero.
    EXPECT_EQ(v.firmware_version, F ? 2.003 : 0.0) << c.text;
    EXPECT_STREQ(v.firmware_model, F ? "730" : "") << c.text;
    EXPECT_STREQ(v.firmware_language, F ? "Eng" : "") << c.text;
    EXPECT_EQ(v.software_version, S ? 1.5 : 0.0) << c.text;
    EXPECT_STREQ(v.software_model, S ? "731" : "") << c.text;
    EXPECT_STREQ(v.software_language, S ? "Kor" : "") << c.text;
    EXPECT_EQ(v.config_version, C ? 1.04 : 0.0) << c.text;
    EXPECT_STREQ(v.config_model, C ? "732" : "") << c.text;
  }
}

TEST(Version, CutShortInsideASection) {
  // Starts at -1 so that the 0 below can only come from the reader.
  int n = -1;
  const VERSION_INFO v = read_text("[firmware]\nversion = 2.003\nmodel", &n);
  // A section counts only once it is complete: the version was stored, yet the count stays 0.
  EXPECT_EQ(n, 0);
  EXPECT_DOUBLE_EQ(v.firmware_version, 2.003);  // what was read before the end stays
  EXPECT_STREQ(v.firmware_model, "");
}

TEST(Version, UnreadSectionsKeepTheCallersValues) {
  VERSION_INFO v;
  memset(&v, 0, sizeof v);
  strcpy(v.config_model, "keep");
  v.config_version = 9.5;
  FILE *f = text_file("[firmware] version = 2.003 model = 730 language = Eng");
  // Only the firmware section is present, so the count is 1 and the config fields set above have
  // to survive.
  EXPECT_EQ(version_read(f, &v), 1);
  fclose(f);
  EXPECT_STREQ(v.config_model, "keep");
  EXPECT_EQ(v.config_version, 9.5);
}

TEST(Version, LongWordsAreCutToTheirFields) {
  const VERSION_INFO v = read_text(
      "[firmware] version = 2.003 model = ABCDEFGHIJKLMNOPQRSTUVWXYZ language = English-UK "
      "[software] version = 1 model = 0123456789012345678901234567890123456789012345678901234567890123456789 "
      "language = Eng [config] version = 1.04 model = 730");
  // 15 characters of a model and 7 of a language are kept. The rest of a long word has to be
  // swallowed too, or the words behind it would be taken for the wrong fields.
  EXPECT_STREQ(v.firmware_model, "ABCDEFGHIJKLMNO");
  EXPECT_STREQ(v.firmware_language, "English");
  EXPECT_STREQ(v.software_model, "012345678901234");
  EXPECT_STREQ(v.software_language, "Eng");
  EXPECT_STREQ(v.config_model, "730");
}

TEST(Version, FiveCharacterVersions) {
  const char text[] = "[firmware] version = 2.0034 model = 730 language = Eng";
  EXPECT_DOUBLE_EQ(read_text(text).firmware_version, 2.0034);
  // With the flag only the first five characters count: "2.0034" becomes "2.003". A shorter word
  // such as "2" is unaffected.
  EXPECT_DOUBLE_EQ(read_text(text, nullptr, VERSION_READ_CUT5).firmware_version, 2.003);
  EXPECT_DOUBLE_EQ(read_text("[firmware] version = 2 model = 730 language = Eng", nullptr, VERSION_READ_CUT5)
                       .firmware_version,
                   2.0);
}

TEST(Version, HeaderOnTheFirstLine) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {kBoot, true},
      {"[software]\r\nversion = 1\r\n[firmware]\r\n", false},
      {"  [firmware]  \n", true},
      {std::string(29, ' ') + "[firmware]\n", true},   // ends at the 39th character
      {std::string(30, ' ') + "[firmware]\n", false},  // reaches past it
      {"\n[firmware]\n", false},
      {"", false},
  };
  for (const auto &c : cases) {
    FILE *f = text_file(c.text);
    EXPECT_EQ(version_has_header(f), c.ok) << c.text;
    // The check has to leave the stream at its start, whatever the result, so that a read can
    // follow on the same stream.
    EXPECT_EQ(ftell(f), 0L);
    fclose(f);
  }
}

TEST(Version, WriteThenReadRoundTrips) {
  VERSION_INFO v;
  memset(&v, 0, sizeof v);
  v.firmware_version = 12.345;
  // The smallest step that three decimals can carry.
  v.software_version = 0.001;
  v.config_version = 1.0;
  strcpy(v.firmware_model, "QM730-EXTRA-LNG");  // 15 characters
  strcpy(v.software_model, "x");
  strcpy(v.config_model, "730");
  strcpy(v.firmware_language, "Spa");
  strcpy(v.software_language, "Ita");
  FILE *f = tmpfile();
  ASSERT_EQ(version_write(f, &v), 0);
  rewind(f);
  VERSION_INFO r;
  memset(&r, 0, sizeof r);
  EXPECT_EQ(version_read(f, &r), 3);
  fclose(f);
  // Compares whole structs, padding and the bytes behind each string included. That works only
  // because both records were zeroed first.
  EXPECT_EQ(memcmp(&v, &r, sizeof v), 0);
}

}  // namespace
