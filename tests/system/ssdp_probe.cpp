// ssdp_probe: a minimal SSDP searcher for tests and the demo, where a full UPnP stack is more
// than needed (or the responder must be reached on an address GUPnP will not use).
//
//   ssdp_probe [-a ADDR] [-p PORT] [-i IFADDR] [-t TARGET] [-w WAIT_MS] [-c COUNT] [-r RAW_FILE]
//
// Sends one M-SEARCH for TARGET (default "ssdp:all") to ADDR:PORT (default the SSDP group
// 239.255.255.250:1900; IFADDR chooses the interface for the group), or the bytes of RAW_FILE
// instead, then prints every reply that arrives within WAIT_MS (default 1000), at most COUNT
// (default 100), each followed by a line "--". Exit status 0 when at least one reply came, 1 when none did, 2 on bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

int usage(FILE *to = stderr) {
  fprintf(to,
          "usage: ssdp_probe [-a ADDR] [-p PORT] [-i IFADDR] [-t TARGET] [-w WAIT_MS] "
          "[-c COUNT] [-r RAW_FILE]\n");
  return 2;
}

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

int main(int argc, char **argv) {
  std::string addr = "239.255.255.250", ifaddr, target = "ssdp:all", raw;
  long port = 1900, wait_ms = 1000, count = 100;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
  int opt;
  while ((opt = getopt(argc, argv, "a:p:i:t:w:c:r:")) != -1) {
    switch (opt) {
      case 'a': addr = optarg; break;
      case 'p': port = strtol(optarg, nullptr, 10); break;
      case 'i': ifaddr = optarg; break;
      case 't': target = optarg; break;
      case 'w': wait_ms = strtol(optarg, nullptr, 10); break;
      case 'c': count = strtol(optarg, nullptr, 10); break;
      case 'r': raw = optarg; break;
      default: return usage();
    }
  }
  if (optind != argc || port <= 0 || port > 65535 || wait_ms < 0 || wait_ms > 60000 ||
      count < 1 || count > 100)
    return usage();

  std::string datagram;
  if (!raw.empty()) {
    std::ifstream in(raw, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      fprintf(stderr, "ssdp_probe: %s: cannot read\n", raw.c_str());
      return 2;
    }
    datagram = ss.str();
  } else {
    datagram = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
               "MX: 1\r\nST: " + target + "\r\n\r\n";
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("ssdp_probe: socket");
    return 2;
  }
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) return usage();
  if (!ifaddr.empty()) {
    struct in_addr ifa;
    if (inet_pton(AF_INET, ifaddr.c_str(), &ifa) != 1) return usage();
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
  }
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
             sizeof(to)) < 0) {
    perror("ssdp_probe: sendto");
    return 2;
  }

  int replies = 0;
  long deadline = now_ms() + wait_ms;
  for (long left = wait_ms; left > 0 && replies < count; left = deadline - now_ms()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) != 1) break;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) continue;
    fwrite(buf, 1, static_cast<size_t>(n), stdout);
    printf("--\n");
    replies++;
  }
  close(fd);
  return replies > 0 ? 0 : 1;
}
