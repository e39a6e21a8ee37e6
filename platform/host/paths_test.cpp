// Device paths land inside the board, never outside it; the card resolves like FAT.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

TEST(Paths, MapIntoTheBoardAndNeverAboveIt) {
  TestBoard b;
  const std::string card = b.root() + "/.board/card";
  struct Case {
    const char *dev;
    std::string host;
  } cases[] = {
      {"/mnt/nand/System/config.ini", b.root() + "/mnt/nand/System/config.ini"},
      {"/dev/watchdog", b.root() + "/dev/watchdog"},
      {"/mnt/mmc", card},
      {"/mnt/mmc/Roadlens/x.log", card + "/Roadlens/x.log"},
      {"/mnt/mmcx/file", b.root() + "/mnt/mmcx/file"},
      {"/../../etc/passwd", b.root() + "/etc/passwd"},
      {"/mnt/mmc/../../../../etc/shadow", b.root() + "/etc/shadow"},
      {"//tmp/./a//b/", b.root() + "/tmp/a/b"},
      {"relative/path", "relative/path"},
  };
  for (const auto &c : cases) EXPECT_EQ(plat_path(c.dev), c.host) << c.dev;
}

// The board lookup is kept between calls; any change of ROADLENS_ROOT (another board, the same
// one again, the variable gone and back, another variable added) is still followed at once.
TEST(Paths, TheBoardFollowsEveryChangeOfTheRoot) {
  TestBoard a;
  const std::string ra = a.root();
  TestBoard b;  // now the current board
  const std::string rb = b.root();
  const struct {
    const char *root;  // nullptr: unset, then set to the first board
    const char *other; // another variable set at the same time, or nullptr
    std::string want;
  } steps[] = {
      {ra.c_str(), nullptr, ra + "/tmp"},       {rb.c_str(), nullptr, rb + "/tmp"},
      {ra.c_str(), nullptr, ra + "/tmp"},       {ra.c_str(), "ROADLENS_PATHS_TEST_X", ra + "/tmp"},
      {rb.c_str(), "ROADLENS_PATHS_TEST_Y", rb + "/tmp"}, {nullptr, nullptr, ra + "/tmp"},
  };
  for (const auto &s : steps) {
    if (s.root) {
      setenv("ROADLENS_ROOT", s.root, 1);
    } else {  // gone and set again (a board without a root would stop the program)
      unsetenv("ROADLENS_ROOT");
      setenv("ROADLENS_ROOT", ra.c_str(), 1);
    }
    if (s.other) setenv(s.other, "1", 1);
    EXPECT_EQ(plat_path("/tmp"), s.want) << (s.root ? s.root : "(unset)");
    EXPECT_EQ(plat_path("/tmp"), s.want) << "asked again";
  }
  unsetenv("ROADLENS_PATHS_TEST_X");
  unsetenv("ROADLENS_PATHS_TEST_Y");
  setenv("ROADLENS_ROOT", rb.c_str(), 1);
}

TEST(Paths, CardNamesResolveWithoutRegardToCase) {
  TestBoard b;
  ASSERT_EQ(plat_mkdir("/mnt/mmc/Roadlens"), 0);
  ASSERT_EQ(plat_mkdir("/mnt/mmc/Roadlens/Record"), 0);
  b.write_file("/mnt/mmc/Roadlens/Record/20121204_101500_N.mp4", "x");
  EXPECT_EQ(plat_path("/mnt/mmc/ROADLENS/record/20121204_101500_n.MP4"),
            b.root() + "/.board/card/Roadlens/Record/20121204_101500_N.mp4");
  // A new name keeps the case it is written in, under the existing folders.
  EXPECT_EQ(plat_path("/mnt/mmc/roadlens/RECORD/New.mp4"), b.root() + "/.board/card/Roadlens/Record/New.mp4");
  // Outside the card, case matters as on any Linux file system.
  EXPECT_EQ(plat_path("/mnt/NAND/System"), b.root() + "/mnt/NAND/System");
}

// A device path whose host path the system could not take is refused whole with ENAMETOOLONG
// (never cut short into another path); one that just fits still maps. Long runs of "." and ".."
// count as what they leave.
TEST(Paths, TooLongForTheSystemIsRefusedWhole) {
  TestBoard b;
  const size_t room = PATH_MAX - 1 - b.root().size();  // bytes of device path a host path can take
  const std::string fits = "/tmp/" + std::string(room - 5, 'a');
  EXPECT_EQ(plat_path(fits.c_str()), b.root() + fits);
  const std::string dotted = "/tmp" + std::string(PATH_MAX, '/') + "./x/../" + std::string(room - 5, 'a');
  EXPECT_EQ(plat_path(dotted.c_str()), b.root() + fits);
  for (const std::string &dev : {fits + "b", "/mnt/mmc/" + std::string(PATH_MAX, 'c'), "/" + std::string(2 * PATH_MAX, 'd')}) {
    errno = 0;
    EXPECT_EQ(plat_path(dev.c_str()), "") << dev.size();
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(plat_open(dev.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    struct stat st;
    EXPECT_EQ(plat_stat(dev.c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(plat_command(("cat " + dev).c_str()), "");
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(plat_system(("cat " + dev).c_str()), -1);
  }
}

TEST(Paths, UnmountedCardLeavesTheEmptyMountPoint) {
  TestBoard b;
  b.write_file("/mnt/mmc/on_card.txt", "card");
  ASSERT_EQ(plat_umount("/mnt/mmc"), 0);
  EXPECT_EQ(plat_path("/mnt/mmc/on_card.txt"), b.root() + "/mnt/mmc/on_card.txt");
  EXPECT_FALSE(b.exists("/mnt/mmc/on_card.txt"));
  EXPECT_EQ(b.read_file("/proc/mounts").find("/mnt/mmc"), std::string::npos);
  ASSERT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/mmc", "vfat", 0, nullptr), 0);
  EXPECT_EQ(b.read_file("/mnt/mmc/on_card.txt"), "card");
  EXPECT_NE(b.read_file("/proc/mounts").find("/dev/mmcblk0p1 /mnt/mmc vfat rw"), std::string::npos);
}

TEST(Paths, MountRulesOfTheCard) {
  TestBoard b;
  board::State *s = board::state();
  errno = 0;
  EXPECT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/mmc", "vfat", 0, nullptr), -1);
  EXPECT_EQ(errno, EBUSY);
  ASSERT_EQ(plat_umount("/mnt/mmc"), 0);
  EXPECT_EQ(plat_umount("/mnt/mmc"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plat_mount("/dev/mmcblk3p1", "/mnt/mmc", "vfat", 0, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/nand", "vfat", 0, nullptr), -1);
  s->card_wp = 1;
  EXPECT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/mmc", "vfat", 0, nullptr), -1);
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/mmc", "vfat", MS_RDONLY, nullptr), 0);
  EXPECT_NE(b.read_file("/proc/mounts").find("/mnt/mmc vfat ro"), std::string::npos);
  // Remounting read-write fails while the switch is on, and works once it is off.
  EXPECT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/mmc", "vfat", 0xC0ED0020, nullptr), -1);
  EXPECT_EQ(errno, EROFS);
  s->card_wp = 0;
  EXPECT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/mmc", "vfat", 0xC0ED0020, nullptr), 0);
  EXPECT_EQ(s->card_mount_ro.load(), 0);
  // A card whose file system is broken does not mount.
  ASSERT_EQ(plat_umount("/mnt/mmc"), 0);
  s->card_unmountable = 1;
  EXPECT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/mmc", "vfat", 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(s->card_mounted.load(), 0);
  s->card_unmountable = 0;
  EXPECT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/mmc", "vfat", 0, nullptr), 0);
}

TEST(PlatInit, HostBuildWithoutBoardStops) {
  TestBoard b;
  unsetenv("ROADLENS_ROOT");
  EXPECT_EXIT(plat_init("dashrecd"), testing::ExitedWithCode(1), "dashrecd: ROADLENS_ROOT is not set");
  EXPECT_EXIT(plat_path("/mnt/mmc"), testing::ExitedWithCode(1), "ROADLENS_ROOT is not set");
  setenv("ROADLENS_ROOT", "/tmp", 1);
  EXPECT_EXIT(plat_init("dashrecd"), testing::ExitedWithCode(1), "not a board root");
  setenv("ROADLENS_ROOT", b.root().c_str(), 1);
}

TEST(PlatInit, LocalTimeFollowsTheBoardZoneFile) {
  TestBoard b;
  // Seoul has no daylight saving: always UTC+9.
  std::string zone = "/usr/share/zoneinfo/Asia/Seoul";
  ASSERT_EQ(access(zone.c_str(), R_OK), 0);
  ASSERT_EQ(system(("cp " + zone + " " + b.root() + "/tmp/localtime").c_str()), 0);
  setenv("TZ", "America/New_York", 1);
  plat_init("test");
  time_t t = 1402411467;  // 2014-06-10 14:44:27 UTC
  struct tm tm;
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_hour, 23);
  // The board process is registered for the board's killall.
  EXPECT_EQ(b.read_file("/.board/proc/" + std::to_string(getpid())), "test\n");
}

// Symlinks never lead a board program out of its board: each attack below places a link in the
// board, then writes through it by device path (or by an outside command); a decoy file outside
// the board root stays byte-identical. A link on the card (FAT holds none) is refused; a link
// elsewhere resolves inside the board root, as under a chroot.
TEST(Paths, NoWriteThroughASymlinkLeavesTheBoard) {
  char tmpl[] = "/tmp/roadlens-decoy.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  const std::string decoy = outside + "/decoy";
  const std::string decoy_dir = outside + "/dir";
  const std::string kDecoy = "PC file, not the board's\n";
  struct Case {
    const char *what;
    const char *link_dev;     // device path of the link placed in the board
    std::string target;       // where it points
    const char *write_dev;    // device path written through it
    const char *command;      // else: an outside command run by the board
    int want_errno;           // 0: the write succeeds (inside the board)
    std::string lands_dev;    // where a successful write lands (device path), "" for none
  };
  const Case cases[] = {
      {"card config.ini linked to a PC file", "/mnt/mmc/Roadlens/Config/config.ini", decoy,
       "/mnt/mmc/Roadlens/Config/config.ini", nullptr, ELOOP, ""},
      {"card folder linked to a PC folder", "/mnt/mmc/Roadlens/Record", decoy_dir,
       "/mnt/mmc/Roadlens/Record/decoy", nullptr, ELOOP, ""},
      {"card name in another case", "/mnt/mmc/Roadlens/Config/config.ini", decoy,
       "/mnt/mmc/ROADLENS/config/CONFIG.INI", nullptr, ELOOP, ""},
      {"NAND language file linked to a PC file", "/mnt/nand/System/system_language", decoy,
       "/mnt/nand/System/system_language", nullptr, 0, decoy},
      {"NAND file linked upwards", "/mnt/nand/System/system_language", "../../../../../../../.." + decoy,
       "/mnt/nand/System/system_language", nullptr, 0, decoy},
      {"NAND folder linked to a PC folder", "/mnt/nand/lang", decoy_dir, "/mnt/nand/lang/decoy", nullptr, 0,
       decoy_dir + "/decoy"},
      {"climbing with ..", nullptr, "", "/mnt/nand/../../../../../../..", nullptr, 0, decoy},
      {"shell redirect through a NAND link", "/mnt/nand/System/system_language", decoy, nullptr,
       "echo ENG > /mnt/nand/System/system_language", 0, decoy},
      {"cp onto a NAND link", "/mnt/nand/System/system_language", decoy, nullptr,
       "cp /mnt/nand/src /mnt/nand/System/system_language", 0, decoy},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestBoard b;
    {
      FILE *f = fopen(decoy.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(kDecoy.c_str(), f);
      fclose(f);
      mkdir(decoy_dir.c_str(), 0755);
      unlink((decoy_dir + "/decoy").c_str());
    }
    b.write_file("/mnt/nand/src", "ENG\n");
    // The same folders inside the board, where a link that resolves in the root leads.
    ASSERT_EQ(system(("mkdir -p '" + b.root() + outside + "' '" + b.root() + decoy_dir + "'").c_str()), 0);
    b.write_file("/mnt/mmc/Roadlens/Config/keep", "");
    if (c.link_dev) {
      std::string link = b.host(c.link_dev);
      unlink(link.c_str());
      rmdir(link.c_str());
      ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0) << link << ": " << strerror(errno);
    }
    std::string dev = c.write_dev ? std::string(c.write_dev) : std::string();
    if (c.write_dev && std::string(c.what) == "climbing with ..") dev = std::string(c.write_dev) + decoy;
    if (c.command) {
      EXPECT_EQ(plat_system(c.command), 0) << c.command;
    } else {
      errno = 0;
      FILE *f = plat_fopen(dev.c_str(), "w");
      if (c.want_errno) {
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(errno, c.want_errno) << strerror(errno);
      } else {
        ASSERT_NE(f, nullptr) << dev << ": " << strerror(errno);
      }
      if (f) {
        fputs("ENG\n", f);
        fclose(f);
      }
    }
    std::ifstream in(decoy);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), kDecoy) << "the PC file was written";
    EXPECT_NE(access((decoy_dir + "/decoy").c_str(), F_OK), 0) << "a file was made in the PC folder";
    if (!c.lands_dev.empty()) {
      EXPECT_EQ(b.read_file(c.lands_dev), "ENG\n") << "the write did not land inside the board";
    }
  }
  unlink(decoy.c_str());
  rmdir(decoy_dir.c_str());
  rmdir(outside.c_str());
}

// The board's /dev links to the PC's harmless devices stay usable, and an unlink or rename of a
// link acts on the link, not on what it points to.
TEST(Paths, LinksThatAreTheBoardsOwn) {
  TestBoard b;
  ASSERT_EQ(symlink("/dev/null", b.host("/dev/null").c_str()), 0);
  EXPECT_EQ(plat_path("/dev/null"), "/dev/null");
  b.write_file("/mnt/nand/target", "kept\n");
  ASSERT_EQ(symlink("target", b.host("/mnt/nand/link").c_str()), 0);
  EXPECT_EQ(plat_path("/mnt/nand/link"), b.root() + "/mnt/nand/target");
  EXPECT_EQ(plat_rename("/mnt/nand/link", "/mnt/nand/link2"), 0);
  EXPECT_EQ(plat_unlink("/mnt/nand/link2"), 0);
  EXPECT_EQ(b.read_file("/mnt/nand/target"), "kept\n");
}
