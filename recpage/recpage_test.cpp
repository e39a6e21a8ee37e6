// The recordings page's program against a small card: the list, files with byte ranges, the charts'
// data, exports, and hostile requests (traversal in every parameter, huge and malformed queries, a
// link planted on the card, a recording deleted while it is sent), each with a clean answer.
#include "recpage_core.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

namespace {

// "[label]$BODY*CS" with its checksum.
std::string sentence(uint64_t label, const std::string &body) {
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char cs[8];
  snprintf(cs, sizeof cs, "*%02X", x);
  return "[" + std::to_string(label) + "]$" + body + cs + "\n\n";
}

uint32_t be(uint32_t v) { return __builtin_bswap32(v); }
std::string box(const char *type, const std::string &body) {
  uint32_t size = be(static_cast<uint32_t>(body.size() + 8));
  return std::string(reinterpret_cast<const char *>(&size), 4) + type + body;
}
// A recording's MP4 as the camera writes it, `total` bytes: ftyp, free with its start (sttm, local
// ms), mdat, and at the end its index (moov with mvhd of `length_ms`). Without the index, the mdat
// runs to the end with size 0, as in a file being written or cut off.
std::string mp4(size_t total, uint32_t length_ms, bool indexed, uint64_t start_ms = 1714557600000ull) {
  uint32_t hi = be(static_cast<uint32_t>(start_ms >> 32)), lo = be(static_cast<uint32_t>(start_ms));
  std::string head = box("ftyp", "isom" + std::string(4, '\0')) +
                     box("free", box("sttm", std::string(reinterpret_cast<char *>(&hi), 4) +
                                                 std::string(reinterpret_cast<char *>(&lo), 4)));
  std::string mvhd(100, '\0');
  uint32_t scale = be(1000), dur = be(length_ms);
  memcpy(&mvhd[12], &scale, 4);
  memcpy(&mvhd[16], &dur, 4);
  const std::string moov = indexed ? box("moov", box("mvhd", mvhd)) : "";
  std::string mdat_body(total - head.size() - 8 - moov.size(), '\0');
  for (size_t i = 0; i < mdat_body.size(); i++) mdat_body[i] = static_cast<char>(i % 251);
  std::string mdat = box("mdat", mdat_body);
  if (!indexed) mdat.replace(0, 4, std::string(4, '\0'));
  return head + mdat + moov;
}

const char *kLoginId = "roadlens";
const char *kLoginPw = "s3cret:pw";
std::string basic(const std::string &id_pw) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  for (size_t i = 0; i < id_pw.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(id_pw[i]) << 16;
    if (i + 1 < id_pw.size()) v |= static_cast<uint8_t>(id_pw[i + 1]) << 8;
    if (i + 2 < id_pw.size()) v |= static_cast<uint8_t>(id_pw[i + 2]);
    o += t[v >> 18 & 63];
    o += t[v >> 12 & 63];
    o += i + 1 < id_pw.size() ? t[v >> 6 & 63] : '=';
    o += i + 2 < id_pw.size() ? t[v & 63] : '=';
  }
  return "Basic " + o;
}
const std::string kGoodLogin = basic(std::string(kLoginId) + ":" + kLoginPw);

std::vector<std::string> g_log;
void capture(const char *line) { g_log.push_back(line); }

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
    video_ = mp4(1000, 1000, true);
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
  RecPageRequest request(const std::string &query, const std::string &range = "", const std::string &method = "GET") {
    RecPageRequest r{method, query, range, dir_, root_ + "/Roadlens/Config/config.ini"};
    r.authorization = kGoodLogin;
    r.login_id = kLoginId;
    r.login_pw = kLoginPw;
    r.remote = "192.168.1.20";
    r.log = capture;
    return r;
  }
  Reply ask(const std::string &query, const std::string &range = "", const std::string &method = "GET",
            FILE *out = nullptr) {
    return ask(request(query, range, method), out);
  }
  Reply ask(const RecPageRequest &r, FILE *out = nullptr) {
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

TEST_F(RecPageTest, TheListGivesTheDaysAndOneDaysRecordingsWithKindLengthAndState) {
  Reply r = ask("list");
  ASSERT_EQ(r.status, 200);
  // The days newest first with their counts; the newest day's recordings in full.
  EXPECT_NE(r.body.find("{\"days\":[\n{\"day\":\"20240502\",\"normal\":0,\"event\":1,\"parking\":0,\"manual\":0},\n"
                        "{\"day\":\"20240501\",\"normal\":1,\"event\":0,\"parking\":0,\"manual\":0}\n],"
                        "\"day\":\"20240502\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"20240502_080000_E\",\"kind\":\"event\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("20240501_100000_N\""), std::string::npos) << r.body;
  r = ask("list&day=20240501");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"name\":\"20240501_100000_N\",\"kind\":\"normal\",\"day\":\"20240501\","
                        "\"start\":\"2024-05-01 10:00:00\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"length_ms\":1000,\"mp4\":true,\"state\":\"whole\",\"bytes\":1270,\"accel\":true,"
                        "\"gps\":true}"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("20240502_080000_E"), std::string::npos) << r.body;
  EXPECT_EQ(ask("list&day=20240503").status, 404);
  EXPECT_EQ(ask("list&day=2024050").status, 400);
  EXPECT_EQ(ask("list", "", "HEAD").body, "");
}

// The length comes from the index at the file's end, found from the box headers; a file without an
// index is being written (the newest of its kind, changed within the last seconds) or cut off and
// not yet repaired, and its video is not served as a recording.
TEST_F(RecPageTest, AFileWithoutItsIndexIsMarkedRecordingOrCutAndItsVideoIsRefused) {
  const int64_t now = time(nullptr);
  put("20240501_100000_N.mp4", mp4(3u << 20, 61234, true));  // a long mdat beyond the first reads
  put("20240501_100100_N.mp4", mp4(5000, 0, false));         // cut, an older one of its kind
  put("20240501_100200_N.mp4", mp4(5000, 0, false));         // the newest normal one, growing
  put("20240501_100300_E.mp4", mp4(5000, 0, false));         // the newest event one, idle for long
  put("20240501_100300_E.3gf", std::string(10 * 40, '\0'));
  std::string cut_moov = mp4(5000, 9000, true);
  put("20240501_100400_P.mp4", cut_moov.substr(0, cut_moov.size() - 20));  // cut inside its index
  struct timeval old[2] = {{now - 600, 0}, {now - 600, 0}};
  ASSERT_EQ(utimes((dir_ + "/20240501_100300_E.mp4").c_str(), old), 0);
  ASSERT_EQ(utimes((dir_ + "/20240501_100400_P.mp4").c_str(), old), 0);
  RecPageRequest q = request("list&day=20240501");
  q.now_s = now;
  Reply r = ask(q);
  struct Case {
    const char *name, *state;
    int length_ms, file_status;
  } cases[] = {
      {"20240501_100000_N", "whole", 61234, 200},
      {"20240501_100100_N", "cut", 0, 409},
      {"20240501_100200_N", "recording", 0, 409},
      {"20240501_100300_E", "cut", 4000, 409},  // its length from its acceleration file
      {"20240501_100400_P", "cut", 0, 409},
  };
  for (const Case &c : cases) {
    const std::string want = std::string("\"name\":\"") + c.name + "\"";
    size_t at = r.body.find(want);
    ASSERT_NE(at, std::string::npos) << c.name << r.body;
    const std::string row = r.body.substr(at, r.body.find('}', at) - at);
    EXPECT_NE(row.find(std::string("\"state\":\"") + c.state + "\""), std::string::npos) << row;
    EXPECT_NE(row.find("\"length_ms\":" + std::to_string(c.length_ms) + ","), std::string::npos) << row;
    RecPageRequest f = request(std::string("file=") + c.name + ".mp4");
    f.now_s = now;
    Reply got = ask(f);
    EXPECT_EQ(got.status, c.file_status) << c.name << got.body;
    if (c.file_status == 409) {
      EXPECT_EQ(got.body.find("mdat"), std::string::npos);
    }
  }
  EXPECT_NE(ask("file=20240501_100200_N.mp4").body.find("still being recorded"), std::string::npos);
}

// Every request asks for the camera's web login: without it, or with a wrong one, nothing of the
// card is answered, and each refusal is logged (never with the password tried).
TEST_F(RecPageTest, WithoutTheCamerasLoginEveryRequestIsRefusedAndLogged) {
  put("20240501_100100_E.mp4", mp4(2000, 1000, true));
  const std::string queries[] = {"list", "list&day=20240501", "file=20240501_100000_N.mp4", "file=20240501_100000_N.3gf",
                                 "file=20240501_100000_N.gps", "file=20240501_100000_N.mp4&dl=1",
                                 "accel=20240501_100000_N", "track=20240501_100000_N", "export=gpx&day=20240501",
                                 "export=geojson&day=20240501", "export=csv&day=20240501", "export=accel&day=20240501",
                                 "export=gpx&recording=20240501_100000_N", "export=gpx", "events=20240501", "bogus"};
  const std::string logins[] = {"", basic(std::string(kLoginId) + ":wrong"), basic(std::string("admin:") + kLoginPw),
                                basic(kLoginId), "Basic !!!!", "Digest username=\"roadlens\"",
                                basic(std::string(kLoginId) + ":" + kLoginPw + "x"), basic(std::string(kLoginId) + ":")};
  for (const std::string &login : logins) {
    for (const std::string &q : queries) {
      for (const char *range : {"", "bytes=0-99"}) {
        g_log.clear();
        RecPageRequest r = request(q, range);
        r.authorization = login;
        Reply got = ask(r);
        EXPECT_EQ(got.status, 401) << q << " with " << login;
        EXPECT_NE(got.head.find("WWW-Authenticate: Basic realm=\"Roadlens camera\""), std::string::npos) << got.head;
        EXPECT_EQ(got.body.find("2024"), std::string::npos) << got.body;
        ASSERT_EQ(g_log.size(), 1u) << q;
        EXPECT_NE(g_log[0].find("EOUT_WEB_LOGIN"), std::string::npos);
        EXPECT_NE(g_log[0].find("from 192.168.1.20"), std::string::npos) << g_log[0];
        EXPECT_EQ(g_log[0].find(kLoginPw), std::string::npos) << g_log[0];
      }
    }
  }
  RecPageRequest head = request("file=20240501_100000_N.mp4", "", "HEAD");
  head.authorization.clear();
  EXPECT_EQ(ask(head).status, 401);
  // The login in any case of its scheme name, and the same requests answered.
  RecPageRequest r = request("export=gpx&day=20240501");
  r.authorization = "basic " + kGoodLogin.substr(6);
  EXPECT_EQ(ask(r).status, 200);
  EXPECT_EQ(ask("events=20240501").status, 200);
}

// After RECPAGE_LOGIN_FREE_TRIES wrong logins in a row, every attempt (the right one too) is refused
// unchecked for a wait that doubles with each further failure; a right login after the wait clears
// the count, and failures long past are forgotten.
TEST_F(RecPageTest, RepeatedWrongLoginsAreSlowed) {
  const std::string state = root_ + "/logins";
  int64_t now = 1700000000;
  auto attempt = [&](bool right) {
    RecPageRequest r = request("list");
    r.login_state = state;
    r.now_s = now;
    if (!right) r.authorization = basic(std::string(kLoginId) + ":guess");
    return ask(r);
  };
  for (int i = 1; i < RECPAGE_LOGIN_FREE_TRIES; i++) {
    Reply w = attempt(false);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.head.find("Retry-After"), std::string::npos) << i;
  }
  EXPECT_EQ(attempt(true).status, 200);  // the count starts again
  for (int i = 1; i <= RECPAGE_LOGIN_FREE_TRIES; i++) attempt(false);
  Reply w = attempt(true);  // within the wait: refused without a look at the login
  EXPECT_EQ(w.status, 401);
  EXPECT_NE(w.head.find("Retry-After: 1"), std::string::npos) << w.head;
  now += 1;
  EXPECT_EQ(attempt(false).head.find("Retry-After: 2") != std::string::npos, true);
  now += 2;
  EXPECT_NE(attempt(false).head.find("Retry-After: 4"), std::string::npos);
  for (int i = 0; i < 10; i++) {
    now += RECPAGE_LOGIN_WAIT_MAX_S;
    attempt(false);
  }
  now += 1;
  EXPECT_NE(attempt(true).head.find("Retry-After: "), std::string::npos);  // at most the longest wait
  now += RECPAGE_LOGIN_WAIT_MAX_S;
  EXPECT_EQ(attempt(true).status, 200);
  EXPECT_EQ(attempt(false).head.find("Retry-After"), std::string::npos);  // the count was cleared
  // Failures long past are forgotten.
  for (int i = 1; i < RECPAGE_LOGIN_FREE_TRIES; i++) attempt(false);
  now += RECPAGE_LOGIN_FORGET_S + 1;
  EXPECT_EQ(attempt(false).head.find("Retry-After"), std::string::npos);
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
  std::string big = mp4(3u << 20, 60000, true);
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
  RecPageRequest none = request("list");
  none.record_dir = "";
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
  EXPECT_EQ(recpage_handle(request("file=20240501_100000_N.mp4"), out), 200);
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

// A day's event recordings as one ZIP: every finished event recording with its side files, stored
// whole with their CRCs, the length announced up front; normal recordings and unfinished ones left out.
TEST_F(RecPageTest, ADaysEventsComeAsOneZipOfTheFinishedOnes) {
  const std::string ev = mp4(200000, 30000, true);
  put("20240501_100100_E.mp4", ev);
  put("20240501_100100_E.3gf", std::string(100, 'a'));
  put("20240501_100200_M.mp4", mp4(3000, 1000, true));
  put("20240501_100300_E.mp4", mp4(3000, 0, false));  // the newest impact, being written
  Reply r = ask("events=20240501");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.head.find("Content-Type: application/zip"), std::string::npos);
  EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("filename=\"20240501_events.zip\""), std::string::npos);
  // The end record and the central directory: names, sizes, CRCs and where each member starts.
  const std::string &z = r.body;
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(z[at]) | static_cast<uint8_t>(z[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  ASSERT_GT(z.size(), 22u);
  const size_t end = z.size() - 22;
  ASSERT_EQ(u32(end), 0x06054b50u);
  ASSERT_EQ(u16(end + 10), 3u);
  size_t at = u32(end + 16);
  std::map<std::string, std::string> want = {{"20240501_100100_E.mp4", ev},
                                             {"20240501_100100_E.3gf", std::string(100, 'a')},
                                             {"20240501_100200_M.mp4", mp4(3000, 1000, true)}};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(u32(at), 0x02014b50u);
    const std::string name = z.substr(at + 46, u16(at + 28));
    ASSERT_TRUE(want.count(name)) << name;
    const std::string &bytes = want[name];
    EXPECT_EQ(u32(at + 16), crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
    EXPECT_EQ(u32(at + 24), bytes.size());
    const size_t local = u32(at + 42);
    ASSERT_EQ(u32(local), 0x04034b50u);
    EXPECT_EQ(z.substr(local + 30 + name.size(), bytes.size()), bytes) << name;
    want.erase(name);
    at += 46 + name.size();
  }
  EXPECT_EQ(ask("events=20240502").status, 404);  // an event being written only... none finished
  EXPECT_EQ(ask("events=20240503").status, 404);
  EXPECT_EQ(ask("events=../x").status, 400);
  EXPECT_EQ(ask("events=20240501", "", "HEAD").body, "");
}
