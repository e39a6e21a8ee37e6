// Interface addresses: loopback, a missing interface, and a "wlan0" made inside a network
// namespace of the test's own (never the host's interfaces).
#include "netif.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bb_config.h"

namespace {

TEST(GetAddress, Loopback) {
  char ip[32];
  unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(GetAddress("lo", ip, mac), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
  const unsigned char zero[6] = {0};
  EXPECT_EQ(memcmp(mac, zero, 6), 0);
}

TEST(GetAddress, MissingInterface) {
  char ip[32] = "x";
  unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_LT(GetAddress("nosuchif0", ip, mac), 0);
  EXPECT_STREQ(ip, "");
  const unsigned char zero[6] = {0};
  EXPECT_EQ(memcmp(mac, zero, 6), 0);
  EXPECT_LT(GetAddress("a-name-far-too-long-for-an-interface", ip, mac), 0);
}

// In a child with a network namespace of its own: a virtual wlan0 with a known MAC, with and
// without an IPv4 address. Exit status: 0 pass, 77 no namespace possible, else the failed step.
int wlan0_child() {
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 77;
  // A dummy interface where the kernel has them, else one end of a virtual pair.
  if (system("{ ip link add wlan0 type dummy || ip link add wlan0 type veth peer name wlan0peer; } 2>/dev/null && "
             "ip link set wlan0 address 02:1a:2b:3c:4d:5e") != 0)
    return 77;
  char ip[32];
  unsigned char mac[6];
  // No IPv4 address yet: the query fails and reports nothing.
  if (GetAddress("wlan0", ip, mac) >= 0 || ip[0] != '\0' || mac[3] != 0) return 2;
  if (system("ip addr add 10.9.8.7/24 dev wlan0 && ip link set wlan0 up") != 0) return 3;
  if (GetAddress("wlan0", ip, mac) != 1) return 4;
  if (strcmp(ip, "10.9.8.7") != 0) return 5;
  const unsigned char want[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  if (memcmp(mac, want, 6) != 0) return 6;
  // The parser's empty ap_ssid names the access point after this MAC.
  BBConfig cfg, defs;
  config_load_defaults(&defs);
  cfg = defs;
  const ConfigEnv env = {false, nullptr, GetAddress, nullptr, nullptr};
  config_apply_line(&cfg, &defs, "ap_ssid=\n", &env);
  if (strcmp(cfg.ap_ssid, "QM730-3C4D5E") != 0) return 7;
  return 0;
}

TEST(GetAddress, Wlan0InOwnNamespace) {
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(wlan0_child());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace for the test";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
}

}  // namespace
