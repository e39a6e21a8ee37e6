// The acceleration sensor thread and its impact and parking rules (see sen_3g.h).
#include "sen_3g.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bb_config.h"
#include "globals.h"
#include "i2c_bus.h"
#include "log.h"
#include "platform/plat.h"
#include "sensor_hooks.h"
#include "vidra_interface.h"

// Samples an acceleration sensor at a fixed period and derives impact events, parking mode and a
// ring of timestamped samples. sen_3g_init resets the state, detects and configures the chip,
// fills the history and starts the thread. On each due round the thread runs sen_3g_checkpoint,
// reads a sample, then passes it to sen_3g_compare and sen_3g_ring_put. Other threads collect
// results through sen_3g_event_take and sen_3g_take. The slots and the event flag have mutexes,
// while the history has none and is filled before the thread starts.
Sen3GBuf sen_3g_buf[SEN_3G_RING];
pthread_mutex_t sen_3g_mutex[SEN_3G_RING];
// Slot that the next sample goes to; curr3GBufIdx is the slot filled last.
std::atomic<unsigned> sen3gBufIdx{0};
std::atomic<unsigned> curr3GBufIdx{0};
// Recent raw samples, one array per axis. sen_3g_compare inserts the newest at index 0 and drops
// the last.
int16_t normalized_x[SEN_3G_HISTORY], normalized_y[SEN_3G_HISTORY], normalized_z[SEN_3G_HISTORY];
uint8_t sen_3g_event_flag = 0;
pthread_mutex_t sen_3g_event_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint8_t> mod_mode_flag{0};
std::atomic<unsigned> auto_parking_count{0};
// Times in milliseconds of the last sampling round and of the start of the parking window; 0 means
// none yet.
std::atomic<uint64_t> tcheck3g_old{0}, tcheckautoparking_old{0};
pthread_t sen_3g_thread_handle;

// 0 means no sensor was detected, and the register functions then return -1 without touching the
// bus.
uint8_t I2C_ADDR = 0;
// Layout of each chip register field, set by acc_init. MSK is already shifted into place: POS 3
// with LEN 2 gives 0x18.
uint8_t CHIP_ID__POS = 0, CHIP_ID__MSK = 0, CHIP_ID__LEN = 0, CHIP_ID__REG = 0;
uint8_t RANGE__POS = 0, RANGE__LEN = 0, RANGE__MSK = 0, RANGE__REG = 0;
uint8_t BANDWIDTH__POS = 0, BANDWIDTH__LEN = 0, BANDWIDTH__MSK = 0, BANDWIDTH__REG = 0;

namespace {

constexpr uint8_t kAxisReg = 2;  // x LSB; then x MSB, y LSB, y MSB, z LSB, z MSB

// The slot mutexes have no static initialiser, so each function that locks one goes through this
// guard first. That lets sen_3g_take be called even before sen_3g_init.
pthread_once_t g_mutex_once = PTHREAD_ONCE_INIT;

void make_slot_mutexes() {
  for (int i = 0; i < SEN_3G_RING; i++) {
    if (pthread_mutex_init(&sen_3g_mutex[i], nullptr) != 0)
      printf("[%s:%d] Error, pthread_mutex_init\n", __func__, __LINE__);
  }
}

const BBConfig &cfg() { return *bb_config_live; }

bool auto_parking_on() { return cfg().no_auto_parking == 0; }

// Parking mode on or off: prompt, security LED, the flag, the AV server's detection.
void set_parking(bool on) {
  const SENSOR_HOOKS *h = sensors_hooks();
  if (cfg().alert_record_mod_event == 1) h->play_prompt(on ? SENSOR_PROMPT_MOTION_ON : SENSOR_PROMPT_MOTION_OFF);
  int color = on ? cfg().led_parkingmode_color : cfg().led_normalmode_color;
  // Colour 7 stands for LED off; other values switch it on.
  h->set_security_led(color == 7 ? SENSOR_LED_SECURITY_OFF : SENSOR_LED_SECURITY_ON);
  // Stored before detection is switched on, so a report that results from it finds parking mode
  // set.
  mod_mode_flag.store(on ? 1 : 0, std::memory_order_relaxed);
  EnableMotionDetect(on ? 1 : 0);
  if (on) printf("[3G]  ______________________start Parking mode\n");
  else printf("[3G]  ______________________End Parking mode\n");
}

// High byte first: 256 is stored as 01 00 and -2 as FF FE.
void put_be16(uint8_t *p, int16_t v) {
  p[0] = (uint8_t)((uint16_t)v >> 8);
  p[1] = (uint8_t)((uint16_t)v & 0xff);
}

bool stopping() {
  return closeapp_flag.load(std::memory_order_relaxed) != 0 ||
         power_status_flag.load(std::memory_order_relaxed) != 0;
}

// Writes one register field: read the register, replace the field, write it back.
int set_field(uint8_t reg, uint8_t pos, uint8_t msk, uint8_t v) {
  if (I2C_ADDR == 0) return -1;
  uint8_t cur = 0;
  if (i2c_read8(I2C_ADDR, reg, &cur, 1) != 0) return -1;
  // Keeps the bits outside the field and cuts v to its width. On the BMA150, range 1 gives 0x08
  // and bandwidth 3 gives 0x03 in the same register 0x14, so neither write disturbs the other.
  cur = (uint8_t)((cur & ~msk) | ((v << pos) & msk));
  return i2c_write8(I2C_ADDR, reg, &cur, 1);
}

}  // namespace

// Builds a signed 10-bit value from msb and the top two bits of lsb. Bit 0 of lsb marks new data;
// without it the result is -1 and *out stays untouched. For example, msb 0xFF with lsb 0xC1 gives
// 0x3FF, which has the sign bit 0x200 and becomes 1023 - 1024 = -1.
int acc_decode(uint8_t lsb, uint8_t msb, int16_t *out) {
  if (!(lsb & 1)) return -1;
  int v = (msb << 2) | (lsb >> 6);
  if (v & 0x200) v -= 0x400;
  *out = (int16_t)v;
  return 0;
}

int sen_3g_event_take() {
  pthread_mutex_lock(&sen_3g_event_mutex);
  int v = sen_3g_event_flag;
  sen_3g_event_flag = 0;
  pthread_mutex_unlock(&sen_3g_event_mutex);
  return v;
}

// Probes the BMA150 first, comparing only the low three id bits, then the BMA250 with the whole
// byte. The match decides the address and field layout that set_field uses, so this must run
// before set_range and set_bandwidth.
int acc_init() {
  uint8_t id = 0;
  // Cleared first, so a failed detection leaves no earlier address in use.
  I2C_ADDR = 0;
  if (i2c_read8(BMA150_ADDR, 0, &id, 1) == 0 && (id & 0x07) == BMA150_CHIP_ID) {
    printf("[%s:%d]BMA150\n", __func__, __LINE__);
    I2C_ADDR = BMA150_ADDR;
    CHIP_ID__POS = 0, CHIP_ID__MSK = 0x07, CHIP_ID__LEN = 3, CHIP_ID__REG = 0;
    RANGE__POS = 3, RANGE__LEN = 2, RANGE__MSK = 0x18, RANGE__REG = 0x14;
    BANDWIDTH__POS = 0, BANDWIDTH__LEN = 3, BANDWIDTH__MSK = 0x07, BANDWIDTH__REG = 0x14;
  } else if (i2c_read8(BMA250_ADDR, 0, &id, 1) == 0 && id == BMA250_CHIP_ID) {
    printf("[%s:%d]BMA250\n", __func__, __LINE__);
    I2C_ADDR = BMA250_ADDR;
    CHIP_ID__POS = 0, CHIP_ID__MSK = 0xFF, CHIP_ID__LEN = 8, CHIP_ID__REG = 0;
    RANGE__POS = 0, RANGE__LEN = 4, RANGE__MSK = 0x0F, RANGE__REG = 0x0F;
    BANDWIDTH__POS = 0, BANDWIDTH__LEN = 5, BANDWIDTH__MSK = 0x1F, BANDWIDTH__REG = 0x10;
  } else {
    printf("[%s:%d] no acceleration sensor answers\n", __func__, __LINE__);
    return -1;
  }
  printf("[%s:%d] chip id %d\n", __func__, __LINE__, id & CHIP_ID__MSK);
  return 0;
}

int set_range(uint8_t v) { return set_field(RANGE__REG, RANGE__POS, RANGE__MSK, v); }
int set_bandwidth(uint8_t v) { return set_field(BANDWIDTH__REG, BANDWIDTH__POS, BANDWIDTH__MSK, v); }

// Fails if one axis has no new data, and writes *acc only when all three decoded.
int read_accel_xyz16(acc_t *acc) {
  if (I2C_ADDR == 0) return -1;
  uint16_t w[3];
  if (i2c_read16(I2C_ADDR, kAxisReg, w, 3) != 0) return -1;
  int16_t v[3];
  for (int i = 0; i < 3; i++) {
    // An SMBus word is the register's byte (LSB) low and the next register's (MSB) high.
    if (acc_decode((uint8_t)(w[i] & 0xff), (uint8_t)(w[i] >> 8), &v[i]) != 0) return -1;
  }
  acc->x = v[0], acc->y = v[1], acc->z = v[2];
  return 0;
}

int read_accel_xyz(acc_t *acc) {
  if (I2C_ADDR == 0) return -1;
  uint8_t r[6];
  if (i2c_read8(I2C_ADDR, kAxisReg, r, 6) != 0) return -1;
  int16_t v[3];
  for (int i = 0; i < 3; i++) {
    // Forcing bit 0 makes acc_decode accept a value that was already read, so v is always set. The
    // bit is not part of the value.
    acc_decode((uint8_t)(r[2 * i] | 1), r[2 * i + 1], &v[i]);
  }
  acc->x = v[0], acc->y = v[1], acc->z = v[2];
  return 0;
}

// Must run before the sensor thread starts, because the history is cleared without a lock.
void sen_3g_reset() {
  pthread_once(&g_mutex_once, make_slot_mutexes);
  for (int i = 0; i < SEN_3G_RING; i++) {
    pthread_mutex_lock(&sen_3g_mutex[i]);
    memset(&sen_3g_buf[i], 0, sizeof sen_3g_buf[i]);
    pthread_mutex_unlock(&sen_3g_mutex[i]);
  }
  sen3gBufIdx.store(0, std::memory_order_relaxed);
  curr3GBufIdx.store(0, std::memory_order_relaxed);
  memset(normalized_x, 0, sizeof normalized_x);
  memset(normalized_y, 0, sizeof normalized_y);
  memset(normalized_z, 0, sizeof normalized_z);
  pthread_mutex_lock(&sen_3g_event_mutex);
  sen_3g_event_flag = 0;
  pthread_mutex_unlock(&sen_3g_event_mutex);
  mod_mode_flag.store(0, std::memory_order_relaxed);
  auto_parking_count.store(0, std::memory_order_relaxed);
  tcheck3g_old.store(0, std::memory_order_relaxed);
  tcheckautoparking_old.store(0, std::memory_order_relaxed);
}

// Judges one window at a time: if fewer than SEN_3G_MOVING_SAMPLES samples moved, parking mode
// starts. The count restarts with each window, so movement from separate windows does not add up.
void sen_3g_checkpoint(uint64_t now) {
  if (!auto_parking_on()) return;
  uint64_t cp = tcheckautoparking_old.load(std::memory_order_relaxed);
  // The first call only opens the window.
  if (cp == 0) {
    tcheckautoparking_old.store(now, std::memory_order_relaxed);
    return;
  }
  if (now - cp > SEN_3G_PARKING_CHECK_MS) {
    if (mod_mode_flag.load(std::memory_order_relaxed) == 0 &&
        auto_parking_count.load(std::memory_order_relaxed) < SEN_3G_MOVING_SAMPLES)
      set_parking(true);
    auto_parking_count.store(0, std::memory_order_relaxed);
    tcheckautoparking_old.store(now, std::memory_order_relaxed);
  }
}

// Compares the sample with the whole history, not just its predecessor, so slow changes count too.
// Limits are strict: with a limit of 20, a sample of 120 against 100 is no movement, but 121 is.
// Returns 1 if it moved, else 0.
int sen_3g_compare(const acc_t *s, uint64_t now) {
  bool parking = mod_mode_flag.load(std::memory_order_relaxed) == 1;
  int move = parking ? SEN_3G_MOVE_PARKING : SEN_3G_MOVE_NORMAL;
  // The impact limits come from the configuration and differ by mode, while the movement limits
  // are constants.
  int tx = parking ? cfg().g3_modsensitivity_x : cfg().g3_sensitivity_x;
  int ty = parking ? cfg().g3_modsensitivity_y : cfg().g3_sensitivity_y;
  int tz = parking ? cfg().g3_modsensitivity_z : cfg().g3_sensitivity_z;
  int moved = 0;
  for (int k = 0; k < SEN_3G_HISTORY; k++) {
    int dx = abs(s->x - normalized_x[k]);
    int dy = abs(s->y - normalized_y[k]);
    int dz = abs(s->z - normalized_z[k]);
    if (dx > move || dy > move || dz > move) moved = 1;
    if (dx > tx || dy > ty || dz > tz) {
      pthread_mutex_lock(&sen_3g_event_mutex);
      sen_3g_event_flag = 1;
      pthread_mutex_unlock(&sen_3g_event_mutex);
      // One impact is enough to set the flag, so the older entries are skipped.
      break;
    }
  }
  if (auto_parking_on() && moved) {
    unsigned n = auto_parking_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n >= SEN_3G_MOVING_SAMPLES) {
      if (!parking) {
        // Still driving: start a new ten-minute window.
        auto_parking_count.store(0, std::memory_order_relaxed);
        tcheckautoparking_old.store(now, std::memory_order_relaxed);
      } else {
        // The count is left at its threshold, so the checkpoint that ends this window cannot
        // switch parking mode straight back on.
        set_parking(false);
      }
    }
  }
  // Source and destination overlap, which memmove allows.
  memmove(normalized_x + 1, normalized_x, (SEN_3G_HISTORY - 1) * sizeof normalized_x[0]);
  memmove(normalized_y + 1, normalized_y, (SEN_3G_HISTORY - 1) * sizeof normalized_y[0]);
  memmove(normalized_z + 1, normalized_z, (SEN_3G_HISTORY - 1) * sizeof normalized_z[0]);
  normalized_x[0] = s->x, normalized_y[0] = s->y, normalized_z[0] = s->z;
  return moved;
}

// Fills the slot at sen3gBufIdx and advances, wrapping to 0 after the last. While that slot is
// untaken the index stays put and samples are dropped with -1, so readers must empty the slots in
// order to keep the ring moving.
int sen_3g_ring_put(const acc_t *s, uint64_t now) {
  pthread_once(&g_mutex_once, make_slot_mutexes);
  unsigned idx = sen3gBufIdx.load(std::memory_order_relaxed);
  int rc = 0;
  pthread_mutex_lock(&sen_3g_mutex[idx]);
  Sen3GBuf &slot = sen_3g_buf[idx];
  if (slot.buffer_status == 1) {
    rc = -1;  // not yet taken: the new sample is dropped, nothing is overwritten
  } else {
    put_be16(slot.axisData, s->x);
    put_be16(slot.axisData + 2, s->y);
    put_be16(slot.axisData + 4, s->z);
    slot.timeStamp = now;
    slot.buffer_status = 1;
    curr3GBufIdx.store(idx, std::memory_order_relaxed);
    sen3gBufIdx.store((idx + 1) % SEN_3G_RING, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&sen_3g_mutex[idx]);
  return rc;
}

// Returns 1 with a copy and frees the slot, or 0 with *out untouched when it is empty. The index
// wraps, so a reader may simply keep counting up.
int sen_3g_take(unsigned idx, Sen3GBuf *out) {
  pthread_once(&g_mutex_once, make_slot_mutexes);
  idx %= SEN_3G_RING;
  int taken = 0;
  pthread_mutex_lock(&sen_3g_mutex[idx]);
  if (sen_3g_buf[idx].buffer_status == 1) {
    *out = sen_3g_buf[idx];
    sen_3g_buf[idx].buffer_status = 0;
    taken = 1;
  }
  pthread_mutex_unlock(&sen_3g_mutex[idx]);
  return taken;
}

void *sen_3g_thread(void *) {
  int fails = 0;
  while (!stopping()) {
    // After SEN_3G_FAILS_ALIVE failed reads in a row the liveness report stops; one good read
    // resumes it.
    if (fails < SEN_3G_FAILS_ALIVE) sensors_hooks()->liveness(SEN_3G_LIVENESS_BIT);
    uint64_t now = plat_now_ms();
    uint64_t last = tcheck3g_old.load(std::memory_order_relaxed);
    // The first test keeps the unsigned difference from wrapping if the clock steps back; a sample
    // is then taken at once.
    if (now >= last && now - last < SEN_3G_PERIOD_MS) {
      // Sleep until the next sample is due rather than looking every 10 ms.
      plat_sleep_ms(SEN_3G_PERIOD_MS - (now - last));
      continue;
    }
    // Set before the read, so a failed read is retried at the next period.
    tcheck3g_old.store(now, std::memory_order_relaxed);
    // Runs ahead of the read, so the window is also checked on rounds whose read fails.
    sen_3g_checkpoint(now);
    acc_t s;
    if (read_accel_xyz16(&s) != 0) {
      if (fails < SEN_3G_FAILS_ALIVE) fails++;
      plat_sleep_ms(10);
      continue;
    }
    fails = 0;
    sen_3g_compare(&s, now);
    sen_3g_ring_put(&s, now);
  }
  return nullptr;
}

int sen_3g_init(MainBB *main) {
  sen_3g_reset();
  const BBConfig &c = cfg();
  printf("[3G] normal x %d y %d z %d, parking x %d y %d z %d, auto parking %s\n", c.g3_sensitivity_x,
         c.g3_sensitivity_y, c.g3_sensitivity_z, c.g3_modsensitivity_x, c.g3_modsensitivity_y,
         c.g3_modsensitivity_z, c.no_auto_parking == 0 ? "on" : "off");
  // Without a sensor the thread still starts; its reads fail and the liveness report ends.
  if (acc_init() == 0) {
    if (I2C_ADDR == BMA150_ADDR) {
      set_range(1);
      set_bandwidth(3);
    } else {
      set_range(5);
      set_bandwidth(12);
    }
  }
  // Fills the history with real samples, so the thread's first comparison is not made against
  // zeros. The sleep gives the sensor time for new data; the caller is blocked for SEN_3G_HISTORY
  // periods.
  for (int i = 0; i < SEN_3G_HISTORY; i++) {
    acc_t s = {0, 0, 0};
    if (read_accel_xyz16(&s) == 0) {
      normalized_x[i] = s.x, normalized_y[i] = s.y, normalized_z[i] = s.z;
    }
    plat_sleep_ms(SEN_3G_PERIOD_MS);
  }
  if (pthread_create(&sen_3g_thread_handle, nullptr, sen_3g_thread, main) != 0) {
    LOG_AT(LOG_NAND, "EOUT0-0\n");
    perror("pthread_create : 3g thread");
    return -1;
  }
  return 0;
}
