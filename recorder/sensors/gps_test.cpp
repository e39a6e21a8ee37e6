// The GPS receiver: block times, the validity rule, the NMEA readers (which never read past a
// block), labelling, the clock check, the Korean coordinate box, the ring and the thread on the
// board's serial line.
#include "gps.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "config.h"
#include "globals.h"
#include "log.h"
#include "platform/board.h"
#include "platform/board_sensors.h"
#include "platform/plat.h"
#include "rtc.h"
#include "sensor_fixture.h"

namespace {

// The checksum covers the text between "$" and "*", so body is passed without either. %02X pads
// small sums (5 becomes "*05"), since gps_sentence_checksum accepts exactly two digits.
std::string with_cs(const std::string &body) {
  char cs[8];
  snprintf(cs, sizeof cs, "*%02X", board::nmea_checksum(body.data(), body.size()));
  return "$" + body + cs;
}

// One block as the serial line delivers it (CR read as NL: each sentence ends with two NL).
std::string block(const char *quality = "1", const char *hdop = "0.9", const char *status = "A",
                  const char *knots = "10.0", const char *lat = "3733.9900", const char *lon = "12658.6800",
                  const char *hms = "144427.000", const char *dmy = "100614") {
  // RMC comes first because a block runs from one RMC sentence to the next. Tests lean on this
  // order: the first "*" belongs to RMC, and the text before "$GPGGA" is the RMC sentence with
  // both its line ends. The arguments land where the readers count commas: status in RMC field 2,
  // knots in 7, dmy in 9, quality in GGA field 6, hdop in 8.
  return with_cs(std::string("GPRMC,") + hms + "," + status + "," + lat + ",N," + lon + ",E," + knots + ",90.0," +
                 dmy + ",,,A") +
         "\n\n" + with_cs(std::string("GPGGA,") + hms + "," + lat + ",N," + lon + ",E," + quality + ",08," + hdop +
                          ",50.0,M,0.0,M,,") +
         "\n\n";
}

// The limit is real time from the steady clock, independent of the speed the board clock is set
// to. cond is not called again once it has returned true, so it may have side effects such as
// taking a slot.
bool eventually(const std::function<bool()> &cond, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return cond();
}

void insert(const std::string &b) { insert_gps_data(b.data(), (unsigned)b.size()); }

// Built from size because axisData has no terminator when a slot is completely full.
std::string slot_text(int i) { return std::string(gps_buf[i].axisData, gps_buf[i].size); }

// A slot's text without its labels (what the GPS module sent).
std::string unlabel(const std::string &t) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    // A "[" opens a label only at the start of the text or right after a line break.
    // "[12]$GPRMC,a\n\n[12]$GPGGA,b" becomes "$GPRMC,a\n\n$GPGGA,b"; a "[" without a closing "]"
    // is copied as it stands.
    if (t[i] == '[' && (i == 0 || t[i - 1] == '\n')) {
      size_t e = t.find(']', i);
      if (e != std::string::npos) {
        i = e + 1;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

}  // namespace

TEST(GpsTime, BlocksStepByOneSecondAndRestartBehindAfterAGap) {
  // gps_block_time keeps its correction in this global, so a value left by an earlier test would
  // shift the first block time.
  tstampgps_revision = 0;
  // In a steady run each time is the previous one plus 1000, whatever the jitter: 2050 gives 2000.
  // After the gap the block at 10020 gets 7020, which is 3000 behind the clock and not the 5000
  // that stepping would give. Stepping then resumes from there: 8020 at 11000.
  struct Step {
    uint64_t now, want;
  } steps[] = {{1000, 1000}, {2050, 2000}, {3000, 3000}, {4020, 4000}, {10020, 7020}, {11000, 8020}};
  uint64_t last = 0;
  bool first = true;
  for (const Step &s : steps) {
    uint64_t t = gps_block_time(s.now, last, first);
    EXPECT_EQ(t, s.want) << "block at " << s.now;
    // The corrected time is fed back, not the clock reading, as the real caller passes the time of
    // the last filled slot.
    last = t;
    first = false;
  }
}

TEST(GpsValidity, FixQualityHdopAndStatus) {
  // Each unusable row spoils one field of an otherwise good block, so a failure points at a single
  // rule. HDOP "2.0" sits on the limit and still passes; an empty HDOP reads as 0 and passes,
  // while an empty quality does not.
  struct Row {
    const char *quality, *hdop, *status;
    int usable;
  } rows[] = {
      {"1", "0.9", "A", 1}, {"2", "2.0", "A", 1}, {"1", "", "A", 1},    {"0", "0.9", "A", 0},
      {"6", "0.9", "A", 0}, {"1", "2.5", "A", 0}, {"1", "0.9", "V", 0}, {"", "0.9", "A", 0},
  };
  for (const Row &r : rows) {
    std::string b = block(r.quality, r.hdop, r.status);
    EXPECT_EQ(isvalid_gps_data(b.data(), (unsigned)b.size()), r.usable)
        << "quality '" << r.quality << "' hdop '" << r.hdop << "' status " << r.status;
  }
}

TEST(GpsSpeed, KnotsToKmhAndMph) {
  struct Row {
    // The values show truncation, not rounding: 10 knots is 18.52 km/h and gives 18, 53.9 knots is
    // 99.82 km/h and gives 99, and 10 knots is 11.5 mph and gives 11.
    double knots;
    int type, value;
  } rows[] = {{10.0, 0, 18}, {10.0, 1, 11}, {0.0, 0, 0}, {1.0, 0, 1}, {1.0, 1, 1}, {53.9, 0, 99}, {10.0, 2, -1}};
  for (const Row &r : rows) EXPECT_EQ(gps_speed_value(r.knots, r.type), r.value) << r.knots << " type " << r.type;
}

TEST(GpsFields, RmcFieldsSkipEmptyOnesAndStayInsideTheSentence) {
  std::string b = block();
  // Listed by the index argument, not by position in the sentence: the date is index 1 but field
  // 9. The reader skips empty fields, which shifts nothing here because block() fills every RMC
  // field up to the date.
  const char *want[] = {"144427.000", "100614", "10.0", "3733.9900", "N", "12658.6800", "E"};
  char out[32];
  for (int i = 0; i < 7; i++) {
    ASSERT_EQ(Get_gps_data(b.data(), (unsigned)b.size(), i, out, sizeof out), 0) << i;
    EXPECT_STREQ(out, want[i]) << i;
  }
  // Room for five characters and the terminator, while the time "144427.000" has ten. The reader
  // must fail and leave an empty string, not a shortened time that looks genuine.
  char small[6];
  EXPECT_EQ(Get_gps_data(b.data(), (unsigned)b.size(), 0, small, sizeof small), -1) << "a field longer than the buffer";
  EXPECT_STREQ(small, "");
  // The whole RMC sentence is present, time included; only its line end is missing. That alone
  // must be enough to refuse it, since more of the sentence could still be to come.
  std::string no_end = b.substr(0, b.find('\n'));
  EXPECT_EQ(Get_gps_data(no_end.data(), (unsigned)no_end.size(), 0, out, sizeof out), -1) << "no line end";
  std::string short_rmc = "$GPRMC,144427.000,A\n\n";
  EXPECT_EQ(Get_gps_data(short_rmc.data(), (unsigned)short_rmc.size(), 1, out, sizeof out), -1) << "missing field";
  // GGA carries the same UTC time in its field 1, so this fails unless the reader insists on an
  // RMC sentence.
  std::string gga_only = b.substr(b.find("$GPGGA"));
  EXPECT_EQ(Get_gps_data(gga_only.data(), (unsigned)gga_only.size(), 0, out, sizeof out), -1) << "no $GPRMC";
}

TEST(GpsFields, SetMarksTheBlockUnusableInPlace) {
  for (int i = 0; i < 3; i++) {
    std::string b = block();
    // One character is enough to spoil each field: quality "1" becomes "0", HDOP "0.9" becomes
    // "5.9" (above 2.0), and status "A" becomes "V".
    char value = i == 0 ? '0' : i == 1 ? '5' : 'V';
    ASSERT_EQ(Set_gps_data(&b[0], (unsigned)b.size(), i, value), 0);
    EXPECT_EQ(isvalid_gps_data(b.data(), (unsigned)b.size()), 0) << "index " << i;
    EXPECT_EQ(b.size(), block().size());
  }
  // GGA field 6 and RMC field 2 are empty here. Writing a "first character" there would replace
  // the comma that ends the field and shift every later field by one.
  std::string empty_field = "$GPRMC,1,,x\n\n$GPGGA,a,b,c,d,e,,g,,i\n\n";
  std::string before = empty_field;
  EXPECT_EQ(Set_gps_data(&empty_field[0], (unsigned)empty_field.size(), 0, '0'), -1);
  EXPECT_EQ(Set_gps_data(&empty_field[0], (unsigned)empty_field.size(), 2, 'V'), -1);
  EXPECT_EQ(empty_field, before) << "a comma is never overwritten";
}

TEST(GpsLabel, EveryPieceGetsTheLabel) {
  // The label goes between pieces, so the first piece has none unless line breaks come before it,
  // and trailing breaks get none after them. A single break between pieces grows to two. The last
  // row has no break at all, hence length 0.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"$GPRMC,a\n\n$GPGGA,b\n\n", "$GPRMC,a\n\n[L]$GPGGA,b\n\n"},
      {"\n\n$GPRMC,a\n\n$GPGGA,b\n\n", "\n\n[L]$GPRMC,a\n\n[L]$GPGGA,b\n\n"},
      {"$GPRMC,a\n$GPGGA,b", "$GPRMC,a\n\n[L]$GPGGA,b"},
      {"$GPRMC,a\n\n", "$GPRMC,a\n\n"},
      {"$GPRMC,a", ""},
  };
  for (const Row &r : rows) {
    char out[256];
    unsigned n = inserttime(out, sizeof out, r.in.data(), (unsigned)r.in.size(), "[L]");
    EXPECT_EQ(std::string(out, n), r.out) << r.in;
  }
}

TEST(GpsLabel, ABlockThatWouldNotFitIsCutAfterItsLastWholeSentence) {
  SensorFixture fx;
  std::string in;
  while (in.size() < 3000) in += block();
  // 15 characters long, the same amount by which the capacity passed below is smaller than a slot.
  const char *label = "[1402411467000]";
  char out[GPS_SLOT_CHARS + 16];
  // The filler makes stray writes visible: the capacity is 2048 - 15 = 2033, so out[2033] must
  // still be "Z" afterwards, while the terminator has to lie inside the capacity at out[n].
  memset(out, 'Z', sizeof out);
  unsigned n = inserttime(out, GPS_SLOT_CHARS - 15, in.data(), (unsigned)in.size(), label);
  ASSERT_GT(n, 0u);
  EXPECT_LT(n, GPS_SLOT_CHARS - 15);
  EXPECT_EQ(out[n], '\0');
  EXPECT_EQ(out[GPS_SLOT_CHARS - 15], 'Z') << "wrote past its room";
  std::string got(out, n);
  EXPECT_EQ(got.substr(got.size() - 2), "\n\n") << "ends after a whole sentence";
  // Without its labels the text is the block's beginning, up to a sentence start.
  std::string plain;
  for (size_t i = 0; i < got.size();) {
    if (got.compare(i, strlen(label), label) == 0) {
      i += strlen(label);
    } else {
      plain += got[i++];
    }
  }
  EXPECT_EQ(in.compare(0, plain.size(), plain), 0);
  // The first character left out starts a sentence, so the cut fell between two sentences. The
  // index is in range because the input has at least 3000 characters and the kept text is shorter
  // than 2033.
  EXPECT_EQ(in[plain.size()], '$');
  std::string log = fx.board().read_file(log_file_today(LOG_CARD));
  EXPECT_NE(log.find("cut to " + std::to_string(n)), std::string::npos) << log;
}

TEST(GpsCorpus, MalformedInputNeverReadsPastTheBlock) {
  SensorFixture fx;
  gps_reset();
  // Besides cut-off and empty fields, the entries cover a zero byte inside a sentence (the
  // explicit length 14 keeps it and what follows), fields far longer than any reader's buffer, and
  // blocks larger than a slot.
  std::vector<std::string> corpus = {
      "",
      "$",
      "$GPRMC",
      "$GPRMC,",
      "$GPRMC,144427.000,A,3733.9900,N",  // truncated, no line end
      "$GPRMC144427.000A3733.9900N\n\n$GPGGA1080.9\n\n",  // no commas
      "$GPGGA,,,,,,,,\n\n$GPRMC,,,\n\n",
      "$GPGGA,1,2,3,4,5,1,08,0.9",  // GGA without a line end
      std::string("$GPRMC,1\0,A,\n\n", 14),
      "\n\n\n\n\n\n",
      "$GPRMC," + std::string(3000, '9') + ",A\n\n$GPGGA,1,2,3,4,5,1,08,0.9\n\n",
      "$GPGGA,x,x,N,x,E,1," + std::string(100, '0') + ",0.9\n\n$GPRMC,x,A\n\n",
      block().substr(0, 40),
      block() + std::string(2500, 'x'),
  };
  // The fixed seed repeats the same 50 inputs on every run, so a failure can be reproduced.
  // Lengths run from 1 to 2500, on both sides of the 2048 characters of a slot.
  std::mt19937 rng(7);
  for (int i = 0; i < 50; i++) {
    std::string bin(1 + rng() % 2500, '\0');
    for (char &c : bin) c = (char)(rng() & 0xff);
    // Random bytes hardly ever contain a sentence start. Giving every second input one takes the
    // readers past their search and into the field parsing.
    if (i % 2) bin.replace(0, std::min<size_t>(bin.size(), 6), "$GPRMC");
    corpus.push_back(bin);
  }
  for (const std::string &c : corpus) {
    // Each reader gets an exact-size heap copy, so a read past the end is caught by the sanitizer.
    std::vector<char> exact(c.begin(), c.end());
    // data() of an empty vector may be null, so the empty input gets the address of a real
    // character together with size 0.
    char none = 0;
    char *e = exact.empty() ? &none : exact.data();
    unsigned n = (unsigned)exact.size();
    char out[32];
    isvalid_gps_data(e, n);
    for (int k = 0; k < 7; k++) Get_gps_data(e, n, k, out, sizeof out);
    // This changes the copy in place, so the two readers above see the original input and
    // insert_gps_data below sees the altered one.
    for (int k = 0; k < 3; k++) Set_gps_data(e, n, k, '0');
    insert_gps_data(e, n);
    for (int s = 0; s < GPS_RING; s++) ASSERT_LT(gps_buf[s].size, GPS_SLOT_CHARS) << "slot " << s;
  }
  std::string trunc = "$GPRMC,144427.000,A,3733.9900,N";
  EXPECT_EQ(isvalid_gps_data(trunc.data(), (unsigned)trunc.size()), 0);
  // All other fields would make a usable fix; only the 40-character quality field stands in the
  // way.
  std::string long_q = "$GPGGA,x,x,N,x,E," + std::string(40, '1') + ",08,0.9\n\n$GPRMC,x,A\n\n";
  EXPECT_EQ(isvalid_gps_data(long_q.data(), (unsigned)long_q.size()), 0) << "an overlong field is unusable";
}

namespace {

// Board time for the block handling: 2014-06-10 14:44:27 UTC (the blocks' GPS time) plus `s`.
void board_at(double s) { board::set_now_us((int64_t)((1402411467.0 + s) * 1e6)); }

// A satellite date the clock may take: 10 June of the year after the firmware's build, as ddmmyy,
// and its 14:44:27 UTC in seconds.
std::string year_dmy(int year) {
  // Only two year digits fit the ddmmyy format, so 2031 gives "100631". Six digits and the
  // terminator fit the buffer.
  char d[8];
  snprintf(d, sizeof d, "1006%02d", year % 100);
  return d;
}
// timegm reads the fields as UTC, where mktime would shift them by the local time zone. tm_mon
// counts from 0, so 5 is June.
double year_time(int year) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 10;
  tm.tm_hour = 14;
  tm.tm_min = 44;
  tm.tm_sec = 27;
  return (double)timegm(&tm);
}
// Tied to the build year so that the date stays inside the accepted range however late the
// firmware is built; a fixed year would drop out of it one day.
const int kFixYear = gps_build_year() + 1;
// For tests in which the clock must be set: block() alone carries a fixed 2014 date, which is
// refused once the build year is later.
std::string fix_block(const char *hms = "144427.000") {
  return block("1", "0.9", "A", "10.0", "3733.9900", "12658.6800", hms, year_dmy(kFixYear).c_str());
}

// The block with every "$GP" talker replaced by `talker` ("GN", ...), checksums made anew.
std::string retalk(const std::string &b, const char *talker) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    size_t e = b.find('\n', i);
    // Without a further line break e is npos and the length becomes huge; substr then stops at the
    // end of the string, and the loop ends below.
    std::string line = b.substr(i, e - i);
    // The talker letters are part of the checksum, so swapping them alone would get the sentence
    // dropped. The text from "RMC" or "GGA" up to "*" is kept and with_cs adds a new "$" and
    // checksum.
    if (line.rfind("$GP", 0) == 0) line = with_cs(talker + line.substr(3, line.find('*') - 3));
    out += line;
    if (e == std::string::npos) break;
    out += '\n';
    i = e + 1;
  }
  return out;
}

}  // namespace

TEST(GpsBlocks, UsableBlocksAreLabelledStoredAndCountTowardsTheLockPrompt) {
  SensorFixture fx;
  gps_reset();
  fx.config().speed_type = 0;
  board::set_speed(1);
  board_at(0);
  std::string b = block();
  insert(b);
  ASSERT_EQ(gps_buf[0].buffer_status, 1);
  uint64_t t = gps_buf[0].timeStamp;
  char label[32];
  gps_label(t, t, label, sizeof label);  // the millisecond part may differ: compare the seconds
  std::string text = slot_text(0);
  // Cuts off the three millisecond digits and the "]", so "[1402411467123]" leaves "[1402411467".
  std::string secs = std::string(label).substr(0, strlen(label) - 4);
  EXPECT_EQ(text.compare(0, secs.size(), secs), 0) << text;
  size_t close = text.find(']');
  std::string lab = text.substr(0, close + 1);
  // Uses the label found in the slot, so its milliseconds match. Both sentences must carry the
  // same label, and the rest of the block must be unchanged.
  EXPECT_EQ(text, lab + b.substr(0, b.find("$GPGGA")) + lab + b.substr(b.find("$GPGGA"))) << text;
  EXPECT_EQ(currGPSBufIdx.load(), 1u);
  EXPECT_EQ(bPrevValidFlag, 1) << "speed overlay on";
  // The lock prompt: at the 4th usable block, and not again while the fix holds.
  for (int i = 1; i < 10; i++) {
    board_at(i);
    insert(b);
  }
  int locks = 0;
  for (const std::string &e : fx.events()) locks += e == "GPS_LOCK";
  EXPECT_EQ(locks, 1) << "block 4 only";
  board_at(10);
  insert(block("0"));
  EXPECT_EQ(bPrevValidFlag, 0) << "an unusable block turns the speed overlay off";
  // The counter had stopped at 4 after ten usable blocks. One unusable block takes it down by one
  // and does not reset it, although the speed overlay goes off at once.
  EXPECT_EQ(isvalid, 3);
}

TEST(GpsBlocks, ClockSetFromSatelliteTimeAtMostEvery540sAndOnlyWhenOff) {
  SensorFixture fx;
  gps_reset();
  sys_firmware_lang[0] = '\0';
  board_at(0);
  // The two times here are separate: board_at moves the clock that measures the 540 s, while the
  // time written to the RTC comes from the block and is the same in every step.
  const long base = (long)year_time(kFixYear);
  write_rtc(base - 3600, 1);  // an hour behind
  insert(fix_block());
  EXPECT_NEAR((double)read_rtc(), (double)base, 2) << "the RTC takes the GPS time";
  // 600 s is far outside the 10 s tolerance, so only the 540 s limit can explain why the RTC stays
  // wrong at second 100. At second 700 the check is due again.
  write_rtc(base - 600, 1);
  board_at(100);
  insert(fix_block());
  EXPECT_NEAR((double)read_rtc(), (double)base - 600, 2) << "no second clock check within 540 s";
  board_at(700);
  insert(fix_block());
  EXPECT_NEAR((double)read_rtc(), (double)base, 2);
  // The next check is due at second 1300, 600 s after the last one, so it is the tolerance that
  // leaves the 8 s difference alone.
  write_rtc(base + 8, 1);  // within 10 s: left alone
  board_at(1300);
  insert(fix_block());
  EXPECT_NEAR((double)read_rtc(), (double)base + 8, 2);
  write_rtc(base - 3600, 1);
  // Again 600 s later and an hour off, so a well-formed time would be written here; "1444.000"
  // lacks the seconds digits.
  board_at(1900);
  insert(fix_block("1444.000"));
  EXPECT_NEAR((double)read_rtc(), (double)base - 3600, 2) << "a malformed time is not written";
}

TEST(GpsBlocks, OutsideTheKoreanBoxIsRewrittenUnusable) {
  SensorFixture fx;
  gps_reset();
  // This global switches the coordinate box on. It is emptied at the end so that later tests run
  // without the box.
  snprintf(sys_firmware_lang, sizeof sys_firmware_lang, "Kor");
  board_at(0);
  // Latitude 40 degrees 0 minutes lies outside the box, while the default 37 degrees 33.99 minutes
  // lies inside; the longitude is the same in both blocks.
  insert(block("1", "0.9", "A", "10.0", "4000.0000"));
  // The labels must go first: isvalid_gps_data wants GGA at the start of a line, and a label in
  // front of it would make even a good block fail.
  std::string t = unlabel(slot_text(0));
  EXPECT_EQ(isvalid_gps_data(t.data(), (unsigned)t.size()), 0) << t;
  EXPECT_NE(t.find(",V,"), std::string::npos);
  EXPECT_NE(t.find(",0,08,5.9,"), std::string::npos) << t;
  EXPECT_EQ(bPrevValidFlag, 0);
  board_at(1);
  insert(block());
  // The second block is in slot 1, which shows that the rewritten block was stored too and not
  // discarded.
  t = unlabel(slot_text(1));
  EXPECT_EQ(isvalid_gps_data(t.data(), (unsigned)t.size()), 1) << "inside the box: kept";
  sys_firmware_lang[0] = '\0';
}

TEST(GpsRing, AFullSlotNobodyTakesIsFreedAfterTwelveSeconds) {
  SensorFixture fx;
  gps_reset();
  std::string b = block();
  for (int i = 0; i < GPS_RING; i++) {
    board_at(i);
    insert(b);
  }
  EXPECT_EQ(gpsBufIdx.load(), 0u);
  uint64_t first = gps_buf[0].timeStamp;
  // The 12 s run from this first refused block, not from when slot 0 was filled. At second 26 only
  // 11 s have passed, although the slot has been full for 26; at 27.5 it is 12.5 s and the slot is
  // freed.
  board_at(15);
  insert(b);  // slot 0 still filled: the wait starts, nothing stored
  EXPECT_EQ(gps_buf[0].timeStamp, first);
  board_at(26);
  insert(b);
  EXPECT_EQ(gps_buf[0].buffer_status, 1) << "not yet 12 s";
  board_at(27.5);
  insert(b);
  EXPECT_EQ(gps_buf[0].buffer_status, 0) << "freed after 12 s (this block is not stored)";
  board_at(28.5);
  insert(b);
  EXPECT_EQ(gps_buf[0].buffer_status, 1);
  EXPECT_GT(gps_buf[0].timeStamp, first);
  // The index stayed at 0 during the whole wait, so the block went into the freed slot and order
  // round the ring is kept.
  EXPECT_EQ(gpsBufIdx.load(), 1u);
}

TEST(GpsThread, ReadsTheBoardsSerialLineAndSetsTheClock) {
  SensorFixture fx;
  sys_firmware_lang[0] = '\0';
  board::set_speed(5);
  // A time in 2001, far from the route's, so the check below cannot pass unless the thread sets
  // the RTC.
  write_rtc(1000000000, 1);
  std::vector<board::GpsPoint> route;
  std::string err;
  const std::string y = std::to_string(kFixYear);
  ASSERT_TRUE(board::gps_parse_route("time,lat,lon,kmh\n" + y + "-05-01T10:00:00Z,37.5,127.0,36\n" + y +
                                         "-05-01T10:10:00Z,37.6,127.1,72\n",
                                     &route, &err))
      << err;
  struct tm start = {};
  start.tm_year = kFixYear - 1900;
  start.tm_mon = 4;
  start.tm_mday = 1;
  start.tm_hour = 10;
  const long route_start = (long)timegm(&start);
  // The route is in place before the thread starts, so the first sentences it reads already carry
  // the route's time.
  ASSERT_EQ(board::gps_set(board::GpsMode::Route, route), 0);
  ASSERT_EQ(GPS_Start(nullptr), 0);
  EXPECT_TRUE(eventually([&] { return std::labs((long)read_rtc() - route_start) < 120; }))
      << "the RTC was not set from the route's time: " << read_rtc();
  GPSBuf got;
  // Taking a slot frees it even when the block has no GGA sentence; such a block is given up and
  // the search goes on. On a match the lambda returns at once, so got keeps that block.
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < GPS_RING; i++)
      if (gps_take(i, &got) && std::string(got.axisData, got.size).find("$GPGGA") != std::string::npos) return true;
    return false;
  }));
  std::string text(got.axisData, got.size);
  EXPECT_EQ(text[0], '[');
  EXPECT_NE(text.find("]$GPRMC,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n["), std::string::npos) << text;
  std::string sent = unlabel(text);
  EXPECT_EQ(isvalid_gps_data(sent.data(), (unsigned)sent.size()), 1) << text;
  EXPECT_EQ(fx.board().pin(GPS_POWER_PIN), 1) << "GPS powered";
  // The flag ends the thread's loop. It may go back to CLOSE_RUNNING only after the join, or the
  // thread could miss the stop and the join would wait for good.
  closeapp_flag = CLOSE_NORMAL;
  pthread_join(gps_thread, nullptr);
  closeapp_flag = CLOSE_RUNNING;
}

// Hostile lines on the serial line, one block each: what the clock and the speed overlay make of
// them. The clock starts an hour behind the fix's time.
TEST(GpsHostile, ChecksumsTalkersAndImplausibleDates) {
  const std::string good = fix_block();
  std::string bad_cs = good;
  bad_cs[bad_cs.find('*') + 1] ^= 1;  // the RMC checksum off by one bit
  // Skipping two characters here plus the loop's own step leaves out the three of "*hh", in both
  // sentences.
  std::string no_cs;
  for (size_t i = 0; i < good.size(); i++) {
    if (good[i] == '*') i += 2;  // "*hh" left out
    else no_cs += good[i];
  }
  std::string bad_hex = good;
  bad_hex.replace(bad_hex.find('*') + 1, 2, "G1");
  // usable and clock_set are separate because an implausible date does not spoil a fix: position
  // and speed still count, and only the clock refuses the date. Dropping one sentence loses both,
  // since a usable fix needs RMC as well as GGA.
  const struct {
    const char *name;
    std::string block;
    bool usable;     // the stored block is a usable fix (speed overlay on)
    bool clock_set;  // the RTC took the fix's time
  } cases[] = {
      {"good", good, true, true},
      {"RMC checksum wrong: sentence dropped", bad_cs, false, false},
      {"checksum not hexadecimal: dropped", bad_hex, false, false},
      {"no checksums at all: taken", no_cs, true, true},
      {"$GN talkers", retalk(good, "GN"), true, true},
      {"$GL talkers", retalk(good, "GL"), true, true},
      {"$GA talkers", retalk(good, "GA"), true, true},
      {"$GB talkers", retalk(good, "GB"), true, true},
      {"unknown talker $GX", retalk(good, "GX"), false, false},
      {"week rollover: 1024 weeks back",
       block("1", "0.9", "A", "10.0", "3733.9900", "12658.6800", "144427.000", year_dmy(kFixYear - 20).c_str()), true,
       false},
      {"year before the build", block("1", "0.9", "A", "10.0", "3733.9900", "12658.6800", "144427.000",
                                      year_dmy(gps_build_year() - 1).c_str()),
       true, false},
      {"010599: 2099", block("1", "0.9", "A", "10.0", "3733.9900", "12658.6800", "144427.000", "010599"), true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SensorFixture fx;
    // Board time restarts at 0 for each case, so a clock check remembered from the case before
    // would hold back this one under the 540 s limit.
    gps_reset();
    sys_firmware_lang[0] = '\0';
    board_at(0);
    const long base = (long)year_time(kFixYear);
    // An hour is far beyond the 10 s tolerance, so an unchanged RTC means that the block's time
    // was refused.
    write_rtc(base - 3600, 1);
    insert(c.block);
    EXPECT_EQ(bPrevValidFlag, c.usable ? 1 : 0);
    const long rtc = (long)read_rtc();
    if (c.clock_set) {
      EXPECT_NEAR((double)rtc, (double)base, 2);
    } else {
      EXPECT_NEAR((double)rtc, (double)base - 3600, 2);
    }
    const std::string stored = unlabel(slot_text(0));
    EXPECT_EQ(isvalid_gps_data(stored.data(), (unsigned)stored.size()), c.usable ? 1 : 0) << stored;
    if (c.block == bad_cs) {
      EXPECT_EQ(stored.find("RMC"), std::string::npos) << "the bad sentence is not stored";
    }
  }
}

TEST(GpsHostile, SentenceChecksums) {
  const std::string s = with_cs("GPGGA,144427.000,3733.9900,N,12658.6800,E,1,08,0.9,50.0,M,0.0,M,,");
  // A missing checksum (0) is kept apart from a wrong one (-1), because sentences without one are
  // accepted. The changed character turns "GPGGA" into "GPGGX" under the old checksum; the last
  // row shows that lower-case digits are accepted.
  const struct {
    std::string text;
    int want;
  } cases[] = {
      {s, 1},
      {s.substr(0, s.size() - 3), 0},                 // none sent
      {s.substr(0, s.size() - 1), -1},                // one digit only
      {s + "0", -1},                                  // three digits
      {std::string(s).replace(5, 1, "X"), -1},        // a changed character
      {[&] { std::string l = s; for (size_t i = l.size() - 2; i < l.size(); i++) l[i] = (char)tolower(l[i]); return l; }(), 1},
  };
  for (const auto &c : cases) EXPECT_EQ(gps_sentence_checksum(c.text.data(), (unsigned)c.text.size()), c.want) << c.text;
  // A block keeps its good sentences, in order, and loses the bad one with its line ends.
  std::string b = block();
  std::string bad = b;
  // The search for "*" starts at GGA, so RMC stays right. Flipping the lowest bit of the second
  // digit makes it another digit or no hexadecimal digit at all; either way the sentence must go.
  bad[bad.find("*", bad.find("$GPGGA")) + 2] ^= 1;
  std::vector<char> v(bad.begin(), bad.end());
  unsigned n = gps_drop_bad_sentences(v.data(), (unsigned)v.size());
  EXPECT_EQ(std::string(v.data(), n), b.substr(0, b.find("$GPGGA")));
}

// A flood of valid fixes: one lock prompt however long the fix holds; again only after the fix
// was lost for GPS_LOCK_REARM_MS; the ring never grows.
TEST(GpsHostile, LockPromptOncePerFixUnderAFlood) {
  SensorFixture fx;
  gps_reset();
  sys_firmware_lang[0] = '\0';
  const std::string good = fix_block(), lost = block("0");
  // Counts the prompts since the fixture was made, so the expected numbers below are running
  // totals.
  auto locks = [&] {
    int n = 0;
    for (const std::string &e : fx.events()) n += e == "GPS_LOCK";
    return n;
  };
  double t = 0;
  // t is shared by reference, so each call continues where the last one stopped. A failing ASSERT
  // leaves only this lambda, not the test.
  auto feed = [&](const std::string &b, int count, double step_s) {
    for (int i = 0; i < count; i++, t += step_s) {
      board_at(t);
      insert(b);
      for (int s = 0; s < GPS_RING; s++) ASSERT_LT(gps_buf[s].size, GPS_SLOT_CHARS);
      ASSERT_LT(gpsBufIdx.load(), (unsigned)GPS_RING);
    }
  };
  // Nobody takes blocks here, so the ring is full after 15 and most later blocks find no free
  // slot. The prompt must not depend on whether a block could be stored.
  feed(good, 3000, 0.1);  // ten fixes a second for five minutes
  EXPECT_EQ(locks(), 1);
  feed(lost, 240, 1);  // four minutes without a fix (a tunnel, a car park)
  feed(good, 20, 1);
  EXPECT_EQ(locks(), 1) << "lost for less than " << GPS_LOCK_REARM_MS / 1000 << " s: no second prompt";
  // 610 unusable blocks one second apart, just over the 600 s bound; the 240 s loss above stayed
  // below it.
  feed(lost, (int)(GPS_LOCK_REARM_MS / 1000) + 10, 1);
  feed(good, 20, 1);
  EXPECT_EQ(locks(), 2) << "lost for longer: the prompt again";
  // No block at all arrives for 660 s. The prompt must be armed again by the time since the last
  // fix, since no unusable block reports the loss.
  t += GPS_LOCK_REARM_MS / 1000.0 + 60;  // the module silent (unplugged) for longer than the bound
  feed(good, 20, 1);
  EXPECT_EQ(locks(), 3);
}
