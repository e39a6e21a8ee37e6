// The recording file list: insert and remove by age and by kind, the current recording kept, card
// faults while deleting, the shared-memory mirror, more files than the ring holds, two threads.
#include "rec_file_list.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "storage_fixture.h"

using V = std::vector<std::string>;

// Each test starts with an empty list and a cleared segment. The base SetUp resets the list but
// does not touch the segment, so it is created here, and the base TearDown removes it again.
class RecListTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    reclist_shm_init();
  }
  // Inserts each name after putting a file of that name on the card.
  void add(const V &names, size_t bytes = 0) {
    // The file must be on the card before it is inserted, because an insert that cannot read the
    // file's size returns -1 and lists nothing. A failed ASSERT here leaves only this helper, so
    // the calling test carries on.
    for (const auto &n : names) {
      rec(n, bytes);
      ASSERT_EQ(insert_recfilelist(n.c_str()), 1) << n;
    }
  }
};

TEST_F(RecListTest, OldestOfAllThenOldestImpactAndTheMirrorEmpties) {
  // The .3gf files take ring and kind entries like the others but have no record in the segment,
  // so four files are listed and two are mirrored.
  add({"20121204_000000_N.mp4", "20121204_000000_N.3gf", "20121204_000100_E.mp4", "20121204_000100_E.3gf"});
  EXPECT_EQ(mirrored(), (V{"20121204_000000_N.mp4", "20121204_000100_E.mp4"}));
  char path[REC_LIST_NAME];
  ASSERT_NE(remove_recfilelist(path, 0), 0u);
  EXPECT_STREQ(path, "/mnt/mmc/Roadlens/record/20121204_000000_N.mp4");
  EXPECT_FALSE(on_card("20121204_000000_N.mp4"));
  // By now the ring starts with the normal .3gf, so the impact file is unlinked from the middle of
  // the ring while it heads its own kind list.
  ASSERT_NE(remove_recfilelist(path, 1), 0u);
  EXPECT_STREQ(path, "/mnt/mmc/Roadlens/record/20121204_000100_E.mp4");
  EXPECT_FALSE(on_card("20121204_000100_E.mp4"));
  EXPECT_TRUE(mirrored().empty());
  EXPECT_EQ(listed(), (V{"20121204_000000_N.3gf", "20121204_000100_E.3gf"}));
  EXPECT_EQ(kind_listed(REC_KIND_E), (V{"20121204_000100_E.3gf"}));
  EXPECT_EQ(kind_listed(REC_KIND_N), (V{"20121204_000000_N.3gf"}));
}

TEST_F(RecListTest, KindRemovalFromTheMiddleKeepsTheRingWhole) {
  add({"20121204_000000_N.mp4", "20121204_000100_P.mp4", "20121204_000200_N.mp4", "20121204_000300_P.mp4"});
  char path[REC_LIST_NAME];
  ASSERT_NE(remove_recfilelist(path, 2), 0u);
  EXPECT_EQ(base_name(path), "20121204_000100_P.mp4");
  // The ring is now 0000_N, 0002_N, 0003_P. The new file must land behind 0003_P, which shows that
  // unlinking the middle entry left the ring's end usable.
  add({"20121204_000400_E.mp4"});
  EXPECT_EQ(listed(), (V{"20121204_000000_N.mp4", "20121204_000200_N.mp4", "20121204_000300_P.mp4",
                         "20121204_000400_E.mp4"}));
  ASSERT_NE(remove_recfilelist(path, 2), 0u);  // the newest listed of its kind... and the ring's tail
  ASSERT_NE(remove_recfilelist(path, 3), 0u);
  ASSERT_NE(remove_recfilelist(path, 3), 0u);
  EXPECT_EQ(listed(), (V{"20121204_000400_E.mp4"}));
  // The normal list has just been emptied while the ring still holds an impact file, so this
  // insert starts a new kind chain and yet joins the ring behind an existing entry.
  add({"20121204_000500_N.mp4"});
  EXPECT_EQ(listed(), (V{"20121204_000400_E.mp4", "20121204_000500_N.mp4"}));
  EXPECT_EQ(mirrored().size(), 2u);
}

// A file deleted by name (the event rewind's file inside the pre-roll) leaves the ring, its kind
// list, its kind's total and the mirror; the lists stay whole and take new files after it.
TEST_F(RecListTest, DeletingByNameTakesTheEntryAndItsSizeAlong) {
  // Sizes are kept only under the by-record-type policy, and state 3 means the start-up pass is
  // over, so inserts and deletions show directly in the totals.
  reclist_by_type = 1;
  card_space_checked = 3;
  add({"20121204_000000_N.mp4", "20121204_000100_E.mp4", "20121204_000200_N.mp4", "20121204_000200_N.3gf"}, 1000);
  // Three of the four files are normal, the .3gf included, which gives 3 x 1000; the impact file
  // counts in its own total.
  ASSERT_EQ(rec_space.total[REC_KIND_N], 3000u);
  struct {
    const char *path;
    unsigned deleted;
  } steps[] = {
      {"/mnt/mmc/Roadlens/Record/20121204_000200_N.mp4", 1},  // the newest of its kind, not of the ring
      {"/mnt/mmc/Roadlens/Record/20121204_000200_N.3gf", 1},  // the ring's newest
      {"/mnt/mmc/Roadlens/Record/20121204_000200_N.gps", 0},  // never on the card
  };
  // The normal total goes 3000, 2000, 1000 over the first two steps. The third file does not
  // exist, so the call returns 0 and takes nothing off.
  for (const auto &st : steps) EXPECT_EQ(reclist_delete(st.path), st.deleted) << st.path;
  EXPECT_FALSE(on_card("20121204_000200_N.mp4"));
  EXPECT_EQ(rec_space.total[REC_KIND_N], 1000u);
  EXPECT_EQ(rec_space.total[REC_KIND_E], 1000u);
  EXPECT_EQ(listed(), (V{"20121204_000000_N.mp4", "20121204_000100_E.mp4"}));
  EXPECT_EQ(kind_listed(REC_KIND_N), (V{"20121204_000000_N.mp4"}));
  EXPECT_EQ(mirrored(), (V{"20121204_000000_N.mp4", "20121204_000100_E.mp4"}));
  // Both deletions took the last entry of the normal chain, so its end has to be back at 000000_N
  // for the new file to be reachable from the head.
  add({"20121204_000300_N.mp4"}, 1000);
  EXPECT_EQ(kind_listed(REC_KIND_N), (V{"20121204_000000_N.mp4", "20121204_000300_N.mp4"}));
  EXPECT_EQ(rec_space.total[REC_KIND_N], 2000u);
  char path[REC_LIST_NAME];
  ASSERT_NE(remove_recfilelist(path, 3), 0u);
  ASSERT_NE(remove_recfilelist(path, 3), 0u);
  EXPECT_EQ(rec_space.total[REC_KIND_N], 0u);
  EXPECT_EQ(listed(), (V{"20121204_000100_E.mp4"}));
  // A file that is not listed (finished while stopping) is still deleted.
  rec("20121204_000400_N.mp4", 10);
  // This file was written to the card but never inserted, so the deletion has to work from the
  // path alone.
  EXPECT_EQ(reclist_delete("/mnt/mmc/Roadlens/Record/20121204_000400_N.mp4"), 1u);
  EXPECT_FALSE(on_card("20121204_000400_N.mp4"));
}

TEST_F(RecListTest, NamesThatAreNotRecordingsAreRefused) {
  // A wrong extension gives 0, unlike the -1 for a recording file that could not be listed.
  for (const char *n : {"20121204_000000_N.log", "20121204_000000_N.avi", "notes.txt"}) {
    EXPECT_EQ(insert_recfilelist(n), 0) << n;
  }
  EXPECT_EQ(reclist_count(), 0);
  EXPECT_NE(card_log().find("EOUT4-0"), std::string::npos);
}

TEST_F(RecListTest, EmptyListsDeleteNothing) {
  char path[REC_LIST_NAME];
  struct Case {
    int event;
    const char *code;
  } cases[] = {{0, "EOUT5-0\n"}, {1, "EOUT5-0-E\n"}, {2, "EOUT5-0-P\n"}, {3, "EOUT5-0-N\n"}};
  // The codes include the line end, so "EOUT5-0" cannot be matched by the longer "EOUT5-0-E" that
  // a later case writes to the same log.
  for (const auto &c : cases) {
    EXPECT_EQ(remove_recfilelist(path, c.event), 0u);
    EXPECT_NE(card_log().find(c.code), std::string::npos) << c.code;
  }
  add({"20121204_000000_N.mp4"});
  // An empty kind does not fall back to another kind: the normal file stays listed.
  EXPECT_EQ(remove_recfilelist(path, 1), 0u);  // no impact file
  EXPECT_EQ(reclist_count(), 1);
}

TEST_F(RecListTest, TheRecordingBeingWrittenIsNeverDeleted) {
  add({"20121204_000000_N.mp4", "20121204_000000_N.3gf"});
  // The path has no extension, so it covers both the .mp4 and the .3gf, and no other file is left
  // to delete.
  reclist_set_current("/mnt/mmc/Roadlens/Record/20121204_000000_N");
  char path[REC_LIST_NAME];
  EXPECT_EQ(remove_recfilelist(path, 0), 0u);
  EXPECT_EQ(remove_recfilelist(path, 3), 0u);
  EXPECT_TRUE(on_card("20121204_000000_N.mp4"));
  EXPECT_NE(card_log().find("EOUT5-2-N\n"), std::string::npos);
  // Once the current recording moves on, the same entry can be deleted.
  reclist_set_current("/mnt/mmc/Roadlens/Record/20121204_000100_N");
  EXPECT_NE(remove_recfilelist(path, 0), 0u);
}

TEST_F(RecListTest, DeletingTheLastEntryEmptiesTheList) {
  add({"20121204_000000_E.mp4"});
  char path[REC_LIST_NAME];
  ASSERT_NE(remove_recfilelist(path, 0), 0u);
  EXPECT_EQ(pFirst_RecList, nullptr);
  EXPECT_EQ(pLast_RecList, nullptr);
  EXPECT_EQ(pFirst_ERecList, nullptr);
  EXPECT_EQ(pLast_ERecList, nullptr);
  EXPECT_EQ(reclist_count(), 0);
}

TEST_F(RecListTest, AFileAlreadyGoneIsDroppedWithoutError) {
  add({"20121204_000000_N.mp4", "20121204_000100_N.mp4"});
  // The file is removed behind the list's back. The list must still drop its entry and report
  // success, and a missing file must not raise a stop reason as a card fault does.
  ASSERT_EQ(plat_remove("/mnt/mmc/Roadlens/Record/20121204_000000_N.mp4"), 0);
  char path[REC_LIST_NAME];
  EXPECT_NE(remove_recfilelist(path, 0), 0u);
  EXPECT_EQ(listed(), (V{"20121204_000100_N.mp4"}));
  EXPECT_EQ(closeapp_flag.load(), 0u);
}

// Card faults while deleting: the stop reason, the message, and the entry left listed.
TEST_F(RecListTest, CardFaultsWhileDeleting) {
  // The member pointer picks which board switch a case turns on, so one loop body serves both
  // faults.
  struct Case {
    const char *what;
    std::atomic<int32_t> board::State::*sw;
    unsigned long reason;
    const char *code;
  } cases[] = {
      {"write-protected", &board::State::card_wp, CLOSE_CHECKSD, "EOUT0-1\n"},
      {"failing", &board::State::card_failing, CLOSE_RUNNING, "EOUT2-2-3-N\n"},
  };
  // One insert serves both cases, since a failed deletion must leave the entry in place for the
  // next one.
  add({"20121204_000000_N.mp4"});
  for (const auto &c : cases) {
    // Cleared for each case so that the first fault's reason cannot pass for the second's.
    closeapp_flag = 0;
    (board::state()->*c.sw) = 1;
    char path[REC_LIST_NAME];
    EXPECT_EQ(remove_recfilelist(path, 3), 0u) << c.what;
    (board::state()->*c.sw) = 0;
    EXPECT_EQ(closeapp_flag.load(), c.reason) << c.what;
    EXPECT_NE(nand_log().find(c.code), std::string::npos) << c.what;
    EXPECT_EQ(listed(), (V{"20121204_000000_N.mp4"})) << c.what;
    EXPECT_EQ(kind_listed(REC_KIND_N), (V{"20121204_000000_N.mp4"})) << c.what;
    EXPECT_TRUE(on_card("20121204_000000_N.mp4")) << c.what;
  }
}

TEST_F(RecListTest, AnEntryWhoseSizeCannotBeReadIsNotListed) {
  reclist_by_type = 1;
  card_space_checked = 3;
  add({"20121204_000000_N.mp4"}, 1000);
  // The failed insert must leave no trace in the ring, the impact chain or the totals; the next
  // insert then links straight behind the normal file.
  EXPECT_EQ(insert_recfilelist("20121204_000100_E.mp4"), -1);  // not on the card
  EXPECT_NE(card_log().find("EOUT4-1"), std::string::npos);
  EXPECT_EQ(listed(), (V{"20121204_000000_N.mp4"}));
  EXPECT_TRUE(kind_listed(REC_KIND_E).empty());
  EXPECT_EQ(rec_space.total[REC_KIND_E], 0u);
  EXPECT_EQ(rec_space.total[REC_KIND_N], 1000u);
  add({"20121204_000200_E.mp4"}, 500);
  EXPECT_EQ(listed(), (V{"20121204_000000_N.mp4", "20121204_000200_E.mp4"}));
  char path[REC_LIST_NAME];
  ASSERT_NE(remove_recfilelist(path, 0), 0u);
  EXPECT_EQ(rec_space.total[REC_KIND_N], 0u);
  EXPECT_EQ(rec_space.total[REC_KIND_E], 500u);
}

// More files than the ring holds: the oldest are listed, the rest follow as room is made.
TEST_F(RecListTest, MoreFilesThanTheRingAreListedInTurn) {
  const int extra = 3;
  char name[64];
  // The files are created directly in the host folder behind the card path, with zero-padded
  // numbers so that name order is recording order.
  const std::string dir = b.host("/mnt/mmc/Roadlens/Record") + "/";
  for (int i = 0; i < REC_LIST_MAX + extra; i++) {
    snprintf(name, sizeof name, "%08d_N.3gf", i);
    int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(card_space_init(), 0);
  // There are 10003 recordings, so 00010000 to 00010002 are left out. The fixture's .keep file
  // does not pass the scan filter.
  EXPECT_EQ(reclist_count(), REC_LIST_MAX);
  EXPECT_TRUE(reclist_overflowed());
  EXPECT_EQ(listed().front(), "00000000_N.3gf");
  EXPECT_EQ(listed().back(), "00009999_N.3gf");
  // A new recording waits behind the older files that are not listed yet.
  rec("99999999_N.3gf");
  EXPECT_EQ(insert_recfilelist("99999999_N.3gf"), -1);
  char path[REC_LIST_NAME];
  for (int i = 0; i < 5; i++) ASSERT_NE(remove_recfilelist(path, 0), 0u);
  // Five deletions leave 9995 entries, and the three left-out files plus the new recording bring
  // the list to 9999. One entry stays free, so nothing is left out any more.
  EXPECT_EQ(reclist_refill(), extra + 1);
  EXPECT_FALSE(reclist_overflowed());
  V l = listed();
  ASSERT_EQ(l.size(), static_cast<size_t>(REC_LIST_MAX - 5 + extra + 1));
  EXPECT_EQ(l.front(), "00000005_N.3gf");
  EXPECT_EQ(l[l.size() - 2], "00010002_N.3gf");
  EXPECT_EQ(l.back(), "99999999_N.3gf");
}

TEST_F(RecListTest, TestModeSegmentHoldsOneRecord) {
  // The segment made by SetUp goes first, so the record found afterwards comes from the test-mode
  // call.
  reclist_shm_remove();
  morvenTest_shm_init();
  EXPECT_EQ(mirrored(), (V{"20121204_000000_N.MP4"}));
}

// The recording thread lists new files while the card-space thread deletes old ones: the ring and
// the kind lists stay whole.
TEST_F(RecListTest, TwoThreadsKeepTheListWhole) {
  const int n = 300;
  char name[64];
  // All files exist before the threads start, so the writer only has to list them. The kinds
  // rotate, 100 files each.
  for (int i = 0; i < n; i++) {
    snprintf(name, sizeof name, "20120101_%06d_%c.mp4", i, "NEP"[i % 3]);
    rec(name);
  }
  std::thread writer([&] {
    char nm[64];
    for (int i = 0; i < n; i++) {
      snprintf(nm, sizeof nm, "20120101_%06d_%c.mp4", i, "NEP"[i % 3]);
      insert_recfilelist(nm);
    }
  });
  int removed = 0;
  char path[REC_LIST_NAME];
  for (int tries = 0; removed < n / 2; tries++) {
    // The writer may not have listed anything yet, or the remover may have caught up, so an empty
    // list means waiting, not failure.
    if (reclist_count() == 0) {
      std::this_thread::yield();
      continue;
    }
    // The event cycles through 0 to 3. The chosen kind may be empty at that moment, so the oldest
    // file of any kind is tried next.
    if (remove_recfilelist(path, tries % 4) || remove_recfilelist(path, 0)) removed++;
  }
  // The checks below need the final list, so the writer must have finished; 300 inserts less 150
  // deletions leave 150.
  writer.join();
  V all = listed();
  EXPECT_EQ(all.size(), static_cast<size_t>(n - removed));
  EXPECT_EQ(static_cast<int>(all.size()), reclist_count());
  size_t kinds = kind_listed(REC_KIND_E).size() + kind_listed(REC_KIND_P).size() + kind_listed(REC_KIND_N).size();
  // Equal sums show that no entry was lost from its kind chain or left in one after its deletion.
  EXPECT_EQ(kinds, all.size());
  EXPECT_EQ(mirrored().size(), all.size());
  // One thread appends in rising number order and deletions do not reorder, so the remaining names
  // must still be sorted.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}
