// The recordings page's program: the CGI that the camera's web server runs for the page. It lists
// the recordings on the card, serves a recording's files (with byte ranges, so that a player can
// seek), its acceleration and track as JSON for the charts, and the exports (GPX, GeoJSON, CSV)
// of a recording, a day or the whole card. It only reads, and only the files of the card's
// Record folder whose names are recordings' names; every other request gets a clean error.
//
// Only the camera's owner sees the footage: every request must carry the camera's web login
// (`web_id`, `web_pw`) by HTTP Basic authentication; a missing or wrong one is answered 401 and
// logged, and after a few wrong ones in a row every attempt is refused unchecked for a while that
// doubles with each further failure.
//
// Requests (GET or HEAD, query string only):
//   ?list[&day=YYYYMMDD]                    the days with their counts, and the recordings of one
//                                           day (the newest unless asked), JSON
//   ?file=NAME.mp4|NAME.3gf|NAME.gps[&dl=1] a recording's file (Range: bytes=... honoured); the
//                                           video of a recording being written or cut off and not
//                                           yet repaired is refused (409)
//   ?accel=NAME                             acceleration in g with the impact thresholds, JSON
//   ?track=NAME                             the track, JSON
//   ?export=gpx|geojson|csv|accel[&recording=NAME|&day=YYYYMMDD]
//   ?events=YYYYMMDD                        the day's event recordings (impact, parking, manual)
//                                           with their side files, as one ZIP file
#pragma once

#include <stdio.h>

#include <string>

constexpr size_t RECPAGE_QUERY_MAX = 256;  // characters of a query string at most

struct RecPageRequest {
  std::string method;      // REQUEST_METHOD
  std::string query;       // QUERY_STRING
  std::string range;       // HTTP_RANGE ("" none)
  std::string record_dir;  // the card's Record folder as this process reaches it ("" no card)
  std::string config_ini;  // the card's config.ini (for the impact thresholds), may not exist
  std::string authorization;  // HTTP_AUTHORIZATION ("" none)
  std::string remote;         // REMOTE_ADDR, for the log
  std::string login_id, login_pw;  // the camera's web login, the password deciphered
  std::string login_state;    // file counting failed logins ("" none: failures are not slowed)
  void (*log)(const char *line) = nullptr;  // where refused logins are reported (null: nowhere)
  int64_t now_s = 0;          // the clock (s since 1970) for the login's wait and a file's age; 0: time()
};

constexpr int RECPAGE_LOGIN_FREE_TRIES = 5;  // wrong logins in a row answered at once
constexpr int RECPAGE_LOGIN_WAIT_MAX_S = 60; // longest refusal after repeated failures
constexpr int RECPAGE_LOGIN_FORGET_S = 900;  // failures older than this are forgotten
constexpr int RECPAGE_WRITING_S = 30;        // an unindexed newest file changed this recently is being written

// Answers one request on `out` (CGI response: headers with Status, then the body). Returns the
// HTTP status sent.
int recpage_handle(const RecPageRequest &req, FILE *out);
