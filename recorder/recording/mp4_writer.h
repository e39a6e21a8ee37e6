// MP4 writer: turns the frames of one recording into an MP4 file written strictly forwards:
// `ftyp`, `free` (copyright text, start time `sttm`, stream descriptions `mvrh`), then `mdat`
// with a 16-byte recovery header before every sample, and only at close the `moov` box with the
// sample tables, after which the sizes left open are patched. Until the close the `mdat` size is
// 0 (to the end of the file), so a file cut off by a power loss can be re-indexed from `mvrh` and
// the recovery headers. One H.264 video track (ID 1), at most one AAC audio track (ID 2), all
// times in ms (timescale 1000), all integers big-endian.
//
// The sample tables are allocated once per recording run (ML_MP4_SetStream) for the longest file
// and rewound between files; pushing a sample never allocates.
//
// Calling order per file (recording thread only): open the file (`curr_fp`, `unOffset` = 0),
// set `video_start_time` and the SPS/PPS; ML_MP4_PushSample for every frame in time order;
// WriteMoovBox; ML_MP4_ResetFile; close the descriptor.
#pragma once

#include <stdint.h>

#include "file_format.h"

// Frame rates (frames per second) the sample tables are sized for, per track.
constexpr uint32_t ML_MP4_VIDEO_MAX_FPS = 32;
constexpr uint32_t ML_MP4_AUDIO_MAX_FPS = 10;

// Configures one stream and allocates its tables (unMaxRecordTime must be set). 0, or -1 for a
// null instance, an unsupported codec or a failed allocation.
int ML_MP4_SetStream(BBFileFormat *pInst, uint16_t uwStreamID, CODEC_TYPE CodecType, uint16_t uwWidth,
                     uint16_t uwHeight, uint32_t unSamplingRate, uint16_t uwChannelCount,
                     uint16_t uwBitPerSample, uint8_t uiProfile, uint8_t uiLevel, uint8_t uiNalLengthSize,
                     uint32_t unFrequency);
// Appends one encoded frame (timestamp ms since 1970 UTC). 0 when written or skipped; negative on
// failure (write errors are classified like card writes).
int ML_MP4_PushSample(BBFileFormat *pInst, uint16_t uwStreamID, const unsigned char *pData, uint32_t unSize,
                      uint64_t ulTimestamp);
// Finishes the file: moov with the sample tables, then the mdat and moov sizes, then the file is
// synced to the card. 0, -1 when no track is configured, or the failing write's (or sync's) result.
int WriteMoovBox(BBFileFormat *pInst);
// Rewinds every table of a track (0, or -1 when a table is missing).
int ResetFixedSizeTrakMemory(ML_MP4_TRAK *pTrak, bool bSTSS);
// Frees one table's block and node and zeroes it.
void DeleteBufferMemory(ML_MP4_BOX_BUFFER *pBuffer);

// Prepares the next file, which begins with the key frame stamped start_ms (ms since 1970 UTC):
// the parameter sets it carries (each cut to the 128 bytes the header keeps) and a length of 0.
void ML_MP4_BeginFile(BBFileFormat *pInst, uint64_t start_ms, const unsigned char *sps, uint32_t sps_len,
                      const unsigned char *pps, uint32_t pps_len);

// Reset after close: rewinds both tracks' tables and zeroes their counters and bFirstIFrame.
// 0, or -1 when a track's table is missing (that track is then freed and its pointer nulled).
int ML_MP4_ResetFile(BBFileFormat *pInst);
// End of a recording run: frees every table and both tracks.
void ML_MP4_FreeStreams(BBFileFormat *pInst);

// The copyright text of the `cprt` box ("cprt " followed by the product, firmware version and
// language), as written into the next file header.
const char *ML_MP4_CopyrightText();

// Sinks for the writer's bytes. The descriptor sink writes to `*pFd` with the platform's card
// calls (so the card's faults apply); the recorder leaves `pSink` null and the writer uses it.
class ML_MP4_FdSink : public ML_MP4_SINK {
 public:
  explicit ML_MP4_FdSink(const int *pFd) : pFd_(pFd) {}
  ssize_t Writev(const struct iovec *iov, int iovcnt) override;
  ssize_t Pwrite(const void *buf, size_t len, uint64_t offset) override;
  int Sync() override;

 private:
  const int *pFd_;
};
