// seekerd: the discovery responder. Detaches into the background, reads the Wi-Fi interface's
// address once, and answers SSDP searches until SIGTERM or SIGINT.
//
// The signal handlers only raise the stop word; the main loop sees it within 100 ms and closes
// the server itself (closing joins the server thread and frees memory, which a signal handler
// must not do).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "common/netif.h"
#include "platform/plat.h"
#include "seekerd/base64.h"
#include "seekerd/mvn_seekerd.h"

// The running server, null when none.
MVNSEEKERD_INST *g_ServerInst = nullptr;
// Set by the signal handlers (on whichever thread takes the signal); read by the main loop.
std::atomic<int> g_nStop{0};
// 1: detach into the background at start.
int g_nDoFork = 1;

namespace {

constexpr const char *kInterface = "wlan0";
constexpr uint16_t kHTTPPort = 80;
constexpr const char *kModelName = "Roadlens QM730G-HD";
constexpr const char *kModelNumber = "1.000";
constexpr const char *kModelURL = "http://www.morvenlab.com";
constexpr const char *kProductName = "Roadlens";
// How often the main loop looks at the stop word, ms.
constexpr uint64_t kStopPollMs = 100;

}  // namespace

void sigterm(int) { g_nStop.store(1, std::memory_order_relaxed); }
void sigint(int) { g_nStop.store(1, std::memory_order_relaxed); }

// SIGTERM and SIGINT raise the stop word; each handler blocks both signals while it runs.
void InitSignals() {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_handler = sigterm;
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = sigint;
  sigaction(SIGINT, &sa, nullptr);
}

void MVNseekerdCallback(MVNSEEKERD_INST *, int nErrCode) {
  if (nErrCode != 0) printf("ErrCode:%d\n", nErrCode);
}

// Runs the responder until the stop word is raised. Returns the process exit status.
int seekerd() {
  char ip[41] = "";
  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  GetAddress(kInterface, ip, mac);
  printf("wlan0 Addr:%s, MAC : %02X:%02X:%02X:%02X:%02X:%02X\n", ip, mac[0], mac[1], mac[2], mac[3],
         mac[4], mac[5]);

  char *name = Base64Encode(reinterpret_cast<const unsigned char *>(kProductName),
                            strlen(kProductName));
  if (name == nullptr) {
    fprintf(stderr, "seekerd: out of memory\n");
    return 1;
  }
  MVNSEEKERD_INST *inst = nullptr;
  MBSS_ERROR err = MVNseekerd_Open(&inst, ip, kHTTPPort, mac, kModelName, kModelNumber, kModelURL,
                                   name, MVNseekerdCallback);
  free(name);
  if (err != MBSS_ERR_OK) {
    printf("ErrCode:%d\n", err);
  } else {
    g_ServerInst = inst;
  }

  while (!g_nStop.load(std::memory_order_relaxed)) plat_sleep_ms(kStopPollMs);

  MVNseekerd_Close(g_ServerInst);
  g_ServerInst = nullptr;
  printf("seekerd end\n");
  return 0;
}

int main() {
  plat_init("seekerd");
  // Messages reach a log file whole even when the daemon's output is not a terminal.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (g_nDoFork) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork/getpid");
      return 1;
    }
    if (pid > 0) return 0;
    // The background child is the board process now.
    plat_init("seekerd");
  }
  InitSignals();
  return seekerd();
}
