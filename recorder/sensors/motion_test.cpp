// Motion detection: when parking recordings are on, and which motion reports set the flag, on the
// real motion queue (key 200; the test runs in an IPC namespace of its own).
#include "motion.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <thread>

#include "globals.h"
#include "log.h"
#include "sen_3g.h"
#include "sensor_fixture.h"
#include "vidra_msg.h"

namespace {

int queue() { return msgget(VIDRA_MOTION_MSG_KEY, IPC_CREAT | 0666); }

void report() {
  VidraMotionMsg_t m = {VIDRA_MOTION_MSG_TYPE, {1, 0}};
  ASSERT_EQ(msgsnd(queue(), &m, sizeof m.body, 0), 0);
}

// Sends one report and waits (up to a minute) until the motion thread has handled it.
bool handled_report() {
  unsigned before = motion_reports.load();
  report();
  for (int i = 0; i < 12000; i++) {
    if (motion_reports.load() > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(MotionInit, ParkingRecordingsNeedAShareOfTheCardOrNoOverwrite) {
  struct Row {
    int protected_parking;
    char overwrite;
    int norecord;
    const char *log;
  } rows[] = {{0, 1, 1, "No Record Parking"}, {10, 1, 0, "Record Parking"}, {0, 0, 0, "Record Parking"}};
  for (const Row &r : rows) {
    SensorFixture fx;
    fx.config().Protected_Parking = r.protected_parking;
    fx.config().overwrite = r.overwrite;
    EXPECT_EQ(motion_init(nullptr), 0);
    EXPECT_EQ(parking_norecord_flag.load(), r.norecord);
    std::string log = fx.board().read_file(log_file_today(LOG_CARD));
    EXPECT_NE(log.find(std::string("]") + r.log + "\n"), std::string::npos) << log;
  }
}

TEST(MotionThread, FirstReportInNormalModeThenOnlyParkingModeSetsTheFlag) {
  SensorFixture fx;
  msgctl(queue(), IPC_RMID, nullptr);
  fx.config().Protected_Parking = 10;
  motion_init(nullptr);
  mod_status_clear();
  mod_mode_flag = 0;
  std::thread t([] { EXPECT_EQ(motion_main(), 0); });
  ASSERT_TRUE(handled_report()) << "the first report in normal mode only switches detection off";
  ASSERT_TRUE(handled_report());
  EXPECT_EQ(mod_status_take(), 0) << "normal mode: no flag";
  mod_mode_flag = 1;
  ASSERT_TRUE(handled_report());
  EXPECT_EQ(mod_status_take(), 1) << "parking mode: motion flag";
  parking_norecord_flag = 1;
  ASSERT_TRUE(handled_report());
  EXPECT_EQ(mod_status_take(), 0) << "parking recordings off: ignored";
  closeapp_flag = CLOSE_NORMAL;
  report();  // the thread notices the stop with the next report
  t.join();
  closeapp_flag = CLOSE_RUNNING;
  mod_mode_flag = 0;
}

TEST(MotionThread, FirstReportInParkingModeCounts) {
  SensorFixture fx;
  msgctl(queue(), IPC_RMID, nullptr);
  parking_norecord_flag = 0;
  mod_status_clear();
  mod_mode_flag = 1;
  std::thread t([] { motion_main(); });
  ASSERT_TRUE(handled_report());
  EXPECT_EQ(mod_status_take(), 1);
  closeapp_flag = CLOSE_NORMAL;
  report();
  t.join();
  closeapp_flag = CLOSE_RUNNING;
  mod_mode_flag = 0;
}
