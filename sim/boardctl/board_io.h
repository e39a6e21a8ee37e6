// Reading and driving the board's pins and button register from outside (boardctl's side of the
// wires). Device paths go through the platform, like every access to a board.
#pragma once

#include <stdint.h>

#include <string>

namespace boardctl {

// Host-side helpers: whole small files by device path. 0 / -1 with errno.
int write_device_file(const char *dev_path, const std::string &content);
int read_device_file(const char *dev_path, std::string *content);

// Level of pin N (0 or 1), -1 when the board has no such pin.
int pin_level(int pin);
// Drives pin N from outside. 0, or -1 with errno (ENOENT: no such pin).
int set_pin_level(int pin, int level);
// A stuck pin: reads of its value by the board's programs hang (a driver that no longer answers),
// until it is freed. 0, or -1 with errno.
int set_pin_stuck(int pin, bool stuck);
bool pin_stuck(int pin);
// "in" / "out", "" when the board has no such pin.
std::string pin_direction(int pin);

// The 32-bit little-endian word at a physical address of the register window of /dev/mem.
int read_register(uint32_t phys, uint32_t *value);
int write_register(uint32_t phys, uint32_t value);

}  // namespace boardctl
