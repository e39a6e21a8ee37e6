// The acceleration sensor and impact events. A thread samples the three-axis sensor on the I2C
// bus every 100 ms, compares each sample with the last 20 (two seconds): a jump above the
// configured sensitivity on any axis raises the impact flag that makes the recording thread save
// an event recording; the same comparisons decide whether the vehicle is still, and switch the
// recorder into parking mode after ten still minutes and out of it after sustained movement.
// Every sample also goes into a ring of 150 slots that the recording thread copies into the
// ".3gf" side file.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct MainBB;

// One sample, in raw sensor counts (10-bit two's complement).
struct acc_t {
  int16_t x, y, z;
};

// One slot of the sample ring (16 bytes).
struct Sen3GBuf {
  uint64_t timeStamp;      // wall clock when sampled, ms since 1970 UTC
  uint8_t axisData[6];     // x, y, z: 16-bit big-endian two's complement each
  uint8_t buffer_status;   // 1 written and not yet taken; 0 free
  uint8_t pad;
};
static_assert(sizeof(Sen3GBuf) == 16, "one slot is 16 bytes");

constexpr int SEN_3G_RING = 150;       // slots of the sample ring
constexpr int SEN_3G_HISTORY = 20;     // samples compared with each new one (two seconds)
constexpr uint64_t SEN_3G_PERIOD_MS = 100;
constexpr uint64_t SEN_3G_PARKING_CHECK_MS = 600000;  // ten minutes between auto-parking checks
constexpr unsigned SEN_3G_MOVING_SAMPLES = 180;       // moving samples that mean "driving"
constexpr int SEN_3G_MOVE_NORMAL = 15;  // a difference above this is movement in normal mode
constexpr int SEN_3G_MOVE_PARKING = 20; // ... in parking mode
constexpr int SEN_3G_FAILS_ALIVE = 5;   // failed reads in a row after which the thread is not alive
constexpr unsigned SEN_3G_LIVENESS_BIT = 32;

// The sample ring, one mutex per slot. The recording thread takes a slot under its mutex and
// sets buffer_status to 0.
extern Sen3GBuf sen_3g_buf[SEN_3G_RING];
extern pthread_mutex_t sen_3g_mutex[SEN_3G_RING];
extern std::atomic<unsigned> sen3gBufIdx;   // next slot to write
extern std::atomic<unsigned> curr3GBufIdx;  // last slot written

// History per axis, index 0 the newest.
extern int16_t normalized_x[SEN_3G_HISTORY], normalized_y[SEN_3G_HISTORY], normalized_z[SEN_3G_HISTORY];

// Impact seen (1); the recording thread tests and clears it under sen_3g_event_mutex.
extern uint8_t sen_3g_event_flag;
extern pthread_mutex_t sen_3g_event_mutex;
// Returns the impact flag and clears it, under its mutex.
int sen_3g_event_take();

// 1 parking mode, 0 normal mode. Written only by the acceleration thread.
extern std::atomic<uint8_t> mod_mode_flag;
// Moving samples since the last auto-parking check point.
extern std::atomic<unsigned> auto_parking_count;
// Time of the last sample and of the last auto-parking check point (0 = none), ms.
extern std::atomic<uint64_t> tcheck3g_old, tcheckautoparking_old;

// The chip found by acc_init: bus address (8-bit form; 0 when none) and its register fields.
extern uint8_t I2C_ADDR;
extern uint8_t CHIP_ID__POS, CHIP_ID__MSK, CHIP_ID__LEN, CHIP_ID__REG;
extern uint8_t RANGE__POS, RANGE__LEN, RANGE__MSK, RANGE__REG;
extern uint8_t BANDWIDTH__POS, BANDWIDTH__LEN, BANDWIDTH__MSK, BANDWIDTH__REG;

constexpr uint8_t BMA150_ADDR = 0x70, BMA150_CHIP_ID = 2;
constexpr uint8_t BMA250_ADDR = 0x30, BMA250_CHIP_ID = 3;

// Starts the sensor: ring and flags cleared, chip found and set up, 20 samples of history taken
// 100 ms apart, the sampling thread started. 0, or -1 when the thread cannot be started. `main`
// is handed to the thread as its argument (may be null).
int sen_3g_init(MainBB *main);
// The sampling thread's body; ends when closeapp_flag or power_status_flag is set.
void *sen_3g_thread(void *main);
// Handle of the sampling thread (joinable), valid after sen_3g_init returned 0.
extern pthread_t sen_3g_thread_handle;

// Chip detection and set-up: 0 when a chip was found, -1 when none answered.
int acc_init();
// Replaces the range / bandwidth field of the chip found (read, change the field, write back).
int set_range(uint8_t v);
int set_bandwidth(uint8_t v);
// Reads x, y, z as three words from register 2. -1 when a transfer fails or a new-data bit is clear.
int read_accel_xyz16(acc_t *acc);
// Reads the six axis registers byte by byte, without the new-data check.
int read_accel_xyz(acc_t *acc);

// One axis from its two registers: (msb << 2) | (lsb >> 6), sign-extended from bit 9. -1 when the
// new-data bit (bit 0 of lsb) is clear, else 0.
int acc_decode(uint8_t lsb, uint8_t msb, int16_t *out);

// ---- the sampling steps (the thread runs them; tests call them one by one) ------------------
// Clears ring, history, flags and counters (the state of a fresh start).
void sen_3g_reset();
// Auto-parking check point at `now_ms` (only when auto parking is on): enters parking mode when
// fewer than 180 moving samples came since the last check point ten minutes ago.
void sen_3g_checkpoint(uint64_t now_ms);
// Compares a sample taken at now_ms with the history (impact flag, movement, leaving parking
// mode), then shifts it into the history. Returns 1 when the sample counted as movement.
int sen_3g_compare(const acc_t *sample, uint64_t now_ms);
// Puts a sample into the ring; 0, or -1 when the slot is still taken (the sample is dropped).
int sen_3g_ring_put(const acc_t *sample, uint64_t now_ms);
// Takes the ring slot `idx` when it is filled: copies it and marks it free. 1 taken, 0 empty.
int sen_3g_take(unsigned idx, Sen3GBuf *out);
