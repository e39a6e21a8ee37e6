// The recordings page's program against a small card: the list, files with byte ranges, the charts'
// data, exports, and hostile requests (traversal in every parameter, huge and malformed queries, a
// link planted on the card, a recording deleted while it is sent), each with a clean answer.
#include "recpage_core.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// "[label]$BODY*CS" with its checksum.
std::string sentence(uint64_t label, const std::string &body) {
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char cs[8];
  snprintf(cs, sizeof cs, "*%02X", x);
  return "[" + std::to_string(label) + "]$" + body + cs + "\n\n";
}

struct Reply {
  int status;
  std::string head, body;
};

class RecPageTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/recpage_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/Roadlens/Record";
    ASSERT_EQ(mkdir((root_ + "/Roadlens").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    for (int i = 0; i < 1000; i++) video_ += static_cast<char>(i % 251);
    put("20240501_100000_N.mp4", video_);
    std::string g3f;
    // Ten samples 100 ms apart: x = 100 counts (0.78125 g), y = 0, z = 128 (1 g).
    for (int i = 0; i < 10; i++)
      g3f += std::string{0, 0, static_cast<char>(i * 100 >> 8), static_cast<char>(i * 100 & 0xff), 0, 100, 0, 0, 0,
                         static_cast<char>(0x80)};
    put("20240501_100000_N.3gf", g3f);
    // Labels in the camera's local time (10:00), satellite time in UTC (01:00): a zone 9 h ahead.
    put("20240501_100000_N.gps",
        sentence(1714557600000ull, "GPRMC,010000.000,A,3730.0000,N,12700.6000,E,19.4,45.0,010524,,,A") +
            sentence(1714557601000ull, "GPRMC,010001.000,A,3730.0100,N,12700.6000,E,19.4,45.0,010524,,,A"));
    put("20240502_080000_E.mp4", "x");
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0); }
  void put(const std::string &name, const std::string &bytes) {
    FILE *f = fopen((dir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  Reply ask(const std::string &query, const std::string &range = "", const std::string &method = "GET",
            FILE *out = nullptr) {
    RecPageRequest r{method, query, range, dir_, root_ + "/Roadlens/Config/config.ini"};
    FILE *f = out ? out : tmpfile();
    Reply rep;
    rep.status = recpage_handle(r, f);
    fflush(f);
    rewind(f);
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    if (!out) fclose(f);
    size_t sep = all.find("\r\n\r\n");
    rep.head = all.substr(0, sep);
    rep.body = sep == std::string::npos ? "" : all.substr(sep + 4);
    EXPECT_EQ(rep.head.compare(0, 8 + 3, "Status: " + std::to_string(rep.status)), 0) << rep.head;
    return rep;
  }
  std::string root_, dir_, video_;
};

}  // namespace

TEST_F(RecPageTest, TheListHasEveryRecordingWithItsKindAndSideFiles) {
  Reply r = ask("list");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"name\":\"20240501_100000_N\",\"kind\":\"normal\",\"day\":\"20240501\","
                        "\"start\":\"2024-05-01 10:00:00\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"length_ms\":1000,\"mp4\":true,\"bytes\":1270,\"accel\":true,\"gps\":true}"),
            std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"20240502_080000_E\",\"kind\":\"event\""), std::string::npos) << r.body;
  EXPECT_EQ(ask("list", "", "HEAD").body, "");
}

TEST_F(RecPageTest, ByteRangesServeThePartAskedForSoThatAPlayerCanSeek) {
  struct Case {
    const char *range;
    int status;
    size_t from, len;
    const char *content_range;
  } cases[] = {
      {"", 200, 0, 1000, nullptr},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
      {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, nullptr},  // several ranges: the whole file
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=5-2", 416, 0, 0, "bytes */1000"},
      {"bytes=x-2", 416, 0, 0, "bytes */1000"},
      {"bytes=99999999999999999999999-", 416, 0, 0, "bytes */1000"},
  };
  for (const Case &c : cases) {
    Reply r = ask("file=20240501_100000_N.mp4", c.range);
    ASSERT_EQ(r.status, c.status) << c.range;
    if (c.content_range) {
      EXPECT_NE(r.head.find(std::string("Content-Range: ") + c.content_range), std::string::npos) << c.range;
    }
    if (c.status != 416) {
      EXPECT_EQ(r.body, video_.substr(c.from, c.len)) << c.range;
      EXPECT_NE(r.head.find("Content-Type: video/mp4"), std::string::npos);
      EXPECT_NE(r.head.find("Accept-Ranges: bytes"), std::string::npos);
    }
  }
}

TEST_F(RecPageTest, AnOpenRangeIsAnsweredInPiecesAndADownloadWhole) {
  std::string big(3u << 20, 'v');
  put("20240501_110000_N.mp4", big);
  Reply r = ask("file=20240501_110000_N.mp4", "bytes=0-");
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 2u << 20);
  EXPECT_NE(r.head.find("Content-Range: bytes 0-2097151/3145728"), std::string::npos) << r.head;
  r = ask("file=20240501_110000_N.mp4", "bytes=2097152-");
  EXPECT_EQ(r.body.size(), 1u << 20);
  r = ask("file=20240501_110000_N.mp4&dl=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_NE(r.head.find("Content-Disposition: attachment; filename=\"20240501_110000_N.mp4\""), std::string::npos);
}

TEST_F(RecPageTest, HostileRequestsGetCleanErrorsAndNothingOutsideTheRecordings) {
  ASSERT_EQ(symlink("/etc/passwd", (dir_ + "/20240503_100000_N.mp4").c_str()), 0);
  put("../secret.mp4", "secret");
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"file=../../etc/passwd", 400},
      {"file=..%2F..%2Fetc%2Fpasswd", 400},
      {"file=20240501_100000_N.mp4/../../secret.mp4", 400},
      {"file=/etc/passwd", 400},
      {"file=20240501_100000_N.txt", 404},
      {"file=20240501_100000_N.mp", 400},
      {"file=20240503_100000_N.mp4", 404},  // a link planted on the card is not followed
      {"file=20240501_110000_N.mp4", 404},
      {"file=20240502_080000_E.gps", 404},
      {"accel=../../etc/passwd", 400},
      {"track=20240501_100000_N/..", 400},
      {"track=20240502_080000_E", 404},
      {"export=gpx&recording=../../x", 400},
      {"export=gpx&day=../../etc", 400},
      {"export=gpx&day=19990101", 404},
      {"export=sh&recording=20240501_100000_N", 400},
      {"export=gpx&recording=20240501_100000_N&day=20240501", 400},
      {"file=20240501_100000_N.mp4&file=x", 400},
      {"file=20240501_100000_N.mp4;ls", 400},
      {"file=" + std::string(300, 'A'), 414},
      {"list=" + std::string(5000, '1'), 414},
      {"", 400},
      {"what", 400},
  };
  for (const Case &c : cases) {
    Reply r = ask(c.query);
    EXPECT_EQ(r.status, c.status) << c.query.substr(0, 80);
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << c.query.substr(0, 80);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(ask("list", "", "POST").status, 405);
  EXPECT_EQ(ask("list", "", "DELETE").status, 405);
  RecPageRequest none{"GET", "list", "", "", ""};
  FILE *f = tmpfile();
  EXPECT_EQ(recpage_handle(none, f), 503);
  fclose(f);
}

namespace {
// An output that deletes the recording at its first write: the card space manager making room
// while the recording is sent.
struct Deleting {
  std::string path, got;
  bool deleted = false;
};
ssize_t deleting_write(void *c, const char *buf, size_t n) {
  auto *d = static_cast<Deleting *>(c);
  if (!d->deleted) d->deleted = unlink(d->path.c_str()) == 0;
  d->got.append(buf, n);
  return static_cast<ssize_t>(n);
}
}  // namespace

TEST_F(RecPageTest, ARecordingDeletedWhileSentIsSentWholeAndThenIsGone) {
  Deleting d{dir_ + "/20240501_100000_N.mp4", "", false};
  cookie_io_functions_t io{nullptr, deleting_write, nullptr, nullptr};
  FILE *out = fopencookie(&d, "w", io);
  ASSERT_NE(out, nullptr);
  setvbuf(out, nullptr, _IONBF, 0);
  RecPageRequest r{"GET", "file=20240501_100000_N.mp4", "", dir_, ""};
  EXPECT_EQ(recpage_handle(r, out), 200);
  fclose(out);
  EXPECT_TRUE(d.deleted);
  EXPECT_EQ(d.got.substr(d.got.find("\r\n\r\n") + 4), video_);
  EXPECT_EQ(ask("file=20240501_100000_N.mp4").status, 404);
  EXPECT_EQ(ask("accel=20240501_100000_N").status, 200);  // its side files are still there
}

TEST_F(RecPageTest, ChartsAndExportsComeFromTheSideFiles) {
  Reply a = ask("accel=20240501_100000_N");
  ASSERT_EQ(a.status, 200);
  // Without a config.ini, the default thresholds (114, 101, 101 counts).
  EXPECT_NE(a.body.find("\"threshold_g\":[0.89062,0.78906,0.78906]"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("[0,0.7812,0.0000,1.0000],[100,0.7812"), std::string::npos) << a.body;
  Reply t = ask("track=20240501_100000_N");
  ASSERT_EQ(t.status, 200);
  EXPECT_NE(t.body.find("\"points\":[[0,37.5000000,127.0100000,35.9,0.0],[1000,37.5001667"), std::string::npos)
      << t.body;
  Reply g = ask("export=gpx&recording=20240501_100000_N");
  ASSERT_EQ(g.status, 200);
  EXPECT_NE(g.head.find("Content-Disposition: attachment; filename=\"20240501_100000_N.gpx\""), std::string::npos);
  EXPECT_NE(g.body.find("<trkpt lat=\"37.5001667\" lon=\"127.0100000\"><time>2024-05-01T01:00:01.000Z"),
            std::string::npos) << g.body;
  Reply c = ask("export=accel&day=20240501");
  ASSERT_EQ(c.status, 200);
  EXPECT_NE(c.body.find("2024-05-01T01:00:00.200Z,200,0.78125,0.00000,1.00000,20240501_100000_N"), std::string::npos)
      << c.body;
}
