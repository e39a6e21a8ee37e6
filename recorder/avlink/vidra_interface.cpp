// Client side of the AV server's message protocol: queues, the exchange lock and every request.
#include "vidra_interface.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "platform/csl.h"

int gProcId = 1;
int qid = -1;
int audQid = -1;
SemHandl_t hndlVidraDrvSem = nullptr;
int Testflag = 0;

// Size of the camera's record for a body of `n` bytes (4-byte type word).
static constexpr int record_size(size_t body) { return static_cast<int>(body) + 4; }

// ---- queues ----------------------------------------------------------------------------------

int Msg_Init(int key) {
  int id = msgget(key, 0);
  if (id < 0) {
    id = msgget(key, IPC_CREAT | 0666);
    fprintf(stderr, "Creat queue id:%d\n", id);
  }
  fprintf(stderr, "queue id:%d\n", id);
  return id;
}

int Msg_Kill(int id) {
  int r = msgctl(id, IPC_RMID, nullptr);
  fprintf(stderr, "Kill queue id:%d\n", id);
  return r;
}

// A signal handler installed without SA_RESTART (the recorder's SIGTERM handler) interrupts a
// blocking queue call. Giving up there would leave the AV server's reply in the queue for the
// next exchange of the process, so interrupted calls are simply repeated.
int Msg_Send(int id, void *pdata, int size) {
  if (size < 4) return -1;
  int r;
  do {
    r = msgsnd(id, pdata, static_cast<size_t>(size - 4), 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

int Msg_Rsv(int id, int type, void *pdata, int size) {
  if (size < 4) return -1;
  ssize_t r;
  do {
    r = msgrcv(id, pdata, static_cast<size_t>(size - 4), type, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : static_cast<int>(r);
}

int Msg_Send_Rsv(int id, int type, void *pdata, int size) {
  int r = Msg_Send(id, pdata, size);
  if (r < 0) return r;
  return Msg_Rsv(id, type, pdata, size);
}

// ---- the exchange lock -----------------------------------------------------------------------

SemHandl_t MakeSem(void) {
  SemHandl_t h = static_cast<SemHandl_t>(malloc(sizeof(pthread_mutex_t)));
  if (h == nullptr) {
    fprintf(stderr, "Error: Not enough memory!!\n");
    return nullptr;
  }
  if (pthread_mutex_init(h, nullptr) != 0) {
    fprintf(stderr, "Error: Sem_Creat init faill!!\n");
    free(h);
    return nullptr;
  }
  return h;
}

int SemWait(SemHandl_t h) {
  if (h == nullptr) {
    fprintf(stderr, "Error: SemWait: Invalid Semaphore handler\n");
    return -1;
  }
  return pthread_mutex_lock(h);
}

int SemRelease(SemHandl_t h) {
  if (h == nullptr) {
    fprintf(stderr, "Error: SemRelease: Invalid Semaphore handler\n");
    return -1;
  }
  return pthread_mutex_unlock(h);
}

int DestroySem(SemHandl_t h) {
  if (h == nullptr) {
    fprintf(stderr, "Error: DestroySem: Invalid Semaphore handler\n");
    return -1;
  }
  pthread_mutex_lock(h);
  pthread_mutex_unlock(h);
  int r = pthread_mutex_destroy(h);
  if (r != 0) fprintf(stderr, "Error: Sem_kill faill!!\n");
  free(h);
  return r;
}

// ---- set-up and tear-down ----------------------------------------------------------------------

int VidraDrvInit(int proc_id) {
  if (proc_id < VIDRA_PROC_ID_MIN || proc_id > VIDRA_PROC_ID_MAX) {
    gProcId = 1;
    return -1;
  }
  gProcId = proc_id;
  fprintf(stderr, "%s: %d\n", __func__, proc_id);
  if (Testflag != 1) {
    if (CMEM_init() < 0) {
      gProcId = 1;
      return -1;
    }
  }
  Testflag = 1;
  if (hndlVidraDrvSem == nullptr) {
    hndlVidraDrvSem = MakeSem();
    if (hndlVidraDrvSem == nullptr) {
      CMEM_exit();
      Testflag = 0;
      gProcId = 1;
      return -1;
    }
  }
  qid = Msg_Init(VIDRA_MSG_KEY);
  audQid = Msg_Init(VIDRA_AUD_MSG_KEY);
  if (qid < 0 || audQid < 0) {
    DestroySem(hndlVidraDrvSem);
    hndlVidraDrvSem = nullptr;
    CMEM_exit();
    Testflag = 0;
    gProcId = 1;
    return -1;
  }
  return 0;
}

int VidraDrvExit(void) {
  fprintf(stderr, "%s: %d\n", __func__, gProcId);
  gProcId = 1;
  if (hndlVidraDrvSem != nullptr) {
    DestroySem(hndlVidraDrvSem);
    hndlVidraDrvSem = nullptr;
  }
  if (Testflag == 1) CMEM_exit();
  Testflag = 0;
  return 0;
}

void VidraDrv_SetProcId(int proc_id) {
  gProcId = (proc_id >= 1 && proc_id <= 14) ? proc_id : 1;
}

void VidraDrv_SaveQid(int id) { qid = id; }

// ---- the request/reply exchange ---------------------------------------------------------------

static void msg_prepare(MSG_BUF *m, int cmd) {
  memset(m, 0, sizeof(*m));
  m->Des = VIDRA_SERVER_ID;
  m->body.cmd = cmd;
  m->body.Src = gProcId;
}

// One request and its reply under the exchange lock. -1 when the queue failed (the record then
// keeps what was sent, so `ret` reads 0 and frame fields are unchanged).
static int msg_exchange(MSG_BUF *m) {
  SemWait(hndlVidraDrvSem);
  int r = Msg_Send_Rsv(qid, gProcId, m, record_size(VIDRA_MSG_BODY));
  SemRelease(hndlVidraDrvSem);
  return r < 0 ? -1 : 0;
}

// A request that expects no reply: the lock spans the send only.
static void msg_send_only(MSG_BUF *m) {
  m->body.Src = 0;
  SemWait(hndlVidraDrvSem);
  Msg_Send(qid, m, record_size(VIDRA_MSG_BODY));
  SemRelease(hndlVidraDrvSem);
}

static int set_value(int cmd, int value) {
  MSG_BUF m;
  msg_prepare(&m, cmd);
  m.body.mem_info.addr = static_cast<uint32_t>(value);
  if (msg_exchange(&m) < 0) return -1;
  return m.body.ret;
}

static int set_record(int cmd, const void *prm, size_t len) {
  MSG_BUF m;
  msg_prepare(&m, cmd);
  if (len > sizeof(m.body.prm)) len = sizeof(m.body.prm);
  if (prm != nullptr) memcpy(m.body.prm, prm, len);
  if (msg_exchange(&m) < 0) return -1;
  return m.body.ret;
}

static int set_text(int cmd, const char *text, int length) {
  MSG_BUF m;
  msg_prepare(&m, cmd);
  if (length < 0 || text == nullptr) length = 0;
  if (length > static_cast<int>(VIDRA_TEXT_MAX)) length = static_cast<int>(VIDRA_TEXT_MAX);
  int32_t len32 = length;
  memcpy(m.body.prm, &len32, sizeof(len32));
  if (length > 0) memcpy(m.body.prm + 4, text, static_cast<size_t>(length));
  if (msg_exchange(&m) < 0) return -1;
  return m.body.ret;
}

// ---- frame requests ------------------------------------------------------------------------------

MemInfo_t GetPhyMem(void) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_GET_MEM);
  MemInfo_t mi = {0, 0};
  if (msg_exchange(&m) < 0) return mi;
  mi = m.body.mem_info;
  if (m.body.ret != 0) mi.addr = 0;
  return mi;
}

void SendQuitCmd(void) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_QUIT);
  msg_send_only(&m);
}

static FrameInfo_t frame_query(int cmd, int fmt) {
  MSG_BUF m;
  msg_prepare(&m, cmd);
  m.body.frame_info.format = fmt;
  if (msg_exchange(&m) < 0) m.body.ret = -1;
  FrameInfo_t fi = m.body.frame_info;
  if (m.body.ret != 0) fi.serial_no = -1;
  return fi;
}

FrameInfo_t GetCurrentFrame(int fmt) { return frame_query(MSG_CMD_GET_CUR_FRAME, fmt); }

FrameInfo_t WaitNewFrame(int fmt) { return frame_query(MSG_CMD_GET_NEW_FRAME, fmt); }

int LockFrame(FrameInfo_t *pFrame) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_LOCK_FRAME);
  m.body.frame_info.serial_no = pFrame->serial_no;
  m.body.frame_info.format = pFrame->format;
  if (msg_exchange(&m) < 0) return -1;
  int serial = pFrame->serial_no;
  int fmt = pFrame->format;
  *pFrame = m.body.frame_info;
  pFrame->serial_no = serial;
  pFrame->format = fmt;
  return m.body.ret;
}

void UnlockFrame(FrameInfo_t *pFrame) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_UNLOCK_FRAME);
  m.body.frame_info.serial_no = pFrame->serial_no;
  m.body.frame_info.format = pFrame->format;
  msg_send_only(&m);
}

int GetMediaInfo(FrameInfo_t *pFrame) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_GET_MEDIA_INFO);
  if (msg_exchange(&m) < 0) return -1;
  pFrame->format = m.body.ret;
  return m.body.ret;
}

int GetVolInfo(FrameInfo_t *pFrame, int fmt) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_GET_VOL);
  m.body.frame_info.format = fmt;
  if (msg_exchange(&m) < 0) return -1;
  pFrame->offset = m.body.frame_info.offset;
  pFrame->size = m.body.frame_info.size;
  return static_cast<int>(m.body.frame_info.size);
}

int LockMpeg4IFrame(FrameInfo_t *pFrame, int fmt) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_GET_AND_LOCK_IFRAME);
  m.body.frame_info.format = fmt;
  if (msg_exchange(&m) < 0) m.body.ret = -1;
  *pFrame = m.body.frame_info;
  if (m.body.ret == -1) {
    pFrame->serial_no = -1;
  } else if (m.body.ret != 0) {
    pFrame->serial_no = -2;
  }
  return pFrame->serial_no;
}

// ---- setters used by the recorder ----------------------------------------------------------------

int SetStreamFramerate(int stream, int value) {
  int cmd = stream == 0 ? MSG_CMD_SET_FRAMERATE1
                        : (stream == 1 ? MSG_CMD_SET_FRAMERATE2 : MSG_CMD_SET_FRAMERATE3);
  return set_value(cmd, value);
}
int SetTStamp(int value) { return set_value(MSG_CMD_SET_TSTAMP, value); }
int VidraSetMotion(VidraMotionPrm *prm) {
  return set_record(MSG_CMD_SET_MOTION, prm, sizeof(*prm));
}
int SetAvOsdTextEnable(int value) { return set_value(MSG_CMD_SET_OSDTEXT_EN, value); }
int SetDisplayValue(int value) { return set_value(MSG_CMD_SET_LOCALDISPLAY, value); }
int SetOSDEnable(int value) { return set_value(MSG_CMD_SET_OSDENABLE, value); }
int SetSpeedType(int value) { return set_value(MSG_CMD_SET_SPEED_TYPE, value); }
int SetSpeedEnable(int value) { return set_value(MSG_CMD_SET_SPEED_ENABLE, value); }
int SetSpeedValue(int value) { return set_value(MSG_CMD_SET_SPEED_VALUE, value); }
int SetBrightControl(int value) { return set_value(MSG_CMD_SET_BRIGHT_CONTROL, value); }
int EnableMotionDetect(int value) { return set_value(MSG_CMD_ENABLE_MOTION_DETECT, value); }
int SetOsdLive(int value) { return set_value(MSG_CMD_SET_OSD_LIVE, value); }
int SetOsdVoice(int value) { return set_value(MSG_CMD_SET_OSD_VOICE, value); }

// ---- the other setters -----------------------------------------------------------------------------

int SetOsdVod(int value) { return set_value(MSG_CMD_SET_OSD_VOD, value); }
int SetAudioAlarmFlag(int value) { return set_value(MSG_CMD_SET_AUDIO_ALARM_FLAG, value); }
int SetAudioAlarmValue(int value) { return set_value(MSG_CMD_SET_AUDIO_ALARM_LEVEL, value); }
int SendForceIFrameMsg(int value) { return set_value(MSG_CMD_SET_IFRAME, value); }
int SetClipSnapLocation(int value) { return set_value(MSG_CMD_SET_CLICKSTORAGE, value); }
int SetAvOsdLogoEnable(int value) { return set_value(MSG_CMD_SET_OSDLOGO_EN, value); }
int SetAACBitrate(int value) { return set_value(MSG_CMD_SET_AAC_BITRATE, value); }
int SetHistEnable(int value) { return set_value(MSG_CMD_SET_HIST_EN, value); }
int SetROIConfig(int value) { return set_value(MSG_CMD_SET_ROICFG, value); }
int SetBinningSkip(int value) { return set_value(MSG_CMD_SET_BINNING_SKIP, value); }
int SetPtz(int value) { return set_value(MSG_CMD_PTZ, value); }
int SetTvSystem(int value) { return set_value(MSG_CMD_SET_TV_SYSTEM, value); }
int Set2APriority(int value) { return set_value(MSG_CMD_2A_PRIORITY, value); }
int SetImage2AType(int value) { return set_value(MSG_CMD_TYPE_2A, value); }
int SetOSDWindow(int value) { return set_value(MSG_CMD_SET_OSDWINDOW, value); }
int SetMirr(int value) { return set_value(MSG_CMD_SET_MIRROR, value); }
int SetJpgQuality(int value) { return set_value(MSG_CMD_SET_JPEG_QUALITY, value); }
int SetSharpness(int value) { return set_value(MSG_CMD_SET_SHARPNESS, value); }
int SetSaturation(int value) { return set_value(MSG_CMD_SET_SATURATION, value); }
int SetContrast(int value) { return set_value(MSG_CMD_SET_CONTRAST, value); }
int SetBrightness(int value) { return set_value(MSG_CMD_SET_BRIGHTNESS, value); }
int SetBacklight(int value) { return set_value(MSG_CMD_SET_BACKLIGHT, value); }
int SetWhiteBalance(int value) { return set_value(MSG_CMD_SET_WHITE_BALANCE, value); }
int SetDayNight(int value) { return set_value(MSG_CMD_SET_DAY_NIGHT, value); }

// The n-th (0, 1, 2) command of a group of three consecutive commands; -1 for another selector.
static int group_cmd(int first, int n) { return (n >= 0 && n <= 2) ? first + n : -1; }

int SetVNFStatus(int stream, int value) {
  int cmd = group_cmd(MSG_CMD_SET_VNFSTATUS1, stream);
  return cmd < 0 ? -1 : set_value(cmd, value);
}
int SetEncBitrate(int stream, int value) {
  return set_value(stream == 0 ? MSG_CMD_SET_BITRATE1 : MSG_CMD_SET_BITRATE2, value);
}
int SetCodecAdvPrmMsg(int id, CodecAdvPrm *prm) {
  int cmd = group_cmd(MSG_CMD_SET_ADVCODECPRM1, id);
  return cmd < 0 ? -1 : set_record(cmd, prm, sizeof(*prm));
}
int SetCodecROIMsg(int id, CodecROIPrm *prm) {
  int cmd = group_cmd(MSG_CMD_SET_ROIPRM1, id);
  return cmd < 0 ? -1 : set_record(cmd, prm, sizeof(*prm));
}
int SetOSDPrmMsg(int id, OSDPrm *prm) {
  int cmd = group_cmd(MSG_CMD_SET_OSDPRM1, id);
  return cmd < 0 ? -1 : set_record(cmd, prm, sizeof(*prm));
}
int SetDynRangePrmMsg(DynRangePrm *prm) {
  return set_record(MSG_CMD_SET_DYNRANGE, prm, sizeof(*prm));
}
int SetDateTimeFormat(DateTimePrm *prm) {
  return set_record(MSG_CMD_SET_DATETIMEPRM, prm, sizeof(*prm));
}
int SendFaceDetectMsg(FaceDetectParam *prm) {
  return set_record(MSG_CMD_SET_FDETECT, prm, sizeof(*prm));
}
int SetClipSnapName(const char *text, int length) {
  return set_text(MSG_CMD_SET_CLICKNAME, text, length);
}
int SetAvOsdText(const char *text, int length) {
  return set_text(MSG_CMD_SET_OSDTEXT, text, length);
}

// Waits for the polling reply itself (so that it cannot be left behind for the next exchange),
// throwing away stale replies that arrive before it, then drains whatever else is pending.
int VidraPollingMsg(void) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_POLLING);
  int ret = -1;
  SemWait(hndlVidraDrvSem);
  if (Msg_Send(qid, &m, record_size(VIDRA_MSG_BODY)) == 0) {
    while (Msg_Rsv(qid, gProcId, &m, record_size(VIDRA_MSG_BODY)) >= 0) {
      ret = m.body.ret;
      if (m.body.cmd == MSG_CMD_POLLING) break;
    }
    while (msgrcv(qid, &m, VIDRA_MSG_BODY, gProcId, IPC_NOWAIT) >= 0) ret = m.body.ret;
  }
  SemRelease(hndlVidraDrvSem);
  return ret;
}

// ---- audio notifications -----------------------------------------------------------------------

static void audio_notify(int msg) {
  AudMsgBuf_t a;
  memset(&a, 0, sizeof(a));
  a.mtype = VIDRA_AUD_REQ_TYPE;
  a.body.msg = msg;
  a.body.sampleRate = 0;
  // A notice that could not be queued gets no answer: do not wait for one.
  if (msgsnd(audQid, &a, sizeof(a.body), IPC_NOWAIT) < 0) return;
  Msg_Rsv(audQid, VIDRA_AUD_REPLY_TYPE, &a, record_size(sizeof(a.body)));
}

void AudioNotifyAVServerStart(void) { audio_notify(VIDRA_AUD_START); }
void AudioNotifyAVServerEnd(void) { audio_notify(VIDRA_AUD_END); }
