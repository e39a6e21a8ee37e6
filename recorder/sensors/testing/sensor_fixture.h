// A fixture for the sensor tests: a small board (with its I2C bus and serial line), the factory
// configuration as the live one, the stop words cleared, and hooks that record every prompt and
// security LED change the sensors ask for.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bb_config.h"
#include "sensor_hooks.h"
#include "test_board.h"

class SensorFixture {
 public:
  SensorFixture();
  ~SensorFixture();

  TestBoard &board() { return board_; }
  BBConfig &config() { return config_; }
  // Prompts and LED indices asked for so far, by name ("KEY_SET_MOTION_ON", "LED_SECURITY_ON").
  std::vector<std::string> events() const;
  void clear_events();

 private:
  TestBoard board_;
  BBConfig config_;
  BBConfig *saved_;
};
