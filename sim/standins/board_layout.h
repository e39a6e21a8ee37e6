// What a Roadlens board is made of, as boardctl builds and drives it: the pins of the DM368
// board, the button register in the peripheral window of /dev/mem, the MTD partitions of the NAND.
#pragma once

#include <stdint.h>

namespace boardctl {

struct PinInfo {
  int pin;
  bool input;     // "in" (the world drives it) or "out" (the firmware drives it)
  int level;      // level on a new board
  const char *meaning;
};

// Every pin the firmware uses. External power (26) is present on a new board.
inline constexpr PinInfo kPins[] = {
    {22, false, 0, "stop marker (low at the recorder's stop)"},
    {23, false, 0, "stop marker (high at the recorder's stop)"},
    {24, false, 0, "GPS power"},
    {26, true, 1, "external power present"},
    {27, true, 0, "analogue video cable plugged"},
    {28, false, 0, "power hold after a power loss"},
    {32, false, 0, "speaker amplifier"},
    {57, false, 0, "green recording LED"},
    {58, true, 0, "board revision bit 0"},
    {59, true, 0, "board revision bit 1"},
    {61, false, 0, "security LED"},
    {62, false, 0, "flash writer LED"},
    {63, false, 0, "red recording LED"},
    {64, false, 0, "microphone LED"},
    {84, false, 0, "board power / restart line"},
};

constexpr int kPinPower = 26;
constexpr int kPinAvCable = 27;
constexpr int kPinRevision0 = 58;
constexpr int kPinRevision1 = 59;

// The peripheral register window of the DM368 and the button register inside it. The board's
// /dev/mem file holds physical memory at file offset = physical address.
constexpr uint32_t kRegWindowBase = 0x01C00000u;
constexpr uint32_t kRegWindowSize = 0x120000u;
constexpr uint32_t kButtonRegister = 0x01C6941Cu;
constexpr uint32_t kButtonIdle = 0x777u;       // nothing pressed
constexpr uint32_t kButtonRecordBit = 0x1u;    // bit 0: record button, 0 while pressed

// NAND geometry (large-page NAND of the DM368 boards).
constexpr uint32_t kNandPageSize = 2048;           // bytes
constexpr uint32_t kNandEraseBlock = 128 * 1024;   // bytes

struct MtdInfo {
  int index;
  const char *name;
  uint32_t size;  // bytes; 0: the partition is the NAND data tree /mnt/nand itself
};

inline constexpr MtdInfo kMtd[] = {
    {0, "bootloader", 1u << 20},
    {1, "params", 1u << 17},
    {2, "kernel", 4u << 20},
    {3, "filesystem", 16u << 20},
    {4, "data", 0},
};

}  // namespace boardctl
