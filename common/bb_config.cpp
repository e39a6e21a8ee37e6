// The configuration record: factory defaults, the key table and the config.ini line parser.
//
// Line syntax: the first blank-delimited word of a line is cut at "=" into a name and a value
// (the value ends at the next "="). Names are compared case-sensitively over the length of the
// key, in the order of the key table, so a longer name that begins with a key name matches that
// key; VoiceType alone must match exactly. The last occurrence of a key wins.
#include "bb_config.h"

#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "netif.h"
#include "platform/plat.h"
#include "zone_table.h"

BBConfig def_bb_config;
static BBConfig own_bb_config;
BBConfig *bb_config_live = &own_bb_config;

const StorageRateRow storage_rate_table[STORAGE_RATE_ROWS] = {
    {20, 60, 20}, {30, 50, 20}, {40, 40, 20}, {50, 30, 20}, {60, 20, 20}, {20, 50, 30},
    {30, 40, 30}, {40, 30, 30}, {50, 20, 30}, {20, 40, 40}, {30, 30, 40}, {40, 20, 40},
    {20, 30, 50}, {30, 20, 50}, {20, 20, 60}, {40, 60, 0},  {50, 50, 0},  {60, 40, 0},
};

int config_sensitivity_threshold(int sensitivity) {
  // Truncation toward zero of the double-precision value, as the sensor thread expects.
  return static_cast<int>((100 - sensitivity) * 1.28 + 12);
}

#ifndef ROADLENS_DEFAULT_PW_HEX
#error "ROADLENS_DEFAULT_PW_HEX must come from the build settings (target roadlens_secrets)"
#endif

namespace {

// Factory texts of the network keys.
constexpr const char kDefaultWebId[] = "roadlens";
constexpr const char kDefaultWifiMode[] = "AP";
constexpr const char kDefaultApSsid[] = "QM730";
constexpr const char kDefaultStaSsid[] = "roadlens";
// Interface whose MAC address names the access point when ap_ssid is empty.
constexpr const char kWifiIf[] = "wlan0";

enum KeyKind {
  K_RANGE,      // integer checked against lo..hi, else `oor`
  K_ANY,        // integer, no range check
  K_CONST,      // value ignored, always `absent`
  K_SENSOR,     // sensitivity lo..hi, else `oor` (a sensitivity); stores the threshold
  K_STORAGE,    // StorageRate row
  K_TEXT,       // text, at most `maxlen` characters; empty: the default
  K_SSID,       // ap_ssid: text; empty: default plus MAC suffix
  K_INT_DEF,    // integer in lo..hi (any, when the range is the whole of int); empty or outside: the default
  K_BIT0,       // bit 0 of the value; empty: the default
  K_MICBIAS,    // mixer command, no field
  K_MICVOLUME,  // mixer command, no field
};

enum TraceKind { T_NONE, T_TEXT, T_INT, T_SECRET, T_11N, T_SECONDS, T_WEP };

struct KeyRule {
  const char *key;
  size_t cmp_len;  // characters compared; 0: the length of the key (a prefix match)
  KeyKind kind;
  size_t off;      // field offset
  size_t size;     // field size (bytes)
  int lo, hi;      // accepted range
  int absent;      // value when the key is missing (K_SENSOR: a sensitivity)
  int oor;         // value stored for an out-of-range or empty value (K_SENSOR: a sensitivity)
  const char *text_default;
  size_t maxlen;   // K_TEXT / K_SSID: characters kept
  TraceKind trace;
  const char *trace_name;
};

#define FLD(f) offsetof(BBConfig, f), sizeof(BBConfig::f)
#define RANGE(k, f, lo, hi, absent, oor) {k, 0, K_RANGE, FLD(f), lo, hi, absent, oor, nullptr, 0, T_NONE, nullptr}
#define TEXT(k, f, def, max, tr) {k, 0, K_TEXT, FLD(f), 0, 0, 0, 0, def, max, tr, #f}
#define INTDEF(k, f, def, kind, tr, tn) {k, 0, kind, FLD(f), INT_MIN, INT_MAX, def, def, nullptr, 0, tr, tn}
#define INTDEF_IN(k, f, lo, hi, def, tr, tn) {k, 0, K_INT_DEF, FLD(f), lo, hi, def, def, nullptr, 0, tr, tn}

// The factory zone (Asia/Seoul).
constexpr int kFactoryZone = 256;
// The largest picture preset the AV server launcher knows (720x480 at 15 fps, 20 Mbit/s).
constexpr int kImageSettingMax = 130;

// The keys in matching order.
const KeyRule kKeys[] = {
    RANGE("AutoParking", no_auto_parking, 0, 1, 0, 0),
    RANGE("AVOUT", avout_type, 0, 1, 0, 0),
    RANGE("BootPreRoll", boot_preroll, 0, 1, 1, 1),
    RANGE("Brightness", brightness, 0, 4, 0, 0),
    RANGE("CHANGERECORDMODEVOICE", alert_record_mod_event, 0, 1, 1, 1),
    RANGE("DateDisplay", no_overlay_text, 0, 1, 0, 0),
    RANGE("ENDVOICE", alert_power_off, 0, 1, 1, 1),
    RANGE("EventRecordTime", g3_event_recording_filesize, 1, 3, 1, 1),
    RANGE("EVENTSTARTVOICE", alert_record_3g_event, 0, 1, 0, 0),
    RANGE("FileFormat", recording_type, 0, 1, 0, 0),
    RANGE("ImageSetting", video_imagesetting, 0, kImageSettingMax, 0, 0),
    {"LED1", 0, K_CONST, FLD(button_led), 0, 0, 1, 1, nullptr, 0, T_NONE, nullptr},
    RANGE("LED2", led_recording, 0, 1, 1, 1),
    RANGE("MOTIONSENSOR", mod_sensitivity, 0, 100, 40, 40),
    RANGE("NORMALCOLOR", led_normalmode_color, 0, 7, 4, 4),
    RANGE("NormalRecordTime", normal_recording_filesize, 1, 3, 1, 1),
    RANGE("NormalRecord", normal_recording, 0, 1, 0, 0),
    {"NORMALSENSOR1", 0, K_SENSOR, FLD(g3_sensitivity_x), 0, 100, 20, 20, nullptr, 0, T_NONE, nullptr},
    {"NORMALSENSOR2", 0, K_SENSOR, FLD(g3_sensitivity_y), 0, 100, 30, 30, nullptr, 0, T_NONE, nullptr},
    {"NORMALSENSOR3", 0, K_SENSOR, FLD(g3_sensitivity_z), 0, 100, 30, 30, nullptr, 0, T_NONE, nullptr},
    RANGE("NORMALSTARTVOICE", alert_record_start, 0, 1, 1, 1),
    RANGE("PARKINGCOLOR", led_parkingmode_color, 0, 7, 0, 0),
    RANGE("PARKINGMODEVOICE", alert_record_periodic, 0, 1, 1, 1),
    {"PARKINGSENSOR1", 0, K_SENSOR, FLD(g3_modsensitivity_x), 0, 100, 80, 80, nullptr, 0, T_NONE, nullptr},
    {"PARKINGSENSOR2", 0, K_SENSOR, FLD(g3_modsensitivity_y), 0, 100, 80, 80, nullptr, 0, T_NONE, nullptr},
    {"PARKINGSENSOR3", 0, K_SENSOR, FLD(g3_modsensitivity_z), 0, 100, 80, 80, nullptr, 0, T_NONE, nullptr},
    RANGE("PROFILETYPE", video_profile_type, 0, 1, 1, 0),
    RANGE("STARTVOICE", alert_booting, 0, 1, 1, 1),
    RANGE("SpeedUnit", speed_type, 0, 2, 2, 0),
    {"StorageRate", 0, K_STORAGE, 0, 0, 0, STORAGE_RATE_ROWS - 1, 0, 0, nullptr, 0, T_NONE, nullptr},
    RANGE("StorageSetting", overwrite, 0, 1, 0, 0),
    RANGE("TimeZone", time_zone_index, 0, ZONE_COUNT - 1, kFactoryZone, kFactoryZone),
    RANGE("VoiceRecord", audio_disable, 0, 1, 0, 0),
    // Compared over eleven characters, longer than the key: only the exact name matches.
    {"VoiceType", 11, K_RANGE, FLD(voice_type), 0, 1, 0, 0, nullptr, 0, T_NONE, nullptr},
    RANGE("VOLUME", alert_sound_volume, 0, 100, 100, 100),
    TEXT("web_id", web_id, kDefaultWebId, BB_TEXT_MAX, T_TEXT),
    TEXT("web_pw", web_pw, ROADLENS_DEFAULT_PW_HEX, BB_TEXT_MAX, T_SECRET),
    TEXT("wifimode", wifimode, kDefaultWifiMode, BB_WIFIMODE_LEN - 1, T_TEXT),
    {"ap_ssid", 0, K_SSID, FLD(ap_ssid), 0, 0, 0, 0, kDefaultApSsid, BB_TEXT_MAX, T_TEXT, "ap_ssid"},
    TEXT("ap_pw", ap_pw, ROADLENS_DEFAULT_PW_HEX, BB_TEXT_MAX, T_SECRET),
    TEXT("sta_ssid", sta_ssid, kDefaultStaSsid, BB_TEXT_MAX, T_TEXT),
    TEXT("sta_pw", sta_pw, ROADLENS_DEFAULT_PW_HEX, BB_TEXT_MAX, T_SECRET),
    INTDEF("onstart", onstart, 1, K_INT_DEF, T_INT, "onstart"),
    INTDEF("channel", ap_channel, 0, K_INT_DEF, T_INT, "ap_channel"),
    INTDEF("ap_11n", ap_11n, 0, K_BIT0, T_11N, "ap_11n"),
    {"micbias", 0, K_MICBIAS, 0, 0, INT_MIN, INT_MAX, 0, 1, nullptr, 0, T_NONE, nullptr},
    INTDEF_IN("longkey_sec", longkey_sec, BB_LONGKEY_MIN_SEC, BB_LONGKEY_MAX_SEC, BB_LONGKEY_DEFAULT_SEC, T_SECONDS, "longkey_sec"),
    INTDEF("wep", enc_wep, 0, K_BIT0, T_WEP, "encryption"),
    RANGE("VideoQuality", video_quality, 0, 3, 0, 2),
    {"MicVolume", 0, K_MICVOLUME, 0, 0, 0, 100, 0, 67, nullptr, 0, T_NONE, nullptr},
};

#undef RANGE
#undef TEXT
#undef INTDEF
#undef INTDEF_IN

void store_int(BBConfig *cfg, const KeyRule &r, int v) {
  char *p = reinterpret_cast<char *>(cfg) + r.off;
  if (r.size == sizeof(int)) {
    memcpy(p, &v, sizeof v);
  } else {
    *p = static_cast<char>(v);
  }
}

void store_text(BBConfig *cfg, const KeyRule &r, const char *text, size_t len) {
  char *p = reinterpret_cast<char *>(cfg) + r.off;
  memset(p, 0, r.size);
  if (len > r.maxlen) len = r.maxlen;
  if (len > r.size - 1) len = r.size - 1;
  memcpy(p, text, len);
}

const char *field_text(const BBConfig *cfg, const KeyRule &r) {
  return reinterpret_cast<const char *>(cfg) + r.off;
}

// Decimal reading like atoi: optional sign, the leading digits; no digit reads as 0. Values
// beyond the range of int saturate instead of overflowing.
int parse_int(const std::string &s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  int64_t v = 0;
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) v = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

// True when `s` is a whole decimal number: an optional sign and at least one digit, nothing else.
// "1e3", "3junk", "0x10" and "abc" are not: atoi would read them as a prefix or as 0.
bool is_number(const std::string &s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The value a numeric key takes when its text is not a number: the key's factory value (for the
// sensor keys a sensitivity, for StorageRate a row, for the mixer keys the level the board starts
// with when the key is read).
int not_a_number_value(const KeyRule &r) {
  switch (r.kind) {
    case K_MICBIAS: return 1;
    case K_MICVOLUME: return r.oor;
    default: return r.absent;
  }
}

void mixer(const ConfigEnv *env, const char *cmd) {
  if (env->on_mixer) env->on_mixer(cmd, env->ctx);
  if (env->run_mixer) plat_system(cmd);
}

void trace(const ConfigEnv *env, const KeyRule &r, const BBConfig *cfg) {
  if (!env->trace || r.trace == T_NONE) return;
  int v = 0;
  if (r.size == sizeof(int)) memcpy(&v, reinterpret_cast<const char *>(cfg) + r.off, sizeof v);
  switch (r.trace) {
    case T_TEXT: fprintf(env->trace, "%s : %s\n", r.trace_name, field_text(cfg, r)); break;
    // The stored text is the enciphered form, yet still nothing of it goes to the console.
    case T_SECRET: fprintf(env->trace, "%s : read\n", r.trace_name); break;
    case T_INT: fprintf(env->trace, "%s : %d\n", r.trace_name, v); break;
    case T_11N: fprintf(env->trace, "%s : %s\n", r.trace_name, v ? "yes" : "no! 11g"); break;
    case T_SECONDS: fprintf(env->trace, "%s : %dsecond\n", r.trace_name, v); break;
    case T_WEP: fprintf(env->trace, "%s : %s\n", r.trace_name, v ? "wep" : "wpa2"); break;
    case T_NONE: break;
  }
}

void apply(BBConfig *cfg, const BBConfig *defaults, const KeyRule &r, const std::string &value,
           const ConfigEnv *env) {
  const bool empty = value.empty();
  // A value that is not a number reads as the key's factory value, never as 0 or a prefix.
  const bool nan = !empty && !is_number(value);
  const int v = nan ? not_a_number_value(r) : parse_int(value);
  char cmd[96];
  switch (r.kind) {
    case K_RANGE:
      // An empty value has no number in it: it counts as out of range.
      store_int(cfg, r, (!empty && v >= r.lo && v <= r.hi) ? v : r.oor);
      break;
    case K_ANY:
      // No range to fall back on: an empty value keeps the factory value.
      store_int(cfg, r, empty ? r.absent : v);
      break;
    case K_CONST:
      store_int(cfg, r, r.absent);
      break;
    case K_SENSOR:
      store_int(cfg, r, config_sensitivity_threshold((!empty && v >= r.lo && v <= r.hi) ? v : r.oor));
      break;
    case K_STORAGE: {
      const StorageRateRow &row = storage_rate_table[(!empty && v >= r.lo && v <= r.hi) ? v : 0];
      cfg->Protected_Normal = row.normal;
      cfg->Protected_Event = row.event;
      cfg->Protected_Parking = row.parking;
      break;
    }
    case K_TEXT:
      if (empty) {
        memcpy(reinterpret_cast<char *>(cfg) + r.off, field_text(defaults, r), r.size);
      } else {
        store_text(cfg, r, value.data(), value.size());
      }
      break;
    case K_SSID:
      if (empty) {
        char ip[32] = "";
        unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
        if (!env->get_address || env->get_address(kWifiIf, ip, mac) != 1) {
          memset(mac, 0, sizeof mac);
          ip[0] = '\0';
        }
        if (env->trace) {
          fprintf(env->trace, "%s: ip:%s, mac:%02X:%02X:%02X:%02X:%02X:%02X\n", kWifiIf, ip, mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5]);
        }
        char name[BB_TEXT_LEN];
        snprintf(name, sizeof name, "%.*s-%02X%02X%02X", static_cast<int>(BB_TEXT_MAX),
                 field_text(defaults, r), mac[3], mac[4], mac[5]);
        store_text(cfg, r, name, strlen(name));
      } else {
        store_text(cfg, r, value.data(), value.size());
      }
      break;
    case K_INT_DEF:
      store_int(cfg, r, (!empty && v >= r.lo && v <= r.hi) ? v : r.absent);
      break;
    case K_BIT0:
      store_int(cfg, r, empty ? r.absent : (v & 1));
      break;
    case K_MICBIAS: {
      const int on = empty ? 1 : v;
      snprintf(cmd, sizeof cmd, "amixer -c 0 sset 'MBSEL',0 %s", on ? "on" : "off");
      mixer(env, cmd);
      if (env->trace) fprintf(env->trace, "micbias : %d\n", on);
      break;
    }
    case K_MICVOLUME:
      snprintf(cmd, sizeof cmd, "amixer set 'ADC PCM' %d", (!empty && v >= r.lo && v <= r.hi) ? v : r.oor);
      mixer(env, cmd);
      break;
  }
  trace(env, r, cfg);
}

const KeyRule *find_key(const std::string &name) {
  for (const KeyRule &r : kKeys) {
    const size_t n = r.cmp_len ? r.cmp_len : strlen(r.key);
    if (strncmp(name.c_str(), r.key, n) == 0) return &r;
  }
  return nullptr;
}

int no_address(const char *, char *, unsigned char *) { return -1; }

}  // namespace

void config_load_defaults(BBConfig *cfg) {
  memset(cfg, 0, sizeof *cfg);
  for (const KeyRule &r : kKeys) {
    switch (r.kind) {
      case K_RANGE:
      case K_ANY:
      case K_CONST:
      case K_INT_DEF:
      case K_BIT0:
        store_int(cfg, r, r.absent);
        break;
      case K_SENSOR:
        store_int(cfg, r, config_sensitivity_threshold(r.absent));
        break;
      case K_STORAGE:
        cfg->Protected_Normal = storage_rate_table[0].normal;
        cfg->Protected_Event = storage_rate_table[0].event;
        cfg->Protected_Parking = storage_rate_table[0].parking;
        break;
      case K_TEXT:
      case K_SSID:
        store_text(cfg, r, r.text_default, strlen(r.text_default));
        break;
      case K_MICBIAS:
      case K_MICVOLUME:
        break;
    }
  }
}

void get_default_config() {
  config_load_defaults(&def_bb_config);
  *bb_config_live = def_bb_config;
}

const ConfigEnv *config_env_device() {
  static const ConfigEnv env = {true, nullptr, GetAddress, stdout, nullptr};
  return &env;
}

int config_apply_line(BBConfig *cfg, const BBConfig *defaults, const char *line, const ConfigEnv *env) {
  static const ConfigEnv quiet = {false, nullptr, no_address, nullptr, nullptr};
  if (!env) env = &quiet;
  if (!line || !strchr(line, '=')) return -1;

  // The first blank-delimited word of the line.
  const char *p = line;
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  const char *end = p;
  while (*end && !isspace(static_cast<unsigned char>(*end))) ++end;
  const std::string word(p, end);

  const size_t eq = word.find('=');
  if (eq == std::string::npos) {
    // "key = value": the word is the bare name and the value is missing; the line does nothing.
    return 0;
  }
  const std::string name = word.substr(0, eq);
  size_t vend = word.find('=', eq + 1);
  if (vend == std::string::npos) vend = word.size();
  const std::string value = word.substr(eq + 1, vend - eq - 1);

  const KeyRule *r = find_key(name);
  if (r) apply(cfg, defaults, *r, value, env);
  return 0;
}

namespace {

// True when the digits of `s` (read as parse_int reads them) lie beyond the range of int.
bool saturates(const std::string &s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) return true;
  }
  return neg ? -v < INT_MIN : v > INT_MAX;
}

}  // namespace

int config_line_adjustment(const char *line, char *out, size_t outlen) {
  if (outlen > 0) out[0] = '\0';
  if (!line || !strchr(line, '=')) return 0;
  const char *p = line;
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  const char *end = p;
  while (*end && !isspace(static_cast<unsigned char>(*end))) ++end;
  const std::string word(p, end);
  const size_t eq = word.find('=');
  if (eq == std::string::npos) return 0;
  const std::string name = word.substr(0, eq);
  size_t vend = word.find('=', eq + 1);
  if (vend == std::string::npos) vend = word.size();
  const std::string value = word.substr(eq + 1, vend - eq - 1);
  const KeyRule *r = find_key(name);
  if (!r) return 0;
  const bool empty = value.empty();
  if (!empty && !is_number(value)) {
    const int d = not_a_number_value(*r);
    switch (r->kind) {
      case K_SENSOR:
        snprintf(out, outlen, "%s=%s is not a number: read as sensitivity %d", r->key, value.c_str(), d);
        return 1;
      case K_STORAGE:
        snprintf(out, outlen, "%s=%s is not a number: read as row %d", r->key, value.c_str(), d);
        return 1;
      case K_TEXT:
      case K_SSID:
      case K_CONST:
        break;
      default:
        snprintf(out, outlen, "%s=%s is not a number: read as %d", r->key, value.c_str(), d);
        return 1;
    }
  }
  const int v = parse_int(value);
  const bool in_range = !empty && v >= r->lo && v <= r->hi && !saturates(value);
  switch (r->kind) {
    case K_RANGE:
      if (in_range) return 0;
      snprintf(out, outlen, "%s=%s is %s %d..%d: read as %d", r->key, value.c_str(),
               empty ? "empty, not in" : "outside", r->lo, r->hi, r->oor);
      return 1;
    case K_SENSOR:
      if (in_range) return 0;
      snprintf(out, outlen, "%s=%s is %s %d..%d: read as sensitivity %d", r->key, value.c_str(),
               empty ? "empty, not in" : "outside", r->lo, r->hi, r->oor);
      return 1;
    case K_STORAGE:
      if (in_range) return 0;
      snprintf(out, outlen, "%s=%s is %s %d..%d: read as row 0", r->key, value.c_str(),
               empty ? "empty, not in" : "outside", r->lo, r->hi);
      return 1;
    case K_INT_DEF:
      if (r->lo != INT_MIN || r->hi != INT_MAX) {
        if (empty || in_range) return 0;
        snprintf(out, outlen, "%s=%s is outside %d..%d: read as %d", r->key, value.c_str(), r->lo, r->hi, r->absent);
        return 1;
      }
      [[fallthrough]];
    case K_ANY:
      if (empty || !saturates(value)) return 0;
      snprintf(out, outlen, "%s=%s is beyond the range of a number: read as %d", r->key, value.c_str(), v);
      return 1;
    case K_BIT0:
      if (empty || (v == (v & 1) && !saturates(value))) return 0;
      snprintf(out, outlen, "%s=%s: only its lowest bit counts: read as %d", r->key, value.c_str(), v & 1);
      return 1;
    case K_TEXT:
    case K_SSID: {
      size_t keep = std::min(r->maxlen, r->size - 1);
      if (value.size() <= keep) return 0;
      const bool inside = (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80;
      snprintf(out, outlen, "%s: %zu characters, cut to the first %zu%s", r->key, value.size(), keep,
               inside ? " (inside a UTF-8 character)" : "");
      return 1;
    }
    case K_CONST:
    case K_MICBIAS:
    case K_MICVOLUME:
      return 0;
  }
  return 0;
}

const char *config_match_key(const char *name) {
  const KeyRule *r = name ? find_key(name) : nullptr;
  return r ? r->key : nullptr;
}

int config_elements(char *line) {
  return config_apply_line(bb_config_live, &def_bb_config, line, config_env_device());
}

int config_parse_stream(FILE *f, BBConfig *cfg, BBConfig *defaults, const ConfigEnv *env) {
  config_load_defaults(defaults);
  *cfg = *defaults;
  char buf[BB_LINE_BUF];
  while (fgets(buf, sizeof buf, f)) config_apply_line(cfg, defaults, buf, env);
  return ferror(f) ? -1 : 0;
}

// ---- description of the record --------------------------------------------------------------

#define F_INT(f) {#f, BB_FIELD_INT, FLD(f)}
#define F_CHAR(f) {#f, BB_FIELD_CHAR, FLD(f)}
#define F_TEXT(f) {#f, BB_FIELD_TEXT, FLD(f)}

const BBConfigField bb_config_fields[] = {
    F_INT(Protected_Event), F_INT(Protected_Normal), F_INT(Protected_Parking), F_INT(brightness),
    F_INT(video_imagesetting), F_INT(video_profile_type), F_INT(led_normalmode_color),
    F_INT(led_parkingmode_color), F_INT(mod_sensitivity), F_INT(g3_sensitivity_x),
    F_INT(g3_sensitivity_y), F_INT(g3_sensitivity_z), F_INT(g3_modsensitivity_x),
    F_INT(g3_modsensitivity_y), F_INT(g3_modsensitivity_z), F_INT(time_zone_index),
    F_INT(alert_sound_volume), F_CHAR(alert_power_off), F_CHAR(alert_storage_shortage),
    F_CHAR(alert_booting), F_CHAR(alert_record_periodic), F_CHAR(alert_record_start),
    F_CHAR(alert_record_3g_event), F_CHAR(alert_record_mod_event), F_CHAR(audio_disable),
    F_CHAR(button_led), F_CHAR(led_recording), F_CHAR(led_gps), F_CHAR(normal_recording),
    F_CHAR(recording_type), F_CHAR(overwrite), F_CHAR(no_overlay_text), F_CHAR(no_auto_parking),
    F_INT(normal_recording_filesize), F_INT(g3_event_recording_filesize), F_INT(avout_type),
    F_INT(speed_type), F_INT(voice_type), F_TEXT(serial_num), F_TEXT(name), F_TEXT(web_id),
    F_TEXT(web_pw), F_TEXT(wifimode), F_TEXT(ap_ssid), F_TEXT(ap_pw), F_TEXT(sta_ssid),
    F_TEXT(sta_pw), F_INT(ap_channel), F_INT(ap_11n), F_INT(onstart), F_INT(longkey_sec),
    F_INT(enc_wep), F_INT(video_quality), F_CHAR(boot_preroll),
};
const size_t bb_config_field_count = sizeof bb_config_fields / sizeof bb_config_fields[0];

#undef F_INT
#undef F_CHAR
#undef F_TEXT
#undef FLD

void config_field_text(const BBConfig *cfg, const BBConfigField *field, char *out, size_t outlen) {
  const char *p = reinterpret_cast<const char *>(cfg) + field->offset;
  switch (field->kind) {
    case BB_FIELD_INT: {
      int v;
      memcpy(&v, p, sizeof v);
      snprintf(out, outlen, "%d", v);
      break;
    }
    case BB_FIELD_CHAR:
      snprintf(out, outlen, "%d", static_cast<int>(static_cast<signed char>(*p)));
      break;
    case BB_FIELD_TEXT:
      snprintf(out, outlen, "%.*s", static_cast<int>(strnlen(p, field->size)), p);
      break;
  }
}

// ---- the factory file ----------------------------------------------------------------------

namespace {

// The keys grouped as the boot supervisor's presence check groups them: every key of the table but
// the two mixer keys, whose absence leaves the mixer as the board starts it. BootPreRoll is written
// in the factory file but not checked for at boot: a file from an older firmware lacks it, and its
// absence means on.
const char *const kGroups[][15] = {
    {"[Record]", "TimeZone", "ImageSetting", "Brightness", "NormalRecord", "VoiceRecord",
     "DateDisplay", "NormalRecordTime", "EventRecordTime", "StorageSetting", "StorageRate",
     "AutoParking", "FileFormat", "VideoQuality", "BootPreRoll"},
    {"[Sensor]", "NORMALSENSOR1", "NORMALSENSOR2", "NORMALSENSOR3", "PARKINGSENSOR1",
     "PARKINGSENSOR2", "PARKINGSENSOR3", "MOTIONSENSOR"},
    {"[Device]", "LED1", "LED2", "NORMALCOLOR", "PARKINGCOLOR", "STARTVOICE", "NORMALSTARTVOICE",
     "EVENTSTARTVOICE", "CHANGERECORDMODEVOICE", "PARKINGMODEVOICE", "ENDVOICE", "VOLUME", "AVOUT"},
    {"[Video]", "PROFILETYPE", "SpeedUnit", "VoiceType"},
    {"[Network]", "web_id", "web_pw", "wifimode", "ap_ssid", "ap_pw", "sta_ssid", "sta_pw",
     "onstart", "channel", "ap_11n", "longkey_sec", "wep"},
};

const KeyRule *rule_named(const char *key) {
  for (const KeyRule &k : kKeys)
    if (strcmp(k.key, key) == 0) return &k;
  return nullptr;
}

}  // namespace

int config_write_factory(FILE *f) {
  for (const auto &group : kGroups) {
    if (fprintf(f, "%s\n", group[0]) < 0) return -1;
    for (size_t i = 1; i < sizeof group / sizeof group[0] && group[i]; ++i) {
      const KeyRule *r = rule_named(group[i]);
      if (!r) return -1;
      int rc;
      switch (r->kind) {
        case K_TEXT: rc = fprintf(f, "%s=%s\n", r->key, r->text_default); break;
        case K_SSID: rc = fprintf(f, "%s=\n", r->key); break;
        default: rc = fprintf(f, "%s=%d\n", r->key, r->absent); break;
      }
      if (rc < 0) return -1;
    }
  }
  return fflush(f) == 0 && !ferror(f) ? 0 : -1;
}

// ---- a record in the file's own terms ------------------------------------------------------

namespace {

const char *field_name_at(size_t off) {
  for (size_t i = 0; i < bb_config_field_count; ++i)
    if (bb_config_fields[i].offset == off) return bb_config_fields[i].name;
  return "?";
}

int int_at(const BBConfig *cfg, size_t off, size_t size) {
  const char *p = reinterpret_cast<const char *>(cfg) + off;
  if (size == sizeof(int)) {
    int v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  return static_cast<signed char>(*p);
}

// The sensitivity whose threshold is `threshold` (the formula is one to one over 0..100); the
// nearest one for a threshold no sensitivity gives.
int sensitivity_of(int threshold) {
  int best = 0;
  for (int s = 0; s <= 100; ++s) {
    if (abs(config_sensitivity_threshold(s) - threshold) < abs(config_sensitivity_threshold(best) - threshold)) best = s;
  }
  return best;
}

}  // namespace

int config_write_record(FILE *f, const BBConfig *cfg) {
  for (const auto &group : kGroups) {
    if (fprintf(f, "%s\n", group[0]) < 0) return -1;
    for (size_t i = 1; i < sizeof group / sizeof group[0] && group[i]; ++i) {
      const KeyRule *r = rule_named(group[i]);
      if (!r) return -1;
      std::string value, note;
      char buf[BB_TEXT_LEN + 96];
      switch (r->kind) {
        case K_TEXT:
        case K_SSID:
          value = field_text(cfg, *r);
          break;
        case K_SENSOR: {
          const int t = int_at(cfg, r->off, r->size);
          value = std::to_string(sensitivity_of(t));
          snprintf(buf, sizeof buf, "%s=%d", field_name_at(r->off), t);
          note = buf;
          break;
        }
        case K_STORAGE: {
          int row = 0;
          for (int k = 0; k < STORAGE_RATE_ROWS; ++k) {
            const StorageRateRow &w = storage_rate_table[k];
            if (w.normal == cfg->Protected_Normal && w.event == cfg->Protected_Event &&
                w.parking == cfg->Protected_Parking)
              row = k;
          }
          value = std::to_string(row);
          snprintf(buf, sizeof buf, "Protected_Normal=%d Protected_Event=%d Protected_Parking=%d", cfg->Protected_Normal,
                   cfg->Protected_Event, cfg->Protected_Parking);
          note = buf;
          break;
        }
        default: {
          const int v = int_at(cfg, r->off, r->size);
          value = std::to_string(v);
          const char *field = field_name_at(r->off);
          if (r->off == offsetof(BBConfig, time_zone_index)) {
            const char *zn = zone_name(v);
            snprintf(buf, sizeof buf, "%s: %s", field, zn ? zn : "no such zone");
            note = buf;
          } else if (strcmp(field, r->key) != 0) {
            note = field;
          }
          break;
        }
      }
      // The note follows a blank: the camera reads only the first word of a line, so the output
      // is itself a config.ini that gives the same record.
      const int rc = note.empty() ? fprintf(f, "%s=%s\n", r->key, value.c_str())
                                  : fprintf(f, "%s=%s  (%s)\n", r->key, value.c_str(), note.c_str());
      if (rc < 0) return -1;
    }
  }
  return ferror(f) ? -1 : 0;
}
