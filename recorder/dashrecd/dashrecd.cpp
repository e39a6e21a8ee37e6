// dashrecd, the recorder: start-up, the frame loop and the stop phase.
//
// Start: signal handlers, the shared words, the power-hold pin, the configuration, the LEDs, the
// AV server (started from a command line derived from the configuration) and the link to it, the
// recording state with the file list and the card-space thread, the frame buffer with the sensor
// threads, the recording thread and the GPS thread. Then the frame intake runs on this thread
// until a stop reason is set or the power goes. The stop phase depends on the reason: the AV
// server quits, the card is unmounted, a prompt repeats, the card is formatted, or the recorder
// waits for the power to fail (and restarts the board if it comes back).
//
// Failures of the start are logged as "[function:line]EOUT0-n" with n from this table:
//   0 the liveness mutex          NAND  stop phase
//   8 readConfig                  card  stop phase
//   9 the watchdog thread         NAND  go on
//  10 video_init                  NAND  CLOSE_NORMAL, stop phase
//  11 mvn_start / mvn_main_start  NAND  stop phase
//  12 video_get returned -1       NAND  record LED blinks, stop phase
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "av_data.h"
#include "button.h"
#include "events.h"
#include "led_manager.h"
#include "voice_prompt.h"
#include "watchdog.h"
#include "av_launch.h"
#include "card_access.h"
#include "card_space.h"
#include "config.h"
#include "globals.h"
#include "led.h"
#include "log.h"
#include "main_bb.h"
#include "motion.h"
#include "pins.h"
#include "platform/plat.h"
#include "rec_control.h"
#include "rec_file_list.h"
#include "rec_files.h"
#include "gps.h"
#include "sen_3g.h"
#include "sensor_hooks.h"
#include "video_capture.h"
#include "vidra_interface.h"

namespace {

constexpr int kProcId = 17;
constexpr int kPinPowerHold = 84;
constexpr int kAvStartLimitMs = 30000;  // how long the AV server just started may take to answer

// ---- signals -------------------------------------------------------------------------------
// The handlers only do what is safe inside a signal handler: SIGTERM and SIGINT are recorded and
// the main thread writes their lines (report_signals); SIGSEGV writes its lines with write(2) to
// the internal-flash log's descriptor that the main thread keeps open for today (crash_log_keep),
// never through the log facility's mutex or stdio, which the faulting thread may hold.
std::atomic<int> g_signals_seen{0};   // bit 1 SIGTERM, bit 2 SIGINT, since the last report
std::atomic<int> g_crash_fd{-1};      // today's internal-flash log, opened for appending
std::atomic<long> g_crash_gmtoff{0};  // seconds east of UTC, for the time of the crash lines
char g_crash_path[2][256];            // file-system paths of today's log; g_crash_path_at names the current one
std::atomic<int> g_crash_path_at{-1};
// Lock-free words, so that a handler never waits for a lock the thread it interrupted holds. On the
// ARM926EJ-S (ARMv5, no exclusive loads and stores) the kernel's compare-and-swap helper serves them:
// lock-free when the program runs, though the compiler cannot promise it at compile time (1).
static_assert(ATOMIC_INT_LOCK_FREE >= 1 && ATOMIC_LONG_LOCK_FREE >= 1, "signal handlers need lock-free words");

void put_all(int fd, const char *s, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Decimal digits of v at p (no terminator); returns the end.
char *put_uint(char *p, unsigned long v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// "[HH:MM:SS]" of the local time now, at p; returns the end.
char *put_clock(char *p) {
  const long day = 86400;
  long s = (static_cast<long>(plat_time(nullptr)) + g_crash_gmtoff.load(std::memory_order_relaxed)) % day;
  if (s < 0) s += day;
  const int parts[3] = {static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60)};
  *p++ = '[';
  for (int i = 0; i < 3; i++) {
    *p++ = static_cast<char>('0' + parts[i] / 10);
    *p++ = static_cast<char>('0' + parts[i] % 10);
    *p++ = i < 2 ? ':' : ']';
  }
  return p;
}

// One crash line (the prefix text, an optional number, the rest) to the console and the log.
void crash_line(const char *text, long number, const char *tail) {
  char line[160];
  char *p = put_clock(line);
  const size_t tl = strlen(text);
  memcpy(p, text, tl);
  p += tl;
  if (number >= 0) p = put_uint(p, static_cast<unsigned long>(number));
  const size_t rl = strlen(tail);
  memcpy(p, tail, rl);
  p += rl;
  put_all(STDOUT_FILENO, line, static_cast<size_t>(p - line));
  const int fd = g_crash_fd.load(std::memory_order_relaxed);
  if (fd >= 0) put_all(fd, line, static_cast<size_t>(p - line));
}

void on_signal(int sig) {
  const int saved = errno;
  if (sig == SIGTERM || sig == SIGINT) {
    g_signals_seen.fetch_or(sig == SIGTERM ? 1 : 2, std::memory_order_relaxed);
    errno = saved;
    return;  // the recorder keeps running
  }
  void *frames[20];
  const int n = backtrace(frames, 20);
  const int at = g_crash_path_at.load(std::memory_order_relaxed);
  if (g_crash_fd.load(std::memory_order_relaxed) < 0 && at >= 0)
    g_crash_fd.store(open(g_crash_path[at], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644), std::memory_order_relaxed);
  crash_line("caught SIGSEGV: exit, backtrace size:", n, "\r\n");
  const int fd = g_crash_fd.load(std::memory_order_relaxed);
  for (int i = 0; i < n; i++) {
    // "index:" then the symbolised frame, which backtrace_symbols_fd writes without allocating.
    crash_line("", i, ":");
    backtrace_symbols_fd(&frames[i], 1, STDOUT_FILENO);
    if (fd >= 0) backtrace_symbols_fd(&frames[i], 1, fd);
  }
  _exit(1);
}

// Main thread: keeps g_crash_fd on today's internal-flash log (checked once a board minute). A log
// that does not exist yet is not made for that: its path is kept for the handler to open.

void crash_log_keep() {
  static long last_minute = -1;
  const time_t now = plat_time(nullptr);
  if (now / 60 == last_minute) return;
  last_minute = now / 60;
  struct tm tm;
  localtime_r(&now, &tm);
  g_crash_gmtoff.store(tm.tm_gmtoff, std::memory_order_relaxed);
  char dev[128];
  log_file_name(LOG_NAND, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, dev, sizeof dev);
  const std::string host = plat_path(dev);
  const int at = g_crash_path_at.load();
  if (at >= 0 && host == g_crash_path[at] && g_crash_fd.load() >= 0) return;
  const int next = at == 0 ? 1 : 0;
  snprintf(g_crash_path[next], sizeof g_crash_path[next], "%s", host.c_str());
  g_crash_path_at.store(next);
  const int fd = open(g_crash_path[next], O_WRONLY | O_APPEND | O_CLOEXEC);
  const int old = g_crash_fd.exchange(fd);
  if (old >= 0) close(old);
}

// Main thread: the lines of the signals recorded since the last call.
void report_signals() {
  crash_log_keep();
  const int seen = g_signals_seen.exchange(0, std::memory_order_relaxed);
  if (seen & 1) log_msg(LOG_NAND, "caught SIGTERM: shutting down\n");
  if (seen & 2) log_msg(LOG_NAND, "caught SIGINT: shutting down\n");
}

void InitSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGSEGV);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);
  // The first backtrace loads what it needs; the handler's own call then allocates nothing.
  void *warm[2];
  backtrace(warm, 2);
  crash_log_keep();
}

// ---- what the worker modules ask of the core ------------------------------------------------
void rec_led(REC_LED i) {
  static const int index[] = {LED_RECORD_OFF, LED_NORMAL_REC, LED_MOTION_REC, LED_MANUAL_REC, LED_EVENT_REC};
  led_rec_index_set(index[i]);
}
void rec_prompt(REC_PROMPT p) {
  static const AUDIO_TYPE prompt[] = {EVENT_BEEP, KEY_SET_MOTION_ON, AFTER_BOOTING_NORMAL, NOMAL_RECORD_OFF};
  audio_play(prompt[p]);
}
void sensor_prompt(SENSOR_PROMPT p) {
  static const AUDIO_TYPE prompt[] = {KEY_SET_MOTION_ON, KEY_SET_MOTION_OFF, GPS_LOCK};
  audio_play(prompt[p]);
}
void sensor_led(SENSOR_LED i) { led_sec_index_set(i == SENSOR_LED_SECURITY_ON ? LED_SECURITY_ON : LED_SECURITY_OFF); }
void liveness(unsigned bit) { echo_thre_set(static_cast<int>(bit)); }
int board_rev() { return revision_num; }
int gps_on() { return Gps_enable; }
int parking_mode() { return mod_mode_flag.load(std::memory_order_relaxed); }
void parking_reminder() { audio_play(KEY_SET_MOTION_ON); }
void storage_prompt() { audio_play(EXECPTION_STORAGE); }

void install_hooks() {
  rec_hooks = REC_HOOKS{rec_led, rec_prompt};
  mvn_env = MVN_ENV{liveness, morvenTestMode, 1};
  SENSOR_HOOKS sh{};
  sh.play_prompt = sensor_prompt;
  sh.set_security_led = sensor_led;
  sh.liveness = liveness;
  sh.board_revision = board_rev;
  sh.gps_enable = gps_on;
  sensors_set_hooks(&sh);
  housekeeping_cfg.parking_mode = parking_mode;
  housekeeping_cfg.parking_prompt = parking_reminder;
  card_space_cfg.storage_prompt = storage_prompt;
}

bool card_bad() { return card_untrusted(); }
LogDest stop_log() { return card_bad() ? LOG_NAND : LOG_CARD; }

// ---- start ---------------------------------------------------------------------------------
int AV_SERVER_RAUNCHER(VERSION_INFO *verInfo) {
  main_bb.encoder = AvEncoderSettings{};
  AvLaunch l = av_server_launch(main_bb.bb_config, verInfo->config_version, morvenTestMode() == 1);
  main_bb.encoder = l.encoder;
  if (!morvenTestMode() && mvn_start(&main_bb) < 0) LOG_AT(LOG_NAND, "EOUT0-11\n");
  printf("%s\n", l.command.c_str());
  plat_system(l.command.c_str());
  return 0;
}

void Init_Interface(int Msg_id) {
  if (VidraDrvInit(Msg_id) != 0) {
    printf("ERROR : %s %d\n", __func__, 1);
    exit(1);
  }
  // The AV server was started in the background a moment ago and answers only once it has loaded
  // its streams: the frame memory request may wait for it longer than an exchange with a running
  // server may take.
  VidraSetExchangeLimit(kAvStartLimitMs);
  const int rc = func_get_mem(nullptr);
  VidraSetExchangeLimit(0);
  if (rc != 0) {
    VidraDrvExit();
    printf("ERROR : %s %d\n", __func__, 2);
    exit(1);
  }
}

int video_init(MainBB *m) {
  mod_status_clear();
  motion_init(m);
  int speed = m->bb_config.speed_type;
  VIDEO_CAPTURE_SETUP s{};
  s.bit_rate = static_cast<unsigned>(m->encoder.bit_rate);
  s.frame_rate = static_cast<unsigned>(m->encoder.frame_rate);
  s.brightness = m->bb_config.brightness;
  s.no_overlay_text = m->bb_config.no_overlay_text;
  s.gps_enable = Gps_enable;
  s.speed_type = &speed;
  s.aud_enable = aud_enable;
  int rc = video_capture_setup(&s);
  m->bb_config.speed_type = speed;
  if (rc != 0) return rc;
  sensors_start_threads(m);
  return 0;
}

// ---- the intake from the AV server's start -------------------------------------------------------
// With BootPreRoll on, frames are taken into the ring buffer from the moment the AV server is
// attached, on a thread of its own, while the start goes on (its prompts and waits unchanged); the
// recording thread's first file then begins at the oldest key frame held. The main thread takes
// the intake over when it reaches the frame loop (or the stop phase): the thread is told to end and
// joined, so the intake never runs on two threads at once.
pthread_t g_early_thread;
bool g_early_running = false;
std::atomic<bool> g_early_end{false};

void *early_intake_main(void *) {
  while (!g_early_end.load(std::memory_order_relaxed) && closeapp_flag.load() == 0 && power_status_flag.load() == 0) {
    echo_thre_set(ECHO_MAIN);
    // A failed intake is left to the frame loop, whose own call fails the same way.
    if (video_get(&main_bb) == -1) break;
  }
  return nullptr;
}

void early_intake_start() {
  if (capture_start_early(static_cast<unsigned>(main_bb.encoder.bit_rate), static_cast<unsigned>(main_bb.encoder.frame_rate),
                          1) != 0)
    return;  // video_init creates the ring again and reports its failure
  const int rc = pthread_create(&g_early_thread, nullptr, early_intake_main, nullptr);
  if (rc != 0) {
    log_msg(LOG_NAND, "[%s:%d] intake thread not started: %s\n", __func__, __LINE__, strerror(rc));
    return;
  }
  g_early_running = true;
}

void early_intake_end() {
  if (!g_early_running) return;
  g_early_end = true;
  pthread_join(g_early_thread, nullptr);
  g_early_running = false;
}

// ---- stop ----------------------------------------------------------------------------------
bool button_started = false;

// The card format asked for by a long press (reason CLOSE_SDFORMAT2, set by the recording thread
// once its files are closed). Never comes back: the board restarts.
[[noreturn]] void format_card() {
  log_msg(LOG_NAND, "Format SD card.\n");
  audio_play(FORMAT_SDCARD);
  static const char *const nodes[] = {"/dev/mmcblk0p5", "/dev/mmcblk0p1", "/dev/mmcblk0"};
  const char *target = nullptr;
  for (const char *n : nodes)
    if (plat_access(n, F_OK) == 0) {
      target = n;
      break;
    }
  if (target) {
    char cmd[96];
    snprintf(cmd, sizeof cmd, "mkfs.vfat %s -n Roadlens -s 64", target);
    plat_system(cmd);
    sync();
    plat_sleep(1);
  }
  audio_play(SYS_REBOOT);
  sync();
  plat_sleep(5);
  plat_system("reboot -f");
  plat_sleep(1);
  if (!target) for (;;) plat_sleep(1);
  reboot_set();
  for (;;) plat_sleep(1);
}

// The stop phase: the card unmounted, the reason's prompt repeated until the power goes, then the
// power-off wait (pin 28 driven low every 100 ms while the supply dies; the power coming back
// first restarts the board). The power thread keeps running meanwhile: a loss that lasts restarts
// the board from there.
[[noreturn]] void stop_phase() {
  early_intake_end();
  const unsigned long reason = closeapp_flag.load();
  report_signals();
  log_msg(stop_log(), "End System - %lu\n", reason);
  if (reason == CLOSE_NOSPACE || reason == CLOSE_TOOFAST) closeapp_flag = CLOSE_NORMAL;
  plat_system("umount -l /mnt/mmc");
  log_msg(stop_log(), "End System umount\n");
  if (!card_bad()) sync();
  if (power_status_flag.load() == 1) {
    led_rec_index_set(LED_POWER_EJECT);
    if (main_bb.bb_config.alert_power_off == 1) audio_play(EXECPTION_POWER_OFF);
    plat_sleep(5);
  }
  log_msg(LOG_NAND, "Cancel button_thread\n");
  if (button_started) button_cancel();
  while (closeapp_flag.load() > CLOSE_NORMAL) {
    unsigned long c = closeapp_flag.load();
    if (c == CLOSE_STORAGE) audio_play(EXECPTION_STORAGE);
    else if (c == CLOSE_CHECKSD || c == CLOSE_SDEIO) audio_play(CHECK_SDCARD);
    else if (c == CLOSE_SDFORMAT2) format_card();
    report_signals();
    plat_sleep(5);
    if (power_status_flag.load() == 1) {
      led_rec_index_set(LED_POWER_EJECT);
      if (main_bb.bb_config.alert_power_off == 1) {
        audio_play(EXECPTION_POWER_OFF);
        plat_sleep(4);
      }
      if (!card_bad()) closeapp_flag = CLOSE_NORMAL;
      break;
    }
  }
  log_msg(LOG_NAND, "End NAND System umount\n");
  plat_system("umount -l /mnt/nand");
  sync();
  led_rec_index_set(LED_RECORD_OFF);
  for (;;) {
    report_signals();
    if (power_status_flag.load() == 1) {
      if (!card_bad()) sync();
      plat_sleep_ms(100);
      set_gio_status(28, 0);
    } else {
      printf("Power ON\n");
      reboot_set();
      plat_sleep(1);
    }
  }
}

void frame_loop() {
  for (;;) {
    if (closeapp_flag.load() != 0 || power_status_flag.load() != 0) {
      SetDisplayValue(0);
      SendQuitCmd();
      set_gio_status(23, 1);
      set_gio_status(22, 0);
      plat_sleep(1);
      unsigned long c = closeapp_flag.load();
      if (c != CLOSE_CHECKSD && c != CLOSE_SDEIO) sync();
      if (closeapp_flag.load() == CLOSE_SDFORMAT)
        while (closeapp_flag.load() == CLOSE_SDFORMAT) {
          report_signals();
          plat_sleep_ms(10);
        }
      if (closeapp_flag.load() == 0)
        while (closeapp_flag.load() == 0) {
          report_signals();
          plat_sleep_ms(10);
        }
      // The recording's last file is finished before the card is unmounted (a stop the intake
      // asked for, such as a dead AV server, does not wait for the recording thread otherwise).
      if (!mvn_wait_finished(15000)) log_msg(LOG_NAND, "[%s:%d] recording thread still running\n", __func__, __LINE__);
      return;
    }
    echo_thre_set(ECHO_MAIN);
    report_signals();
    int rc = video_get(&main_bb);
    if (rc == -1) {
      // The intake also gives up its wait for a frame when a stop is asked. A format request or a
      // power loss is then no intake failure: the top of the loop stops the AV server and waits
      // for the recording thread to close its files (reason 8, or its reason after a power loss).
      const bool asked = closeapp_flag.load() == CLOSE_SDFORMAT || power_status_flag.load() != 0;
      if (!asked) {
        log_msg(LOG_NAND, "[%s:%d][ret:%d]EOUT0-12\n", __func__, __LINE__, rc);
        led_rec_index_set(LED_SD_BLINK);
        unsigned long running = CLOSE_RUNNING;
        closeapp_flag.compare_exchange_strong(running, CLOSE_NORMAL);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  plat_init(argv[0]);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the console shows each line as it is printed
  is_morvenTestMode = (argc > 1 && strcmp(argv[1], "morvenTest") == 0) ? 1 : 0;
  config_test_mode = is_morvenTestMode == 1;
  printf("dashrecd: %s mode\n", is_morvenTestMode ? "test" : "recording");
  InitSignals();
  closeapp_flag = 0;
  power_status_flag = 0;
  echo_thre_flag = 0;
  install_hooks();
  set_gio_mode(kPinPowerHold, 1);
  set_gio_status(kPinPowerHold, 1);
  if (pthread_mutex_init(&echo_thre_mutex, nullptr) != 0) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-0\n", __func__, __LINE__);
    stop_phase();
  }
  bb_config_live = &main_bb.bb_config;
  VERSION_INFO verInfo{};
  if (readConfig(&verInfo) != 0) {
    log_msg(LOG_CARD, "[%s:%d]EOUT0-8\n", __func__, __LINE__);
    stop_phase();
  }
  led_all_init();
  led_blink_timeset(LED_SECURITY, 10);
  led_mode(LED_SECURITY, LEDMODE_BLINK);
  AV_SERVER_RAUNCHER(&verInfo);
  Init_Interface(kProcId);
  if (!is_morvenTestMode && main_bb.bb_config.boot_preroll == 1) {
    mvn_env.first_file_from_oldest = 1;
    early_intake_start();
  }
  event_start();
  button_started = true;
  aud_enable = 1;
  char cmd[128];
  snprintf(cmd, sizeof cmd, "amixer set 'Left PCM' on;amixer set 'PCM' %d",
           main_bb.bb_config.alert_sound_volume * 127 / 100);
  plat_system(cmd);
  log_msg(LOG_CARD, "Start_System\n");
  AudioNotifyAVServerStart();
  if (main_bb.bb_config.alert_booting == 1) {
    plat_system("amixer cset numid=29 3 -n -q");
    audio_play(BOOTING);
  }
  revision_num = static_cast<unsigned char>(((get_gio_status(59) & 1) << 1) | (get_gio_status(58) & 1));
  printf("[%s:%d]>>>>>>>>>> revision num : 0x%02x \n", __func__, __LINE__, revision_num);
  // Position files beside the recordings: a build setting (ROADLENS_GPS_ENABLE, 0 by default).
  Gps_enable = ROADLENS_GPS_ENABLE;
  if (video_init(&main_bb) != 0) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-10\n", __func__, __LINE__);
    closeapp_flag = CLOSE_NORMAL;
    stop_phase();
  }
  if (is_morvenTestMode) {
    morvenTest_shm_init();
  } else if (mvn_main_start(&main_bb) != 0) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-11\n", __func__, __LINE__);
    stop_phase();
  }
  if (closeapp_flag.load() != CLOSE_SDFORMAT) {
    if (int rc = watchdog_start(); rc != 0) {
      log_msg(LOG_NAND, "[%s:%d]EOUT0-9\n", __func__, __LINE__);
      errno = rc;
      perror("pthread_create heartbeat_server_thread");
    }
    GPS_Start(&main_bb);
    // The main thread takes the intake over here (the frames of the next few ms wait in the AV
    // server, which holds seconds of them): WaitVideoStart sets the intake's start marker.
    early_intake_end();
    WaitVideoStart();
    led_sec_index_set(main_bb.bb_config.led_normalmode_color == 7 ? LED_SECURITY_OFF : LED_SECURITY_ON);
    // NormalRecord=1 switches continuous recording off: nothing is recorded until an event, so
    // the record LEDs go dark (the recording state keeps the opposite sense: 1 = continuous on).
    if (main_bb.bb_config.normal_recording == 1) led_rec_index_set(LED_RECORD_OFF);
    const char audio_off = main_bb.bb_config.audio_disable;
    SetOsdVoice(audio_off);
    snprintf(cmd, sizeof cmd, "/usr/bin/amixer sset 'ADCL',0 %s -n -q", audio_off ? "off" : "on");
    plat_system(cmd);
    led_mode(LED_MIC, audio_off ? LEDMODE_OFF : LEDMODE_ON);
    frame_loop();
  }
  stop_phase();
}
