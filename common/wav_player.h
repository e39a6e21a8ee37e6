// The WAV player: plays one WAVE file through ALSA's "default" PCM and returns when the sound
// has been played. Shared by the recorder's voice prompts, the boot supervisor and the flash
// writer.
//
// The header parser is separate from the sound device so that it can be checked on its own: it
// reads only inside the file, refuses chunk lengths that point past the end of the file and
// "fmt " chunks shorter than what they claim.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

// Callers serialise whole phrases with this mutex, so two phrases never overlap.
extern pthread_mutex_t play_wav_flag_mutex;

// Sample formats the player can play.
enum WAV_FORMAT {
  WAV_FMT_U8 = 0,      // unsigned 8-bit
  WAV_FMT_S16_LE,      // signed 16-bit little-endian
  WAV_FMT_S24_3LE,     // 24-bit packed in 3 bytes, little-endian
  WAV_FMT_S24_LE,      // 24-bit in the low bytes of a 32-bit little-endian word
  WAV_FMT_S32_LE,      // signed 32-bit little-endian
};

// What the header of a playable WAVE file says.
struct WAV_INFO {
  WAV_FORMAT eFormat;
  unsigned uChannels;
  unsigned uRate;            // frames per second
  unsigned uBytesPerFrame;   // sample bytes x channels
  uint64_t ullDataOffset;    // file offset of the first audio byte
  uint32_t unDataLength;     // audio bytes to play (the data chunk's length)
};

// Name of a format as ALSA spells it ("S16_LE").
const char *wav_format_name(WAV_FORMAT fmt);

// Parses the header of an open WAVE file of `file_size` bytes (reads with pread, so the file
// position does not matter). 0 and *info, or -1 with the reason in err (NUL-terminated).
int wav_parse(int fd, uint64_t file_size, WAV_INFO *info, char *err, size_t err_len);

// Plays a WAVE file (a device path): up to `bcapturing` attempts, one second apart, to open the
// sound device; then plays the file and closes the device. 0 when the file was played; -1 when it
// could not be (missing or unplayable file, no sound device, the device refused the parameters or
// failed while playing), after a message on the error stream.
int play_wav(const char *file_name, unsigned bcapturing);

// Copies a file (device paths). 0 on success; 4 when both names are equal; 1 when the source
// cannot be opened; 2 when the destination cannot be created; 10 when no copy buffer can be had;
// 3 when a read or write fails, in which case the partial destination is removed.
int fileCopy(const char *src, const char *dst);
