// The recordings page's program: the CGI that the camera's web server runs for the page. It lists
// the recordings on the card, serves a recording's files (with byte ranges, so that a player can
// seek), its acceleration and track as JSON for the charts, and the exports (GPX, GeoJSON, CSV)
// of a recording, a day or the whole card. It only reads, and only the files of the card's
// Record folder whose names are recordings' names; every other request gets a clean error.
//
// Requests (GET or HEAD, query string only):
//   ?list                                   the recordings, JSON
//   ?file=NAME.mp4|NAME.3gf|NAME.gps[&dl=1] a recording's file (Range: bytes=... honoured)
//   ?accel=NAME                             acceleration in g with the impact thresholds, JSON
//   ?track=NAME                             the track, JSON
//   ?export=gpx|geojson|csv|accel[&recording=NAME|&day=YYYYMMDD]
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
};

// Answers one request on `out` (CGI response: headers with Status, then the body). Returns the
// HTTP status sent.
int recpage_handle(const RecPageRequest &req, FILE *out);
