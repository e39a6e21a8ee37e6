// The recorder's application state `MainBB` (one instance, `main_bb`, defined by dashrecd): the
// encoder settings, the live configuration and the worker thread handles.
#pragma once

#include <pthread.h>

#include "av_launch.h"
#include "bb_config.h"
#include "common/globals.h"

struct MainBB {
  AvEncoderSettings encoder;  // filled by the AV server launcher
  BBConfig bb_config;         // the configuration read at start
  pthread_t sen_3g_thread, motion_thread, mvn_thread, gps_thread;
};

extern MainBB main_bb;

// Words of the application core shared with the worker threads.
extern int is_morvenTestMode;             // 1 in test mode
extern unsigned aud_enable;               // 1: audio is taken and recorded
extern unsigned char revision_num;        // board revision from GPIO 59 and 58
extern int Gps_enable;                    // 1: recordings get ".gps" files (build setting)

int morvenTestMode();
