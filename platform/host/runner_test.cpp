// Outside commands run inside the board: device paths mapped, the board's stand-ins first.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

TEST(Runner, MapsDevicePathsInsideCommands) {
  TestBoard b;
  b.add_logging_standin("amixer");
  b.write_file("/usr/bin/amixer", "#!/bin/sh\n");
  const std::string r = b.root();
  const std::string card = r + "/.board/card";
  struct Case {
    const char *cmd;
    std::string want;
  } cases[] = {
      {"tar xzf /mnt/nand/default/default_sd.tgz -C /mnt/mmc",
       "tar xzf " + r + "/mnt/nand/default/default_sd.tgz -C " + card},
      {"rm -rf /mnt/mmc/Roadlens/Record/*.mp4", "rm -rf " + card + "/Roadlens/Record/*.mp4"},
      {"cp '/mnt/nand/System/config.ini' \"/mnt/mmc/x\"",
       "cp '" + r + "/mnt/nand/System/config.ini' \"" + card + "/x\""},
      {"echo a>/tmp/out;cat</tmp/in", "echo a>" + r + "/tmp/out;cat<" + r + "/tmp/in"},
      {"/usr/bin/amixer sset 'ADCL',0 on -n -q", r + "/usr/bin/amixer sset 'ADCL',0 on -n -q"},
      // Programs the board has no stand-in for stay the PC's own harmless tools.
      {"/bin/sync && /usr/bin/tar --version", "/bin/sync && /usr/bin/tar --version"},
      {"echo a/mnt/mmc 1/2", "echo a/mnt/mmc 1/2"},
      // The device's root is the board root: a patch unpacked "-C /" never lands on the PC.
      {"tar zxvf /mnt/mmc/p.bin -C /", "tar zxvf " + card + "/p.bin -C " + r + "/"},
      {"tar -xvzf /mnt/nand/voices.tgz -C / && cd /", "tar -xvzf " + r + "/mnt/nand/voices.tgz -C " + r + "/ && cd " + r + "/"},
  };
  for (const auto &c : cases) EXPECT_EQ(plat_command(c.cmd), c.want) << c.cmd;
}

TEST(Runner, RunsStandInsAndReportsStatus) {
  TestBoard b;
  b.add_logging_standin("mount");
  int st = plat_system("mount -t vfat /dev/mmcblk0p1 /mnt/mmc");
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(b.command_log(), "mount -t vfat /dev/mmcblk0p1 /mnt/mmc\n");
  st = plat_system("exit 3");
  EXPECT_EQ(WEXITSTATUS(st), 3);
  // A real tool acts inside the board only.
  ASSERT_EQ(plat_system("mkdir -p /mnt/mmc/Roadlens/Config && echo hi > /mnt/mmc/Roadlens/Config/a"), 0);
  EXPECT_EQ(b.read_file("/mnt/mmc/Roadlens/Config/a"), "hi\n");
}

TEST(Runner, PopenReadsAndWrites) {
  TestBoard b;
  b.write_file("/tmp/in.txt", "line1\nline2\n");
  FILE *f = plat_popen("grep line2 /tmp/in.txt", "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "line2\n");
  EXPECT_EQ(WEXITSTATUS(plat_pclose(f)), 0);
  f = plat_popen("cat > /tmp/out.txt", "w");
  ASSERT_NE(f, nullptr);
  fputs("written", f);
  EXPECT_EQ(plat_pclose(f), 0);
  EXPECT_EQ(b.read_file("/tmp/out.txt"), "written");
}

// The card's bytes in use, counted by the card layer, survive the commands that cannot change
// the card's files (the watchdog's killall every 10 s, the mixer): only a command that names the
// card, a folder holding it or a card device makes the layer measure the card again.
TEST(Runner, OnlyCommandsThatMayChangeTheCardForgetItsBytesInUse) {
  TestBoard b;
  b.add_logging_standin("killall");
  b.add_logging_standin("mkfs.vfat");
  board::State *s = board::state();
  ASSERT_NE(s, nullptr);
  struct Case {
    const char *cmd;
    bool forgets;
  } cases[] = {
      {"killall -9 av_server.out", false},
      {"true; echo /tmp/x >/dev/null", false},
      {"rm -f /mnt/mmc/Roadlens/Record/x.mp4", true},
      {"rm -f /MNT/MMC/Roadlens/x", true},
      {"tar xzf /mnt/nand/default/default_sd.tgz -C /mnt/mmc/", true},
      {"cd / && rm -f x", true},
      {"ls /mnt >/dev/null", true},
      {"mkfs.vfat /dev/mmcblk0p1 -n Roadlens -s 64", true},
  };
  for (const Case &c : cases) {
    s->card_used_est = 123ull << 20;
    plat_system(c.cmd);
    EXPECT_EQ(s->card_used_est.load() == 0, c.forgets) << "plat_system: " << c.cmd;
    s->card_used_est = 123ull << 20;
    FILE *f = plat_popen(c.cmd, "r");
    ASSERT_NE(f, nullptr) << c.cmd;
    plat_pclose(f);
    EXPECT_EQ(s->card_used_est.load() == 0, c.forgets) << "plat_popen: " << c.cmd;
  }
}
