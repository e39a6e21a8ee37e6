// The recorder's application state `MainBB` (one instance, `main_bb`, defined by dashrecd): the
// encoder settings, the live configuration and the worker thread handles.
#pragma once

#include <pthread.h>

#include "av_launch.h"
#include "bb_config.h"

struct MainBB {
  AvEncoderSettings encoder;  // filled by the AV server launcher
  BBConfig bb_config;         // the configuration read at start
  pthread_t sen_3g_thread, motion_thread, mvn_thread, gps_thread;
};

extern MainBB main_bb;
