// The simulated AV server's media: H.264, AAC and JPEG loops encoded by FFmpeg at build time,
// loaded and reshaped into the frames the camera's encoder would deliver.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct MediaFrame {
  std::vector<uint8_t> bytes;
  bool key;  // H.264: IDR frame (SPS and PPS in front of it)
};

// One H.264 loop: every frame one access unit with 4-byte start codes, one slice, no SEI; IDR
// frames carry SPS and PPS in front of the slice.
struct VideoClip {
  std::string name;   // file name
  int width = 0;      // pixels
  int height = 0;
  int fps = 0;        // frames per second
  double kbps = 0;    // measured bit rate, kbit/s
  std::vector<uint8_t> header;  // SPS and PPS with start codes
  std::vector<MediaFrame> frames;
};

// AAC-LC raw frames (ADTS headers removed).
struct AudioClip {
  std::string name;
  int sample_rate = 0;  // Hz
  int channels = 0;
  std::vector<uint8_t> config;  // AudioSpecificConfig, 2 bytes
  std::vector<MediaFrame> frames;
};

// Reshapes an Annex B stream: drops SEI, AUD and filler units, writes 4-byte start codes, puts the
// latest SPS and PPS in front of each IDR slice. false with a message when no frame is found.
bool video_from_annexb(const std::vector<uint8_t> &in, VideoClip *clip, std::string *err);
// Splits an ADTS stream into raw frames; false on a broken header or a format other than AAC-LC.
bool audio_from_adts(const std::vector<uint8_t> &in, AudioClip *clip, std::string *err);

// Folder of the media: $ROADLENS_MEDIA, else the board's "media" link, else the build's folder.
std::string media_dir();

// The loops of one size word ("1080p", "720p", "d1"), profile ("baseline", "high") and frame rate,
// with their measured bit rates (kbit/s).
struct VideoVariant {
  std::string name;
  double kbps;
};
std::vector<VideoVariant> video_variants(const std::string &dir, const std::string &res,
                                         const std::string &profile, int fps);
// Index of the variant whose bit rate is nearest to `kbps` by ratio; -1 when there is none.
int nearest_variant(const std::vector<VideoVariant> &v, double kbps);

// Picks and loads the loop of the given size word ("1080p", "720p", "d1"), profile ("baseline",
// "high") and frame rate whose measured bit rate is nearest to `kbps` (by ratio).
bool load_video(const std::string &dir, const std::string &res, const std::string &profile,
                int fps, double kbps, VideoClip *clip, std::string *err);
bool load_audio(const std::string &path, AudioClip *clip, std::string *err);
// Loads "jpeg_001.jpg", "jpeg_002.jpg", ... of the folder.
bool load_jpegs(const std::string &dir, std::vector<MediaFrame> *pictures, std::string *err);

bool read_file(const std::string &path, std::vector<uint8_t> *out);
