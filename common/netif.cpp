// Addresses of a network interface through the kernel's interface requests.
#include "netif.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Fetches the MAC and then the IPv4 address through one throwaway datagram socket, which serves
// just to carry the ioctl requests. Both outputs are cleared first and the MAC is handed over only
// after the address text is made, so a failure at either request leaves both empty.
int GetAddress(const char *ifname, char *ip, unsigned char *mac) {
  ip[0] = '\0';
  memset(mac, 0, 6);
  if (!ifname || strlen(ifname) >= IFNAMSIZ) return -1;

  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return -1;

  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  int rc = ioctl(sock, SIOCGIFHWADDR, &ifr);
  if (rc >= 0) {
    unsigned char hw[6];
    // The hardware and IPv4 addresses share a union in ifreq, so the MAC is copied out before the
    // structure is reused.
    memcpy(hw, ifr.ifr_hwaddr.sa_data, sizeof hw);
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_addr.sa_family = AF_INET;
    rc = ioctl(sock, SIOCGIFADDR, &ifr);
    if (rc >= 0) {
      struct sockaddr_in sin;
      memcpy(&sin, &ifr.ifr_addr, sizeof sin);
      if (inet_ntop(AF_INET, &sin.sin_addr, ip, 16)) {
        memcpy(mac, hw, sizeof hw);
        rc = 1;
      } else {
        ip[0] = '\0';
        rc = -1;
      }
    }
  }
  close(sock);
  return rc;
}
