// The config.ini key table: defaults, ranges, out-of-range and empty values, name matching, the
// line syntax, text lengths, the StorageRate rows, the sensitivity formula and the mixer keys.
#include "bb_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "platform/plat.h"
#include "platform/testing/test_board.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Reads a record through bb_config_fields, so a field added to that table is compared without a
// change here. Numbers become decimal text, which lets one string map hold the int, char and text
// fields alike.
Fields fields_of(const BBConfig &cfg) {
  Fields out;
  // Must hold the longest field text: the widest text fields are BB_TEXT_LEN, 128 bytes with the
  // terminator, so 256 leaves room.
  char value[256];
  for (size_t i = 0; i < bb_config_field_count; ++i) {
    config_field_text(&cfg, &bb_config_fields[i], value, sizeof value);
    out[bb_config_fields[i].name] = value;
  }
  return out;
}

// Differences between two records, one "field: got X, want Y" line each.
std::string diff(const Fields &got, const Fields &want) {
  // Collects the differences instead of stopping at the first, and an empty result means a match.
  // Only the fields of `want` are walked: a field present in `got` alone is not reported, which is
  // why EmptyFileGivesTheFactoryRecord also compares the number of fields.
  std::string out;
  for (const auto &[k, v] : want) {
    auto it = got.find(k);
    // A field that bb_config_fields does not list shows up as "(missing)", so it cannot be
    // mistaken for an empty text value.
    const std::string g = it == got.end() ? "(missing)" : it->second;
    if (g != v) out += k + ": got '" + g + "', want '" + v + "'\n";
  }
  return out;
}

// What the callbacks below record and what they answer with. The fixture owns one per test, so
// mixer commands and MAC settings do not leak from one test into the next.
struct Recorder {
  std::vector<std::string> mixer;
  // The last three bytes, 1a 2b 3c, are the ones that appear as "1A2B3C" in the access point name;
  // they hold hex letters so that the upper case is tested too.
  unsigned char mac[6] = {0x00, 0x11, 0x22, 0x1a, 0x2b, 0x3c};
  bool mac_ok = true;
};
// The callbacks reach the recorder through this pointer, not through the ctx argument. It is null
// outside a ConfigParse test, so on_mixer and fake_address must only be handed to the parser while
// that fixture is set up.
Recorder *g_rec;

void on_mixer(const char *cmd, void *) { g_rec->mixer.push_back(cmd); }
// Takes the place of the wlan0 query. On success it fills both outputs and returns 1; with mac_ok
// false it returns a negative number and leaves `ip` and `mac` untouched, so the zero suffix
// expected in that case has to come from the parser.
int fake_address(const char *ifname, char *ip, unsigned char *mac) {
  EXPECT_STREQ(ifname, "wlan0");
  if (!g_rec->mac_ok) return -19;
  strcpy(ip, "192.168.1.1");
  memcpy(mac, g_rec->mac, 6);
  return 1;
}

// Runs config text through the whole stream parser with the recording callbacks in place.
// GoogleTest builds a new fixture object for each test, so rec_ starts with no commands and a
// working MAC query.
class ConfigParse : public ::testing::Test {
 protected:
  void SetUp() override { g_rec = &rec_; }
  void TearDown() override { g_rec = nullptr; }

  // Returns the record that a config.ini with this content produces. The text goes through a real
  // FILE because config_parse_stream reads from one, which also brings the splitting of long lines
  // into the test. Mixer commands that the text asks for are added to rec_.mixer.
  BBConfig parse(const std::string &text) {
    FILE *f = tmpfile();
    // EXPECT is used because an ASSERT returns without a value, which does not compile in a
    // function that returns a BBConfig.
    EXPECT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    // The stream is switched from writing to reading here; C requires a repositioning call or a
    // flush between the two, and the parser has to start at the first byte.
    rewind(f);
    // Both records are left uninitialised on purpose: config_parse_stream has to load the defaults
    // into them before it applies the first line.
    BBConfig cfg, defs;
    // In field order: mixer commands are reported but not run, then the two callbacks, no trace
    // and no ctx. With run_mixer false these tests never change the sound settings of the machine
    // they run on.
    const ConfigEnv env = {false, on_mixer, fake_address, nullptr, nullptr};
    EXPECT_EQ(config_parse_stream(f, &cfg, &defs, &env), 0);
    fclose(f);
    return cfg;
  }

  Recorder rec_;
};

// Shared by web_pw, ap_pw and sta_pw, which have the same factory text. The array initialiser
// needs the macro to be a string literal.
const char kDefaultPw[] = ROADLENS_DEFAULT_PW_HEX;

// The Absent column of the key table; fields without a key stay zero or empty.
Fields factory_fields() {
  // Built anew at each call, so a test may change its copy. Some values are derived: the
  // thresholds 114, 101 and 101 belong to the sensitivities 20, 30 and 30, the three 37s to
  // sensitivity 80, and the shares 60, 20 and 20 are row 0 of the StorageRate table. A changed
  // factory value has to be changed here as well.
  return {
      {"Protected_Event", "60"}, {"Protected_Normal", "20"}, {"Protected_Parking", "20"},
      {"brightness", "0"}, {"video_imagesetting", "0"}, {"video_profile_type", "1"},
      {"led_normalmode_color", "4"}, {"led_parkingmode_color", "0"}, {"mod_sensitivity", "40"},
      {"g3_sensitivity_x", "114"}, {"g3_sensitivity_y", "101"}, {"g3_sensitivity_z", "101"},
      {"g3_modsensitivity_x", "37"}, {"g3_modsensitivity_y", "37"}, {"g3_modsensitivity_z", "37"},
      {"time_zone_index", "256"}, {"alert_sound_volume", "100"}, {"alert_power_off", "1"},
      {"alert_storage_shortage", "0"}, {"alert_booting", "1"}, {"alert_record_periodic", "1"},
      {"alert_record_start", "1"}, {"alert_record_3g_event", "0"}, {"alert_record_mod_event", "1"},
      {"audio_disable", "0"}, {"button_led", "1"}, {"led_recording", "1"}, {"led_gps", "0"},
      {"normal_recording", "0"}, {"recording_type", "0"}, {"overwrite", "0"},
      {"no_overlay_text", "0"}, {"no_auto_parking", "0"}, {"normal_recording_filesize", "1"},
      {"g3_event_recording_filesize", "1"}, {"avout_type", "0"}, {"speed_type", "2"},
      {"voice_type", "0"}, {"serial_num", ""}, {"name", ""}, {"web_id", "roadlens"},
      {"web_pw", kDefaultPw}, {"wifimode", "AP"}, {"ap_ssid", "QM730"}, {"ap_pw", kDefaultPw},
      {"sta_ssid", "roadlens"}, {"sta_pw", kDefaultPw}, {"ap_channel", "0"}, {"ap_11n", "0"},
      {"onstart", "1"}, {"longkey_sec", "10"}, {"enc_wep", "0"}, {"video_quality", "0"},
      {"boot_preroll", "1"},
  };
}

TEST_F(ConfigParse, EmptyFileGivesTheFactoryRecord) {
  const Fields want = factory_fields();
  // Fails when a field is added to bb_config_fields but not to factory_fields; diff alone would
  // pass over it.
  ASSERT_EQ(want.size(), bb_config_field_count);
  EXPECT_EQ(diff(fields_of(parse("")), want), "");

  BBConfig defs;
  // The same expectation without the stream, so a failure here points at the defaults themselves
  // and not at the reading of the file.
  config_load_defaults(&defs);
  EXPECT_EQ(diff(fields_of(defs), want), "");
  // Loading defaults and reading an empty file must not ask for a mixer command; only a micbias or
  // MicVolume line may.
  EXPECT_TRUE(rec_.mixer.empty());
}

TEST(ConfigDefaults, GetDefaultConfigFillsBothRecords) {
  BBConfig live;
  // Fills the record with a pattern that matches no factory value, so a field that
  // get_default_config leaves unwritten shows up in the diff.
  memset(&live, 0x55, sizeof live);
  BBConfig *const saved = bb_config_live;
  bb_config_live = &live;
  get_default_config();
  // The pointer is global and `live` is on the stack, so it has to be put back before this test
  // returns or later users would follow a dangling pointer.
  bb_config_live = saved;
  EXPECT_EQ(diff(fields_of(live), factory_fields()), "");
  EXPECT_EQ(diff(fields_of(def_bb_config), factory_fields()), "");
}

// One config.ini content and its effect. An empty `changes` means the record must equal the
// factory one. Where the expected result is a fallback, many cases first set the key to another
// accepted value: in "VOLUME=5\nVOLUME=101\n" the 5 shows that the second line really stores 100
// and does not just leave the field alone.
struct LineCase {
  std::string text;  // config.ini content
  std::vector<std::pair<const char *, std::string>> changes;  // fields that differ from the factory record
};

// Gives a run of `n` copies of `c`; the cases use it for a 64-character text and for the blanks
// that pad a line.
std::string s64(char c, size_t n) { return std::string(n, c); }

// Each case: the file, and every field that must differ from the factory record (all others
// must keep their factory value).
const std::vector<LineCase> &line_cases() {
  // Built once, on the first call. The two padded ImageSetting cases sit at the buffer limit:
  // "ImageSetting=1" is 14 characters, and 85 blanks make 99, so the next read starts exactly at
  // "VOLUME=33". With 86 blanks the next piece starts with one blank, which is skipped as leading
  // space. "PROFILETYPE = 0" keeps the factory 1 although "PROFILETYPE=" stores 0, so blanks
  // around "=" do not count as an empty value.
  static const std::vector<LineCase> cases = {
      // Ranges and out-of-range values.
      {"PROFILETYPE=5\n", {{"video_profile_type", "0"}}},
      {"PROFILETYPE=0\n", {{"video_profile_type", "0"}}},
      {"VideoQuality=9\n", {{"video_quality", "2"}}},
      {"VideoQuality=3\n", {{"video_quality", "3"}}},
      {"NORMALCOLOR=9\n", {}},
      {"NORMALCOLOR=7\n", {{"led_normalmode_color", "7"}}},
      {"PARKINGCOLOR=8\n", {}},
      {"PARKINGCOLOR=7\n", {{"led_parkingmode_color", "7"}}},
      {"Brightness=4\n", {{"brightness", "4"}}},
      {"Brightness=5\n", {}},
      {"AutoParking=1\n", {{"no_auto_parking", "1"}}},
      {"AutoParking=2\n", {}},
      {"AVOUT=1\n", {{"avout_type", "1"}}},
      {"BootPreRoll=0\n", {{"boot_preroll", "0"}}},
      {"BootPreRoll=2\n", {}},
      {"BootPreRollX=0\n", {{"boot_preroll", "0"}}},
      {"CHANGERECORDMODEVOICE=0\n", {{"alert_record_mod_event", "0"}}},
      {"CHANGERECORDMODEVOICE=3\n", {}},
      {"DateDisplay=1\n", {{"no_overlay_text", "1"}}},
      {"ENDVOICE=0\n", {{"alert_power_off", "0"}}},
      {"EventRecordTime=3\n", {{"g3_event_recording_filesize", "3"}}},
      {"EventRecordTime=0\n", {}},
      {"EVENTSTARTVOICE=1\n", {{"alert_record_3g_event", "1"}}},
      {"FileFormat=1\n", {{"recording_type", "1"}}},
      {"ImageSetting=77\n", {{"video_imagesetting", "77"}}},
      {"ImageSetting=-3\n", {}},
      {"LED2=0\n", {{"led_recording", "0"}}},
      {"LED2=2\n", {}},
      {"MOTIONSENSOR=0\n", {{"mod_sensitivity", "0"}}},
      {"MOTIONSENSOR=101\n", {}},
      {"NORMALSTARTVOICE=0\n", {{"alert_record_start", "0"}}},
      {"PARKINGMODEVOICE=0\n", {{"alert_record_periodic", "0"}}},
      {"STARTVOICE=0\n", {{"alert_booting", "0"}}},
      {"SpeedUnit=1\n", {{"speed_type", "1"}}},
      {"SpeedUnit=3\n", {{"speed_type", "0"}}},
      {"StorageSetting=1\n", {{"overwrite", "1"}}},
      {"TimeZone=5\n", {{"time_zone_index", "5"}}},
      {"TimeZone=-720\n", {}},
      {"VoiceRecord=1\n", {{"audio_disable", "1"}}},
      {"VoiceType=1\n", {{"voice_type", "1"}}},
      {"VoiceType=7\n", {}},
      {"VOLUME=0\n", {{"alert_sound_volume", "0"}}},
      {"VOLUME=101\n", {}},
      {"VOLUME=-1\n", {}},
      {"LED1=0\n", {}},
      {"LED1=\n", {}},
      // Out-of-range values store the Out of range column even after an accepted value.
      {"AutoParking=1\nAutoParking=2\n", {}},
      {"AVOUT=1\nAVOUT=2\n", {}},
      {"Brightness=3\nBrightness=-1\n", {}},
      {"CHANGERECORDMODEVOICE=0\nCHANGERECORDMODEVOICE=2\n", {}},
      {"DateDisplay=1\nDateDisplay=2\n", {}},
      {"ENDVOICE=0\nENDVOICE=2\n", {}},
      {"EventRecordTime=2\nEventRecordTime=4\n", {}},
      {"EVENTSTARTVOICE=1\nEVENTSTARTVOICE=2\n", {}},
      {"FileFormat=1\nFileFormat=2\n", {}},
      {"LED2=0\nLED2=-1\n", {}},
      {"MOTIONSENSOR=100\n", {{"mod_sensitivity", "100"}}},
      {"MOTIONSENSOR=7\nMOTIONSENSOR=-1\n", {}},
      {"NORMALCOLOR=0\n", {{"led_normalmode_color", "0"}}},
      {"NORMALCOLOR=7\nNORMALCOLOR=8\n", {}},
      {"NormalRecordTime=2\nNormalRecordTime=0\n", {}},
      {"NormalRecord=1\nNormalRecord=2\n", {}},
      {"NORMALSTARTVOICE=0\nNORMALSTARTVOICE=2\n", {}},
      {"PARKINGCOLOR=7\nPARKINGCOLOR=-1\n", {}},
      {"PARKINGMODEVOICE=0\nPARKINGMODEVOICE=2\n", {}},
      {"PROFILETYPE=1\n", {}},
      {"PROFILETYPE=-1\n", {{"video_profile_type", "0"}}},
      {"STARTVOICE=0\nSTARTVOICE=2\n", {}},
      {"SpeedUnit=0\n", {{"speed_type", "0"}}},
      {"SpeedUnit=1\nSpeedUnit=-1\n", {{"speed_type", "0"}}},
      {"StorageSetting=1\nStorageSetting=2\n", {}},
      {"VoiceRecord=1\nVoiceRecord=2\n", {}},
      {"VOLUME=100\n", {}},
      {"VOLUME=5\nVOLUME=101\n", {}},
      {"VideoQuality=0\n", {}},
      {"VideoQuality=1\nVideoQuality=-1\n", {{"video_quality", "2"}}},
      {"VideoQuality=4\n", {{"video_quality", "2"}}},
      {"VoiceType=-4\n", {}},
      {"TimeZone=0\n", {{"time_zone_index", "0"}}},
      // The sensitivity formula.
      {"NORMALSENSOR1=101\n", {}},
      {"NORMALSENSOR1=0\n", {{"g3_sensitivity_x", "140"}}},
      {"NORMALSENSOR1=50\n", {{"g3_sensitivity_x", "76"}}},
      {"NORMALSENSOR2=20\n", {{"g3_sensitivity_y", "114"}}},
      {"NORMALSENSOR3=100\n", {{"g3_sensitivity_z", "12"}}},
      {"NORMALSENSOR3=-5\n", {}},
      {"PARKINGSENSOR1=30\n", {{"g3_modsensitivity_x", "101"}}},
      {"PARKINGSENSOR2=-1\n", {}},
      {"PARKINGSENSOR3=0\n", {{"g3_modsensitivity_z", "140"}}},
      // Out of range: the key's fallback sensitivity, 20 or 30 in normal mode, 80 when parked.
      {"NORMALSENSOR1=0\nNORMALSENSOR1=-1\n", {}},
      {"NORMALSENSOR2=0\nNORMALSENSOR2=101\n", {}},
      {"NORMALSENSOR3=0\nNORMALSENSOR3=101\n", {}},
      {"PARKINGSENSOR1=0\nPARKINGSENSOR1=101\n", {}},
      {"PARKINGSENSOR2=0\nPARKINGSENSOR2=200\n", {}},
      {"PARKINGSENSOR3=0\nPARKINGSENSOR3=-100\n", {}},
      {"NORMALSENSOR2=100\n", {{"g3_sensitivity_y", "12"}}},
      {"PARKINGSENSOR1=80\n", {}},
      {"PARKINGSENSOR2=100\n", {{"g3_modsensitivity_y", "12"}}},
      // StorageRate rows.
      {"StorageRate=17\n", {{"Protected_Normal", "60"}, {"Protected_Event", "40"}, {"Protected_Parking", "0"}}},
      {"StorageRate=5\n", {{"Protected_Normal", "20"}, {"Protected_Event", "50"}, {"Protected_Parking", "30"}}},
      {"StorageRate=14\n", {{"Protected_Normal", "20"}, {"Protected_Event", "20"}, {"Protected_Parking", "60"}}},
      {"StorageRate=17\nStorageRate=18\n", {}},
      {"StorageRate=17\nStorageRate=-1\n", {}},
      // NormalRecordTime is tested before NormalRecord, so both work.
      {"NormalRecordTime=3\n", {{"normal_recording_filesize", "3"}}},
      {"NormalRecord=1\n", {{"normal_recording", "1"}}},
      {"NormalRecordTime=4\n", {}},
      // Prefix matching: a longer name counts for the key it begins with; VoiceType is exact.
      {"LED2x=0\n", {{"led_recording", "0"}}},
      {"TimeZoneX=9\n", {{"time_zone_index", "9"}}},
      {"VoiceTypeX=1\n", {}},
      {"VoiceTyp=1\n", {}},
      {"LED1x=0\n", {}},
      {"NormalRecordTimeX=3\n", {{"normal_recording_filesize", "3"}}},
      {"NormalRecordX=1\n", {{"normal_recording", "1"}}},
      {"NORMALSENSOR10=0\n", {{"g3_sensitivity_x", "140"}}},
      {"StorageRateX=17\n", {{"Protected_Normal", "60"}, {"Protected_Event", "40"}, {"Protected_Parking", "0"}}},
      {"VOLUMES=5\n", {{"alert_sound_volume", "5"}}},
      {"web_idx=me\n", {{"web_id", "me"}}},
      {"channels=3\n", {{"ap_channel", "3"}}},
      {"normalRecord=1\n", {}},
      {"Storagerate=17\n", {}},
      {"volume=5\n", {}},
      {"LED=0\n", {}},
      // Line syntax.
      {"NormalRecord = 1\n", {}},
      {"PROFILETYPE = 0\n", {}},
      {"   VOLUME=50\n", {{"alert_sound_volume", "50"}}},
      {"\tVOLUME=50 ignored words\n", {{"alert_sound_volume", "50"}}},
      {"VOLUME=50\r\n", {{"alert_sound_volume", "50"}}},
      {"VOLUME=50abc\n", {{"alert_sound_volume", "100"}}},
      {"VOLUME=+7\n", {{"alert_sound_volume", "7"}}},
      {"VOLUME=abc\n", {{"alert_sound_volume", "100"}}},
      {"VOLUME=60=70\n", {{"alert_sound_volume", "60"}}},
      {"VOLUME=10\nVOLUME=20\n", {{"alert_sound_volume", "20"}}},
      {"VOLUME=10\nVOLUME=200\n", {}},
      {"[Device]\nVOLUME=10\nno equals sign here\n", {{"alert_sound_volume", "10"}}},
      {"TimeZone=99999999999999\n", {}},
      {"TimeZone=-99999999999999\n", {}},
      // A numeric key with nothing after "=": its out-of-range value (or its factory value
      // where the key has no range).
      {"VOLUME=10\nVOLUME=\n", {}},
      {"PROFILETYPE=\n", {{"video_profile_type", "0"}}},
      {"VideoQuality=\n", {{"video_quality", "2"}}},
      {"SpeedUnit=\n", {{"speed_type", "0"}}},
      {"TimeZone=3\nTimeZone=\n", {}},
      {"NORMALSENSOR1=0\nNORMALSENSOR1=\n", {}},
      {"StorageRate=3\nStorageRate=\n", {}},
      // Network keys.
      {"web_id=admin\n", {{"web_id", "admin"}}},
      {"web_id=admin\nweb_id=\n", {}},
      {"web_id=a=b\n", {{"web_id", "a"}}},
      {"wifimode=STA\n", {{"wifimode", "STA"}}},
      {"wifimode=STA\nwifimode=\n", {}},
      {"sta_ssid=Home\n", {{"sta_ssid", "Home"}}},
      {"sta_ssid=Home\nsta_ssid=\n", {}},
      {"ap_ssid=Car\n", {{"ap_ssid", "Car"}}},
      {"web_pw=00112233\n", {{"web_pw", "00112233"}}},
      {"web_pw=00112233\nweb_pw=\n", {}},
      {"ap_pw=ABCDEF\n", {{"ap_pw", "ABCDEF"}}},
      {"sta_pw=abcdef\n", {{"sta_pw", "abcdef"}}},
      {"onstart=0\n", {{"onstart", "0"}}},
      {"onstart=0\nonstart=\n", {}},
      {"channel=11\n", {{"ap_channel", "11"}}},
      {"channel=11\nchannel=\n", {}},
      {"ap_11n=3\n", {{"ap_11n", "1"}}},
      {"ap_11n=2\n", {}},
      {"ap_11n=1\nap_11n=\n", {}},
      {"longkey_sec=5\n", {{"longkey_sec", "5"}}},
      {"longkey_sec=5\nlongkey_sec=\n", {}},
      {"wep=1\n", {{"enc_wep", "1"}}},
      {"wep=1\nwep=\n", {}},
      // Text lengths: 64 characters at most, wifimode 31.
      {"web_id=x\nweb_id=" "0123456789012345678901234567890123456789012345678901234567890123456789\n",
       {{"web_id", "0123456789012345678901234567890123456789012345678901234567890123"}}},
      {"wifimode=0123456789012345678901234567890123456789\n", {{"wifimode", "0123456789012345678901234567890"}}},
      {"sta_ssid=short\nsta_ssid=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
       {{"sta_ssid", s64('A', 64)}}},
      // The rest of a line beyond 99 characters is read as a line of its own.
      {"ImageSetting=1" + s64(' ', 85) + "VOLUME=33\n", {{"video_imagesetting", "1"}, {"alert_sound_volume", "33"}}},
      {"ImageSetting=1" + s64(' ', 86) + "VOLUME=33\n", {{"video_imagesetting", "1"}, {"alert_sound_volume", "33"}}},
      // Keys that only run mixer commands change no field.
      {"micbias=1\nMicVolume=50\n", {}},
  };
  return cases;
}

// Compares the whole record for each case, not just the field concerned, so a line that also
// disturbs a neighbouring field is caught.
TEST_F(ConfigParse, KeyTable) {
  for (const LineCase &c : line_cases()) {
    Fields want = factory_fields();
    for (const auto &[field, value] : c.changes) {
      // Catches a misspelt field name in the table: the assignment below would otherwise insert a
      // new entry into the map.
      ASSERT_TRUE(want.count(field)) << field;
      want[field] = value;
    }
    EXPECT_EQ(diff(fields_of(parse(c.text)), want), "") << "config.ini: " << c.text;
  }
}

// An empty ap_ssid does not fall back to the plain factory name as the other text keys do; it gets
// a dash and the last three MAC bytes in upper-case hex. The second check shows that this replaces
// a name set by an earlier line, the third that a failed query gives zeros.
TEST_F(ConfigParse, EmptyApSsidTakesTheMacSuffix) {
  EXPECT_STREQ(parse("ap_ssid=\n").ap_ssid, "QM730-1A2B3C");
  EXPECT_STREQ(parse("ap_ssid=Car\nap_ssid=\n").ap_ssid, "QM730-1A2B3C");
  rec_.mac_ok = false;
  EXPECT_STREQ(parse("ap_ssid=\n").ap_ssid, "QM730-000000");
  // Without an ap_ssid line the plain name stays.
  rec_.mac_ok = true;
  EXPECT_STREQ(parse("VOLUME=3\n").ap_ssid, "QM730");
}

// Shows the two fallbacks: micbias turns the switch off only for 0 and on for the other values
// tried here (1, 7, empty, "off"), while MicVolume passes 0 to 100 through and uses 67 for 101,
// -1, an empty value and "5x".
TEST_F(ConfigParse, MixerKeysAskForTheirCommands) {
  struct {
    const char *line;
    const char *cmd;
  } cases[] = {
      {"micbias=1", "amixer -c 0 sset 'MBSEL',0 on"},
      {"micbias=7", "amixer -c 0 sset 'MBSEL',0 on"},
      {"micbias=0", "amixer -c 0 sset 'MBSEL',0 off"},
      {"micbias=", "amixer -c 0 sset 'MBSEL',0 on"},
      {"MicVolume=50", "amixer set 'ADC PCM' 50"},
      {"MicVolume=0", "amixer set 'ADC PCM' 0"},
      {"MicVolume=100", "amixer set 'ADC PCM' 100"},
      {"MicVolume=101", "amixer set 'ADC PCM' 67"},
      {"MicVolume=-1", "amixer set 'ADC PCM' 67"},
      {"MicVolume=", "amixer set 'ADC PCM' 67"},
      {"MicVolume=5x", "amixer set 'ADC PCM' 67"},
      {"micbias=off", "amixer -c 0 sset 'MBSEL',0 on"},
  };
  for (const auto &c : cases) {
    // The recorder lives for the whole test, so the commands of the previous case have to go
    // first.
    rec_.mixer.clear();
    parse(std::string(c.line) + "\n");
    // Comparing the whole vector also demands that the line asks for exactly one command.
    EXPECT_EQ(rec_.mixer, std::vector<std::string>{c.cmd}) << c.line;
  }
}

// Values that no program could use as written: each falls back to the value in the table, and
// the line says so (the recorder logs that sentence, dashcfg prints it).
TEST(ConfigRanges, OutOfRangeValuesAndTheValueUsed) {
  // Two fallbacks are kept apart: SpeedUnit=7 is out of range and reads as 0, but SpeedUnit=x is
  // not a number and reads as the factory value 2. The big numbers test overflow: 214748365 times
  // 10 no longer fits an int, and 4294967396 is 2^32 + 100, which would pass as 100 if cut to 32
  // bits. There the note is what tells the difference, since the fallback is 100 as well.
  const struct {
    const char *line;
    const char *field;
    int used;
    const char *note;  // what config_line_adjustment says; nullptr: nothing
  } cases[] = {
      {"longkey_sec=0", "longkey_sec", 10, "longkey_sec=0 is outside 2..60: read as 10"},
      {"longkey_sec=-5", "longkey_sec", 10, "longkey_sec=-5 is outside 2..60: read as 10"},
      {"longkey_sec=1", "longkey_sec", 10, "longkey_sec=1 is outside 2..60: read as 10"},
      {"longkey_sec=214748365", "longkey_sec", 10, "longkey_sec=214748365 is outside 2..60: read as 10"},
      {"longkey_sec=99999999999", "longkey_sec", 10, "longkey_sec=99999999999 is outside 2..60: read as 10"},
      {"longkey_sec=2", "longkey_sec", 2, nullptr},
      {"longkey_sec=60", "longkey_sec", 60, nullptr},
      {"longkey_sec=61", "longkey_sec", 10, "longkey_sec=61 is outside 2..60: read as 10"},
      {"TimeZone=399", "time_zone_index", 256, "TimeZone=399 is outside 0..398: read as 256"},
      {"TimeZone=-1", "time_zone_index", 256, "TimeZone=-1 is outside 0..398: read as 256"},
      {"TimeZone=398", "time_zone_index", 398, nullptr},
      {"ImageSetting=131", "video_imagesetting", 0, "ImageSetting=131 is outside 0..130: read as 0"},
      {"ImageSetting=-1", "video_imagesetting", 0, "ImageSetting=-1 is outside 0..130: read as 0"},
      {"ImageSetting=130", "video_imagesetting", 130, nullptr},
      {"VoiceType=2", "voice_type", 0, "VoiceType=2 is outside 0..1: read as 0"},
      {"VOLUME=4294967396", "alert_sound_volume", 100, "VOLUME=4294967396 is outside 0..100: read as 100"},
      {"NormalRecordTime=0", "normal_recording_filesize", 1, "NormalRecordTime=0 is outside 1..3: read as 1"},
      {"EventRecordTime=-2147483648", "g3_event_recording_filesize", 1,
       "EventRecordTime=-2147483648 is outside 1..3: read as 1"},
      {"SpeedUnit=7", "speed_type", 0, "SpeedUnit=7 is outside 0..2: read as 0"},
      // Not numbers, or only partly: the key's factory value (not 0, not the leading digits).
      {"TimeZone=abc", "time_zone_index", 256, "TimeZone=abc is not a number: read as 256"},
      {"TimeZone=3junk", "time_zone_index", 256, "TimeZone=3junk is not a number: read as 256"},
      {"VOLUME=abc", "alert_sound_volume", 100, "VOLUME=abc is not a number: read as 100"},
      {"VOLUME=1e3", "alert_sound_volume", 100, "VOLUME=1e3 is not a number: read as 100"},
      {"VOLUME=-", "alert_sound_volume", 100, "VOLUME=- is not a number: read as 100"},
      {"VOLUME=0x10", "alert_sound_volume", 100, "VOLUME=0x10 is not a number: read as 100"},
      {"VOLUME=+7", "alert_sound_volume", 7, nullptr},
      {"NORMALSENSOR1=abc", "g3_sensitivity_x", config_sensitivity_threshold(20),
       "NORMALSENSOR1=abc is not a number: read as sensitivity 20"},
      {"PROFILETYPE=1.5", "video_profile_type", 1, "PROFILETYPE=1.5 is not a number: read as 1"},
      {"SpeedUnit=x", "speed_type", 2, "SpeedUnit=x is not a number: read as 2"},
      {"longkey_sec=5s", "longkey_sec", 10, "longkey_sec=5s is not a number: read as 10"},
      {"onstart=no", "onstart", 1, "onstart=no is not a number: read as 1"},
      {"ap_11n=yes", "ap_11n", 0, "ap_11n=yes is not a number: read as 0"},
      {"StorageRate=3rd", "Protected_Event", 60, "StorageRate=3rd is not a number: read as row 0"},
      {"LED1=abc", "button_led", 1, nullptr},
  };
  for (const auto &c : cases) {
    BBConfig cfg, defs;
    config_load_defaults(&defs);
    // Starting from the defaults is the caller's job here, as config_apply_line changes only what
    // its line names.
    cfg = defs;
    // A null environment is enough for these lines, as none of them is a mixer key or asks for the
    // MAC address.
    ASSERT_EQ(config_apply_line(&cfg, &defs, c.line, nullptr), 0) << c.line;
    const BBConfigField *f = nullptr;
    // The field is looked up by its record name, which often differs from the key: VOLUME fills
    // alert_sound_volume, for example.
    for (size_t i = 0; i < bb_config_field_count; ++i)
      if (strcmp(bb_config_fields[i].name, c.field) == 0) f = &bb_config_fields[i];
    // Stops the test on a field name that the table does not know, before the pointer is used.
    ASSERT_NE(f, nullptr) << c.field;
    char value[32];
    config_field_text(&cfg, f, value, sizeof value);
    EXPECT_EQ(std::string(value), std::to_string(c.used)) << c.line;
    char note[256];
    EXPECT_EQ(config_line_adjustment(c.line, note, sizeof note), c.note ? 1 : 0) << c.line;
    // `note` starts uninitialised, so this also requires config_line_adjustment to write an empty
    // string when it has nothing to say.
    EXPECT_EQ(std::string(note), c.note ? c.note : "") << c.line;
  }
}

// The result tells only whether the line has a "=", not whether it had an effect: section headings
// and blank lines give -1, while an unknown key and a name followed by a blank both give 0.
TEST(ConfigLine, ResultTellsLinesWithoutEquals) {
  BBConfig cfg, defs;
  config_load_defaults(&defs);
  cfg = defs;
  EXPECT_EQ(config_apply_line(&cfg, &defs, "[Record]\n", nullptr), -1);
  EXPECT_EQ(config_apply_line(&cfg, &defs, "\n", nullptr), -1);
  EXPECT_EQ(config_apply_line(&cfg, &defs, "Unknown=5\n", nullptr), 0);
  EXPECT_EQ(config_apply_line(&cfg, &defs, "NormalRecord = 1\n", nullptr), 0);
  // No newline at the end, as on the last line of a file that does not end with one; the value
  // must still be taken.
  EXPECT_EQ(config_apply_line(&cfg, &defs, "VOLUME=9", nullptr), 0);
  EXPECT_EQ(cfg.alert_sound_volume, 9);
}

TEST(ConfigSensitivity, Formula) {
  // Pairs of sensitivity and threshold. The points fit 140 - 1.28 x sensitivity with the fraction
  // dropped: 30 gives 101.6 and so 101, 99 gives 13.28 and so 13. The neighbours of both ends, 1
  // and 99, would show a different rounding.
  const int cases[][2] = {{0, 140}, {20, 114}, {30, 101}, {80, 37}, {100, 12}, {99, 13}, {1, 138}};
  for (const auto &c : cases) EXPECT_EQ(config_sensitivity_threshold(c[0]), c[1]) << c[0];
}

TEST(ConfigStorageRate, EveryRowSharesTheWholeCard) {
  for (int i = 0; i < STORAGE_RATE_ROWS; ++i) {
    const StorageRateRow &r = storage_rate_table[i];
    // The three shares are percentages of one card, so a row that adds up to something else would
    // promise too much space or leave some unassigned.
    EXPECT_EQ(r.normal + r.event + r.parking, 100) << "row " << i;
    // Holds in both directions: rows 15 to 17 give parking nothing, and rows 0 to 14 must give it
    // a share.
    EXPECT_EQ(r.parking == 0, i >= 15) << "row " << i;
  }
}

// Every row of the StorageRate table, read through the parser: {value, normal, event, parking}.
TEST_F(ConfigParse, StorageRateRows) {
  // The numbers are written out here and not taken from storage_rate_table, so an accidental edit
  // of that table fails this test. The columns follow StorageRateRow, normal first, whereas
  // BBConfig declares the event share first; row 13, for example, is normal 30, event 20, parking
  // 50.
  const int rows[][4] = {
      {0, 20, 60, 20},  {1, 30, 50, 20},  {2, 40, 40, 20},  {3, 50, 30, 20},  {4, 60, 20, 20},
      {5, 20, 50, 30},  {6, 30, 40, 30},  {7, 40, 30, 30},  {8, 50, 20, 30},  {9, 20, 40, 40},
      {10, 30, 30, 40}, {11, 40, 20, 40}, {12, 20, 30, 50}, {13, 30, 20, 50}, {14, 20, 20, 60},
      {15, 40, 60, 0},  {16, 50, 50, 0},  {17, 60, 40, 0},
      // Outside 0..17: row 0.
      {18, 20, 60, 20}, {-1, 20, 60, 20}, {100, 20, 60, 20},
  };
  for (const auto &r : rows) {
    // Start from another row, so that a value that changes nothing cannot pass.
    const std::string text = "StorageRate=16\nStorageRate=" + std::to_string(r[0]) + "\n";
    const BBConfig cfg = parse(text);
    EXPECT_EQ(cfg.Protected_Normal, r[1]) << text;
    EXPECT_EQ(cfg.Protected_Event, r[2]) << text;
    EXPECT_EQ(cfg.Protected_Parking, r[3]) << text;
  }
}

// The console line printed after each network key and micbias.
TEST(ConfigTrace, LinePerNetworkKey) {
  // The label is not always the key: channel is traced as ap_channel and wep as encryption.
  // ap_11n=2 prints the 11g text because only the lowest bit of the value counts, the same rule
  // that turns 3 into 1 in the key table.
  const struct {
    const char *line;
    const char *trace;
  } cases[] = {
      {"web_id=me", "web_id : me\n"},
      {"wifimode=STA", "wifimode : STA\n"},
      {"ap_ssid=Car", "ap_ssid : Car\n"},
      {"sta_ssid=Home", "sta_ssid : Home\n"},
      {"onstart=0", "onstart : 0\n"},
      {"channel=6", "ap_channel : 6\n"},
      {"ap_11n=1", "ap_11n : yes\n"},
      {"ap_11n=0", "ap_11n : no! 11g\n"},
      {"ap_11n=2", "ap_11n : no! 11g\n"},
      {"longkey_sec=4", "longkey_sec : 4second\n"},
      {"wep=1", "encryption : wep\n"},
      {"wep=0", "encryption : wpa2\n"},
      {"micbias=0", "micbias : 0\n"},
      {"micbias=1", "micbias : 1\n"},
  };
  for (const auto &c : cases) {
    char *buf = nullptr;
    size_t len = 0;
    // A stream that writes into memory it allocates itself; `buf` and `len` are only valid after a
    // flush or a close.
    FILE *trace = open_memstream(&buf, &len);
    ASSERT_NE(trace, nullptr);
    BBConfig cfg, defs;
    config_load_defaults(&defs);
    cfg = defs;
    // With both callbacks null and run_mixer false a micbias line has no effect beyond its trace,
    // which is still expected.
    const ConfigEnv env = {false, nullptr, nullptr, trace, nullptr};
    EXPECT_EQ(config_apply_line(&cfg, &defs, c.line, &env), 0);
    // Has to come before `buf` is read, because closing the stream is what sets `buf` and `len` to
    // their final values.
    fclose(trace);
    EXPECT_EQ(std::string(buf, len), c.trace) << c.line;
    // The buffer of open_memstream belongs to the caller, and closing the stream does not release
    // it.
    free(buf);
  }
}

TEST(ConfigTrace, PasswordsNeverReachTheConsole) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *trace = open_memstream(&buf, &len);
  ASSERT_NE(trace, nullptr);
  BBConfig cfg, defs;
  config_load_defaults(&defs);
  cfg = defs;
  // Without an address query, the empty ap_ssid line below takes the zero MAC, which explains the
  // blank ip and the "QM730-000000" among the expected lines.
  const ConfigEnv env = {false, nullptr, nullptr, trace, nullptr};
  // The three password lines carry the same marker text, so one search of the output covers them;
  // the other lines show that normal tracing goes on around them.
  for (const char *line : {"web_pw=1234ABCD5678", "ap_pw=1234ABCD5678", "sta_pw=1234ABCD5678", "web_id=me",
                           "ap_11n=1", "wep=0", "longkey_sec=4", "channel=6", "ap_ssid=", "micbias=0"})
    config_apply_line(&cfg, &defs, line, &env);
  fclose(trace);
  const std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out.find("1234ABCD5678"), std::string::npos) << out;
  // The key name must still appear. Without this check the test would also pass if the password
  // line were not traced at all.
  EXPECT_NE(out.find("web_pw"), std::string::npos) << out;
  for (const char *want : {"web_id : me\n", "ap_11n : yes\n", "encryption : wpa2\n", "longkey_sec : 4second\n",
                           "ap_channel : 6\n", "wlan0: ip:, mac:00:00:00:00:00:00\n", "ap_ssid : QM730-000000\n",
                           "micbias : 0\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
}

// Round trip: what config_write_factory writes must parse back into the factory record, so a key
// written with a wrong name or value shows up as a field difference.
TEST(ConfigFactoryFile, ReadsBackAsTheFactoryRecord) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(config_write_factory(f), 0);
  // The parser reads from the current position, which is the end of the file after writing.
  rewind(f);
  BBConfig cfg, defs;
  std::vector<std::string> mixer;
  // A lambda without captures converts to the plain function pointer the field needs. The vector
  // travels through ctx because this test has no fixture and g_rec is null here.
  const ConfigEnv env = {false, [](const char *cmd, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(cmd); },
                         nullptr, nullptr, &mixer};
  ASSERT_EQ(config_parse_stream(f, &cfg, &defs, &env), 0);
  fclose(f);
  Fields want = factory_fields();
  want["ap_ssid"] = "QM730-000000";  // left empty on purpose: each camera appends its MAC
  EXPECT_EQ(diff(fields_of(cfg), want), "");
  // Reading the factory file must leave the mixer alone, so the file may not hold a micbias or
  // MicVolume line that the parser acts on.
  EXPECT_TRUE(mixer.empty());
}

// The device path: config_elements applies a line to the live record and runs the mixer
// commands through the board's shell.
TEST(ConfigElements, RunsMixerCommandsOnTheBoard) {
  TestBoard board;
  // Has to be set up before the first mixer line is applied, because config_elements really runs
  // the command and the checks below look for it in the board's log.
  board.add_logging_standin("amixer");
  BBConfig live;
  BBConfig *const saved = bb_config_live;
  bb_config_live = &live;
  // Fills `live` through the pointer set just above and def_bb_config too, which config_elements
  // uses for its fallback values.
  get_default_config();
  // Arrays and not literals, because config_elements takes a non-const char pointer. The 150 is
  // out of range, so the mixer must be given 67.
  char l1[] = "micbias=0\n", l2[] = "MicVolume=150\n", l3[] = "VOLUME=42\n";
  EXPECT_EQ(config_elements(l1), 0);
  EXPECT_EQ(config_elements(l2), 0);
  EXPECT_EQ(config_elements(l3), 0);
  // Restored before the checks, which read `live` directly; the pointer must not outlive this
  // stack record.
  bb_config_live = saved;
  EXPECT_EQ(live.alert_sound_volume, 42);
  const std::string log = board.command_log();
  // The log shows MBSEL,0 without the quotes of the command text 'MBSEL',0: a shell has taken them
  // off, so the command did go through one.
  EXPECT_NE(log.find("amixer -c 0 sset MBSEL,0 off"), std::string::npos) << log;
  EXPECT_NE(log.find("amixer set ADC PCM 67"), std::string::npos) << log;
}

}  // namespace
