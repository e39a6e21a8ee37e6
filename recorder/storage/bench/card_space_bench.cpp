// Start-up cost of the recording list at scale: the Record folder scanned and the list built (the
// oldest 10,000 files, their names kept for the background pass that sums their sizes), with 100,
// 10,000 and 30,000 recordings on the card, each with its side file (the background pass itself is
// paced by its own pauses). In process only: scripts/bench_card_scale.sh measures the whole
// recorder on a board with the same cards.
// Reported per size: CPU time (the benchmark's), and the peak resident memory of a process that
// does one start-up (peak_rss_kB, measured in a child process, so each size has its own peak).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "card_space.h"
#include "globals.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "rec_file_list.h"
#include "test_board.h"

namespace {

// Recordings as a camera leaves them: one a minute back from 2012-12-04 00:00 UTC, every name
// distinct (30,000 minutes are almost 21 days), kinds mixed, each MP4 with its ".3gf" beside it.
void fill_card(const TestBoard &b, int files) {
  b.write_file("/mnt/mmc/Roadlens/Record/.keep", "");
  const std::string dir = b.host("/mnt/mmc/Roadlens/Record");
  const time_t t0 = 1354579200;  // 2012-12-04 00:00:00 UTC
  for (int i = 0; i < files; i++) {
    const time_t t = t0 - static_cast<time_t>(files - i) * 60;
    struct tm tm;
    gmtime_r(&t, &tm);
    char base[64];
    snprintf(base, sizeof base, "/%04d%02d%02d_%02d%02d%02d_%c", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, "NNNEP"[i % 5]);
    for (const char *ext : {".mp4", ".3gf"}) {
      int fd = open((dir + base + ext).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) close(fd);
    }
  }
  board::card_used_forget();
}

void start_up() { card_space_init(); }

void BM_ListStartUp(benchmark::State &st) {
  TestBoard b;
  fill_card(b, static_cast<int>(st.range(0)));
  card_space_cfg = CARD_SPACE_CFG{0, 0, 20, 20, 60, 1, 1, 1000, nullptr};  // by record type
  card_space_cfg.byte_rate = 1;
  closeapp_flag = 0;
  for (auto _ : st) {
    st.PauseTiming();
    reclist_shm_remove();
    st.ResumeTiming();
    card_space_init();
  }
  // One start-up in a child process: its own peak.
  int fds[2];
  if (pipe(fds) == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      start_up();
      struct rusage ru;
      getrusage(RUSAGE_SELF, &ru);
      long kb = ru.ru_maxrss;
      ssize_t w = write(fds[1], &kb, sizeof kb);
      _exit(w == sizeof kb ? 0 : 1);
    }
    long kb = 0;
    if (pid > 0 && read(fds[0], &kb, sizeof kb) == sizeof kb) st.counters["peak_rss_kB"] = static_cast<double>(kb);
    if (pid > 0) waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
  }
  reclist_shm_remove();
}
BENCHMARK(BM_ListStartUp)->Arg(100)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
