// Frame intake: takes each frame of the AV server's main video stream and each audio frame in
// serial order, gives it a continuous 64-bit timestamp (ms since 1970 UTC), strips the H.264
// parameter sets from key frames (keeping a copy for the MP4 writer) and stores both streams in
// the frame ring buffer, from which the recording thread writes files. A frame stays locked in the
// AV server until the next one of its stream has been taken. When the ring buffer refuses frames
// for too long, the card is taken to have stalled and the application is asked to stop.
//
// Runs on one thread at a time: the main thread, or before it a start-up thread that runs the
// intake from the AV server's start (capture_start_early) and hands over when it has ended.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "bb_buffer.h"

struct AV_DATA;
struct MainBB;

// The frame ring buffer of the recorder.
extern BB_BUFFER_INST *g_pBufferInst;

// Latest SPS and PPS seen in a key frame, without start codes.
struct SPSPPS_INFO {
  unsigned char sps_data[128];
  unsigned char pps_data[128];
  uint32_t sps_len;
  uint32_t pps_len;
};
extern SPSPPS_INFO spspps_info;
// Guards spspps_info: the intake rewrites it on every key frame while the recording thread copies
// it when it opens a file. Readers use spspps_copy.
extern pthread_mutex_t spspps_mutex;
void spspps_copy(SPSPPS_INFO *out);

extern int captureV_stop_flag, captureA_stop_flag;  // consecutive refusals of the ring buffer
extern int Audio_Serial_Start, Video_Serial_Start;
extern int IsFirst;                                 // 1: no key frame taken yet
extern unsigned long long timestamp_high32;         // high 32 bits of the last wall-clock reading

// Refusals in a row after which the card is taken to have stalled.
constexpr int CAPTURE_STALL_REFUSALS = 600;
// Frames stored in the ring buffer: seconds of capacity, extra bit rate for audio (bit/s).
constexpr unsigned CAPTURE_BUFFER_SECONDS = 15;
constexpr unsigned CAPTURE_AUDIO_BPS = 24000;
// The intake takes video frames in batches of this many ms (three frames at 30 fps): it sleeps
// until the batch's last frame is due and then takes its frames in a row. The ring's reader can
// wait for a batch (BB_BUFFER_WaitNewNodes, capture_batch_frames) instead of waking for each
// frame, at most CAPTURE_READER_WAIT_MS: longer than a batch, so that a wait ends with a batch,
// not just before it, and short enough that a reader sees a stop promptly.
constexpr unsigned CAPTURE_BATCH_MS = 100;
constexpr unsigned CAPTURE_READER_WAIT_MS = 150;

// Settings the intake takes from the application state and the configuration.
struct VIDEO_CAPTURE_SETUP {
  unsigned bit_rate;      // video target, kbit/s
  unsigned frame_rate;    // frames per second
  int brightness;
  int no_overlay_text;    // 1: no time stamp in the picture
  int gps_enable;         // 1: GPS fitted (else the speed overlay is forced to type 2)
  int *speed_type;        // the configuration's speed overlay type (may be rewritten)
  unsigned aud_enable;    // 1: take and record audio
};

// The capture part of the recorder's video_init(MainBB *): programs the AV server's capture
// settings and creates the ring buffer (video bit rate plus 24 kbit/s of audio, 15 s). 0, or the
// ring buffer's failure code. video_init itself (with the application state) clears the motion
// flag first (mod_status_clear), fills this record from main_bb, configures motion detection
// (motion_init), calls this, and then starts the acceleration and motion threads right after it
// with sensors_start_threads(&main_bb) (recorder/sensors/motion.h): that is their one call site.
int video_capture_setup(const VIDEO_CAPTURE_SETUP *setup);

// The intake started with the AV server, before the rest of the recorder (video_init) is ready:
// creates the ring buffer as video_capture_setup does and takes the stream settings, so that
// video_get can run at once (on a thread of the start-up until the main thread takes over; the
// ring and these settings then stay, video_capture_setup only programs the AV server). The first
// booking reaches back up to CAPTURE_EARLY_BACK_S seconds for frames the AV server holds. 0, or
// the ring buffer's failure code.
int capture_start_early(unsigned bit_rate, unsigned frame_rate, unsigned aud_enable);
constexpr unsigned CAPTURE_EARLY_BACK_S = 2;
// Sets Video_Serial_Start from the main stream's current frame (30 frames back once audio runs).
void WaitVideoStart();
// One step of the intake loop: takes a video and an audio frame and stores them. 0; -1 fatal; or
// an errno value after a stop reason was set (stall rule).
int video_get(MainBB *pMainBB);
// The next video frame (bytes valid until the next call). 0, or -1 when the stream header cannot
// be read or the application is stopping. IsClean != 0 releases the held frame and starts over.
int GetVideoInterface(char **pAddr, int *pSize, int *IsKey, unsigned long long *ptime, int IsClean);
// The next audio frame. 0, or -1 when none is ready yet. IsClean != 0 releases the held frame.
int GetAudioInterface(char **pAddr, int *pSize, unsigned long long *ptime, int IsClean);
// Offset of the first slice NAL unit (0 if none); copies SPS and PPS of a key frame.
int GetHeaderInfo(AV_DATA *pData);
// Low 32 bits of the wall clock in ms; the high 32 bits go to timestamp_high32.
unsigned AV_GetTimeStamp();
// Releases both streams and deletes the ring buffer.
void video_close(MainBB *pMainBB);

// Whether audio is taken (set by video_capture_setup from aud_enable).
extern unsigned capture_aud_enable;
// Frames per second of the main stream (set by video_capture_setup): the intake sleeps until the
// next frame is due (the last frame's stamp plus one period) instead of polling for it.
extern unsigned capture_frame_rate;
// Video frames in one of the intake's batches at that rate (1 at 10 frames a second or fewer).
unsigned capture_batch_frames();
// What the intake did, for diagnostics and benchmarks (main thread only).
struct CAPTURE_COUNTERS {
  unsigned long long video_frames = 0, audio_frames = 0;      // frames taken
  unsigned long long video_requests = 0, audio_requests = 0;  // lock requests made
  unsigned long long sleeps = 0;                              // waits for a due frame or a retry
};
extern CAPTURE_COUNTERS capture_counters;
// Forgets every stream state (for a fresh start of the intake and for tests).
void video_capture_reset();
