// The responder on real sockets: searches sent to the SSDP group through a wlan0 made in the
// test's own network namespace get their replies byte for byte; junk and refused searches get
// none; closing frees the port; a taken port ends the thread with its error code.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "seekerd/mvn_seekerd.h"
#include "test_board.h"

namespace {

constexpr const char *kAddr = "192.168.42.1";
const uint8_t kMac[6] = {0x02, 0x52, 0x4c, 0x00, 0x00, 0x01};
const std::string kUuid = "7e3f5a21-c730-0000-0000-02524c000001";
// Longest wait for one datagram, ms (only reached when something is broken).
constexpr int kWaitMs = 5000;

// True in a network namespace made for this test: no interface has an IPv4 address yet except
// the loopback (the PC's namespace always has one). Checked before the test makes its wlan0.
bool fresh_network_namespace() {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool fresh = true;
  for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) != 127) fresh = false;
  }
  freeifaddrs(list);
  return fresh;
}

std::string search(const std::string &st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
         "ST: " + st + "\r\n\r\n";
}

std::string reply(const std::string &st, bool mediaServer) {
  std::string r = "HTTP/1.1 200 OK\r\nST:" + st + "\r\nUSN:uuid:" + kUuid + "::" + st +
                  "\r\nLocation:http://192.168.42.1:80/roadlens_desc.xml\r\n"
                  "Cache-Control:max-age=900\r\n"
                  "Server:Morvenlab-Roadlens/1.0 UPnP/1.0 UPnP-Device-Host/1.0\r\n";
  if (mediaServer) r += "Name:Um9hZGxlbnM=\r\nHTTPPort:80\r\n";
  return r + "EXT:\r\n\r\n";
}

const std::string kMediaServer = "urn:schemas-upnp-org:device:MediaServer:1";

// A searcher on wlan0 that sends to the SSDP group.
class Searcher {
 public:
  Searcher() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    struct in_addr ifa;
    inet_pton(AF_INET, kAddr, &ifa);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
  }
  ~Searcher() { close(fd_); }
  Searcher(const Searcher &) = delete;
  Searcher &operator=(const Searcher &) = delete;
  void send(const std::string &datagram) const {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    ASSERT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }
  // The next datagram, or "" when none came within waitMs.
  std::string receive(int waitMs = kWaitMs, uint16_t *fromPort = nullptr) const {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return "";
    char buf[8192];
    struct sockaddr_in from = {};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
};

// One board for the whole program: the platform keeps the board it has mapped for the process.
TestBoard &board() {
  static TestBoard b;
  return b;
}

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<int> g_endings;  // codes the callback was called with

void on_end(MVNSEEKERD_INST *, int code) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_endings.push_back(code);
  g_cv.notify_all();
}

class SeekerdServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board();  // the responder stamps searches with the board's clock
    own_ = fresh_network_namespace();
    if (!own_) return;
    const char *src = getenv("ROADLENS_SOURCE");
    std::string cmd = std::string(src ? src : ".") + "/tests/system/net_setup.sh 192.168.42.1/24 "
                      "02:52:4c:00:00:01";
    ready_ = system(cmd.c_str()) == 0;
  }
  void SetUp() override {
    if (!own_) GTEST_SKIP() << "needs a network namespace of its own (run under unshare --net)";
    ASSERT_TRUE(ready_) << "could not make wlan0";
    std::lock_guard<std::mutex> lock(g_mu);
    g_endings.clear();
  }
  void TearDown() override { MVNseekerd_Close(inst_); }

  // Opens the responder and waits until it answers (the thread binds its socket on its own).
  void open_and_wait() {
    ASSERT_EQ(MVNseekerd_Open(&inst_, kAddr, 80, kMac, "Roadlens QM730G-HD", "1.000",
                              "http://www.morvenlab.com", "Um9hZGxlbnM=", on_end),
              MBSS_ERR_OK);
    Searcher probe;
    for (int i = 0; i < 50; i++) {
      probe.send(search("upnp:rootdevice"));
      if (!probe.receive(100).empty()) return;
    }
    FAIL() << "the responder never answered";
  }

  std::vector<int> wait_for_ending() {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [] { return !g_endings.empty(); });
    return g_endings;
  }

  MVNSEEKERD_INST *inst_ = nullptr;
  static bool own_;
  static bool ready_;
};
bool SeekerdServer::own_ = false;
bool SeekerdServer::ready_ = false;

TEST_F(SeekerdServer, AnswersEachTargetByteForByteFromPort1900) {
  open_and_wait();
  const struct {
    std::string st, reply;
  } cases[] = {
      {"ssdp:all", reply(kMediaServer, true)},
      {kMediaServer, reply(kMediaServer, true)},
      {"upnp:rootdevice", reply("upnp:rootdevice", false)},
      {"urn:schemas-upnp-org:service:ContentDirectory:1",
       reply("urn:schemas-upnp-org:service:ContentDirectory:1", false)},
  };
  for (const auto &c : cases) {
    Searcher s;
    s.send(search(c.st));
    uint16_t port = 0;
    EXPECT_EQ(s.receive(kWaitMs, &port), c.reply) << c.st;
    EXPECT_EQ(port, 1900) << c.st;
  }
}

// Junk and refused searches come first; the first datagram that comes back must be the reply
// to the good search sent after them.
TEST_F(SeekerdServer, JunkAndRefusedSearchesGetNoReply) {
  open_and_wait();
  std::vector<std::string> junk = {
      "",
      "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
      "ST: ssdp:all\r\n\r\n",
      search("urn:schemas-upnp-org:device:MediaServer:2"),
      search("urn:example:device:Toaster:1"),
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n\r\n",
      std::string(65000, 'M'),  // far over the receive buffer
      std::string("M-SEARCH * HTTP/1.1\r\n\0HOST: 239.255.255.250:1900\r\n", 50),
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 20; i++) {
    std::string b(rng() % 3000 + 1, '\0');
    for (char &ch : b) ch = static_cast<char>(rng());
    junk.push_back(b);
  }
  Searcher s;
  for (const std::string &j : junk) s.send(j);
  s.send(search("upnp:rootdevice"));
  EXPECT_EQ(s.receive(), reply("upnp:rootdevice", false));
}

// A search longer than the receive buffer is read up to the buffer's end and still answered.
TEST_F(SeekerdServer, OversizedSearchIsReadUpToTheBuffer) {
  open_and_wait();
  Searcher s;
  std::string big = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                    "ST: ssdp:all\r\nX-PAD: " + std::string(6000, 'p') + "\r\n\r\n";
  s.send(big);
  EXPECT_EQ(s.receive(), reply(kMediaServer, true));
}

// Twenty searchers at once: each gets exactly one reply (a second, different search from each
// must bring back the second reply next, not a copy of the first).
TEST_F(SeekerdServer, ManySearchersEachGetOneReply) {
  open_and_wait();
  std::vector<Searcher> searchers(20);
  for (const Searcher &s : searchers) s.send(search("ssdp:all"));
  for (const Searcher &s : searchers) EXPECT_EQ(s.receive(), reply(kMediaServer, true));
  for (const Searcher &s : searchers) s.send(search("upnp:rootdevice"));
  for (const Searcher &s : searchers) EXPECT_EQ(s.receive(), reply("upnp:rootdevice", false));
}

// The description strings are kept to 99 characters; an interface address of 40 characters
// (the longest accepted) is announced whole.
TEST_F(SeekerdServer, LongNameIsCutAt99CharactersAndA40CharacterAddressIsKept) {
  std::string name;
  for (int i = 0; i < 150; i++) name.push_back("ABCDEFGHIJ"[i % 10]);
  const std::string addr = "192.168.42.1" + std::string(28, 'x');  // 40 characters
  ASSERT_EQ(addr.size(), 40u);
  ASSERT_EQ(MVNseekerd_Open(&inst_, addr.c_str(), 8080, kMac, "m", "n", "u", name.c_str(), on_end),
            MBSS_ERR_OK);
  const std::string want =
      "HTTP/1.1 200 OK\r\nST:" + kMediaServer + "\r\nUSN:uuid:" + kUuid + "::" + kMediaServer +
      "\r\nLocation:http://" + addr + ":8080/roadlens_desc.xml\r\n"
      "Cache-Control:max-age=900\r\n"
      "Server:Morvenlab-Roadlens/1.0 UPnP/1.0 UPnP-Device-Host/1.0\r\n"
      "Name:" + name.substr(0, 99) + "\r\nHTTPPort:8080\r\nEXT:\r\n\r\n";
  Searcher s;
  std::string got;
  for (int i = 0; i < 50 && got.empty(); i++) {
    s.send(search("ssdp:all"));
    got = s.receive(100);
  }
  EXPECT_EQ(got, want);
}

TEST_F(SeekerdServer, CloseEndsTheThreadOnceAndFreesThePort) {
  open_and_wait();
  MVNseekerd_Close(inst_);
  inst_ = nullptr;
  EXPECT_EQ(wait_for_ending(), std::vector<int>{MBSS_ERR_OK});
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(1900);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
  close(fd);
}

// Closing right after opening, before the thread has even made its socket, is safe.
TEST_F(SeekerdServer, CloseRightAfterOpen) {
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(MVNseekerd_Open(&inst_, kAddr, 80, kMac, "m", "n", "u", "x", on_end), MBSS_ERR_OK);
    MVNseekerd_Close(inst_);
    inst_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_EQ(g_endings, std::vector<int>(20, MBSS_ERR_OK));
}

TEST_F(SeekerdServer, TakenPortEndsTheThreadWithCode6) {
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(1900);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  ASSERT_EQ(MVNseekerd_Open(&inst_, kAddr, 80, kMac, "m", "n", "u", "x", on_end), MBSS_ERR_OK);
  EXPECT_EQ(wait_for_ending(), std::vector<int>{MBSS_ERR_NOT_DEFINED});
  MVNseekerd_Close(inst_);  // the ended thread is joined, nothing hangs
  inst_ = nullptr;
  close(blocker);
}

// A second responder started by mistake cannot bind the port: its thread ends with code 6 and
// every search is still answered once.
TEST_F(SeekerdServer, SecondResponderOnThePortEndsWithCode6) {
  open_and_wait();
  MVNSEEKERD_INST *second = nullptr;
  ASSERT_EQ(MVNseekerd_Open(&second, kAddr, 80, kMac, "m", "n", "u", "x", on_end), MBSS_ERR_OK);
  EXPECT_EQ(wait_for_ending(), std::vector<int>{MBSS_ERR_NOT_DEFINED});
  MVNseekerd_Close(second);
  Searcher s;
  s.send(search("upnp:rootdevice"));
  EXPECT_EQ(s.receive(), reply("upnp:rootdevice", false));
  EXPECT_EQ(s.receive(500), "") << "a second reply to one search";
}

}  // namespace

