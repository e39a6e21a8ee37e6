// Client side of the AV server's message protocol (the "Vidra" interface).
//
// Every request is one fixed-size record sent on the control queue (key 0x12345) with type 1 and
// answered by the AV server with the client's process id as type. All threads of a process share
// that reply type, so a process-wide lock makes each send and its receive one exchange: replies
// never cross between threads. Calls return the AV server's `ret` unless stated otherwise.
#pragma once

#include <pthread.h>

#include "vidra_msg.h"

typedef pthread_mutex_t *SemHandl_t;

// Library state, process-wide.
extern int gProcId;                 // this process's id (reply type); 1 when not initialised
extern int qid;                     // control queue id
extern int audQid;                  // audio notification queue id
extern SemHandl_t hndlVidraDrvSem;  // the exchange lock, nullptr when none
extern int Testflag;                // 1 once the CMEM device is open

// ---- set-up and tear-down ------------------------------------------------------------------
// Accepts process ids 1..20; opens CMEM (once), creates the exchange lock (once) and opens both
// queues, creating them when they do not exist yet, and drops replies still queued for this
// process id. 0, or -1 with gProcId back at 1.
int VidraDrvInit(int proc_id);
// Destroys the lock and closes CMEM; an exchange still in flight gives up at once. Returns 0.
int VidraDrvExit(void);
// Ids 1..14 are taken, anything else becomes 1 (not used by the recorder).
void VidraDrv_SetProcId(int proc_id);
void VidraDrv_SaveQid(int id);

// ---- time limit of an exchange ----------------------------------------------------------------
// Every exchange (send and reply) ends within this many ms of real time; a reply that does not
// come in time makes the call fail, and a late reply is dropped by the next exchange.
constexpr int VIDRA_EXCHANGE_LIMIT_MS = 2000;
void VidraSetExchangeLimit(int ms);  // ms <= 0 restores the default
int VidraExchangeLimit(void);
// Counters of this process's link (for diagnostics and benchmarks).
struct VidraLinkStats {
  unsigned long exchanges;      // requests sent (with or without a reply)
  unsigned long timeouts;       // exchanges that ran out of time
  unsigned long stale_replies;  // replies dropped because they answered no current request
};
VidraLinkStats VidraGetLinkStats(void);

// ---- queues ----------------------------------------------------------------------------------
// Queue id of `key`, created with mode 0666 when missing; -1 on failure.
int Msg_Init(int key);
int Msg_Kill(int id);
// `size` is the record size on the camera (type word of 4 bytes included): size - 4 bytes move.
// Each call ends within the exchange time limit (-1 with errno ETIMEDOUT after it).
int Msg_Send(int id, void *pdata, int size);
int Msg_Rsv(int id, int type, void *pdata, int size);
int Msg_Send_Rsv(int id, int type, void *pdata, int size);

// ---- the exchange lock -----------------------------------------------------------------------
SemHandl_t MakeSem(void);
int SemWait(SemHandl_t h);
int SemRelease(SemHandl_t h);
int DestroySem(SemHandl_t h);

// ---- frame requests (used by the shared frame access) ----------------------------------------
// Physical address and size of the frame area; address 0 when the AV server refused.
MemInfo_t GetPhyMem(void);
// Tells the AV server to quit; no reply is awaited.
void SendQuitCmd(void);
// The newest frame of stream `fmt`; serial_no -1 when there is none.
FrameInfo_t GetCurrentFrame(int fmt);
// Waits for the next new frame of stream `fmt`; serial_no -1 on failure.
FrameInfo_t WaitNewFrame(int fmt);
// Pins frame (serial_no, format) of `pFrame`; every other field is filled from the answer.
int LockFrame(FrameInfo_t *pFrame);
// Releases a pinned frame; no reply is awaited.
void UnlockFrame(FrameInfo_t *pFrame);
// The media information, also stored in pFrame->format.
int GetMediaInfo(FrameInfo_t *pFrame);
// Offset and size of stream `fmt`'s header (stored in pFrame); returns the size.
int GetVolInfo(FrameInfo_t *pFrame, int fmt);
// Pins the newest key frame of `fmt` and describes it in pFrame; returns its serial, -1 when
// there is none, -2 on any other refusal.
int LockMpeg4IFrame(FrameInfo_t *pFrame, int fmt);

// ---- setters used by the recorder ------------------------------------------------------------
int SetStreamFramerate(int stream, int value);  // frames per second x 1000; stream 0, 1, other
int SetTStamp(int value);
int VidraSetMotion(VidraMotionPrm *prm);
int SetAvOsdTextEnable(int value);
int SetDisplayValue(int value);
int SetOSDEnable(int value);
int SetSpeedType(int value);
int SetSpeedEnable(int value);
int SetSpeedValue(int value);
int SetBrightControl(int value);
int EnableMotionDetect(int value);
int SetOsdLive(int value);
int SetOsdVoice(int value);  // 1 = sound recording off, 0 = on

// ---- the other setters of the interface ------------------------------------------------------
int SetOsdVod(int value);
int SetAudioAlarmFlag(int value);
int SetAudioAlarmValue(int value);
int SendForceIFrameMsg(int value);
int SetClipSnapLocation(int value);
int SetAvOsdLogoEnable(int value);
int SetAACBitrate(int value);
int SetHistEnable(int value);
int SetROIConfig(int value);
int SetBinningSkip(int value);
int SetPtz(int value);
int SetTvSystem(int value);
int Set2APriority(int value);
int SetImage2AType(int value);
int SetOSDWindow(int value);
int SetMirr(int value);
int SetJpgQuality(int value);
int SetSharpness(int value);
int SetSaturation(int value);
int SetContrast(int value);
int SetBrightness(int value);
int SetBacklight(int value);
int SetWhiteBalance(int value);
int SetDayNight(int value);
// Stream or channel selector 0, 1, 2 (-1 without a request for any other selector).
int SetVNFStatus(int stream, int value);
int SetEncBitrate(int stream, int value);  // bit/s; 0 main stream, otherwise the second stream
int SetCodecAdvPrmMsg(int id, CodecAdvPrm *prm);
int SetCodecROIMsg(int id, CodecROIPrm *prm);
int SetOSDPrmMsg(int id, OSDPrm *prm);
int SetDynRangePrmMsg(DynRangePrm *prm);
int SetDateTimeFormat(DateTimePrm *prm);
int SendFaceDetectMsg(FaceDetectParam *prm);
// Texts of at most 64 bytes (longer ones are cut).
int SetClipSnapName(const char *text, int length);
int SetAvOsdText(const char *text, int length);
// Sends MSG_CMD_POLLING, then throws away every other reply still waiting for this process.
int VidraPollingMsg(void);

// ---- audio notifications (audio queue, no exchange lock, main thread only) -------------------
void AudioNotifyAVServerStart(void);
void AudioNotifyAVServerEnd(void);
