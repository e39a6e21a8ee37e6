// The sensor tests' fixture (see sensor_fixture.h).
#include "sensor_fixture.h"

#include "globals.h"
#include "platform/board_sensors.h"
#include "platform/plat.h"

namespace {

// Guards g_events: adding, copying and clearing each take it, so a hook called from another thread
// cannot change the list while a test copies it.
std::mutex g_mutex;
std::vector<std::string> g_events;

void record(const char *what) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(what);
}
void on_prompt(SENSOR_PROMPT p) { record(sensor_prompt_name(p)); }
void on_led(SENSOR_LED i) { record(sensor_led_name(i)); }

}  // namespace

// The live configuration points into this object until the destructor puts the saved pointer back,
// so nothing may use it through bb_config_live once the fixture is gone.
SensorFixture::SensorFixture() : saved_(bb_config_live) {
  config_load_defaults(&config_);
  bb_config_live = &config_;
  closeapp_flag = CLOSE_RUNNING;
  power_status_flag = 0;
  plat_mkdir("/mnt/mmc/Roadlens");
  plat_mkdir("/mnt/mmc/Roadlens/System");
  board_.write_file("/dev/i2c/0", "");
  board_.write_file("/dev/tts/0", "");
  board::AccelProfile p;
  board::accel_write(p);
  board::gps_set(board::GpsMode::Off, {});
  SENSOR_HOOKS h = {on_prompt, on_led, nullptr, nullptr, nullptr};
  sensors_set_hooks(&h);
  // The event list is global and outlives each fixture, so entries left by an earlier test are
  // dropped here.
  clear_events();
}

SensorFixture::~SensorFixture() { bb_config_live = saved_; }

std::vector<std::string> SensorFixture::events() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

void SensorFixture::clear_events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.clear();
}
