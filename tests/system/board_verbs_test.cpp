// boardctl's verbs seen from inside the board: what create builds, card faults through the
// platform's file calls, the button through the register window, pins through the chip kit.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_layout.h"
#include "platform/board.h"
#include "platform/csl.h"
#include "platform/plat.h"

namespace {

class BoardVerbs : public BoardFixture {};

// Every prompt file the recorder, the boot supervisor and the flash writer play.
const char *const kPrompts[] = {
    "normal_record.wav", "roadlens_start.wav", "normal_record_off.wav", "exception_power_off.wav",
    "space_shortage.wav", "key_set_motion_off.wav", "key_set_motion_on.wav", "version_miss.wav",
    "ver_miss_init.wav", "check_sd.wav", "event_beep.wav", "reset time.wav", "upgrade_need.wav",
    "system_reboot.wav", "format_sdcard.wav", "voice_record_start.wav", "voice_record_stop.wav",
    "wifi_on.wav", "wifi_off.wav", "gps_signal_on.wav", "init_sdcard.wav", "exception_sd_off.wav",
    "model_info_different.wav", "config_info_different.wav", "no_config_info.wav", "error_no1.wav",
    "bootkeeper.wav", "upgrade_complete.wav"};

uint32_t le32(const std::string &s, size_t at) {
  return uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

TEST_F(BoardVerbs, CreateMakesTheNandTheFirmwareReads) {
  std::string cfg = read(host("/mnt/nand/System/config.ini"));
  for (const char *key : {"TimeZone=", "VideoQuality=", "NORMALSENSOR1=", "VOLUME=", "AVOUT=", "longkey_sec="})
    EXPECT_NE(cfg.find(std::string("\n") + key), std::string::npos) << key;
  std::string ver = read(host("/mnt/nand/System/version.bin"));
  EXPECT_EQ(ver.rfind("[firmware]\r\nversion = 2.003\r\nmodel = 730\r\nlanguage = Eng\r\n", 0), 0u) << ver;
  EXPECT_NE(ver.find("[config]\r\nversion = 1.040"), std::string::npos);
  EXPECT_EQ(read(host("/mnt/nand/System/system_language")), "English\r\n");
  for (const char *folder : {"config_eng", "config_twn", "config_chn", "config_jap", "config_ger",
                             "config_spa", "config_fre", "config_ita"}) {
    std::string dir = std::string("/mnt/nand/default/") + folder;
    EXPECT_NE(read(host(dir + "/config.ini")).find("TimeZone="), std::string::npos) << folder;
    EXPECT_EQ(read(host(dir + "/version.bin")).rfind("[firmware]", 0), 0u) << folder;
  }
  // The factory card image holds the card's folder tree with its configuration.
  std::string list_cmd = "tar tzf '" + host("/mnt/nand/default/default_sd.tgz") + "'";
  FILE *p = popen(list_cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string members;
  char line[256];
  while (fgets(line, sizeof line, p)) members += line;
  EXPECT_EQ(pclose(p), 0);
  for (const char *m : {"Roadlens/Config/config.ini\n", "Roadlens/Config/version.bin\n", "Roadlens/Record/\n",
                        "Roadlens/System/\n"})
    EXPECT_NE(members.find(m), std::string::npos) << m << " in\n" << members;
}

TEST_F(BoardVerbs, CreateSpeaksEveryPromptInEachVoiceFolder) {
  for (const char *folder : {"ENG/WOMAN", "ENG/MAN", "KOR/WOMAN", "KOR/MAN", "GER/WOMAN", "RUS/MAN"}) {
    for (const char *name : kPrompts) {
      std::string wav = read(host(std::string("/mnt/nand/voices/") + folder + "/" + name));
      ASSERT_GT(wav.size(), 44u + 800u) << folder << "/" << name;  // at least 50 ms of sound
      EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0) << folder << "/" << name;
      EXPECT_EQ(wav.compare(8, 8, "WAVEfmt "), 0) << folder << "/" << name;
      EXPECT_EQ(le32(wav, 20) & 0xffff, 1u) << "PCM " << folder << "/" << name;
    }
  }
  // The two voices of a language differ.
  EXPECT_NE(read(host("/mnt/nand/voices/ENG/WOMAN/check_sd.wav")), read(host("/mnt/nand/voices/ENG/MAN/check_sd.wav")));
}

TEST_F(BoardVerbs, CreateRefusesAFolderThatHoldsSomething) {
  std::string dir = work_ + "/used";
  mkdir(dir.c_str(), 0755);
  write(dir + "/notes.txt", "keep me");
  std::string out;
  std::string saved = root_;
  root_ = dir;
  EXPECT_EQ(boardctl({"create", dir}, &out), 1) << out;
  root_ = saved;
  EXPECT_EQ(read(dir + "/notes.txt"), "keep me");
  struct stat st;
  EXPECT_NE(stat((dir + "/.board").c_str(), &st), 0);
}

TEST_F(BoardVerbs, CreateWithoutAssetsSaysSoAndLeavesNothing) {
  // boardctl alone in a folder: no stand-ins, no assets beside it.
  std::string bindir = work_ + "/lonely";
  mkdir(bindir.c_str(), 0755);
  ASSERT_EQ(system(("cp '" + bin_ + "/boardctl' '" + bindir + "/'").c_str()), 0);
  std::string saved = bin_;
  bin_ = bindir;
  std::string out;
  EXPECT_EQ(boardctl({"create", work_ + "/newboard"}, &out), 1);
  EXPECT_NE(out.find("board-standin"), std::string::npos) << out;
  bin_ = saved;
  struct stat st;
  EXPECT_NE(stat((work_ + "/newboard").c_str(), &st), 0) << "a half-made board was left";
  EXPECT_EQ(boardctl({"create", work_ + "/with space"}, &out), 1);
  EXPECT_NE(stat((work_ + "/with space").c_str(), &st), 0);
}

TEST_F(BoardVerbs, VerbsNeedABoard) {
  std::string out;
  std::string saved = root_;
  root_ = work_ + "/nothing";
  EXPECT_EQ(boardctl({"state"}, &out), 1);
  EXPECT_NE(out.find("boardctl create"), std::string::npos) << out;
  root_ = saved;
  EXPECT_EQ(boardctl({"no-such-verb"}, &out), 2);
  EXPECT_EQ(boardctl({"card", "bend"}, &out), 2);
}

// Outcome of `count` one-byte writes to a new card file: 0 or the errno of each.
std::vector<int> card_writes(int count) {
  std::vector<int> result;
  int fd = plat_open("/mnt/mmc/probe.bin", O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return {errno};
  for (int i = 0; i < count; i++) result.push_back(plat_write(fd, "x", 1) == 1 ? 0 : errno);
  plat_close(fd);
  return result;
}

struct FaultCase {
  std::vector<std::string> verb;
  std::vector<int> writes;  // outcome of three writes (or of the open alone)
};

TEST_F(BoardVerbs, CardFaultsAnswerThroughThePlatformCalls) {
  const FaultCase cases[] = {
      {{"card", "protect"}, {EROFS}},
      {{"card", "unprotect"}, {0, 0, 0}},
      {{"card", "fill"}, {ENOSPC, ENOSPC, ENOSPC}},
      {{"card", "unfill"}, {0, 0, 0}},
      {{"card", "fail"}, {EIO}},
      {{"card", "heal"}, {0, 0, 0}},
      {{"card", "fail-write", "2"}, {0, EIO, 0}},
      {{"card", "fail-write", "3", "ENOSPC"}, {0, 0, ENOSPC}},
      {{"card", "fail-write", "1", "28"}, {28, 0, 0}},
      {{"card", "remove"}, {EIO}},
      {{"card", "insert"}, {0, 0, 0}},
  };
  for (const FaultCase &c : cases) {
    std::string out;
    ASSERT_EQ(boardctl(c.verb, &out), 0) << c.verb[1] << ": " << out;
    EXPECT_EQ(card_writes(3), c.writes) << c.verb[1];
    if (c.verb[1] == "remove" || c.verb[1] == "insert") {
      struct stat st;
      EXPECT_EQ(plat_stat("/dev/mmcblk0p1", &st) == 0, c.verb[1] == "insert") << c.verb[1];
      EXPECT_EQ(plat_stat("/dev/mmcblk0", &st) == 0, c.verb[1] == "insert") << c.verb[1];
    }
  }
}

TEST_F(BoardVerbs, CardCapacityIsWhatTheCardReports) {
  ASSERT_EQ(boardctl({"card", "capacity", "64"}), 0);
  struct statfs fs;
  ASSERT_EQ(plat_statfs("/mnt/mmc", &fs), 0);
  EXPECT_EQ(static_cast<uint64_t>(fs.f_blocks) * fs.f_bsize, 64ull << 20);
  std::string out;
  ASSERT_EQ(boardctl({"card", "status"}, &out), 0);
  EXPECT_NE(out.find("capacity:  67108864 bytes"), std::string::npos) << out;
  EXPECT_EQ(boardctl({"card", "capacity", "0"}), 2);
}

TEST_F(BoardVerbs, CardLayoutsGiveTheirDeviceNodes) {
  struct {
    const char *layout;
    bool p1, p5;
  } cases[] = {{"p5", false, true}, {"whole", false, false}, {"p1", true, false}};
  for (const auto &c : cases) {
    ASSERT_EQ(boardctl({"card", "insert", c.layout}), 0);
    struct stat st;
    EXPECT_EQ(plat_stat("/dev/mmcblk0", &st), 0) << c.layout;
    EXPECT_EQ(plat_stat("/dev/mmcblk0p1", &st) == 0, c.p1) << c.layout;
    EXPECT_EQ(plat_stat("/dev/mmcblk0p5", &st) == 0, c.p5) << c.layout;
  }
}

TEST_F(BoardVerbs, CardPrepareLeavesTheFactoryTreeWithTheNandReference) {
  write(host("/mnt/nand/System/config.ini"), "TimeZone=300\n");  // the device's own settings
  ASSERT_EQ(boardctl({"card", "prepare"}), 0);
  EXPECT_EQ(read(board::card_dir() + "/Roadlens/Config/config.ini"), "TimeZone=300\n");
  EXPECT_EQ(read(board::card_dir() + "/Roadlens/Config/version.bin"), read(host("/mnt/nand/System/version.bin")));
  struct stat st;
  EXPECT_EQ(plat_stat("/mnt/mmc/Roadlens/Record", &st), 0);
  ASSERT_EQ(boardctl({"card", "remove"}), 0);
  EXPECT_EQ(boardctl({"card", "prepare"}), 1);
}

// A FAT card holds no symlinks: a folder with one is refused whole, and a PC file it points to
// is neither copied nor written.
TEST_F(BoardVerbs, CardLoadRefusesSymlinksAndSpecialFiles) {
  const std::string decoy = work_ + "/decoy";
  write(decoy, "PC file\n");
  struct Case {
    const char *what;
    const char *entry;  // made in the loaded folder at Roadlens/Config/config.ini
  } cases[] = {{"symlink to a PC file", "link"}, {"FIFO", "fifo"}, {"dangling symlink", "dangling"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = work_ + "/load-" + c.entry;
    ASSERT_EQ(system(("mkdir -p '" + dir + "/Roadlens/Config'").c_str()), 0);
    write(dir + "/Roadlens/Config/version.bin", "v\n");
    const std::string entry = dir + "/Roadlens/Config/config.ini";
    const std::string kind = c.entry;
    int made = kind == "link"   ? symlink(decoy.c_str(), entry.c_str())
               : kind == "fifo" ? mkfifo(entry.c_str(), 0644)
                                : symlink((work_ + "/none").c_str(), entry.c_str());
    ASSERT_EQ(made, 0) << strerror(errno);
    std::string out;
    EXPECT_EQ(boardctl({"card", "load", dir}, &out), 1);
    EXPECT_NE(out.find("config.ini"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(lstat((board::card_dir() + "/Roadlens/Config/version.bin").c_str(), &st), 0) << "copied in part";
  }
  // A card that holds a link already (put there from outside) takes nothing more.
  ASSERT_EQ(system(("mkdir -p '" + board::card_dir() + "/Roadlens'").c_str()), 0);
  ASSERT_EQ(symlink(decoy.c_str(), (board::card_dir() + "/Roadlens/evil").c_str()), 0);
  const std::string clean = work_ + "/clean";
  ASSERT_EQ(system(("mkdir -p '" + clean + "/Roadlens'").c_str()), 0);
  write(clean + "/Roadlens/evil", "overwrite\n");
  EXPECT_EQ(boardctl({"card", "load", clean}), 1);
  EXPECT_EQ(read(decoy), "PC file\n");
}

// The console shows every line the firmware printed, as text: bytes that are not UTF-8 are
// written "\xNN", good multi-byte characters stay.
TEST_F(BoardVerbs, ConsoleShowsEveryLineAsText) {
  ASSERT_EQ(system(("mkdir -p '" + root_ + "/var/log'").c_str()), 0);
  write(root_ + "/var/log/console", std::string("plain\nbad \xff\xfe end\ncut \xc3\nok \xc3\xa9t\xc3\xa9\n") +
                                         "overlong \xc0\xaf\nbell \x07\nlast without newline");
  std::string out;
  ASSERT_EQ(boardctl({"console"}, &out), 0);
  EXPECT_EQ(out, "plain\nbad \\xff\\xfe end\ncut \\xc3\nok \xc3\xa9t\xc3\xa9\noverlong \\xc0\\xaf\n"
                 "bell \\x07\nlast without newline\n");
  ASSERT_EQ(boardctl({"console", "--tail", "2"}, &out), 0);
  EXPECT_EQ(out, "bell \\x07\nlast without newline\n");
  ASSERT_EQ(boardctl({"console", "--match", "end"}, &out), 0);
  EXPECT_EQ(out, "bad \\xff\\xfe end\n");
  EXPECT_EQ(boardctl({"console", "--tail", "x"}), 2);

  // Filters: failures, milestones, a local time on, and each combined with the others.
  write(root_ + "/var/log/console",
        "boot noise\n[09:59:58][mount_sd:10]OUT1-0 card mounted\n[10:00:01][gap_log:173][384]EOUT3-1\n"
        "  p1:123 (456)\nav_server.out: stalled 300 board ms\n[10:00:05][start:9]OUT0-2 recording\n"
        "mkfs.vfat failed: no card\n");
  const struct {
    std::vector<std::string> args;
    const char *want;
  } cases[] = {
      {{"console", "--level", "fail"}, "[10:00:01][gap_log:173][384]EOUT3-1\nmkfs.vfat failed: no card\n"},
      {{"console", "--level", "out"}, "[09:59:58][mount_sd:10]OUT1-0 card mounted\n[10:00:05][start:9]OUT0-2 recording\n"},
      {{"console", "--since", "10:00"},
       "[10:00:01][gap_log:173][384]EOUT3-1\n  p1:123 (456)\nav_server.out: stalled 300 board ms\n"
       "[10:00:05][start:9]OUT0-2 recording\nmkfs.vfat failed: no card\n"},
      {{"console", "--since", "10:00:02", "--level", "out"}, "[10:00:05][start:9]OUT0-2 recording\n"},
      {{"console", "--since", "11:00"}, ""},
      {{"console", "--level", "fail", "--tail", "1"}, "mkfs.vfat failed: no card\n"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(boardctl(c.args, &out), 0) << c.args[1];
    EXPECT_EQ(out, c.want) << c.args[1] << " " << c.args[2];
  }
  EXPECT_EQ(boardctl({"console", "--since", "25:00"}), 2);
  EXPECT_EQ(boardctl({"console", "--level", "debug"}), 2);
}

// The board says when the PC does not keep up: a speed the board cannot hold is refused with the
// reason, a high speed on a recording board is warned about, and an AV server held back (here:
// stopped for three board seconds) shows its skipped frames and largest stall in `state` and on
// the console.
TEST_F(BoardVerbs, StateSaysWhenThePcDoesNotKeepUp) {
  std::string out;
  EXPECT_EQ(boardctl({"clock", "speed", "1000"}, &out), 1);
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  ASSERT_EQ(boardctl({"clock", "speed", "10"}), 0);
  ASSERT_EQ(boardctl({"av", "start"}, &out), 0) << out;
  auto state_says = [&](const char *what) {
    for (int i = 0; i < 600; i++) {  // up to a minute of PC time
      if (boardctl({"state"}, &out) == 0 && out.find(what) != std::string::npos) return true;
      usleep(100 * 1000);
    }
    ADD_FAILURE() << "timed out waiting for `boardctl state` to say \"" << what << "\": " << out;
    return false;
  };
  ASSERT_TRUE(state_says("keeping up: yes"));
  ASSERT_EQ(boardctl({"clock", "speed", "20"}, &out), 0);
  EXPECT_NE(out.find("warning"), std::string::npos) << out;
  ASSERT_EQ(boardctl({"clock", "speed", "10"}), 0);
  std::string av = read(root_ + "/.board/avserver.state");
  size_t at = av.find("pid=");
  ASSERT_NE(at, std::string::npos) << av;
  pid_t pid = static_cast<pid_t>(atol(av.c_str() + at + 4));
  ASSERT_GT(pid, 0);
  const int64_t stopped_at = board::monotonic_us();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  for (int i = 0; i < 600 && board::monotonic_us() - stopped_at < 3000000; i++) usleep(10 * 1000);
  kill(pid, SIGCONT);
  EXPECT_TRUE(state_says("keeping up: NO"));
  EXPECT_NE(out.find("largest"), std::string::npos) << out;
  EXPECT_NE(read(root_ + "/var/log/av_server.log").find("does not keep up with clock speed 10"), std::string::npos);
  EXPECT_EQ(boardctl({"av", "stop"}), 0);
}

uint32_t button_register() {
  uint32_t v = 0;
  EXPECT_EQ(DRV_regRead(boardctl::kButtonRegister, &v), 0);
  return v & 0x777u;
}

TEST_F(BoardVerbs, ButtonIsSeenThroughTheRegisterWindow) {
  ASSERT_EQ(CSL_vpssOpen(&gCSL_vpssHndl), 0);
  EXPECT_EQ(button_register(), 0x777u);  // a new board: nothing pressed
  ASSERT_EQ(boardctl({"button", "down"}), 0);
  EXPECT_EQ(button_register(), 0x776u);
  ASSERT_EQ(boardctl({"button", "up"}), 0);
  EXPECT_EQ(button_register(), 0x777u);

  // A press of 4 s of board time at 4x speed: down for about a second of PC time, then up.
  ASSERT_EQ(boardctl({"clock", "speed", "4"}), 0);
  pid_t press = start({bin_ + "/boardctl", "press", "4"});
  ASSERT_GT(press, 0);
  bool seen_down = false;
  while (!ended(press, false)) {
    if (button_register() == 0x776u) seen_down = true;
    usleep(1000);
  }
  EXPECT_TRUE(seen_down);
  EXPECT_EQ(button_register(), 0x777u);
  CSL_vpssClose(&gCSL_vpssHndl);
}

TEST_F(BoardVerbs, AnInterruptedPressLetsTheButtonGo) {
  ASSERT_EQ(CSL_vpssOpen(&gCSL_vpssHndl), 0);
  pid_t press = start({bin_ + "/boardctl", "press", "3600"});
  ASSERT_GT(press, 0);
  while (button_register() != 0x776u) {
    ASSERT_FALSE(ended(press, false)) << "the press ended before the button went down";
    usleep(1000);
  }
  kill(press, SIGTERM);
  EXPECT_TRUE(ended(press, true));
  EXPECT_EQ(button_register(), 0x777u);
  CSL_vpssClose(&gCSL_vpssHndl);
}

TEST_F(BoardVerbs, WiresAreSeenThroughTheChipKit) {
  struct {
    std::vector<std::string> verb;
    int pin, level;
  } cases[] = {
      {{"power", "off"}, 26, 0},  {{"power", "on"}, 26, 1},     {{"avcable", "in"}, 27, 1},
      {{"avcable", "out"}, 27, 0}, {{"revision", "2"}, 59, 1},  {{"revision", "2"}, 58, 0},
      {{"revision", "1"}, 58, 1}, {{"pin", "84", "1"}, 84, 1},
  };
  CSL_GpioHndl h;
  ASSERT_EQ(CSL_gpioOpen(&h), 0);
  EXPECT_EQ(CSL_gpioGet(&h, 26), 1);  // a new board has external power
  for (const auto &c : cases) {
    ASSERT_EQ(boardctl(c.verb), 0) << c.verb[0];
    EXPECT_EQ(CSL_gpioGet(&h, c.pin), c.level) << c.verb[0] << " " << c.verb[1];
  }
  // What the firmware drives is what boardctl reads.
  ASSERT_EQ(CSL_gpioClr(&h, 84), 0);
  std::string out;
  ASSERT_EQ(boardctl({"pin", "84"}, &out), 0);
  EXPECT_EQ(out, "0\n");
  EXPECT_EQ(boardctl({"pin", "99"}, &out), 1);
  CSL_gpioClose(&h);
}

TEST_F(BoardVerbs, ClockSetAndSpeedMoveTheBoardClockOnly) {
  ASSERT_EQ(boardctl({"clock", "set", "2024-02-29 23:59:30"}), 0);
  time_t t = plat_time();
  EXPECT_GE(t, 1709251170);
  EXPECT_LT(t, 1709251170 + 60);
  EXPECT_GT(time(nullptr), 1709251170 + 3600);  // the PC's clock is not moved
  ASSERT_EQ(boardctl({"clock", "set", "946684800"}), 0);
  EXPECT_LT(plat_time(), 946684800 + 60);
  ASSERT_EQ(boardctl({"clock", "speed", "50"}), 0);
  EXPECT_DOUBLE_EQ(plat_clock_speed(), 50.0);
  EXPECT_EQ(boardctl({"clock", "speed", "0"}), 2);
  EXPECT_EQ(boardctl({"clock", "set", "yesterday"}), 2);
}

// A power cut ends every program of the board at once, drops the power pin, and the card keeps
// what it had written back: here a file older than the window stays, a young one loses its bytes.
TEST_F(BoardVerbs, PowerCutEndsTheProgramsAndKeepsWhatTheCardWroteBack) {
  std::string out;
  ASSERT_EQ(boardctl({"card", "writeback"}, &out), 0);
  EXPECT_EQ(out, "5\n");
  for (const char *bad : {"-1", "x", "3601"}) EXPECT_EQ(boardctl({"card", "writeback", bad}), 2) << bad;
  auto put = [](const char *path, const char *text) {
    int fd = plat_open(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat_write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    plat_close(fd);
  };
  put("/mnt/mmc/old.txt", "old");
  board::set_now_us(board::now_us() + 6000000);
  put("/mnt/mmc/young.txt", "young");
  pid_t a = start_board_program("dashrecd"), b = start_board_program("seekerd");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(boardctl({"power", "cut"}, &out), 0);
  EXPECT_NE(out.find("2 program(s) ended; the card lost 1 write(s), 5 bytes, in 1 file(s)"), std::string::npos) << out;
  EXPECT_TRUE(ended(a, true));
  EXPECT_TRUE(ended(b, true));
  EXPECT_EQ(read(host("/mnt/mmc/old.txt")), "old");
  EXPECT_EQ(read(host("/mnt/mmc/young.txt")), "");
  CSL_GpioHndl h;
  ASSERT_EQ(CSL_gpioOpen(&h), 0);
  EXPECT_EQ(CSL_gpioGet(&h, 26), 0);
  ASSERT_EQ(boardctl({"power", "on"}), 0);
  EXPECT_EQ(CSL_gpioGet(&h, 26), 1);
  CSL_gpioClose(&h);
}

// The power cut takes the hardware watchdog's power too: it comes back disarmed, and the timer
// that watched it before the cut restarts nothing however long the board then goes unfed (it
// would end the next power-on's boot supervisor).
TEST_F(BoardVerbs, PowerCutDisarmsTheWatchdog) {
  int fd = plat_open("/dev/watchdog", O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string out;
  ASSERT_EQ(boardctl({"watchdog"}, &out), 0);
  EXPECT_EQ(out.rfind("# armed", 0), 0u) << out;
  ASSERT_EQ(boardctl({"power", "cut"}, &out), 0);
  ASSERT_EQ(boardctl({"watchdog"}, &out), 0);
  EXPECT_EQ(out.rfind("# not armed", 0), 0u) << out;
  // Unfed for twice the (now short) timeout, in board time.
  ASSERT_EQ(boardctl({"watchdog", "timeout", "1"}), 0);
  ASSERT_EQ(boardctl({"clock", "speed", "10"}), 0);
  const uint64_t until = plat_monotonic_ms() + 2000;
  while (plat_monotonic_ms() < until) plat_sleep_ms(20);
  ASSERT_EQ(boardctl({"rebooted", "count"}, &out), 0);
  EXPECT_EQ(out, "0\n");
  plat_close(fd);
}

TEST_F(BoardVerbs, StateSummarisesTheBoard) {
  ASSERT_EQ(boardctl({"power", "off"}), 0);
  ASSERT_EQ(boardctl({"card", "protect"}), 0);
  pid_t prog = start_board_program("dashrecd");
  ASSERT_GT(prog, 0);
  std::string out;
  ASSERT_EQ(boardctl({"state"}, &out), 0);
  EXPECT_NE(out.find("power:     off"), std::string::npos) << out;
  EXPECT_NE(out.find("write-protected"), std::string::npos) << out;
  EXPECT_NE(out.find("dashrecd(" + std::to_string(prog) + ")"), std::string::npos) << out;
  EXPECT_NE(out.find("language:  English"), std::string::npos) << out;
}

// The start-up sequence with stand-ins for the boot supervisor and the recorder (shell scripts
// that say on the console that they ran): boardctl runs the boot supervisor beside itself.
TEST_F(BoardVerbs, BootStartsTheRecorderOnlyWhenTheSupervisorSaysSo) {
  std::string bindir = work_ + "/bin";
  mkdir(bindir.c_str(), 0755);
  ASSERT_EQ(system(("cp '" + bin_ + "/boardctl' '" + bindir + "/'").c_str()), 0);
  std::string recorder = host("/mnt/nand/System/dashrecd");
  write(recorder, "#!/bin/sh\necho recorder running\n");
  chmod(recorder.c_str(), 0755);
  struct {
    int status;
    bool recorder_started;
  } cases[] = {{100, true}, {0, false}};
  for (const auto &c : cases) {
    std::string keeper = bindir + "/bootkeeper";
    write(keeper, "#!/bin/sh\necho bootkeeper checks the card\nexit " + std::to_string(c.status) + "\n");
    chmod(keeper.c_str(), 0755);
    unlink((root_ + "/var/log/console").c_str());
    // Left from the last run of the board: a zone file in /tmp, a lit LED, a program.
    write(root_ + "/tmp/localtime", "zone");
    ASSERT_EQ(boardctl({"pin", "57", "1"}), 0);
    pid_t old = start_board_program("dashrecd");
    ASSERT_GT(old, 0);
    std::string saved = bin_;
    bin_ = bindir;
    std::string out;
    int rc = boardctl({"boot"}, &out);
    bin_ = saved;
    EXPECT_EQ(rc, c.recorder_started ? 0 : 1) << out;
    // The recorder runs on in the background; wait until it has written its line.
    std::string console;
    for (int i = 0; i < 10000; i++) {
      console = read(root_ + "/var/log/console");
      if (!c.recorder_started || console.find("recorder running") != std::string::npos) break;
      usleep(1000);
    }
    EXPECT_NE(console.find("bootkeeper checks the card\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("recorder running") != std::string::npos, c.recorder_started) << console;
    // A boot starts from power-on.
    EXPECT_TRUE(ended(old, true));
    struct stat st;
    EXPECT_NE(stat((root_ + "/tmp/localtime").c_str(), &st), 0);
    EXPECT_EQ(read(root_ + "/sys/class/gpio/gpio57/value"), "0\n");
    EXPECT_EQ(board::state()->card_mounted.load(), 0);
  }
}

}  // namespace
