// Voice prompts (see voice_prompt.h).
#include "voice_prompt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bb_config.h"
#include "config.h"
#include "log.h"
#include "platform/plat.h"
#include "wav_player.h"

// Hands prompt numbers from the calling threads to one player thread through a ring buffer.
// audio_play merges, queues or drops a request under g_queue_mutex and signals; audio_play_thread
// takes the oldest number and lets play_prompt look it up and act on it. The player holds
// play_wav_flag_mutex while it plays but not the queue lock, so callers can add requests during a
// long prompt.
pthread_t audio_play_th[10];
int aud_thread_cnt = 0;

namespace {

struct PromptRow {
  unsigned index;
  AUDIO_PROMPT prompt;
};
// Found by a search on the number, so the order of rows does not matter. For AUDIO_MIXER rows the
// string is a command and the attempt count is not used.
const PromptRow kPrompts[] = {
    {AFTER_BOOTING_NORMAL, {AUDIO_PLAY, "normal_record.wav", 3}},
    {BOOTING, {AUDIO_PLAY, "roadlens_start.wav", 3}},
    {NOMAL_RECORD_OFF, {AUDIO_PLAY, "normal_record_off.wav", 3}},
    {EXECPTION_POWER_OFF, {AUDIO_PLAY, "exception_power_off.wav", 3}},
    {EXECPTION_STORAGE, {AUDIO_PLAY, "space_shortage.wav", 3}},
    {KEY_SET_MOTION_OFF, {AUDIO_PLAY, "key_set_motion_off.wav", 3}},
    {KEY_SET_MOTION_ON, {AUDIO_PLAY, "key_set_motion_on.wav", 3}},
    {VERSION_MISS, {AUDIO_PLAY, "version_miss.wav", 3}},
    {VER_MISS_INIT, {AUDIO_PLAY, "ver_miss_init.wav", 3}},
    {CHECK_SDCARD, {AUDIO_PLAY, "check_sd.wav", 3}},
    {EVENT_BEEP, {AUDIO_PLAY, "event_beep.wav", 3}},
    {RESET_TIME, {AUDIO_PLAY, "reset time.wav", 3}},
    {UPGRADE_NEED, {AUDIO_PLAY, "upgrade_need.wav", 3}},
    {SYS_REBOOT, {AUDIO_PLAY, "system_reboot.wav", 3}},
    {FORMAT_SDCARD, {AUDIO_PLAY, "format_sdcard.wav", 3}},
    {VOICE_REC_START, {AUDIO_COPY_ONCE_PLAY, "voice_record_start.wav", 3}},
    {VOICE_REC_STOP, {AUDIO_COPY_PLAY, "voice_record_stop.wav", 3}},
    {VOICE_MUTE_MODE, {AUDIO_MIXER, "/usr/bin/amixer sset 'ADCL',0 on", 0}},
    {VOICE_UNMUTE_MODE, {AUDIO_MIXER, "/usr/bin/amixer sset 'ADCL',0 off", 0}},
    {WIFI_ON_MODE, {AUDIO_PLAY, "wifi_on.wav", 10}},
    {WIFI_OFF_MODE, {AUDIO_PLAY, "wifi_off.wav", 10}},
    {GPS_LOCK, {AUDIO_PLAY, "gps_signal_on.wav", 10}},
};


// Requests wait in a bounded queue, in the order they were made, for the one player thread. A
// request equal to one still waiting is merged into it; so the queue holds every distinct prompt
// at once, and a flood of requests costs neither threads nor memory.
pthread_mutex_t g_queue_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_queue_cond = PTHREAD_COND_INITIALIZER;
unsigned g_queue[AUDIO_QUEUE_LEN];  // under g_queue_mutex: waiting prompt numbers, oldest at g_head
// The waiting entries are the g_count slots from g_head on, wrapping at AUDIO_QUEUE_LEN: head 38
// with count 3 uses slots 38, 39 and 0.
unsigned g_head = 0, g_count = 0;   // under g_queue_mutex
bool g_playing = false;             // under g_queue_mutex: the player took a request and is on it
pthread_once_t g_player_once = PTHREAD_ONCE_INIT;
bool g_player_started = false;      // written once under g_player_once

// Runs on the player thread, so the settings it reads are those in force when the prompt's turn
// comes, not when it was requested.
void play_prompt(unsigned index) {
  const AUDIO_PROMPT *p = audio_prompt(index);
  if (index == EXECPTION_STORAGE && bb_config_live->alert_storage_shortage != 1) return;
  if (p == nullptr) {
    LOG_AT(LOG_NAND, "EOUT6-1\n");
    return;
  }
  if (p->eAction == AUDIO_MIXER) {
    plat_system(p->pName);
    return;
  }
  const char *folder = config_test_mode ? "/root" : path_sys_lang;
  char file[256];
  snprintf(file, sizeof file, "%s/%s", folder, p->pName);
  if (p->eAction != AUDIO_PLAY) {
    char copy[256];
    snprintf(copy, sizeof copy, "/tmp/%s", p->pName);
    // AUDIO_COPY_ONCE_PLAY copies when /tmp has no such file yet, while AUDIO_COPY_PLAY renews the
    // copy each time. Both then play the copy.
    if (p->eAction == AUDIO_COPY_PLAY || plat_access(copy, F_OK) != 0) fileCopy(file, copy);
    snprintf(file, sizeof file, "%s", copy);
  }
  play_wav(file, p->uAttempts);
}

}  // namespace

const char *audio_type_name(unsigned audio_index) {
  switch (audio_index) {
    case AFTER_BOOTING_NORMAL: return "AFTER_BOOTING_NORMAL";
    case BOOTING: return "BOOTING";
    case NOMAL_RECORD_OFF: return "NOMAL_RECORD_OFF";
    case EXECPTION_POWER_OFF: return "EXECPTION_POWER_OFF";
    case EXECPTION_STORAGE: return "EXECPTION_STORAGE";
    case KEY_SET_MOTION_OFF: return "KEY_SET_MOTION_OFF";
    case KEY_SET_MOTION_ON: return "KEY_SET_MOTION_ON";
    case VERSION_MISS: return "VERSION_MISS";
    case VER_MISS_INIT: return "VER_MISS_INIT";
    case CHECK_SDCARD: return "CHECK_SDCARD";
    case EVENT_BEEP: return "EVENT_BEEP";
    case RESET_TIME: return "RESET_TIME";
    case UPGRADE_NEED: return "UPGRADE_NEED";
    case SYS_REBOOT: return "SYS_REBOOT";
    case FORMAT_SDCARD: return "FORMAT_SDCARD";
    case VOICE_REC_START: return "VOICE_REC_START";
    case VOICE_REC_STOP: return "VOICE_REC_STOP";
    case VOICE_MUTE_MODE: return "VOICE_MUTE_MODE";
    case VOICE_UNMUTE_MODE: return "VOICE_UNMUTE_MODE";
    case WIFI_ON_MODE: return "WIFI_ON_MODE";
    case WIFI_OFF_MODE: return "WIFI_OFF_MODE";
    case GPS_LOCK: return "GPS_LOCK";
    default: break;
  }
  // Each thread has its own buffer, so callers on different threads do not overwrite each other's
  // text; a second unknown number on the same thread does. The longest text, "AUDIO_4294967295",
  // needs 17 bytes with its terminator.
  static thread_local char other[24];
  snprintf(other, sizeof other, "AUDIO_%u", audio_index);
  return other;
}

const AUDIO_PROMPT *audio_prompt(unsigned audio_index) {
  for (const PromptRow &r : kPrompts)
    if (r.index == audio_index) return &r.prompt;
  return nullptr;
}

bool audio_play_busy(void) {
  pthread_mutex_lock(&g_queue_mutex);
  // Both halves are needed: a prompt being played has already left the queue and no longer counts
  // in g_count.
  bool busy = g_playing || g_count != 0;
  pthread_mutex_unlock(&g_queue_mutex);
  return busy;
}

void *audio_play_thread(void *) {
  if (pthread_detach(pthread_self()) != 0) LOG_AT(LOG_NAND, "EOUT6-0\n");
  for (;;) {
    pthread_mutex_lock(&g_queue_mutex);
    while (g_count == 0) pthread_cond_wait(&g_queue_cond, &g_queue_mutex);
    // The number is copied out under the lock, because its slot may be reused once the lock is
    // released.
    const unsigned index = g_queue[g_head];
    g_head = (g_head + 1) % AUDIO_QUEUE_LEN;
    // From here on an equal request no longer finds this one waiting, so asking again during
    // playback queues a second playing.
    g_count--;
    // Set under the same lock as the removal, so audio_play_busy cannot see an idle moment between
    // the two.
    g_playing = true;
    pthread_mutex_unlock(&g_queue_mutex);

    // Taken after g_queue_mutex is released; this thread does not hold both, so a wait here does
    // not block audio_play.
    pthread_mutex_lock(&play_wav_flag_mutex);
    play_prompt(index);
    pthread_mutex_unlock(&play_wav_flag_mutex);

    pthread_mutex_lock(&g_queue_mutex);
    g_playing = false;
    pthread_mutex_unlock(&g_queue_mutex);
  }
  return nullptr;
}

namespace {

void start_player() {
  pthread_t th;
  // pthread_once runs this a single time, so a failed creation is not tried again and later
  // requests are logged and lost too.
  g_player_started = pthread_create(&th, nullptr, audio_play_thread, nullptr) == 0;
  if (g_player_started) audio_play_th[0] = th;
}

}  // namespace

// The number is not checked here: an unknown one is queued like the others and reported when
// play_prompt finds no row for it.
int audio_play(unsigned audio_index) {
  printf("voice prompt %s\n", audio_type_name(audio_index));
  pthread_once(&g_player_once, start_player);
  // Can be read without a lock, since pthread_once returns only after start_player has finished.
  if (!g_player_started) {
    LOG_AT(LOG_NAND, "EOUT6-2\n");
    return 0;
  }
  pthread_mutex_lock(&g_queue_mutex);
  bool waiting = false;
  for (unsigned i = 0; i < g_count && !waiting; i++) waiting = g_queue[(g_head + i) % AUDIO_QUEUE_LEN] == audio_index;
  // A request that matches a waiting one is merged even when the queue is full, so it does not
  // count as dropped.
  const bool full = !waiting && g_count == AUDIO_QUEUE_LEN;
  int slot = -1;
  if (!waiting && !full) {
    // The first free slot, wrapping at the end: head 38 with count 3 gives 41 % 40 = 1.
    g_queue[(g_head + g_count) % AUDIO_QUEUE_LEN] = audio_index;
    g_count++;
    // Runs 1 to 9 and then 0, so the first queued request is logged as 1. Merged and dropped
    // requests do not advance it.
    if (++aud_thread_cnt > 9) aud_thread_cnt = 0;
    slot = aud_thread_cnt;
    pthread_cond_signal(&g_queue_cond);
  }
  // Copied under the lock so that the message below can be printed after the lock is released.
  const unsigned queued = g_count;
  pthread_mutex_unlock(&g_queue_mutex);
  if (waiting) {
    printf("voice prompt %s already waiting: merged\n", audio_type_name(audio_index));
  } else if (full) {
    printf("voice prompt %s dropped: %u prompts already waiting\n", audio_type_name(audio_index), queued);
  } else {
    LOG_AT(LOG_AUTO, " Audio Play thread count:%d\n", slot);
  }
  return 0;
}
