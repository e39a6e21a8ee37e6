// Voice prompts: any thread asks for a phrase by its number; the request returns at once and one
// player thread plays the phrases from the voice folder, one at a time, in the order the requests
// were made. Requests wait in a bounded queue; a request equal to one still waiting is merged
// into it.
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

// Requests that can wait at once: more than the distinct prompts, so merging alone keeps the queue
// from filling; a request that finds it full (unknown numbers) is dropped with a console note.
constexpr unsigned AUDIO_QUEUE_LEN = 40;

// audio_play_th[0] is the player thread; aud_thread_cnt counts queued requests modulo 10 (for the
// log line of each).
extern pthread_t audio_play_th[10];
extern int aud_thread_cnt;

// The prompt's name ("CHECK_SDCARD", ...); "AUDIO_<n>" for a number without a name (static
// buffer for those: for messages only).
const char *audio_type_name(unsigned audio_index);

// Queues `audio_index` for the player thread (started by the first request) and prints "voice
// prompt <name>" on the console (the camera's serial log of what it said). Returns 0 (without a
// player thread the request is logged and lost).
int audio_play(unsigned audio_index);
// True while a requested prompt has not finished (waiting, copying or playing).
bool audio_play_busy(void);
// The player thread's body: plays the queued requests for the life of the process.
void *audio_play_thread(void *arg);
