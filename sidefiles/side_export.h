// Exports of a drive in formats that map and data tools read: the track as GPX 1.1, GeoJSON or CSV,
// and the acceleration as CSV with absolute UTC time and values in g. Used by cardexport on a PC
// and by the recordings page on the camera. Only usable fixes (status A, a position and a
// satellite time) go into a track.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "side_read.h"

enum SIDE_FORMAT { SIDE_FORMAT_GPX, SIDE_FORMAT_GEOJSON, SIDE_FORMAT_CSV };

// One recording's part of a track.
struct SideTrack {
  std::string name;  // the recording's base name
  char kind;         // 'N', 'E', 'P', 'M'
  std::vector<SideFix> fixes;
};

// One recording's acceleration: its samples and the UTC time of its first one.
struct SideAccelTrack {
  std::string name;
  int64_t start_utc_ms;
  std::vector<SideAccel> samples;
};

// Appends the track (one GPX track, GeoJSON feature or run of CSV rows per recording) to *out.
// Returns the number of points written.
size_t SIDE_WriteTrack(SIDE_FORMAT format, const std::vector<SideTrack> &tracks, std::string *out);
// Appends the acceleration CSV: a header, then per sample its UTC time, its time in the recording
// (ms), x, y, z in g and the recording's name. Returns the number of rows.
size_t SIDE_WriteAccelCsv(const std::vector<SideAccelTrack> &tracks, std::string *out);
// ms since 1970 UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string SIDE_IsoTime(int64_t utc_ms);
// Text made safe for XML and JSON strings (our names are plain, this keeps any other text so).
std::string SIDE_XmlEscape(const std::string &s);
std::string SIDE_JsonEscape(const std::string &s);
