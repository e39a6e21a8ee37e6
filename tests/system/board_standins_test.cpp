// The board's stand-in commands, run the way the firmware runs them (through the platform's
// command runner): they log their command lines with device paths and act on the board only.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_layout.h"
#include "board_paths.h"
#include "platform/board.h"
#include "platform/plat.h"

namespace {

class Standins : public BoardFixture {
 protected:
  // Runs a command line as the firmware does; its exit status.
  int run(const std::string &cmd) {
    int status = plat_system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Lists the card's host folder without names that begin with a dot. A folder that cannot be
  // opened also gives an empty list.
  std::vector<std::string> card_entries() {
    std::vector<std::string> names;
    DIR *d = opendir(board::card_dir().c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
  }
};

TEST_F(Standins, CommandLogShowsDevicePaths) {
  ASSERT_EQ(run("umount -fFrv /mnt/mmc"), 0);
  ASSERT_EQ(run("mount -t vfat /dev/mmcblk0p1 /mnt/mmc"), 0);
  // A command that fails is logged like the others; its line is expected below.
  ASSERT_EQ(run("killall telnetd"), 1);  // nothing of that name runs on the board
  // One command line with two commands must give two log lines, each with its quotes as written
  // here.
  ASSERT_EQ(run("amixer set 'Left PCM' on;amixer set 'PCM' 95%"), 0);
  ASSERT_EQ(run("/usr/bin/amixer sset 'ADCL',0 off -n -q"), 0);
  EXPECT_EQ(command_log(),
            "umount -fFrv /mnt/mmc\n"
            "mount -t vfat /dev/mmcblk0p1 /mnt/mmc\n"
            "killall telnetd\n"
            "amixer set 'Left PCM' on\n"
            "amixer set 'PCM' 95%\n"
            "/usr/bin/amixer sset 'ADCL',0 off -n -q\n");
}

TEST_F(Standins, MountAndUmountChangeTheBoardsMountTable) {
  // The pointer is taken once and read again after each command, so the test also shows that
  // changes made by the commands reach this process.
  board::State *s = board::state();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(run("umount -l /mnt/mmc"), 0);
  EXPECT_EQ(s->card_mounted.load(), 0);
  EXPECT_EQ(read(root_ + "/proc/mounts").find("/mnt/mmc"), std::string::npos);
  EXPECT_NE(run("umount /mnt/mmc"), 0);  // not mounted any more
  ASSERT_EQ(run("mount -t vfat /dev/mmcblk0p1 /mnt/mmc"), 0);
  EXPECT_EQ(s->card_mounted.load(), 1);
  EXPECT_NE(read(root_ + "/proc/mounts").find("/dev/mmcblk0p1 /mnt/mmc vfat rw"), std::string::npos);
  EXPECT_EQ(run("mount -t vfat /dev/mmcblk0p1 /mnt/mmc"), 255);  // busy
  // mount without arguments lists the board's table, never the PC's.
  FILE *p = plat_popen("mount", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p)) out += line;
  plat_pclose(p);
  EXPECT_NE(out.find("/dev/mtdblock4 on /mnt/nand type yaffs2"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/mmcblk0p1 on /mnt/mmc type vfat"), std::string::npos) << out;
}

TEST_F(Standins, UmountOfACardInUseNeedsLazy) {
  // The file must exist first: board_idle opens it read-only without creating it, and would exit
  // before reporting ready.
  write(board::card_dir() + "/held.txt", "x");
  pid_t holder = start_board_program("dashrecd", {"/mnt/mmc/held.txt"});
  ASSERT_GT(holder, 0);
  EXPECT_EQ(run("umount /mnt/mmc"), 1);
  EXPECT_EQ(board::state()->card_mounted.load(), 1);
  EXPECT_EQ(run("umount -l /mnt/mmc"), 0);
  EXPECT_EQ(board::state()->card_mounted.load(), 0);
  // A lazy unmount detaches the card but leaves the process that holds the file running.
  EXPECT_FALSE(ended(holder, false));
}

// One state of the card and what mkfs must do with it: `rc` is the expected exit status, `emptied`
// whether the card folder has no entries afterwards.
struct MkfsCase {
  const char *name;
  bool mounted, protect, present;
  int rc;
  bool emptied;
};

TEST_F(Standins, MkfsEmptiesTheCardOnlyWhenItMay) {
  const MkfsCase cases[] = {
      {"mounted", true, false, true, 1, false},
      {"write-protected", false, true, true, 1, false},
      {"no card", false, false, false, 1, false},
      {"unmounted", false, false, true, 0, true},
  };
  board::State *s = board::state();
  for (const MkfsCase &c : cases) {
    // Fails harmlessly when the folder is still there from a round in which mkfs was refused. All
    // three conditions are set anew in each round, so none carries over from the one before.
    mkdir((board::card_dir() + "/Roadlens").c_str(), 0755);
    write(board::card_dir() + "/Roadlens/keep.mp4", "data");
    s->card_mounted.store(c.mounted);
    s->card_wp.store(c.protect);
    ASSERT_EQ(boardctl({"card", c.present ? "insert" : "remove"}), 0);
    EXPECT_EQ(run("mkfs.vfat /dev/mmcblk0p1 -n Roadlens -s 64"), c.rc) << c.name;
    // In the "no card" round the host folder keeps its files while the card is out, so the list
    // must not be empty there.
    EXPECT_EQ(card_entries().empty(), c.emptied) << c.name;
  }
  // The label comes from the -n argument of the round that succeeded.
  EXPECT_EQ(read(root_ + "/.board/card.label"), "Roadlens\n");
  // Only the card can be formatted.
  EXPECT_EQ(run("mkfs.vfat /dev/mtdblock4"), 1);
  struct stat st;
  // The refused format of mtdblock4 must leave the NAND tree in place.
  EXPECT_EQ(stat((root_ + "/mnt/nand/System/config.ini").c_str(), &st), 0);
}

TEST_F(Standins, MkfsClearsAFullCard) {
  ASSERT_EQ(boardctl({"card", "fill"}), 0);
  // A mounted card would be refused, as the table test above shows, so it is unmounted before the
  // format.
  ASSERT_EQ(run("umount /mnt/mmc"), 0);
  ASSERT_EQ(run("mkfs.vfat /dev/mmcblk0p1 -n Roadlens -s 64"), 0);
  EXPECT_EQ(board::state()->card_full.load(), 0);
}

// All three processes share a name and have an entry in this board's process list, so neither is
// enough to pick a victim. What differs is the environment: `pc` has no ROADLENS_ROOT and
// `foreign` has that of another folder.
TEST_F(Standins, KillallEndsOnlyTheBoardsOwnPrograms) {
  // Only the path matters, as the value of ROADLENS_ROOT; the folder is never created.
  std::string other_board = work_ + "/other";
  pid_t mine = start_board_program("av_server.out");
  pid_t pc = start_pc_process("av_server.out");                 // a PC process of that name
  pid_t foreign = start_pc_process("av_server.out", other_board);  // a program of another board
  ASSERT_GT(mine, 0);
  ASSERT_GT(pc, 0);
  ASSERT_GT(foreign, 0);
  ASSERT_EQ(run("killall av_server.out"), 0);
  EXPECT_TRUE(ended(mine, true));
  EXPECT_FALSE(ended(pc, false));
  EXPECT_FALSE(ended(foreign, false));
  // `mine` was reaped above, while the entries of the two survivors are still in the process list
  // and must not count as matches.
  EXPECT_EQ(run("killall av_server.out"), 1);  // none left on the board
}

TEST_F(Standins, KillallTakesASignal) {
  pid_t boot = start_board_program("bootkeeper", {"--ignore-term"});
  ASSERT_GT(boot, 0);
  ASSERT_EQ(run("killall bootkeeper"), 0);  // SIGTERM: ignored
  // killall returned 0 because the signal was sent, not because the program ended.
  EXPECT_FALSE(ended(boot, false));
  ASSERT_EQ(run("killall -9 bootkeeper 2>/dev/null"), 0);
  EXPECT_TRUE(ended(boot, true));
}

// `a` ends on SIGTERM, while `b` ignores it and so covers the forced end. The test process
// survives the reboot because it is not one of the board's programs.
TEST_F(Standins, RebootEndsTheBoardsProgramsAndMarksTheBoard) {
  pid_t a = start_board_program("bootkeeper");
  pid_t b = start_board_program("av_server.out", {"--ignore-term"});  // ended by SIGKILL after grace
  pid_t pc = start_pc_process("bootkeeper");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(run("reboot"), 0);
  EXPECT_EQ(board::state()->rebooted.load(), 1);
  EXPECT_TRUE(ended(a, true));
  EXPECT_TRUE(ended(b, true));
  EXPECT_FALSE(ended(pc, false));
  EXPECT_NE(command_log().find("reboot\n"), std::string::npos);
}

TEST_F(Standins, FuserKillsTheUsersOfTheCardOnly) {
  write(board::card_dir() + "/rec.mp4", "x");
  pid_t user = start_board_program("dashrecd", {"/mnt/mmc/rec.mp4"});
  // Also a board program with an open file, but one on the NAND, so only the file's place tells it
  // apart from `user`.
  pid_t other = start_board_program("seekerd", {"/mnt/nand/System/config.ini"});
  ASSERT_GT(user, 0);
  ASSERT_GT(other, 0);
  // The status checked is that of umount, the last command of the list; that fuser worked shows in
  // `user` having ended.
  ASSERT_EQ(run("fuser -fkm /mnt/mmc ; umount -fFrv /mnt/mmc"), 0);
  EXPECT_TRUE(ended(user, true));
  EXPECT_FALSE(ended(other, false));
  EXPECT_EQ(board::state()->card_mounted.load(), 0);
  EXPECT_EQ(run("fuser -km /mnt/mmc"), 1);  // nobody uses it now
}

TEST_F(Standins, AmixerKeepsTheMixerOfTheBoard) {
  ASSERT_EQ(run("/usr/bin/amixer sset 'ADCL',0 off -n -q"), 0);
  ASSERT_EQ(run("amixer -c 0 sset 'MBSEL',0 on"), 0);
  ASSERT_EQ(run("amixer set 'PCM' 95%"), 0);
  // A control is stored under its name and index: 'PCM', given without an index, appears as
  // 'PCM',0. Setting only the switch leaves the level empty, and setting only a level shows the
  // switch as on.
  std::string mixer = read(root_ + "/.board/mixer");
  EXPECT_NE(mixer.find("'ADCL',0 level= switch=off"), std::string::npos) << mixer;
  EXPECT_NE(mixer.find("'PCM',0 level=95% switch=on"), std::string::npos) << mixer;
  EXPECT_NE(mixer.find("'MBSEL',0 level= switch=on"), std::string::npos) << mixer;
  EXPECT_EQ(run("amixer sset 'NoSuchControl',0 on"), 1);
  ASSERT_EQ(run("amixer cset numid=29 3 -n -q"), 0);
  EXPECT_NE(read(root_ + "/.board/mixer").find("numid=29 level=3 switch=on"), std::string::npos);
  EXPECT_EQ(run("amixer cset numid=999 3"), 1);
}

// Returns the whole content of the file behind partition `n`, or an empty string when it cannot be
// opened. Comparing it with a full-size string therefore checks the partition's size too.
std::string mtd(const BoardFixture &f, int n) {
  (void)f;
  std::string path = board::root() + "/dev/mtd" + std::to_string(n);
  FILE *in = fopen(path.c_str(), "rb");
  std::string data;
  char buf[65536];
  size_t got;
  while (in && (got = fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, got);
  if (in) fclose(in);
  return data;
}

TEST_F(Standins, FlashEraseAndWriteBehaveLikeNand) {
  // 5000 bytes is deliberately no multiple of the 2048-byte page: the image fills two pages and
  // 904 bytes of a third, so 6144 - 5000 = 1144 bytes up to the page end must read 0xff.
  std::string image(5000, '\0');
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 7 + 3);
  write(board::card_dir() + "/uImage_QM730", image);
  ASSERT_EQ(run("/usr/sbin/flash_eraseall /dev/mtd2"), 0);
  EXPECT_EQ(mtd(*this, 2), std::string(4u << 20, '\xff'));
  ASSERT_EQ(run("/usr/sbin/nandwrite -p /dev/mtd2 /mnt/mmc/uImage_QM730"), 0);
  std::string flash = mtd(*this, 2);
  EXPECT_EQ(flash.substr(0, image.size()), image);
  EXPECT_EQ(flash.substr(image.size(), 3 * 2048 - image.size()), std::string(3 * 2048 - image.size(), '\xff'));
  // Without an erase, programming only clears bits.
  std::string second(2048, '\x0f');
  write(board::card_dir() + "/second", second);
  ASSERT_EQ(run("nandwrite -p /dev/mtd2 /mnt/mmc/second"), 0);
  flash = mtd(*this, 2);
  // Each byte is the AND of old and new: at i = 2 the image holds 2 * 7 + 3 = 17 (0x11), and 0x11
  // & 0x0f leaves 0x01.
  for (size_t i = 0; i < 2048; i++) ASSERT_EQ(flash[i], static_cast<char>(image[i] & 0x0f)) << i;
  // An image that is not page aligned needs -p; one larger than the partition does not fit.
  EXPECT_EQ(run("nandwrite -a /dev/mtd0 /mnt/mmc/uImage_QM730"), 1);
  // One page more than the 1 MiB partition. It is page aligned and written with -p, so only its
  // size can cause the refusal.
  write(board::card_dir() + "/big", std::string((1u << 20) + 2048, 'x'));
  EXPECT_EQ(run("nandwrite -p /dev/mtd0 /mnt/mmc/big"), 1);
  EXPECT_EQ(mtd(*this, 0), std::string(1u << 20, '\0'));  // untouched
}

TEST_F(Standins, ErasingTheDataPartitionEmptiesTheNandTree) {
  ASSERT_EQ(run("flash_eraseall /dev/mtd4"), 0);
  DIR *d = opendir((root_ + "/mnt/nand").c_str());
  // The erase removes what is in the folder but must keep the folder itself.
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') entries++;
  closedir(d);
  EXPECT_EQ(entries, 0);
  EXPECT_EQ(run("flash_eraseall /dev/mtd9"), 1);
}

// A host path below the root loses the root prefix, the root itself becomes "/", and a device path
// passes unchanged. The board's private .board folder is refused although it lies below the root.
// The last case only shares the root's leading characters: with root /tmp/r, /tmp/rx/dev/sda is
// not inside it, so a plain prefix comparison would be wrong.
TEST_F(Standins, PathsOutsideTheBoardAreRefused) {
  struct {
    std::string arg;
    bool ok;
    std::string dev;
  } cases[] = {
      {root_ + "/dev/mmcblk0p1", true, "/dev/mmcblk0p1"},
      {board::card_dir() + "/Roadlens/Record", true, "/mnt/mmc/Roadlens/Record"},
      {board::card_dir(), true, "/mnt/mmc"},
      {root_, true, "/"},
      {"/mnt/nand/System", true, "/mnt/nand/System"},
      {root_ + "/.board/state", false, ""},
      {"/home/user/file", false, ""},
      {root_ + "x/dev/sda", false, ""},
  };
  for (const auto &c : cases) {
    std::string dev;
    EXPECT_EQ(standins::to_device_path(c.arg, &dev), c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(dev, c.dev) << c.arg;
    }
  }
}

TEST_F(Standins, PlayedSoundLandsInTheBoard) {
  // ALSA's "default" of the board (its asound.conf) keeps every stream in the board.
  std::string conf = root_ + "/etc/asound.conf";
  // aplay is run by the PC's shell here, not through the platform, so it needs host paths.
  std::string a = host("/mnt/nand/voices/ENG/WOMAN/check_sd.wav");
  std::string b = host("/mnt/nand/voices/KOR/MAN/event_beep.wav");
  std::string cmd = "ALSA_CONFIG_PATH='" + conf + "' aplay -q '" + a + "' && ALSA_CONFIG_PATH='" + conf +
                    "' aplay -q '" + b + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string played = read(root_ + "/.board/sound/played");
  EXPECT_EQ(played.substr(0, 9), "0001.wav ");
  EXPECT_NE(played.find("\n0002.wav "), std::string::npos) << played;
  std::string first = read(root_ + "/.board/sound/0001.wav"), src = read(a);
  // The samples start after a 44-byte WAV header; the check also keeps the `substr` below within
  // range.
  ASSERT_GT(first.size(), 44u);
  // The samples arrive whole (the device may pad the last period with silence).
  EXPECT_EQ(first.substr(44, src.size() - 44), src.substr(44));
  // The header is complete although the stream came through a pipe.
  uint32_t riff = uint8_t(first[4]) | uint8_t(first[5]) << 8 | uint8_t(first[6]) << 16 | uint8_t(first[7]) << 24;
  // The RIFF size field counts everything after its own first 8 bytes, so it can only be right
  // once the final length is known.
  EXPECT_EQ(riff, first.size() - 8);
  // out.wav holds the same bytes as the latest recording, here the second.
  EXPECT_EQ(read(root_ + "/.board/sound/out.wav"), read(root_ + "/.board/sound/0002.wav"));
  std::string out;
  ASSERT_EQ(boardctl({"sound"}, &out), 0);
  EXPECT_EQ(out, played);
  ASSERT_EQ(boardctl({"sound", "clear"}), 0);
  ASSERT_EQ(system(cmd.c_str()), 0);  // numbering starts again
  EXPECT_EQ(read(root_ + "/.board/sound/played").substr(0, 9), "0001.wav ");
}

}  // namespace
