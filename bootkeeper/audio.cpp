// The boot supervisor's voice prompts and voice folder.
#include "audio.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "boot_state.h"
#include "language.h"
#include "log.h"
#include "pins.h"
#include "platform/plat.h"
#include "wav_player.h"

namespace {

// Maps prompt numbers to sound files and plays each on a detached thread. audio_play raises
// g_active and starts the thread, which builds the path from the current voice folder, plays it
// and lowers g_active again. play_wav_flag_mutex is held for the whole playback, so prompts take
// turns, while voice_mutex covers just the copy of the folder name. audio_wait_idle polls
// g_active, and LanguagePathSet changes the folder for prompts that have not yet built their path.
struct PromptName {
  int index;
  const char *file;
};
// Numbers 2 and 8 have no entry, so prompt_file returns nullptr for them.
const PromptName kPrompts[] = {
    {PROMPT_SYSTEM_REBOOT, "system_reboot.wav"},      {PROMPT_INIT_SDCARD, "init_sdcard.wav"},
    {PROMPT_NO_SDCARD, "exception_sd_off.wav"},       {PROMPT_VERSION_MISS, "version_miss.wav"},
    {PROMPT_CHECK_SD, "check_sd.wav"},                {PROMPT_POWER_OFF, "exception_power_off.wav"},
    {PROMPT_MODEL_DIFFERENT, "model_info_different.wav"}, {PROMPT_RESET_TIME, "reset time.wav"},
    {PROMPT_CONFIG_DIFFERENT, "config_info_different.wav"}, {PROMPT_NO_CONFIG, "no_config_info.wav"},
    {PROMPT_DOWNGRADE, "error_no1.wav"},              {PROMPT_EVENT_BEEP, "event_beep.wav"},
    {PROMPT_FORMAT_SDCARD, "format_sdcard.wav"},
};

// The voice folder; written by LanguagePathSet and read by prompt threads, both under this lock.
pthread_mutex_t voice_mutex = PTHREAD_MUTEX_INITIALIZER;
char g_voice_folder[64] = "/mnt/nand/voices/ENG/WOMAN";

// Prompt threads started and not yet ended.
pthread_mutex_t idle_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t idle_cond = PTHREAD_COND_INITIALIZER;
// Guarded by idle_mutex.
int g_active = 0;

bool voices_installed(const char *folder) {
  char path[64];
  snprintf(path, sizeof path, "%s/%s", VOICE_BASE, folder);
  return plat_access(path, F_OK) == 0;
}

// Takes play_wav_flag_mutex before voice_mutex and drops the latter before playing, so
// LanguagePathSet never waits for a prompt to end.
void *audio_play_thread(void *arg) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  const int rc = pthread_detach(pthread_self());
  if (rc != 0) printf("audio_play_thread detach failed\n");
  const char *name = prompt_file(index);
  if (!name) {
    printf("[%s] : Error, Unknown audio file index\n", __func__);
  } else {
    char file[160];
    // Held until the amplifier is off again; otherwise one prompt's end could mute the next one.
    pthread_mutex_lock(&play_wav_flag_mutex);
    pthread_mutex_lock(&voice_mutex);
    snprintf(file, sizeof file, "%s/%s", g_voice_folder, name);
    pthread_mutex_unlock(&voice_mutex);
    // The speaker amplifier is on only while a prompt plays.
    set_gio_status(PIN_SPEAKER, 1);
    play_wav(file, 1);
    set_gio_status(PIN_SPEAKER, 0);
    pthread_mutex_unlock(&play_wav_flag_mutex);
  }
  // Reached for an unknown index too, so each started thread lowers the count once.
  pthread_mutex_lock(&idle_mutex);
  g_active--;
  pthread_cond_broadcast(&idle_cond);
  pthread_mutex_unlock(&idle_mutex);
  return nullptr;
}

}  // namespace

const char *prompt_file(int index) {
  for (const PromptName &p : kPrompts)
    if (p.index == index) return p.file;
  return nullptr;
}

// The probe is called just for a word missing from the language table.
const char *language_prompt_folder(const char *word, bool (*installed)(const char *folder)) {
  const Language *l = language_by_code(word);
  if (l) return l->folder;
  if (installed("KOR")) return "KOR";
  if (installed("RUS")) return "RUS";
  return "ENG";
}

void LanguagePathSet() {
  const int fd = plat_open(NAND_LANGUAGE, O_RDONLY);
  if (fd < 0) return;
  char word[5] = "";
  const ssize_t n = read(fd, word, 4);
  plat_close(fd);
  // An empty file or a failed read gives "", which takes the unknown-language choice; "German" is
  // cut to "Germ".
  word[n > 0 ? n : 0] = '\0';
  if (!language_by_code(word)) LOG_AT(LOG_NAND, "%s : Language Infomation None!!\n", NAND_LANGUAGE);
  const char *folder = language_prompt_folder(word, voices_installed);
  pthread_mutex_lock(&voice_mutex);
  snprintf(g_voice_folder, sizeof g_voice_folder, "%s/%s/WOMAN", VOICE_BASE, folder);
  pthread_mutex_unlock(&voice_mutex);
}

void voice_folder(char *out, unsigned len) {
  pthread_mutex_lock(&voice_mutex);
  snprintf(out, len, "%s", g_voice_folder);
  pthread_mutex_unlock(&voice_mutex);
}

void audio_play(int index) {
  pthread_mutex_lock(&idle_mutex);
  // Counted before the thread exists, so audio_wait_idle cannot see 0 between the start and the
  // thread's first step.
  g_active++;
  pthread_mutex_unlock(&idle_mutex);
  pthread_t th;
  // The number travels as the thread's own argument, so two prompts started in quick succession
  // each play their own.
  if (pthread_create(&th, nullptr, audio_play_thread, reinterpret_cast<void *>(static_cast<intptr_t>(index))) != 0) {
    printf("[%s] : Error, button_thread", __func__);
    // No thread will run to lower the count, so it is taken back here.
    pthread_mutex_lock(&idle_mutex);
    g_active--;
    pthread_cond_broadcast(&idle_cond);
    pthread_mutex_unlock(&idle_mutex);
  }
}

bool audio_wait_idle(unsigned timeout_ms) {
  const uint64_t deadline = plat_monotonic_ms() + timeout_ms;
  pthread_mutex_lock(&idle_mutex);
  while (g_active > 0 && plat_monotonic_ms() < deadline) {
    // Released while sleeping, so that ending threads can lower the count.
    pthread_mutex_unlock(&idle_mutex);
    plat_sleep_ms(20);
    pthread_mutex_lock(&idle_mutex);
  }
  const bool idle = g_active == 0;
  pthread_mutex_unlock(&idle_mutex);
  return idle;
}
