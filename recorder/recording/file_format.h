// The recording state record `BBFileFormat` (one instance, `bb_ff`), shared by the recording
// thread, the MP4 writer, the recording-file code, the side-file writers and the card space
// manager; and the MP4 writer's track and sample-table records.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

enum CODEC_TYPE {
  PM_CODEC_TYPE_MPEG4 = 0,
  PM_CODEC_TYPE_H263 = 1,
  PM_CODEC_TYPE_H264 = 2,
  PM_CODEC_TYPE_AAC = 3,
  PM_CODEC_TYPE_AMR_NB = 4,
  PM_CODEC_TYPE_EVRC = 5,
  PM_CODEC_TYPE_QCELP = 6,
};

enum StreamID {
  VIDEO_STREAM = 0,
  AUDIO_STREAM = 1,
};

enum FILE_TYPE {
  NORMAL_RECORDING_FILE = 1,  // "_N"
  PARKING_EVENT_FILE = 2,     // "_P"
  MANUAL_EVENT_FILE = 3,      // "_M" (named, never produced)
  SEN_3G_EVENT_FILE = 4,      // "_E"
};

// One block of sample-table memory: entries are stored big-endian at pData + unOffset.
struct ML_MP4_BOX_NODE {
  unsigned char *pData;     // start of the entries
  uint32_t unOffset;        // bytes filled
  unsigned char *pDataOrg;  // the block as allocated (to rewind)
  ML_MP4_BOX_NODE *pNext;   // always null: one node per table
};

// One sample table.
struct ML_MP4_BOX_BUFFER {
  ML_MP4_BOX_NODE *pHead, *pTail;
  uint32_t unBufferSize;    // bytes allocated for the block
};

// State of one track inside the current file. Times are ms relative to the file's first sample.
struct ML_MP4_TRAK {
  uint32_t unPrevTimestamp;       // relative time of the previous sample
  uint32_t unExpectedNextOffset;  // file offset just after the previous sample's data
  uint32_t unSampleNumber;        // samples pushed into this file
  uint32_t unSTTS_EntryCount, unSTTS_SampleCount, unSTTS_SampleDelta;
  ML_MP4_BOX_BUFFER STTS_Buffer;  // 8 bytes per entry
  uint32_t unSTSZ_SampleSize, unSTSZ_SampleCount;
  ML_MP4_BOX_BUFFER STSZ_Buffer;  // 4 bytes per sample
  uint32_t unSTSC_EntryCount, unSTSC_FirstChunk, unSTSC_SamplesPerChunk;
  ML_MP4_BOX_BUFFER STSC_Buffer;  // 12 bytes per entry
  uint32_t unSTCO_EntryCount;
  ML_MP4_BOX_BUFFER STCO_Buffer;  // 4 bytes per chunk
  uint32_t unSTSS_EntryCount;
  ML_MP4_BOX_BUFFER STSS_Buffer;  // 4 bytes per key frame (video only)
  uint32_t unDuration;            // relative time of the last sample
  uint32_t unCapacity;            // entries each table can hold (allocated once per run)
};

// Where the writer's bytes go. The recorder writes to the open file (`curr_fp`) through the
// platform's card calls; tests hand the writer a memory or a failing sink instead. Both calls
// behave like writev(2) and pwrite(2): bytes written, or -1 with errno set.
struct ML_MP4_SINK {
  virtual ~ML_MP4_SINK() = default;
  virtual ssize_t Writev(const struct iovec *iov, int iovcnt) = 0;  // append at the end
  virtual ssize_t Pwrite(const void *buf, size_t len, uint64_t offset) = 0;  // patch in place
  virtual int Sync() { return 0; }  // like fsync(2): what was written is on the medium
};

struct BBFileFormat {
  // ---- MP4 writer ----
  int curr_fp;                 // descriptor of the open MP4 file, -1 when none
  ML_MP4_SINK *pSink;          // when set, the writer's bytes go here instead of curr_fp
  uint32_t unOffset;           // length of the file as written so far
  uint32_t unMDATStartOffset;  // offset of the mdat box's size field
  uint64_t ulRecordStartTime, ulRecordEndTime;  // ms: first and latest sample of the file
  uint64_t video_start_time;   // ms since 1970 UTC: frame that opened the file (sttm)
  uint32_t unMaxRecordTime;    // s: capacity of the sample tables
  CODEC_TYPE VideoCodecType, AudioCodecType;
  uint16_t uwVideoStreamID, uwAudioStreamID;
  ML_MP4_TRAK *pVideoTrak, *pAudioTrak;  // null when not configured
  uint16_t uwWidth, uwHeight;  // pixels
  uint16_t uwChannelCount, uwBitPerSample;
  uint32_t unSamplingRate;     // Hz
  uint32_t unVideoFrequency, unAudioFrequency;
  uint8_t uiVideoProfile, uiVideoLevel, uiNalLengthSize, uiAudioProfile, uiAudioLevel;
  uint32_t sps_len;
  unsigned char sps_data[128];
  uint32_t pps_len;
  unsigned char pps_data[128];
  bool bFirstIFrame;           // the file header has been written

  // ---- recording files ----
  char file_date[200];         // path of the current recording without extension
  uint32_t file_start_time;    // s since 1970
  uint64_t curr_file_end_time; // ms
  int fp_3g, fp_gps;

  // ---- recording controller ----
  uint64_t vidLasttimeStamp, sen3gLasttimeStamp, gpsLasttimeStamp;  // ms
  unsigned sen3g_buff_idx, gps_buff_idx;
  uint64_t ull_3g_start_time;  // ms
  char normal_recording, Event_alarm, storage_shortage, overwrite;
  int normal_recording_filesize, g3_event_recording_filesize;  // minutes
  unsigned maxVidFrameBufCnt;
  unsigned vid_bitrate;        // bit/s
  unsigned vid_width, vid_height, vid_fps;
  unsigned aud_bitrate, aud_num_channel, aud_sampling_rate, aud_bits_per_sample;
};

extern BBFileFormat bb_ff;
