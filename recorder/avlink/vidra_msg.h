// Message records of the AV server protocol, shared by the recorder's client library and the
// simulated AV server so that both sides always agree on every offset.
//
// The control record travels through the System V queue with key 0x12345: a type word (`Des`,
// a C long: 4 bytes on the camera, 8 on a 64-bit PC) followed by an 80-byte body of little-endian
// 32-bit fields. msgsnd/msgrcv move exactly the 80 body bytes. Offsets in the comments below are
// those of the camera's 84-byte record (type word included).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Queue keys.
constexpr int VIDRA_MSG_KEY = 0x12345;       // control queue (74565)
constexpr int VIDRA_AUD_MSG_KEY = 0x31;      // audio notification queue (49)
constexpr int VIDRA_MOTION_MSG_KEY = 200;    // motion reports of the AV server
constexpr long VIDRA_MOTION_MSG_TYPE = 8;

// Live-view picture segments written by the AV server (three, used in turn).
constexpr int VIDRA_LIVE_SHM_KEY0 = 17891;
constexpr int VIDRA_LIVE_SHM_COUNT = 3;
constexpr size_t VIDRA_LIVE_SHM_SIZE = 45000;   // bytes per segment
constexpr size_t VIDRA_LIVE_HEAD = 12;          // 8-byte stamp + 4-byte length, big-endian
constexpr size_t VIDRA_LIVE_MAX_PICTURE = VIDRA_LIVE_SHM_SIZE - VIDRA_LIVE_HEAD;

// Process ids: clients use 1..20 as their reply type; the AV server itself is 1.
constexpr int VIDRA_PROC_ID_MIN = 1;
constexpr int VIDRA_PROC_ID_MAX = 20;
constexpr int VIDRA_SERVER_ID = 1;
constexpr int VIDRA_RECORDER_ID = 17;

enum MSG_TYPE {
  MSG_TYPE_START = 0,
  MSG_TYPE_MSG1, MSG_TYPE_MSG2, MSG_TYPE_MSG3, MSG_TYPE_MSG4, MSG_TYPE_MSG5, MSG_TYPE_MSG6,
  MSG_TYPE_MSG7, MSG_TYPE_MSG8, MSG_TYPE_MSG9, MSG_TYPE_MSG10, MSG_TYPE_MSG11, MSG_TYPE_MSG12,
  MSG_TYPE_MSG13, MSG_TYPE_MSG14,
  MSG_TYPE_END
};

// Streams of the AV server.
enum {
  FMT_MJPEG = 0,
  FMT_MPEG4 = 1,       // main video stream
  FMT_MPEG4_EXT = 2,   // second video stream
  FMT_AUDIO = 3,
  FMT_MAX_NUM = 4
};

// Command numbers (`cmd`), 0..78 in this order.
enum MSG_CMD {
  MSG_CMD_START = 0,
  MSG_CMD_GET_MEM,
  MSG_CMD_QUIT,
  MSG_CMD_SET_MEM,
  MSG_CMD_PRINT_MEM,
  MSG_CMD_GET_CUR_FRAME,
  MSG_CMD_LOCK_FRAME,
  MSG_CMD_UNLOCK_FRAME,
  MSG_CMD_GET_MEDIA_INFO,
  MSG_CMD_GET_VOL,
  MSG_CMD_GET_NEW_FRAME,  // 10
  MSG_CMD_GET_AND_LOCK_IFRAME,
  MSG_CMD_SET_DAY_NIGHT,
  MSG_CMD_SET_WHITE_BALANCE,
  MSG_CMD_SET_BACKLIGHT,
  MSG_CMD_SET_BRIGHTNESS,
  MSG_CMD_SET_CONTRAST,
  MSG_CMD_SET_SATURATION,
  MSG_CMD_SET_SHARPNESS,
  MSG_CMD_SET_AAC_BITRATE,
  MSG_CMD_SET_BITRATE1,  // 20
  MSG_CMD_SET_BITRATE2,
  MSG_CMD_SET_JPEG_QUALITY,
  MSG_CMD_SET_FDETECT,
  MSG_CMD_SET_MIRROR,
  MSG_CMD_SET_OSDWINDOW,
  MSG_CMD_SET_FRAMERATE1,
  MSG_CMD_SET_FRAMERATE2,
  MSG_CMD_SET_FRAMERATE3,
  MSG_CMD_SWITCH_2A,
  MSG_CMD_TYPE_2A,  // 30
  MSG_CMD_2A_PRIORITY,
  MSG_CMD_SET_TV_SYSTEM,
  MSG_CMD_SET_BINNING_SKIP,
  MSG_CMD_SET_TSTAMP,
  MSG_CMD_SET_DATETIMEPRM,
  MSG_CMD_PTZ,
  MSG_CMD_INIT_PTZ,
  MSG_CMD_SET_MOTION_BLOCK,
  MSG_CMD_SET_MOTION,
  MSG_CMD_SET_MOTION_CENABLE,  // 40
  MSG_CMD_SET_MOTION_LEVEL,
  MSG_CMD_SET_MOTION_CVALUE,
  MSG_CMD_SET_ROICFG,
  MSG_CMD_SET_OSDTEXT_EN,
  MSG_CMD_SET_HIST_EN,
  MSG_CMD_SET_OSDLOGO_EN,
  MSG_CMD_SET_OSDTEXT,
  MSG_CMD_SET_OSDPRM1,
  MSG_CMD_SET_OSDPRM2,
  MSG_CMD_SET_OSDPRM3,  // 50
  MSG_CMD_SET_LOCALDISPLAY,
  MSG_CMD_SET_CLICKNAME,
  MSG_CMD_SET_CLICKSTORAGE,
  MSG_CMD_SET_ROIPRM1,
  MSG_CMD_SET_ROIPRM2,
  MSG_CMD_SET_ROIPRM3,
  MSG_CMD_SET_ADVCODECPRM1,
  MSG_CMD_SET_ADVCODECPRM2,
  MSG_CMD_SET_ADVCODECPRM3,
  MSG_CMD_SET_OSDENABLE,  // 60
  MSG_CMD_SET_IFRAME,
  MSG_CMD_SET_VNFSTATUS1,
  MSG_CMD_SET_VNFSTATUS2,
  MSG_CMD_SET_VNFSTATUS3,
  MSG_CMD_SET_AUDIO_ALARM_LEVEL,
  MSG_CMD_SET_AUDIO_ALARM_FLAG,
  MSG_CMD_SET_DYNRANGE,
  MSG_CMD_POLLING,
  MSG_CMD_SET_SPEED_TYPE,
  MSG_CMD_SET_SPEED_ENABLE,  // 70
  MSG_CMD_SET_SPEED_VALUE,
  MSG_CMD_SET_BRIGHT_CONTROL,
  MSG_CMD_ENABLE_MOTION_DETECT,
  MSG_CMD_SET_LIVE,
  MSG_CMD_SET_OSD_LIVE,
  MSG_CMD_SET_OSD_VOD,
  MSG_CMD_SET_OSD_VOICE,
  MSG_CMD_END  // 78
};

// The command's name as the enumeration spells it ("MSG_CMD_SET_TSTAMP"); "MSG_CMD_?" outside.
const char *vidra_cmd_name(int cmd);

// Lock answers of the AV server (`ret`).
constexpr int VIDRA_RET_OK = 0;
constexpr int VIDRA_RET_NOT_YET = -98;     // frame not produced yet
constexpr int VIDRA_RET_OVERWRITE = -99;   // frame already overwritten
constexpr int VIDRA_RET_NO_MEM = -100;
constexpr int VIDRA_RET_ERROR_OP = -101;

// Frame description (60 bytes).
struct FrameInfo_t {
  int32_t offset;     // bytes from the start of the frame area
  int32_t serial_no;
  uint32_t size;      // bytes
  int32_t width;      // pixels
  int32_t height;     // pixels
  int32_t format;     // stream, FMT_*
  int32_t frameType;
  int32_t quality;
  int32_t flags;      // 1 on a key frame
  uint32_t timestamp; // wall clock, ms since 1970, low 32 bits
  int32_t temporalId;
  int32_t ref_serial[4];  // [3] of a video frame: the audio serial of that moment
};
static_assert(sizeof(FrameInfo_t) == 60, "FrameInfo_t is 60 bytes");

struct MemInfo_t {
  uint32_t addr;  // setter value; physical address in the MSG_CMD_GET_MEM answer
  uint32_t size;  // bytes, MSG_CMD_GET_MEM answer
};

// The 80 bytes that msgsnd/msgrcv move.
struct MsgBody_t {
  int32_t cmd;
  int32_t Src;  // sender's process id; 0 when no reply is wanted
  int32_t ret;
  union {
    struct {
      MemInfo_t mem_info;
      FrameInfo_t frame_info;
    };
    uint8_t prm[68];  // parameter records and texts, copied from offset 16
  };
};
static_assert(sizeof(MsgBody_t) == 80, "the moved part of the control record is 80 bytes");

struct MSG_BUF {
  long Des;  // message type: 1 on requests, the client's process id on replies
  MsgBody_t body;
};
constexpr size_t VIDRA_MSG_BODY = sizeof(MsgBody_t);        // bytes moved per message
constexpr size_t VIDRA_MSG_RECORD = VIDRA_MSG_BODY + 4;     // 84: the record on the camera
constexpr size_t VIDRA_TEXT_MAX = 64;                       // text bytes from offset 20

// Offsets (in the camera's 84-byte record) of the fields, for the tests of the layout.
constexpr size_t vidra_record_offset(size_t body_offset) { return body_offset + 4; }

// Parameter records copied over the record from offset 16.
struct DynRangePrm {
  int32_t enable, mode, level;
};
struct CodecAdvPrm {
  int32_t ipRatio, fIframe, qpInit, qpMin, qpMax, meConfig, packetSize;
};
struct ROI_Prm {
  int32_t startx, starty, width, height;
};
struct CodecROIPrm {
  uint8_t numROI;
  uint8_t pad[3];
  ROI_Prm roi[3];
};
struct OSDPrm {
  int32_t detailedInfo, dateEnable, timeEnable, logoEnable, logoPos, textEnable, textPos;
  char text[40];
};
struct DateTimePrm {
  int32_t dateFormat, datePos, timeFormat, timePos;
};
struct FaceDetectParam {
  int32_t fdetect, startX, startY, width, height, fdconflevel, fddirection, frecog, frconflevel,
      frdatabase, pmask, maskoption;
};
struct VidraMotionPrm {
  int32_t bMotionEnable, bMotionCEnale, MotionLevel, MotionCValue, MotionBlock;
};
static_assert(sizeof(DynRangePrm) == 12, "layout");
static_assert(sizeof(CodecAdvPrm) == 28, "layout");
static_assert(sizeof(CodecROIPrm) == 52, "layout");
static_assert(sizeof(OSDPrm) == 68, "layout");
static_assert(sizeof(DateTimePrm) == 16, "layout");
static_assert(sizeof(FaceDetectParam) == 48, "layout");
static_assert(sizeof(VidraMotionPrm) == 20, "layout");

// Audio notification record: 8 bytes after the type word are moved.
constexpr int VIDRA_AUD_START = 2304;  // 0x900: AV server start
constexpr int VIDRA_AUD_END = 2305;    // 0x901: AV server end
constexpr long VIDRA_AUD_REQ_TYPE = 1;
constexpr long VIDRA_AUD_REPLY_TYPE = 2;
struct AudMsgBody_t {
  int32_t msg;
  int32_t sampleRate;  // Hz; 0 for the start and end notices
};
struct AudMsgBuf_t {
  long mtype;
  AudMsgBody_t body;
};
static_assert(sizeof(AudMsgBody_t) == 8, "8 bytes moved");

// Motion report of the AV server on the motion queue: 8 bytes after the type word, not interpreted
// by the recorder.
struct VidraMotionMsgBody_t {
  uint32_t data;
  uint32_t option;
};
struct VidraMotionMsg_t {
  long msgid;  // VIDRA_MOTION_MSG_TYPE
  VidraMotionMsgBody_t body;
};
static_assert(sizeof(VidraMotionMsgBody_t) == 8, "8 bytes moved");
