// sensorprobe: runs the recorder's sensor threads on a board the way the recorder runs them, for
// system tests and by hand, and does the recording thread's part with the side-file writers.
//
//   sensorprobe BASE     (with ROADLENS_ROOT; the board's AV server already started)
//
// Reads the board's configuration ("/mnt/nand/System/config.ini"), attaches to the AV server,
// configures motion detection, starts the acceleration, motion and GPS threads, and every 100 ms
// of board time moves the samples and GPS blocks into "BASE.3gf" and "BASE.gps" (device paths).
// Prints one line per thing a user would notice: "prompt NAME", "led NAME", "impact", "motion",
// "parking 1" / "parking 0". Ends on SIGTERM or SIGINT, with the side files flushed and closed.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "bb_config.h"
#include "globals.h"
#include "gps.h"
#include "motion.h"
#include "platform/plat.h"
#include "sen_3g.h"
#include "sensor_hooks.h"
#include "side_files.h"
#include "vidra_interface.h"
#include "vidra_msg.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void say(const char *what, const char *name) {
  printf("%s %s\n", what, name);
  fflush(stdout);
}
void on_prompt(SENSOR_PROMPT p) { say("prompt", sensor_prompt_name(p)); }
void on_led(SENSOR_LED i) { say("led", sensor_led_name(i)); }
int gps_on() { return 1; }

BBConfig g_config;

const char kUsage[] =
    "usage: sensorprobe BASE\n"
    "Runs the recorder's sensor threads on the board ROADLENS_ROOT names (its AV server started) and\n"
    "writes BASE.3gf and BASE.gps (BASE: a device path without extension, e.g.\n"
    "/mnt/mmc/Roadlens/Record/probe). Prints prompts, LEDs, impacts, motion and parking as they\n"
    "happen; ends on SIGTERM or SIGINT.\n";

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  if (argc != 2 || argv[1][0] == '-') {
    if (argc == 2) fprintf(stderr, "sensorprobe: unknown option %s\n", argv[1]);
    fputs(kUsage, stderr);
    return 2;
  }
  // BASE is a path of the board: a relative one would land in the PC's current folder.
  if (argv[1][0] != '/') {
    fprintf(stderr, "sensorprobe: BASE must be a device path from /, e.g. /mnt/mmc/Roadlens/Record/probe: %s\n",
            argv[1]);
    fputs(kUsage, stderr);
    return 2;
  }
  plat_init("sensorprobe");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  BBConfig defaults;
  bb_config_live = &g_config;
  FILE *f = plat_fopen("/mnt/nand/System/config.ini", "r");
  ConfigEnv env = {false, nullptr, nullptr, nullptr, nullptr};
  if (!f || config_parse_stream(f, &g_config, &defaults, &env) != 0) {
    fprintf(stderr, "sensorprobe: cannot read /mnt/nand/System/config.ini\n");
    return 1;
  }
  fclose(f);
  if (VidraDrvInit(VIDRA_RECORDER_ID) != 0) {
    fprintf(stderr, "sensorprobe: no AV server answers\n");
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  SENSOR_HOOKS hooks = {on_prompt, on_led, nullptr, nullptr, gps_on};
  sensors_set_hooks(&hooks);
  mod_status_clear();
  motion_init(nullptr);
  sensors_start_threads(nullptr);
  GPS_Start(nullptr);
  say("started", argv[1]);

  BBFileFormat ff;
  memset(&ff, 0, sizeof ff);
  ff.fp_3g = ff.fp_gps = -1;
  snprintf(ff.file_date, sizeof ff.file_date, "%s", argv[1]);
  if (open_3g(&ff) != 0 || open_GPS(&ff) != 0) {
    fprintf(stderr, "sensorprobe: cannot create the side files of %s\n", argv[1]);
    return 1;
  }
  int parking = 0;
  while (!g_stop && closeapp_flag.load() == 0) {
    plat_sleep_ms(100);
    uint64_t now = plat_now_ms();
    side_files_take_3g(&ff, now);
    side_files_take_gps(&ff, now);
    if (sen_3g_event_take()) say("impact", "");
    if (mod_status_take()) say("motion", "");
    int p = mod_mode_flag.load();
    if (p != parking) {
      parking = p;
      say("parking", p ? "1" : "0");
    }
  }
  closeapp_flag = CLOSE_NORMAL;
  pthread_join(sen_3g_thread_handle, nullptr);
  pthread_join(gps_thread, nullptr);
  side_files_take_3g(&ff, UINT64_MAX);
  side_files_take_gps(&ff, UINT64_MAX);
  fflushwrite3gbuf(&ff);
  close_3g(&ff);
  close_GPS(&ff);
  VidraDrvExit();
  say("stopped", argv[1]);
  return 0;
}
