// The boot supervisor's voice prompts: a prompt number names a file of the voice folder, which
// follows the device language. Each prompt plays on its own short thread, one at a time, with
// the speaker amplifier (pin 32) on only while it plays.
#pragma once

enum BootPrompt {
  PROMPT_SYSTEM_REBOOT = 1,
  PROMPT_INIT_SDCARD = 3,
  PROMPT_NO_SDCARD = 4,
  PROMPT_VERSION_MISS = 5,
  PROMPT_CHECK_SD = 6,
  PROMPT_POWER_OFF = 7,
  PROMPT_MODEL_DIFFERENT = 9,
  PROMPT_RESET_TIME = 10,
  PROMPT_CONFIG_DIFFERENT = 11,
  PROMPT_NO_CONFIG = 12,
  PROMPT_DOWNGRADE = 13,
  PROMPT_EVENT_BEEP = 14,
  PROMPT_FORMAT_SDCARD = 15,
};

constexpr int PIN_SPEAKER = 32;

// The file name of a prompt number, nullptr for an unknown number.
const char *prompt_file(int index);

// The voice set of a language word (its first three letters count), e.g. "ENG" (prompts in
// "/mnt/nand/voices/ENG/WOMAN");
// `voices_installed(folder)` tells whether "/mnt/nand/voices/<folder>" exists, for the choice
// made for an unknown language (Korean, else Russian, else English).
const char *language_prompt_folder(const char *word, bool (*voices_installed)(const char *folder));

// Sets the voice folder from "/mnt/nand/System/system_language"; nothing changes when the file
// does not exist. Before the first call the voice folder is the English one.
void LanguagePathSet();
// The current voice folder (copied into `out`, `len` bytes).
void voice_folder(char *out, unsigned len);

// Starts playing prompt `index` on its own detached thread and returns at once. Prompts play one
// at a time, in the order their threads get the prompt lock; each plays its own number.
void audio_play(int index);
// Blocks until every prompt started so far has ended (deadline `timeout_ms` of board time);
// true when they have. Used before the program ends, so a started prompt is not cut off.
bool audio_wait_idle(unsigned timeout_ms);
