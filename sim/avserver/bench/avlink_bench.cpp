// Speed of the AV server link against the simulated AV server process: round trips of a setter,
// and frames per second through GetAVData's lock / copy / unlock.
//
// Runs itself in a private IPC namespace (unshare) where the host allows it, so a board running
// beside it is never disturbed.
#include <benchmark/benchmark.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "av_data.h"
#include "av_server_process.h"
#include "test_board.h"
#include "vidra_interface.h"

namespace {

void BM_SetterRoundTrip(benchmark::State &state) {
  int v = 0;
  for (auto _ : state) {
    if (SetSpeedValue(v++ & 0xff) != 0) state.SkipWithError("setter failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetterRoundTrip)->Threads(1)->Threads(4)->UseRealTime();

// Pins the newest main-stream frame, copies it out and releases it, as the frame intake does.
void BM_LockCopyUnlock(benchmark::State &state) {
  std::vector<unsigned char> copy(2 * 1024 * 1024);
  AV_DATA d;
  memset(&d, 0, sizeof(d));
  if (GetAVData(AVD_CURRENT_MAIN, -1, &d) != 0) {
    state.SkipWithError("no frame");
    return;
  }
  const int serial = static_cast<int>(d.serial);
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (GetAVData(AVD_LOCK_MAIN, serial, &d) != 0) {
      state.SkipWithError("lock failed");
      break;
    }
    memcpy(copy.data(), d.ptr, std::min<size_t>(d.size, copy.size()));
    benchmark::DoNotOptimize(copy.data());
    bytes += d.size;
    GetAVData(AVD_UNLOCK_MAIN, serial, &d);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LockCopyUnlock)->UseRealTime();

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return dirname(buf);
}

}  // namespace

int main(int argc, char **argv) {
  if (getenv("ROADLENS_BENCH_NS") == nullptr) {
    setenv("ROADLENS_BENCH_NS", "1", 1);
    std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("--ipc"),
                                const_cast<char *>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    // No unshare here: run in the host's namespace.
  }
  if (getenv("ROADLENS_BIN") == nullptr) setenv("ROADLENS_BIN", self_dir().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  TestBoard board;
  AvServerProcess server;
  if (!server.start() || VidraDrvInit(VIDRA_RECORDER_ID) != 0 || func_get_mem(nullptr) != 0) {
    fprintf(stderr, "avlink_bench: the simulated AV server did not start\n");
    return 1;
  }
  // Let the first frames arrive.
  usleep(300000);
  benchmark::RunSpecifiedBenchmarks();
  VidraInterfaceExit();
  server.stop();
  return 0;
}
