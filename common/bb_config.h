// The configuration record and the parser of "config.ini" lines.
//
// `BBConfig` is filled once at start from "config.ini" (one `key=value` per line) and then read by
// every thread without locking. `def_bb_config` holds the factory defaults and stays valid after
// the read, because an empty text value copies the matching default field.
//
// The parser itself knows nothing about where lines come from or where mixer commands go: the
// recorder feeds it the card's file and runs the mixer commands on the board; the PC tool dashcfg
// feeds it a file of the PC and only reports them (see ConfigEnv).
#pragma once

#include <stddef.h>
#include <stdio.h>

// Sizes of the text fields, fixed by the record layout.
constexpr size_t BB_SERIAL_LEN = 16;
constexpr size_t BB_TEXT_LEN = 128;
constexpr size_t BB_WIFIMODE_LEN = 32;
// Longest text value kept from a line (characters); wifimode keeps BB_WIFIMODE_LEN - 1.
constexpr size_t BB_TEXT_MAX = 64;
// The hold of the record button that formats the card (longkey_sec, seconds): factory value and
// accepted range. A hold under one second switches the microphone; the format stays clearly apart
// from it, and its tick count (seconds x 10) stays far from the limits of int.
constexpr int BB_LONGKEY_DEFAULT_SEC = 10;
constexpr int BB_LONGKEY_MIN_SEC = 2;
constexpr int BB_LONGKEY_MAX_SEC = 60;
// The parser sees lines through a buffer of this many bytes (at most 99 characters a line).
constexpr int BB_LINE_BUF = 100;

struct BBConfig {
  int Protected_Event;        // percent of the card kept for event recordings (StorageRate)
  int Protected_Normal;       // percent for normal recordings
  int Protected_Parking;      // percent for parking recordings
  int brightness;
  int video_imagesetting;
  int video_profile_type;     // 0 baseline, 1 high
  int led_normalmode_color;
  int led_parkingmode_color;
  int mod_sensitivity;
  int g3_sensitivity_x;       // impact thresholds in normal mode (sensor units)
  int g3_sensitivity_y;
  int g3_sensitivity_z;
  int g3_modsensitivity_x;    // impact thresholds in parking mode (sensor units)
  int g3_modsensitivity_y;
  int g3_modsensitivity_z;
  int time_zone_index;
  int alert_sound_volume;     // 0..100
  char alert_power_off;
  char alert_storage_shortage;
  char alert_booting;
  char alert_record_periodic;
  char alert_record_start;
  char alert_record_3g_event;
  char alert_record_mod_event;
  char audio_disable;
  char button_led;
  char led_recording;
  char led_gps;
  char normal_recording;
  char recording_type;
  char overwrite;
  char no_overlay_text;
  char no_auto_parking;
  int normal_recording_filesize;    // minutes
  int g3_event_recording_filesize;  // minutes
  int avout_type;
  int speed_type;
  int voice_type;
  char serial_num[BB_SERIAL_LEN];
  char name[BB_TEXT_LEN];
  char web_id[BB_TEXT_LEN];
  char web_pw[BB_TEXT_LEN];         // enciphered text (64 hex digits)
  char wifimode[BB_WIFIMODE_LEN];
  char ap_ssid[BB_TEXT_LEN];
  char ap_pw[BB_TEXT_LEN];          // enciphered text
  char sta_ssid[BB_TEXT_LEN];
  char sta_pw[BB_TEXT_LEN];         // enciphered text
  int ap_channel;                   // 0: automatic
  int ap_11n;
  int onstart;
  int longkey_sec;                  // seconds
  int enc_wep;
  int video_quality;
  // BootPreRoll: 1 (factory) = a boot's first recording begins with the frames the camera took
  // while the recorder started (from the oldest key frame in the frame buffer); 0 = it begins
  // at the first key frame after the recorder is ready, as an older firmware did.
  char boot_preroll;
};

// The factory defaults (filled by get_default_config / config_load_defaults).
extern BBConfig def_bb_config;

// The live record that get_default_config, config_elements and readConfig fill. It points at a
// record of this module until the program points it at its own (the recorder: main_bb.bb_config)
// before it calls readConfig.
extern BBConfig *bb_config_live;

// Clears `*cfg` and sets the factory defaults of every key.
void config_load_defaults(BBConfig *cfg);

// Clears def_bb_config, sets the defaults and copies the whole record into *bb_config_live.
void get_default_config();

// How the parser reaches the world around it.
struct ConfigEnv {
  // Mixer keys (micbias, MicVolume): true runs the command through the board's shell runner;
  // false only reports it through on_mixer.
  bool run_mixer;
  // Told of every mixer command the line asks for (run or not); may be null.
  void (*on_mixer)(const char *cmd, void *ctx);
  // Address of a network interface, as GetAddress; null: the query fails (zero MAC).
  int (*get_address)(const char *ifname, char *ip, unsigned char *mac);
  // Console trace lines ("web_id : %s" ...); null: no trace.
  FILE *trace;
  void *ctx;
};

// What the recorder uses: mixer commands run, the real wlan0 query, trace on stdout.
const ConfigEnv *config_env_device();

// Applies one config.ini line to *cfg (defaults from *defaults). -1 when the line has no "=",
// else 0 (also when the name matches no key). `line` is not changed.
int config_apply_line(BBConfig *cfg, const BBConfig *defaults, const char *line, const ConfigEnv *env);

// When the camera reads `line` as something else than it says (a number out of range or beyond
// int, a value that is not a number or only partly one, which reads as the key's factory value,
// a text cut to its longest length, a value of which only a bit counts), a sentence saying
// so in `out` and 1; else 0. What the camera reads is not changed by this.
int config_line_adjustment(const char *line, char *out, size_t outlen);

// The key a config.ini name is read as (the first key of the table it matches), or nullptr.
const char *config_match_key(const char *name);

// config_apply_line on *bb_config_live and def_bb_config with the device environment.
int config_elements(char *line);

// Loads the defaults into *defaults and *cfg, then applies every line of `f` (read through a
// BB_LINE_BUF-byte buffer, so longer lines are read in pieces) until end of file. Returns 0, or
// -1 when reading fails before the end of the file.
int config_parse_stream(FILE *f, BBConfig *cfg, BBConfig *defaults, const ConfigEnv *env);

// One row of the StorageRate table: percent of the card per kind of recording.
struct StorageRateRow {
  int normal;
  int event;
  int parking;
};
constexpr int STORAGE_RATE_ROWS = 18;
extern const StorageRateRow storage_rate_table[STORAGE_RATE_ROWS];

// Impact threshold (sensor units) of a sensitivity 0 (least sensitive) .. 100 (most sensitive).
int config_sensitivity_threshold(int sensitivity);

// Description of the fields of BBConfig in declaration order (for tools that print a record).
enum BBFieldKind { BB_FIELD_INT, BB_FIELD_CHAR, BB_FIELD_TEXT };
struct BBConfigField {
  const char *name;
  BBFieldKind kind;
  size_t offset;
  size_t size;  // bytes
};
extern const BBConfigField bb_config_fields[];
extern const size_t bb_config_field_count;
// The value of one field as text: decimal for numbers, the stored text for texts.
void config_field_text(const BBConfig *cfg, const BBConfigField *field, char *out, size_t outlen);

// Writes `cfg` as a config.ini in the factory file's layout: each key with the value the camera
// works with, followed, after a blank, by the record field it fills where the names differ (the
// stored thresholds of the sensor keys, the shares of StorageRate, the zone of TimeZone by name).
// Read back, the text gives the same record. 0, or -1 on a write error.
int config_write_record(FILE *f, const BBConfig *cfg);

// Writes a complete config.ini holding every key with its factory value (ap_ssid left empty,
// so that each camera names its access point after its own MAC address). 0, or -1 on a write error.
int config_write_factory(FILE *f);
