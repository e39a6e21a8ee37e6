// The power thread: watches the external power input (pin 26) and the analogue video cable
// (pin 27) every 200 ms. Power gone for a second raises power_status_flag (the recorder stops);
// power gone for more than 15 one-second steps unmounts the card, says so and restarts the board.
#pragma once

#include <stdint.h>

// The judging part of the thread.
struct POWER_STATE {
  int cable_prev;          // last cable reading (starts at 0)
  uint64_t ullLossStart;   // ms, when the current one-second step began
  int timing;              // a loss step is being timed
  int steps;               // confirmed one-second loss steps
};

enum POWER_ACTION {
  POWER_PRESENT = 0,       // power is there (everything cleared)
  POWER_TIMER_STARTED,     // a loss was seen: the pass repeats at once
  POWER_WAITING,           // timing a step
  POWER_STEP,              // a step confirmed (power_status_flag becomes 1)
};

constexpr int POWER_RESTART_STEPS = 15;  // more steps than this restart the board

void power_state_init(POWER_STATE *s);
// One pass with the power pin's level and the time in ms (a monotonic clock).
POWER_ACTION power_tick(POWER_STATE *s, int power_pin, uint64_t now_ms);
// Display value for a cable reading: 2 (cable, AV output type above 0), 1 (cable), 0 (none).
int power_display_value(int cable, int avout_type);

// The power thread's body (never returns; the board restarts or the process ends).
void *power_main(void *arg);
