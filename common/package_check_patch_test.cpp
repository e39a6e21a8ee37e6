// The patch archive's listing and review: members built header by header (every member kind,
// long names, pax records, a damaged header, a stream cut short), and an archive made by the
// system's tar and gzip read back through the board's shell.
#include "package_check_patch.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/plat.h"
#include "test_board.h"

namespace {

// One tar header block for a member (ustar form), followed by its data blocks.
std::string member(const std::string &name, char type, const std::string &link = "", const std::string &data = "") {
  // The block starts as 512 zero bytes, so a short name or link ends in NUL and the fields not
  // written below, such as the prefix, read as empty.
  std::string h(512, '\0');
  // A name over 100 bytes is cut here without notice, so a case with a longer path must put an 'L'
  // or 'x' member in front of it.
  memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  snprintf(&h[100], 8, "%07o", 0644);
  snprintf(&h[108], 8, "%07o", 0);
  snprintf(&h[116], 8, "%07o", 0);
  // Eleven octal digits and a NUL fill the 12 bytes of the field: 2000 bytes of data become
  // "00000003720".
  snprintf(&h[124], 12, "%011o", static_cast<unsigned>(data.size()));
  snprintf(&h[136], 12, "%011o", 0);
  h[156] = type;
  memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split in two because "\000" would be read as one octal escape. The eight bytes
  // are "ustar", a NUL and the version "00".
  memcpy(&h[257], "ustar\0" "00", 8);
  // A tar checksum counts its own eight bytes as spaces, so they must be blanked after the other
  // fields are set and before the sum is taken.
  memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL take seven of the eight bytes; the last one keeps the space written
  // above.
  snprintf(&h[148], 8, "%06o", sum);
  std::string out = h + data;
  // Data is padded to whole blocks: 6 bytes get 506 zeros. The outer modulo turns 512 into 0, so
  // empty data or an exact block gets no extra block.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}
// Two zero blocks are tar's end mark.
std::string end_blocks() { return std::string(1024, '\0'); }

// A pax record "LEN key=value\n" with its own length.
std::string pax(const std::string &kv) {
  std::string rec = " " + kv + "\n";
  // The length counts its own digits, so it is searched upward from the one-digit guess. For
  // "size=1024" the rest is 11 bytes: 12 fails because 2 + 11 is 13, and 13 fits, giving "13
  // size=1024\n".
  size_t len = rec.size() + 1;
  while (std::to_string(len).size() + rec.size() != len) len++;
  return std::to_string(len) + rec;
}

// A header in the old GNU form (magic "ustar  ") with `prefix` in the prefix field's place.
std::string gnu_member(const std::string &name, const std::string &prefix, const std::string &data) {
  std::string m = member(name, '0', "", data);
  // This overwrites the ustar magic and version, which makes the checksum from member() stale; the
  // steps below compute it again over the changed header.
  memcpy(&m[257], "ustar  \0", 8);
  memcpy(&m[345], prefix.data(), std::min<size_t>(prefix.size(), 155));
  memset(&m[148], ' ', 8);
  unsigned sum = 0;
  // The string also holds the data blocks, so the sum stops at the 512 bytes of the header.
  for (size_t i = 0; i < 512; i++) sum += static_cast<unsigned char>(m[i]);
  snprintf(&m[148], 8, "%06o", sum);
  return m;
}

int list_text(const std::string &tar, std::vector<TarMember> *members, std::string *why) {
  // The stream reads straight from the string's memory. The const_cast only satisfies fmemopen's
  // signature, since mode "rb" does not write.
  FILE *f = fmemopen(const_cast<char *>(tar.data()), tar.size(), "rb");
  const int rc = tar_list(f, members, why);
  fclose(f);
  return rc;
}

// Seven headers must come out as five members, because the 'L' and 'x' headers only rename the
// member after them. Then one archive with a changed header byte and one that ends too early must
// both fail, each with its own reason.
TEST(TarList, MembersLongNamesAndDamage) {
  const std::string long_name = "mnt/nand/voices/ENG/WOMAN/" + std::string(120, 'a') + ".wav";
  std::string pax_rec = "path=mnt/nand/System/p\n";
  // The 23 bytes of the record plus two digits and a space make 26, so adding 3 is right only
  // while the total has two digits. pax() below handles other lengths.
  pax_rec = std::to_string(pax_rec.size() + 3) + " " + pax_rec;
  const std::string tar = member("mnt/nand/System/", '5') + member("mnt/nand/System/app", '0', "", "binary") +
                          member("././@LongLink", 'L', "", long_name + '\0') + member("short", '0', "", "x") +
                          member("pax", 'x', "", pax_rec) + member("ignored", '0', "", "yy") +
                          member("mnt/nand/l", '2', "voices") + end_blocks();
  std::vector<TarMember> m;
  std::string why;
  ASSERT_EQ(list_text(tar, &m, &why), 0) << why;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].type, '5');
  EXPECT_EQ(m[1].name, "mnt/nand/System/app");
  EXPECT_EQ(m[1].size, 6u);
  // The data of the 'L' member ends in a NUL that must not become part of the name, and the
  // header's own name "short" must be dropped.
  EXPECT_EQ(m[2].name, long_name);
  EXPECT_EQ(m[3].name, "mnt/nand/System/p");
  EXPECT_EQ(m[4].link, "voices");

  std::string damaged = member("mnt/nand/a", '0', "", "abc") + end_blocks();
  // Byte 10 is the NUL just after the ten characters of "mnt/nand/a". Flipping its low bit raises
  // the real sum by one while the stored checksum stays as it was.
  damaged[10] ^= 1;
  m.clear();
  EXPECT_EQ(list_text(damaged, &m, &why), -1);
  EXPECT_NE(why.find("checksum"), std::string::npos);
  // The header promises 2000 bytes, which is four blocks, but 1024 bytes leave just the header and
  // one block of data.
  const std::string cut = member("mnt/nand/a", '0', "", std::string(2000, 'z')).substr(0, 1024);
  m.clear();
  EXPECT_EQ(list_text(cut, &m, &why), -1);
  EXPECT_NE(why.find("cut short"), std::string::npos);
}

struct ReviewCase {
  TarMember m;
  const char *outcome;  // "refused", "ok"
};

TEST(PatchReview, WhatMayLeaveTheDataPartition) {
  // Mode and size stay at TarMember's defaults, so a case that depends on the mode has to build
  // its member itself, as the 04755 one does.
  auto mk = [](const char *name, char type, const char *link = "") {
    TarMember t;
    t.name = name;
    t.type = type;
    t.link = link;
    return t;
  };
  // Symbolic link targets count from the link's own folder: from mnt/nand/System, "../voices/ENG"
  // stays inside mnt/nand, while "../.." ends at mnt and is refused. Hard link targets count from
  // the top of the archive, so "etc/shadow" lies outside.
  const ReviewCase cases[] = {
      {mk("mnt/nand/System/dashrecd", '0'), "ok"},
      {mk("./mnt/nand/voices/ENG/WOMAN/a.wav", '0'), "ok"},
      {mk("mnt/", '5'), "ok"},
      {mk("./", '5'), "ok"},
      {mk("/mnt/nand/System/x", '0'), "refused"},
      {mk("mnt/nand/../../etc/passwd", '0'), "refused"},
      {mk("mnt/nand/..", '5'), "refused"},
      {mk("mnt/nand/dev/tty", '3'), "refused"},
      {mk("mnt/nand/dev/sda", '4'), "refused"},
      {mk("mnt/nand/fifo", '6'), "refused"},
      {[] {
         TarMember t;
         t.name = "mnt/nand/System/su";
         // The leading 4 is the set-user-ID bit on top of plain 0755; the path by itself would be
         // acceptable.
         t.mode = 04755;
         return t;
       }(),
       "refused"},
      {mk("mnt/nand/System/sh", '2', "/bin/sh"), "refused"},
      {mk("mnt/nand/System/up", '2', "../../../etc"), "refused"},
      {mk("mnt/nand/System/up2", '2', "../.."), "refused"},
      {mk("mnt/nand/System/v", '2', "../voices/ENG"), "ok"},
      {mk("mnt/nand/System/abs", '2', "/mnt/nand/voices"), "ok"},
      {mk("mnt/nand/System/h", '1', "etc/shadow"), "refused"},
      {mk("mnt/nand/System/h2", '1', "mnt/nand/System/dashrecd"), "ok"},
      {mk("System/dashrecd", '0'), "refused"},
      {mk("mnt/mmc/Roadlens/Config/config.ini", '0'), "refused"},
  };
  for (const ReviewCase &c : cases) {
    SCOPED_TRACE(c.m.name + " (" + c.m.type + ") " + c.m.link);
    PatchReview r;
    // Each member is reviewed in a list of its own, so a refusal can come from no other case.
    patch_review({c.m}, &r);
    const std::string got = !r.refused.empty() ? "refused" : "ok";
    EXPECT_EQ(got, c.outcome);
  }
}

// Four members give two names: KOR appears twice but is listed once, the "./" in front of CHN's
// path is ignored, and the bare voices folder adds nothing. CHN comes second in the input and
// first in the result.
TEST(PatchReview, VoiceFoldersSortedOnce) {
  std::vector<TarMember> m(4);
  m[0].name = "mnt/nand/voices/KOR/WOMAN/a.wav";
  m[1].name = "./mnt/nand/voices/CHN/WOMAN/a.wav";
  m[2].name = "mnt/nand/voices/KOR/";
  m[2].type = '5';
  m[3].name = "mnt/nand/voices/";
  m[3].type = '5';
  PatchReview r;
  patch_review(m, &r);
  EXPECT_EQ(r.voices, (std::vector<std::string>{"CHN", "KOR"}));
}

// The two names need not be equal: "Eng" goes with CHN, and "Rus" accepts RUS_2, which carries a
// suffix. The refused pairs show that the match is still tied to the language.
TEST(VoiceSet, FirstFolderAgainstTheDevice) {
  EXPECT_TRUE(voice_set_acceptable("Eng", "CHN"));
  EXPECT_FALSE(voice_set_acceptable("Eng", "KOR"));
  EXPECT_FALSE(voice_set_acceptable("Kor", "CHN"));
  EXPECT_TRUE(voice_set_acceptable("Kor", "KOR"));
  EXPECT_TRUE(voice_set_acceptable("Rus", "RUS_2"));
  EXPECT_FALSE(voice_set_acceptable("Rus", "ENG"));
}

TEST(PatchList, ArchiveOfTheSystemTarThroughTheBoard) {
  TestBoard b;
  const std::string dir = b.root() + "/patch-src";
  // tar stores the symbolic link to /etc as a link and does not follow it, so the archive holds
  // one member that the review must refuse. The source folder is removed in the same command.
  const std::string cmd = "mkdir -p " + dir + "/mnt/nand/voices/ENG/WOMAN && echo x > " + dir +
                          "/mnt/nand/voices/ENG/WOMAN/a.wav && ln -s /etc " + dir + "/mnt/nand/evil && tar -czf " +
                          b.host("/mnt/mmc/patch.tgz") + " -C " + dir + " mnt && rm -rf " + dir;
  // tar cannot create patch.tgz in a folder that does not exist, so a file is put on the card
  // before the command runs.
  b.write_file("/mnt/mmc/.keep", "");
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::vector<TarMember> m;
  std::string why;
  // The shell command above needed the host path from b.host(), while patch_list takes the path as
  // the board sees it.
  ASSERT_EQ(patch_list("/mnt/mmc/patch.tgz", &m, &why), 0) << why;
  PatchReview r;
  patch_review(m, &r);
  EXPECT_EQ(r.voices, std::vector<std::string>{"ENG"});
  // Exactly one refusal shows that the folders and the voice file pass and that only the link is
  // turned down.
  ASSERT_EQ(r.refused.size(), 1u);
  EXPECT_NE(r.refused[0].find("mnt/nand/evil"), std::string::npos);
  b.write_file("/mnt/mmc/not.tgz", "plain text");
  m.clear();
  EXPECT_EQ(patch_list("/mnt/mmc/not.tgz", &m, &why), -1);
}

// Generated archives that hide members from a parser that reads less than tar does, each listed
// by GNU tar and by the check. The check either refuses the archive or lists exactly the names
// GNU tar lists, and the review refuses what must not reach the NAND. Each case runs in a child
// with a deadline of 20 s, so a parser that loops fails the case instead of hanging the test.
TEST(TarList, DifferentialAgainstGnuTar) {
  // 70000 characters put the path above 64 KiB, which is 65536 bytes.
  const std::string big_path = "mnt/nand/" + std::string(70000, 'p');
  // The "pax size" header says 0 bytes but its record says 1024, so a parser that ignores the
  // record would take the two blocks of 'x' for headers. The wrapped length is 2^64 - 1, where
  // adding even 1 in 64 bits gives 0.
  const struct {
    const char *what;
    std::string tar;
    const char *verdict;  // "refused: <part of the reason>", "review: <part>", or "ok"
  } cases[] = {
      {"plain", member("mnt/nand/System/", '5') + member("mnt/nand/System/a", '0', "", "abc") + end_blocks(), "ok"},
      {"pax size", member("pax", 'x', "", pax("size=1024")) + member("mnt/nand/System/a", '0', "", "") +
                       std::string(1024, 'x') + end_blocks(),
       "refused: size"},
      {"pax path over 64 KiB", member("pax", 'x', "", pax("path=" + big_path)) + member("mnt/nand/a", '0', "", "x") +
                                   end_blocks(),
       "refused: extended header"},
      {"global header", member("glob", 'g', "", pax("path=mnt/nand/x")) + member("mnt/nand/a", '0', "", "x") + end_blocks(),
       "refused: global"},
      {"GNU prefix", gnu_member("dev/evil", "mnt/nand", "x") + end_blocks(), "refused: prefix"},
      {"link then member through it",
       member("mnt/nand/l", '2', "/mnt/nand/voices") + member("mnt/nand/l/ENG/x", '0', "", "x") + end_blocks(),
       "refused: through the link"},
      {"duplicate member", member("mnt/nand/a", '0', "", "1") + member("mnt/nand/a", '0', "", "2") + end_blocks(), "ok"},
      {"duplicate as another kind", member("mnt/nand/a", '5') + member("mnt/nand/a", '2', "/etc") + end_blocks(),
       "refused: different kinds"},
      {"hard link out", member("mnt/nand/h", '1', "etc/shadow") + end_blocks(), "review: hard link"},
      {"device node", member("mnt/nand/tty", '3') + end_blocks(), "review: device"},
      {"wrapped pax length", member("pax", 'x', "", "18446744073709551615 path=x\n") + member("mnt/nand/a", '0', "", "x") +
                                 end_blocks(),
       "refused: malformed pax"},
  };
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/roadlens-tardiff.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = std::string(dir) + "/a.tar";
    FILE *f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(c.tar.data(), 1, c.tar.size(), f);
    fclose(f);
    // GNU tar's listing, bounded in time.
    std::set<std::string> gnu;
    FILE *p = popen(("timeout 20 tar -tf " + file + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    // A name longer than the buffer arrives in pieces. The one case with such a name is refused,
    // and refused cases skip the comparison of names.
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) {
      std::string n(line);
      while (!n.empty() && (n.back() == '\n' || n.back() == '/')) n.pop_back();
      // tar prints a folder as "mnt/nand/System/". The slash is stripped here and in the child
      // alike, or the two sets would differ on every folder.
      gnu.insert(n);
    }
    pclose(p);
    // The check's verdict, from a child that must end within 20 s.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(out[0]);
      // SIGALRM's default action ends the child, so a parser that loops shows up in the parent as
      // a child that did not exit normally.
      alarm(20);
      std::vector<TarMember> m;
      std::string why, text;
      if (list_text(c.tar, &m, &why) != 0) {
        text = "refused: " + why;
      } else {
        PatchReview r;
        patch_review(m, &r);
        // The text sent to the parent has the verdict on its first line and one member name on
        // each line after it. A refused archive sends the reason alone.
        text = r.refused.empty() ? "ok" : "review: " + r.refused[0];
        for (const TarMember &t : m) {
          std::string n = t.name;
          while (!n.empty() && n.back() == '/') n.pop_back();
          text += "\n" + n;
        }
      }
      if (write(out[1], text.data(), text.size()) < 0) _exit(2);
      // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
      // would otherwise run a second time in the child.
      _exit(0);
    }
    // While the parent holds a write end open, read() cannot report the end of the stream and the
    // loop below would wait forever.
    close(out[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    // The child is waited for after the pipe is drained. In the other order, a child blocked on a
    // full pipe could not exit before its alarm.
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the check did not end within its deadline";
    const std::string verdict = got.substr(0, got.find('\n'));
    const std::string want = c.verdict;
    // "refused: size" gives "refused". "ok" has no colon, so find returns npos and substr keeps
    // the whole word.
    const std::string kind = want.substr(0, want.find(':'));
    EXPECT_EQ(verdict.substr(0, verdict.find(':')), kind) << verdict;
    if (want.find(": ") != std::string::npos) {
      EXPECT_NE(verdict.find(want.substr(want.find(": ") + 2)), std::string::npos) << verdict;
    }
    if (kind != "refused") {
      // What the check lists is what GNU tar lists.
      std::set<std::string> mine;
      // For "ok\na\nb" the newlines are at 2 and 4: the first round takes "a" from 3, the second
      // takes "b" to the end of the text, and pos then becomes npos. A set is used because a
      // duplicate member is listed twice.
      size_t pos = got.find('\n');
      while (pos != std::string::npos) {
        const size_t next = got.find('\n', pos + 1);
        mine.insert(got.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next;
      }
      EXPECT_EQ(mine, gnu);
    }
  }
  EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

}  // namespace
