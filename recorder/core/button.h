// The button thread: presses of the record button, read every 100 ms from the button register.
// A short press switches the microphone on or off; a press longer than `longkey_sec` beeps at the
// threshold and, on release, asks for the card format. After a handled press, changes are
// ignored for 5 s.
#pragma once

// The judging part of the thread, one 100 ms tick at a time.
struct BUTTON_STATE {
  int prev;        // previous masked reading (0x777: nothing pressed)
  int count;       // press length in ticks, counted from the tick after the press was seen
  int lockout;     // ticks left in which changes are ignored
  int released;    // a release waits to be judged
  int threshold;   // long-press threshold in ticks (longkey_sec x 10)
};

enum BUTTON_EVENT {
  BUTTON_NONE = 0,
  BUTTON_SHORT,    // released under one second: switch the microphone
  BUTTON_LONG,     // released after the threshold: format the card
  BUTTON_BEEP,     // held up to the threshold: the cue that releasing now formats
};

constexpr int BUTTON_IDLE = 0x777;
constexpr int BUTTON_LOCKOUT_TICKS = 50;

void button_state_init(BUTTON_STATE *s, int longkey_sec);
// One tick with a reading of the button register (a negative reading, a failed read, counts as
// nothing pressed). *count gets the press length judged by a release.
BUTTON_EVENT button_tick(BUTTON_STATE *s, int reading, int *count);

// The button thread's body: runs until closeapp_flag becomes non-zero or button_cancel is called.
void *button_main(void *arg);
// Asks the button thread to end at its next tick (the recorder's stop phase: no press may start a
// card format any more). The thread detaches itself, so it is stopped by this request rather
// than by pthread_cancel on a handle that may already be gone.
void button_cancel(void);
