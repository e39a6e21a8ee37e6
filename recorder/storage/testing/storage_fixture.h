// A test board with an empty Record folder and the storage module's state reset, for the file
// list, card space and housekeeping tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_space.h"
#include "globals.h"
#include "log.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "rec_file_list.h"
#include "test_board.h"

class StorageTest : public testing::Test {
 protected:
  void SetUp() override {
    closeapp_flag = 0;
    card_space_cfg = CARD_SPACE_CFG{1, 0, 20, 20, 60, 1, 1, 1000, nullptr};
    b.write_file("/mnt/mmc/Roadlens/Record/.keep", "");
    b.write_file("/mnt/mmc/Roadlens/System/.keep", "");
    reclist_by_type = 0;
    card_space_checked = 0;
    reclist_reset();
    reclist_set_current("");
  }
  void TearDown() override {
    closeapp_flag = 0;
    board::state()->card_wp = 0;
    board::state()->card_failing = 0;
    reclist_shm_remove();
  }
  // A recording file of `bytes` bytes in the Record folder.
  void rec(const std::string &name, size_t bytes = 0) const {
    b.write_file("/mnt/mmc/Roadlens/Record/" + name, std::string(bytes, 'x'));
  }
  bool on_card(const std::string &name) const { return b.exists("/mnt/mmc/Roadlens/Record/" + name); }
  std::string nand_log() const { return b.read_file(log_file_today(LOG_NAND)); }
  std::string card_log() const { return b.read_file(log_file_today(LOG_CARD)); }

  TestBoard b;
};

// Base names of the listed files in ring order, and of one kind list; checks that the ring and
// the kind lists hold the same entries.
inline std::string base_name(const char *path) {
  std::string p = path;
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}
inline std::vector<std::string> listed() {
  std::vector<std::string> v;
  pthread_mutex_lock(&rec_list_mutex);
  if (pFirst_RecList)
    for (LogList *e = pFirst_RecList;; e = e->link) {
      v.push_back(base_name(e->file));
      if (e == pLast_RecList || v.size() > REC_LIST_MAX) break;
    }
  pthread_mutex_unlock(&rec_list_mutex);
  return v;
}
inline std::vector<std::string> kind_listed(REC_KIND k) {
  std::vector<std::string> v;
  pthread_mutex_lock(&rec_list_mutex);
  LogList *first = k == REC_KIND_E ? pFirst_ERecList : k == REC_KIND_P ? pFirst_PRecList : pFirst_NRecList;
  for (LogList *e = first; e && v.size() <= REC_LIST_MAX; e = e->Klink) v.push_back(base_name(e->file));
  pthread_mutex_unlock(&rec_list_mutex);
  return v;
}
// Names held by the shared segment's records.
inline std::vector<std::string> mirrored() {
  std::vector<std::string> v;
  if (!arBuffer) return v;
  const RecShmRecord *r = reinterpret_cast<const RecShmRecord *>(arBuffer);
  for (int i = 0; i < REC_LIST_MAX; i++)
    if (r[i].file[0]) v.push_back(base_name(r[i].file));
  return v;
}
