// The flash writer's voice prompts. They are played from the card's System folder (the NAND,
// which the patch archive replaces, may lose them during the run), each in a detached thread,
// with the speaker amplifier (GPIO 32) on only while a prompt plays. Prompts are not serialised:
// a later one may overlap an earlier one.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "flashkeeper.h"
#include "pins.h"
#include "wav_player.h"

namespace {

constexpr int kPinSpeaker = 32;

void *audio_play_thread(void *arg) {
  if (pthread_detach(pthread_self()) != 0) printf("audio_play_thread detach failed\n");
  int number = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  const char *file = fk_prompt_file(number);
  std::string path = std::string(FK_CARD_SYSTEM) + "/" + file;
  set_gio_status(kPinSpeaker, 1);
  play_wav(path.c_str(), 1);  // one attempt to open the sound device
  set_gio_status(kPinSpeaker, 0);
  return nullptr;
}

}  // namespace

const char *fk_prompt_file(int number) {
  switch (number) {
    case 1: return "system_reboot.wav";
    case 2: return "bootkeeper1.wav";
    case 7: return "exception_power_off1.wav";
    case 9: return "upgrade_complete.wav";
    case 10: return "version_miss1.wav";
    case 11: return "model_info_different1.wav";
    default: return nullptr;
  }
}

void audio_play(int number) {
  if (fk_prompt_file(number) == nullptr) {
    printf("[%s] : Error, Unknown audio file index\n", __func__);
    return;
  }
  pthread_t t;
  // The number travels with the thread, so two prompts started at once each play their own.
  if (pthread_create(&t, nullptr, audio_play_thread, reinterpret_cast<void *>(static_cast<intptr_t>(number))) != 0)
    printf("[%s] : Error, button_thread\n", __func__);
}
