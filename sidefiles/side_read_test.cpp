// The side-file readers and exports: records and cut records, labelled sentences of every sort
// a damaged card or a module gives, names, MP4 headers, the card's folder, and the exported text.
#include "side_read.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "side_export.h"

namespace {

// "[label]$BODY*CS" with the right checksum (or `bad` added to it).
std::string sentence(uint64_t label, const std::string &body, int bad = 0) {
  // The NMEA checksum is the XOR of the bytes between '$' and '*', so the loop runs over the body
  // alone and the '$' is put on afterwards.
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char cs[8];
  // `bad` is added before the mask, so the result is two hex digits even on overflow: a right sum
  // of FF with `bad` 1 gives "*00", well formed but wrong.
  snprintf(cs, sizeof cs, "*%02X", (x + static_cast<unsigned>(bad)) & 0xFF);
  return "[" + std::to_string(label) + "]$" + body + cs + "\n\n";
}

// Positions are degrees followed by minutes: 3730.0000 is 37 + 30/60 = 37.5 and 12700.6000 is 127
// + 0.6/60 = 127.01. The speed, 19.4, is in knots, and the date reads day, month, year.
const std::string kRmc = "GPRMC,100001.000,A,3730.0000,N,12700.6000,E,19.4,45.0,010524,,,A";
const std::string kGga = "GPGGA,100001.000,3730.0000,N,12700.6000,E,1,08,0.9,42.5,M,0.0,M,,";

// The returned count is dropped; the tests check the vector's size instead. `st` may stay null
// when a test does not look at the counts.
std::vector<SideFix> parse(const std::string &text, SideGpsStats *st = nullptr) {
  std::vector<SideFix> f;
  SIDE_GPS_Parse(text.data(), text.size(), &f, st);
  return f;
}

}  // namespace

TEST(Side3gf, RecordsAreBigEndianTimesAndSignedCountsAndACutRecordIsLeftOut) {
  // 28 bytes make two whole records and 8 bytes over. In the second, 0x09C4 is 2500 and 0xFFFF
  // must be read as signed, -1 and not 65535.
  const uint8_t d[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80,           // t 0: at rest, z = 128
                       0, 0, 0x09, 0xC4, 0xFF, 0xFF, 0, 0, 1, 0,   // t 2500: x -1, y 0, z 256
                       0, 0, 0x0A, 0x28, 0x01, 0x2C, 0, 0};        // a record cut after 8 bytes
  std::vector<SideAccel> s;
  // A start value no result would give, so a reader that leaves it unset fails the check for 8.
  size_t trailing = 99;
  ASSERT_EQ(SIDE_3GF_Parse(d, sizeof d, &s, &trailing), 2u);
  EXPECT_EQ(trailing, 8u);
  EXPECT_EQ(s[0].t_ms, 0u);
  EXPECT_EQ(s[0].z, 128);
  EXPECT_EQ(s[1].t_ms, 2500u);
  EXPECT_EQ(s[1].x, -1);
  EXPECT_EQ(s[1].y, 0);
  EXPECT_EQ(s[1].z, 256);
  s.clear();
  // With null data the length must not be believed: 10 bytes would otherwise count as one whole
  // record. `trailing` still holds 8 here, so the 0 shows that it is written on this path too.
  EXPECT_EQ(SIDE_3GF_Parse(nullptr, 10, &s, &trailing), 0u);
  EXPECT_EQ(trailing, 0u);
}

TEST(SideGps, ABlockGivesOneFixWithItsPositionTimeSpeedAndAltitude) {
  SideGpsStats st;
  // Both sentences carry the same label, which makes them one block. The label is the UTC time
  // plus 9 h (9 * 3600 * 1000 = 32400000 ms).
  auto f = parse(sentence(1714557601000ull + 32400000, kRmc) + sentence(1714557601000ull + 32400000, kGga), &st);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].valid);
  EXPECT_DOUBLE_EQ(f[0].lat, 37.5);
  // 0.6/60 has no exact binary form, hence the tolerance; the 30/60 of the latitude has one.
  EXPECT_NEAR(f[0].lon, 127.01, 1e-9);
  EXPECT_NEAR(f[0].kmh, 19.4 * 1.852, 1e-9);
  EXPECT_EQ(f[0].utc_ms, 1714557601000ll);  // 2024-05-01 10:00:01 UTC
  EXPECT_TRUE(f[0].has_alt);
  EXPECT_DOUBLE_EQ(f[0].alt_m, 42.5);
  EXPECT_EQ(f[0].sats, 8);
  EXPECT_EQ(f[0].quality, 1);
  EXPECT_EQ(st.sentences, 2u);
  EXPECT_EQ(st.bad_checksum + st.malformed, 0u);
  int64_t off = 0;
  ASSERT_EQ(SIDE_OffsetFromFixes(f, &off), 0);
  EXPECT_EQ(off, 32400000);  // the label is local time, 9 h ahead
}

TEST(SideGps, WhatIsNotASoundSentenceIsSkippedAndCounted) {
  struct Case {
    const char *what;
    std::string text;
    size_t fixes;
    bool valid;
    size_t bad_checksum, malformed;
  };
  // "[5]$" and 36 bytes of the body remain, ending in "12700". The '*' and its digits are gone, so
  // this counts as malformed and not as a checksum that does not match.
  const std::string cut = sentence(5, kRmc).substr(0, 40) + "\n\n";
  // Two outcomes are kept apart. A sentence with a sound frame but an impossible field (minutes of
  // 60, 91.5 degrees, day 32) still gives a fix, with valid = false, and counts as malformed. One
  // with no label, no checksum or too few fields gives no fix. Status V is an ordinary answer of
  // the module and counts as neither error. The binary case passes its length because its first
  // byte is NUL.
  const Case cases[] = {
      {"status V", sentence(5, "GPRMC,100001.000,V,,,,,0.0,,010524,,,N"), 1, false, 0, 0},
      {"south and west", sentence(5, "GPRMC,100001.000,A,3330.0000,S,07030.0000,W,0.0,,010524,,,A"), 1, true, 0, 0},
      {"wrong checksum", sentence(5, kRmc, 1), 0, false, 1, 0},
      {"cut in the middle", cut, 0, false, 0, 1},
      {"no label", "$" + kRmc + "*00\n\n", 0, false, 0, 1},
      {"minutes of 60", sentence(5, "GPRMC,100001.000,A,3760.0000,N,12700.0000,E,0.0,,010524,,,A"), 1, false, 0, 1},
      {"latitude beyond the pole", sentence(5, "GPRMC,100001.000,A,9130.0000,N,12700.0000,E,0.0,,010524,,,A"), 1,
       false, 0, 1},
      {"bad date", sentence(5, "GPRMC,100001.000,A,3730.0000,N,12700.0000,E,0.0,,320524,,,A"), 1, false, 0, 1},
      {"too few fields", sentence(5, "GPRMC,100001.000,A"), 0, false, 0, 1},
      {"overlong line", "[5]$GP" + std::string(600, 'A') + "*00\n", 0, false, 0, 1},
      {"binary", std::string("\0\xff[\x01]$\n\n", 8), 0, false, 0, 1},
  };
  for (const Case &c : cases) {
    SideGpsStats st;
    auto f = parse(c.text, &st);
    // This has to be an ASSERT: on a wrong count the test must stop before f[0] is read from a
    // vector that may be empty.
    ASSERT_EQ(f.size(), c.fixes) << c.what;
    if (c.fixes) {
      EXPECT_EQ(f[0].valid, c.valid) << c.what;
    }
    EXPECT_EQ(st.bad_checksum, c.bad_checksum) << c.what;
    EXPECT_EQ(st.malformed, c.malformed) << c.what;
  }
  // Taken by index, so "south and west" must stay second in the table. 3330.0000 S is -(33 +
  // 30/60) = -33.5.
  auto sw = parse(cases[1].text);
  EXPECT_DOUBLE_EQ(sw[0].lat, -33.5);
  EXPECT_DOUBLE_EQ(sw[0].lon, -70.5);
}

TEST(SideGps, AGgaJoinsOnlyTheFixOfItsOwnBlock) {
  // The lone GGA of block 2000 must neither make a fix nor lend its altitude to the fix of block
  // 1000. The repeated GGA of block 3000 must not add a fix either.
  auto f = parse(sentence(1000, kRmc) + sentence(2000, kGga) + sentence(3000, kRmc) + sentence(3000, kGga) +
                 sentence(3000, kGga));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_FALSE(f[0].has_alt);
  EXPECT_TRUE(f[1].has_alt);
}

TEST(SideName, RecordingNamesAndWhatIsNotOne) {
  SideName n;
  ASSERT_EQ(SIDE_ParseName("20240501_100000_E.mp4", &n), 0);
  EXPECT_EQ(n.kind, 'E');
  EXPECT_EQ(n.local_s, 1714557600);
  EXPECT_EQ(n.year * 10000 + n.month * 100 + n.day, 20240501);
  EXPECT_STREQ(SIDE_KindName('P'), "parking");
  // Each name breaks one part of the pattern: an unknown kind, month 13, a wrong separator, a
  // seven-digit date, a letter after the kind, a path, nothing at all, and hour 24 with minute 60.
  for (const char *bad : {"20240501_100000_X.mp4", "20241301_100000_N", "20240501-100000_N", "2024050_100000_N",
                          "20240501_100000_Nx", "../../etc/passwd", "", "20240501_246000_N"})
    EXPECT_EQ(SIDE_ParseName(bad, &n), -1) << bad;
  EXPECT_EQ(SIDE_ParseName(nullptr, &n), -1);
}

TEST(SideMp4, StartFromSttmAndLengthFromMvhd) {
  // A box is a big-endian size that counts its own 8 header bytes, then the type, then the body:
  // 0x10 = 8 + 8. The literal is split because "\x10f" would take the 'f' as a hex digit, and the
  // length is given because of the NULs.
  std::string d("\0\0\0\x10" "ftypisom\0\0\0\0", 16);
  d += std::string("\0\0\0\x10sttm\0\0\x01\x8f\x33\x4a\x68\x40", 16);
  uint64_t v = 0;
  ASSERT_EQ(SIDE_MP4Start(reinterpret_cast<const uint8_t *>(d.data()), d.size(), &v), 0);
  EXPECT_EQ(v, 0x18f334a6840ull);
  // The box claims 16 bytes and 15 are left, so it must be refused rather than read past the end.
  EXPECT_EQ(SIDE_MP4Start(reinterpret_cast<const uint8_t *>(d.data()), d.size() - 1, &v), -1);  // cut box
  // After the header come 12 bytes of version, flags and two times, then the timescale 0x3E8 =
  // 1000 units per second and the duration 0xEA60 = 60000 units, so 60000 ms.
  std::string m("\0\0\0\x6cmvhd\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x03\xe8\0\0\xea\x60", 28);
  m += std::string(0x6c - 28, '\0');
  ASSERT_EQ(SIDE_MP4Length(reinterpret_cast<const uint8_t *>(m.data()), m.size(), &v), 0);
  EXPECT_EQ(v, 60000u);
}

namespace {
// Built from a list of chars, so zero bytes stay in the string; a C string would end at the first
// one.
std::string be32s(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string box(const char *type, const std::string &body) { return be32s(static_cast<uint32_t>(body.size() + 8)) + type + body; }
// The body is 12 + 4 + 4 + 80 = 100 bytes, which gives the box its standard size of 108 (0x6C).
// With 1000 units per second, `ms` is the duration as it stands.
std::string mvhd(uint32_t ms) { return box("mvhd", std::string(12, '\0') + be32s(1000) + be32s(ms) + std::string(80, '\0')); }
}  // namespace

// The probe walks the top-level boxes by their headers: a whole file ends in moov with mvhd; an mdat
// of size 0 (to the end) or a file cut inside a box has no index.
TEST(SideMp4, TheProbeTellsAWholeFileByItsIndexFromTheBoxHeaders) {
  // `sttm` lies inside `free`, so the probe has to look into that box and not only at the top
  // level.
  const std::string head = box("ftyp", "isom" + std::string(4, '\0')) +
                           box("free", box("sttm", be32s(0x18f) + be32s(0x334a6840)));
  const std::string moov = box("moov", mvhd(61500));
  const std::string data(100000, 'd');
  // A size field of 1 means that the real size follows the type as 64 bits and counts a 16-byte
  // header, here 100016. A size of 3 cannot cover even its own header, so the walk cannot go on
  // from there. The cut cases keep 40 of the 116 bytes of `moov`, or 5000 bytes of a file whose
  // `mdat` claims 100008.
  struct Case {
    const char *what;
    std::string bytes;
    bool indexed;
    uint64_t length_ms;
  } cases[] = {
      {"whole", head + box("mdat", data) + moov, true, 61500},
      {"mdat of 64-bit size", head + be32s(1) + "mdat" + be32s(0) + be32s(16 + data.size()) + data + moov, true, 61500},
      {"mdat open to the end", head + be32s(0) + "mdat" + data, false, 0},
      {"cut inside the index", head + box("mdat", data) + moov.substr(0, 40), false, 0},
      {"cut inside the mdat", (head + box("mdat", data)).substr(0, 5000), false, 0},
      {"a box size below 8", head + be32s(3) + "mdat" + data, false, 0},
      {"moov without mvhd", head + box("mdat", data) + box("moov", box("trak", std::string(50, '\0'))), false, 0},
      {"empty", "", false, 0},
  };
  char path[] = "/tmp/side_probe_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  for (const Case &c : cases) {
    // The cases share one file; without this a shorter case would keep the tail of the longer one
    // before it.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    SideMp4Info info;
    ASSERT_EQ(SIDE_MP4Probe(fd, c.bytes.size(), &info), 0) << c.what;
    EXPECT_EQ(info.indexed, c.indexed) << c.what;
    EXPECT_EQ(info.length_ms, c.length_ms) << c.what;
    // Every case but the empty one begins with `head`, so the start must be found even where the
    // index is missing.
    EXPECT_EQ(info.has_start, !c.bytes.empty()) << c.what;
    if (info.has_start) {
      EXPECT_EQ(info.start_local_ms, 0x18f334a6840ull) << c.what;
    }
  }
  close(fd);
  unlink(path);
}

TEST(SideCard, TheRecordFolderIsFoundInAnyCaseAndANonCardIsNamed) {
  char tmpl[] = "/tmp/side_card_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::string rec, err;
  EXPECT_EQ(SIDE_FindRecordDir(root, &rec, &err), -1);
  EXPECT_NE(err.find("is not a camera card"), std::string::npos) << err;
  EXPECT_EQ(SIDE_FindRecordDir(root + "/missing", &rec, &err), -1);
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  ASSERT_EQ(mkdir((root + "/ROADLENS").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/ROADLENS/record").c_str(), 0700), 0);
  ASSERT_EQ(SIDE_FindRecordDir(root, &rec, &err), 0) << err;
  EXPECT_EQ(rec, root + "/ROADLENS/record");
  // Six files make two recordings: three share one base name, and the last has a sound base name
  // but an extension that does not count.
  for (const char *f : {"20240501_100000_N.mp4", "20240501_100000_N.3gf", "20240501_100000_N.GPS",
                        "20240501_100100_E.mp4", "notes.txt", "20240501_100200_N.tmp"}) {
    FILE *fp = fopen((rec + "/" + f).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("abc", fp);
    fclose(fp);
  }
  std::vector<SideRecording> list;
  // From the names alone: the same recordings and files, no byte counts.
  ASSERT_EQ(SIDE_ListRecordingNames(rec, &list, &err), 0) << err;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].gps, "20240501_100000_N.GPS");
  EXPECT_EQ(list[0].mp4_bytes, 0u);
  EXPECT_EQ(list[1].base, "20240501_100100_E");
  // The list still holds the two entries from the call above, so a size of 2 also shows that it is
  // replaced and not added to.
  ASSERT_EQ(SIDE_ListRecordings(rec, &list, &err), 0) << err;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].base, "20240501_100000_N");
  EXPECT_EQ(list[0].gps, "20240501_100000_N.GPS");
  EXPECT_EQ(list[0].mp4_bytes, 3u);
  EXPECT_EQ(list[1].name.kind, 'E');
  EXPECT_TRUE(list[1].accel.empty());
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST(SideExport, TracksKeepOnlyUsableFixesAndAccelerationIsInGWithUtcTime) {
  // The parser keeps all three fixes; the writers must drop the one of status V. The last has no
  // GGA, so its altitude must be left out rather than written as 0.
  auto f = parse(sentence(1000, kRmc) + sentence(1000, kGga) +
                 sentence(2000, "GPRMC,100002.000,V,,,,,0.0,,010524,,,N") +
                 sentence(3000, "GPRMC,100003.500,A,3730.0100,N,12700.6000,E,19.4,45.0,010524,,,A"));
  ASSERT_EQ(f.size(), 3u);
  std::vector<SideTrack> t{{"20240501_100000_N", 'N', f}};
  std::string gpx, geo, csv;
  EXPECT_EQ(SIDE_WriteTrack(SIDE_FORMAT_GPX, t, &gpx), 2u);
  EXPECT_NE(gpx.find("<trkpt lat=\"37.5000000\" lon=\"127.0100000\"><ele>42.5</ele><time>2024-05-01T10:00:01.000Z"),
            std::string::npos) << gpx;
  EXPECT_NE(gpx.find("<time>2024-05-01T10:00:03.500Z</time>"), std::string::npos) << gpx;
  EXPECT_EQ(SIDE_WriteTrack(SIDE_FORMAT_GEOJSON, t, &geo), 2u);
  // GeoJSON puts longitude before latitude. 3730.0100 is 37 + 30.01/60 = 37.5001667, and the
  // second point has two numbers because it has no altitude.
  EXPECT_NE(geo.find("\"coordinates\":[[127.0100000,37.5000000,42.5],[127.0100000,37.5001667]]"),
            std::string::npos) << geo;
  EXPECT_EQ(SIDE_WriteTrack(SIDE_FORMAT_CSV, t, &csv), 2u);
  // 19.4 knots * 1.852 = 35.93 km/h, written as 35.9.
  EXPECT_NE(csv.find("\n2024-05-01,10:00:01.000,37.5000000,127.0100000,42.5,35.9,45.0,8,0.9,20240501_100000_N\n"),
            std::string::npos) << csv;
  std::string acc;
  // Each time is the track's start plus the sample's ms, and counts are divided by 128: 300 / 128
  // = 2.34375 and -64 / 128 = -0.5.
  std::vector<SideAccelTrack> a{{"20240501_100000_E", 1714557600000ll, {{0, 0, 0, 128}, {2500, 300, -64, 128}}}};
  EXPECT_EQ(SIDE_WriteAccelCsv(a, &acc), 2u);
  EXPECT_EQ(acc,
            "time_utc,t_ms,x_g,y_g,z_g,recording\n"
            "2024-05-01T10:00:00.000Z,0,0.00000,0.00000,1.00000,20240501_100000_E\n"
            "2024-05-01T10:00:02.500Z,2500,2.34375,-0.50000,1.00000,20240501_100000_E\n");
  // The '&' of the input becomes "&amp;" while those of the entities just written stay single, so
  // no character may be escaped twice.
  EXPECT_EQ(SIDE_XmlEscape("a<b&\"c'"), "a&lt;b&amp;&quot;c&apos;");
  EXPECT_EQ(SIDE_JsonEscape("a\"b\\\n"), "a\\\"b\\\\\\u000a");
}
