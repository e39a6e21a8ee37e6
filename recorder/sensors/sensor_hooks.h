// What the sensor threads ask of the rest of the recorder: a voice prompt, the security LED, the
// liveness word of the watchdog, the board revision and whether GPS recording is on. The
// application installs its own functions once at start (before sen_3g_init and GPS_Start); until
// then prompts and LED changes are only printed, the liveness bit is kept in
// sensor_liveness_word, the board revision is 0 and GPS recording is off.
#pragma once

#include <atomic>

// Prompts the sensors play.
enum SENSOR_PROMPT {
  SENSOR_PROMPT_MOTION_ON = 0,  // parking mode on (KEY_SET_MOTION_ON)
  SENSOR_PROMPT_MOTION_OFF,     // parking mode off (KEY_SET_MOTION_OFF)
  SENSOR_PROMPT_GPS_LOCK,       // the GPS has a fix (GPS_LOCK)
};

// Security LED pattern indices the sensors choose.
enum SENSOR_LED {
  SENSOR_LED_SECURITY_OFF = 0,  // LED_SECURITY_OFF
  SENSOR_LED_SECURITY_ON,       // LED_SECURITY_ON
};

struct SENSOR_HOOKS {
  void (*play_prompt)(SENSOR_PROMPT prompt);  // start a voice prompt (must not block long)
  void (*set_security_led)(SENSOR_LED index);
  void (*liveness)(unsigned bit);             // OR `bit` into the watchdog's liveness word
  int (*board_revision)();                    // revision_num of the board
  int (*gps_enable)();                        // Gps_enable: 1 when recordings get a ".gps" file
};

// Installs the hooks (a null member keeps the default). Not thread-safe: call before the threads.
void sensors_set_hooks(const SENSOR_HOOKS *hooks);
// The hooks in force (never null members).
const SENSOR_HOOKS *sensors_hooks();
// Liveness bits set through the default hook.
extern std::atomic<unsigned> sensor_liveness_word;

// Names of the prompts and LED indices, for messages.
const char *sensor_prompt_name(SENSOR_PROMPT prompt);
const char *sensor_led_name(SENSOR_LED index);
