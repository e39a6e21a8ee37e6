// Voice prompts: any thread asks for a phrase by its number; the request returns at once and a
// short-lived thread plays the phrase from the voice folder, one phrase at a time, in the order
// the requests were made.
#pragma once

#include <pthread.h>

enum AUDIO_TYPE : unsigned {
  AFTER_BOOTING_NORMAL = 1,
  BOOTING = 2,
  NOMAL_RECORD_OFF = 3,
  EXECPTION_POWER_OFF = 4,
  EXECPTION_STORAGE = 6,
  KEY_SET_MOTION_OFF = 9,
  KEY_SET_MOTION_ON = 10,
  VERSION_MISS = 16,
  VER_MISS_INIT = 17,
  CHECK_SDCARD = 18,
  EVENT_BEEP = 20,
  RESET_TIME = 21,
  UPGRADE_NEED = 22,
  SYS_REBOOT = 25,
  FORMAT_SDCARD = 26,
  VOICE_REC_START = 27,
  VOICE_REC_STOP = 28,
  VOICE_MUTE_MODE = 29,
  VOICE_UNMUTE_MODE = 30,
  WIFI_ON_MODE = 31,
  WIFI_OFF_MODE = 32,
  GPS_LOCK = 33,
  MAX_AUDIO_TYPE = 34,
};

// What a prompt number does.
enum AUDIO_ACTION { AUDIO_PLAY, AUDIO_COPY_ONCE_PLAY, AUDIO_COPY_PLAY, AUDIO_MIXER };
struct AUDIO_PROMPT {
  AUDIO_ACTION eAction;
  const char *pName;      // file in the voice folder, or the mixer command
  unsigned uAttempts;     // how often the sound device is tried
};
// The prompt of a number; nullptr for a number that plays nothing.
const AUDIO_PROMPT *audio_prompt(unsigned audio_index);

extern pthread_t audio_play_th[10];
extern int aud_thread_cnt;

// The prompt's name ("CHECK_SDCARD", ...); "AUDIO_<n>" for a number without a name (static
// buffer for those: for messages only).
const char *audio_type_name(unsigned audio_index);

// Starts a prompt thread for `audio_index` and prints "voice prompt <name>" on the console (the
// camera's serial log of what it said). Returns 0 (a prompt thread that cannot be created is
// logged and the request is lost).
int audio_play(unsigned audio_index);
// True while a requested prompt has not finished (waiting, copying or playing).
bool audio_play_busy(void);
// The prompt thread's body; its argument is the request made by audio_play.
void *audio_play_thread(void *arg);
