// Pin wrappers over the chip kit: each opens a GPIO handle, performs one operation and closes it,
// all under `gio_mutex`, which is released on every path.
#pragma once

#include <pthread.h>

extern pthread_mutex_t gio_mutex;

// Pin level, or -1 when the GPIO handle cannot be opened.
int get_gio_status(int pin);
// flag 1 drives the pin high, any other value low. 0, or -1 when the handle cannot be opened.
int set_gio_status(int pin, int flag);
// mode 1 output, 2 input. 0 or -1.
int set_gio_mode(int pin, int mode);
// Restarts the board: logs, syncs, waits 1 s, makes pin 84 an output and drives it low.
int reboot_set(void);
// The button register masked with 0x777; bit 0 is 0 while the record button is pressed.
// A negative error code when the register window cannot be mapped, -1 when the read fails.
int get_button_status(void);

// Physical address of the button register.
constexpr unsigned BUTTON_REG_ADDR = 0x01C6941C;
// Pin that holds the board's power; driven low to restart it.
constexpr int PIN_REBOOT = 84;
