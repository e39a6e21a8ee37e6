// SSDP discovery responder: server instance, server thread, M-SEARCH parser, reply builder and
// the pool of pending reply destinations.
//
// The responder sends no advertisements of its own; it only answers searches, right after they
// arrive. The server thread alone touches the socket buffers and the destination lists; the
// closing thread only raises bStop and shuts the socket down to wake the thread.
#include "seekerd/mvn_seekerd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "platform/plat.h"

namespace {

// How long the server thread waits for a datagram before it looks at bStop again, ms. Bounds
// the time a stop takes even when the socket could not be shut down.
constexpr int kPollMs = 100;
// A header line is looked at through a buffer of this size, bytes (longer lines are cut).
constexpr size_t kLineSize = 512;

constexpr const char kSearchLine[] = "M-SEARCH * HTTP/1.1";
constexpr const char kHostLine[] = "HOST: 239.255.255.250:1900";
constexpr const char kManLine[] = "MAN: \"ssdp:discover\"";
constexpr const char kMXLine[] = "MX: ";
constexpr const char kSTLine[] = "ST: ";

constexpr const char kSTMediaServer[] = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char kSTRootDevice[] = "upnp:rootdevice";
constexpr const char kSTAll[] = "ssdp:all";
constexpr const char kSTContentDir[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

// Priority class of the server thread: round-robin, low priority.
constexpr int kThreadPriorityClass = 5;

// True when s begins with prefix, compared without regard to case.
bool starts_with_nocase(const char *s, const char *prefix) {
  return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// Copies at most size-1 characters of src and terminates dst.
void copy_str(char *dst, size_t size, const char *src) {
  if (src == nullptr) src = "";
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Starts fn(arg) on a new thread. Priority classes 0..2 ask for the first-in-first-out real-time
// policy, 3..8 for round-robin; where the process may not use a real-time policy (a board on a
// PC, a device without the right), the thread runs under the default policy instead.
int thread_create(pthread_t *id, void *(*fn)(void *), void *arg, int priorityClass) {
  int policy;
  if (priorityClass >= 0 && priorityClass <= 2) {
    policy = SCHED_FIFO;
  } else if (priorityClass >= 3 && priorityClass <= 8) {
    policy = SCHED_RR;
  } else {
    return -1;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  struct sched_param sp = {};
  // Class 0 is the most urgent; class 8 runs at the policy's lowest priority.
  sp.sched_priority = sched_get_priority_min(policy) + (8 - priorityClass);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, policy);
  pthread_attr_setschedparam(&attr, &sp);
  int rc = pthread_create(id, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == EPERM) {
    rc = pthread_create(id, nullptr, fn, arg);
  }
  return rc == 0 ? 0 : -1;
}

// Joins or leaves the SSDP group on the default interface.
int group_membership(int sock, int option) {
  struct ip_mreq mreq = {};
  inet_pton(AF_INET, SSDP_GROUP_ADDR, &mreq.imr_multiaddr);
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(sock, IPPROTO_IP, option, &mreq, sizeof(mreq));
}

// Creates the UDP socket, binds it to the SSDP port on all local addresses and joins the group.
// Returns 0, or the thread's error code.
int open_ssdp_socket(MVNSEEKERD_INST *pInst, int *pClaim) {
  // One responder per network: the first claims a name of this network namespace (an abstract
  // local socket, gone with its process); a second one started by mistake fails as a failed
  // bind does.
  int claim = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (claim < 0) {
    perror("seekerd: socket");
    return MBSS_ERR_SYSTEM_API;
  }
  struct sockaddr_un name = {};
  name.sun_family = AF_UNIX;
  static const char kClaim[] = "roadlens-ssdp-responder-1900";
  memcpy(name.sun_path + 1, kClaim, sizeof(kClaim) - 1);  // sun_path[0] = 0: abstract name
  if (bind(claim, reinterpret_cast<struct sockaddr *>(&name),
           static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof(kClaim))) != 0) {
    fprintf(stderr, "seekerd: bind 1900: another responder serves this network already\n");
    close(claim);
    return MBSS_ERR_NOT_DEFINED;
  }
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("seekerd: socket");
    close(claim);
    return MBSS_ERR_SYSTEM_API;
  }
  // Other SSDP stacks on the same machine (a UPnP client, say) share the port, so the address
  // is reusable; a second responder, which would answer every search a second time, is kept out
  // by the claim above.
  int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SSDP_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    perror("seekerd: bind 1900");
    close(sock);
    close(claim);
    return MBSS_ERR_NOT_DEFINED;
  }
  if (group_membership(sock, IP_ADD_MEMBERSHIP) != 0) {
    perror("seekerd: join 239.255.255.250");
    close(sock);
    close(claim);
    return MBSS_ERR_NOT_DEFINED;
  }
  pInst->nSSDPSock.store(sock);
  *pClaim = claim;
  return 0;
}

// Prints the count of lines the limit left out, if any.
void report_left_out(unsigned long n) {
  if (n > 0) printf("seekerd: %lu lines left out\n", n);
}

// Sends the reply for one waiting destination. A failed send drops the reply.
void send_reply(MVNSEEKERD_INST *pInst, int sock, const MVNBB_SRCH_DST *pDst, char *pSendBuf,
                MVNSEEKERD_LOG_LIMIT *lim) {
  int len = MVNseekerd_BuildReply(pInst, pDst->SrchTarget, pSendBuf, SEEKERD_BUF_SIZE);
  if (len < 0) return;
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(pDst->uwPort);
  if (inet_pton(AF_INET, pDst->arIP, &to.sin_addr) != 1) return;
  if (sendto(sock, pSendBuf, static_cast<size_t>(len), 0, reinterpret_cast<struct sockaddr *>(&to),
             sizeof(to)) < 0) {
    int err = errno;
    unsigned long left = 0;
    bool print = MVNseekerd_LogAllowed(lim, plat_monotonic_ms(), &left);
    report_left_out(left);
    if (print)
      fprintf(stderr, "seekerd: reply to %s:%u not sent: %s\n", pDst->arIP, pDst->uwPort, strerror(err));
  }
}

// Waits up to kPollMs for one datagram and queues its sender when it is an accepted search.
void receive_search(MVNSEEKERD_INST *pInst, int sock, char *pRecvBuf) {
  struct pollfd pfd = {sock, POLLIN, 0};
  int ready = poll(&pfd, 1, kPollMs);
  if (ready <= 0 || (pfd.revents & (POLLIN | POLLERR | POLLHUP)) == 0) return;
  struct sockaddr_in from = {};
  socklen_t fromLen = sizeof(from);
  ssize_t n = recvfrom(sock, pRecvBuf, SEEKERD_BUF_SIZE - 1, MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr *>(&from), &fromLen);
  if (n < 1) return;
  pRecvBuf[n] = '\0';
  uint64_t now = plat_now_ms();
  MVNBB_SRCH_TARGET target;
  int mx;
  if (!SSDP_SEARCH_Parsing(pRecvBuf, &target, &mx)) return;
  if (from.sin_family != AF_INET) return;
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  MVNseekerd_QueueDst(pInst, ip, ntohs(from.sin_port), mx, target, now);
}

void *ssdp_thread(void *arg) {
  MVNSEEKERD_INST *pInst = static_cast<MVNSEEKERD_INST *>(arg);
  char *pRecvBuf = nullptr;
  char *pSendBuf = nullptr;
  int claim = -1;  // held while this thread serves the port
  int code = open_ssdp_socket(pInst, &claim);
  if (code == 0) {
    pRecvBuf = static_cast<char *>(malloc(SEEKERD_BUF_SIZE));
    pSendBuf = static_cast<char *>(malloc(SEEKERD_BUF_SIZE));
    if (pRecvBuf == nullptr || pSendBuf == nullptr) code = MBSS_ERR_NOT_ENOUGH_MEMORY;
  }
  if (code == 0) {
    printf("********pInst->arIFAddr : %s, pInst->uwHTTPPort : %u\n", pInst->arIFAddr,
           pInst->uwHTTPPort);
    int sock = pInst->nSSDPSock.load();
    MVNBB_SRCH_DST *pSendNode = nullptr;
    // A flood of searches must not flood the log (it lives in RAM or flash on the camera).
    MVNSEEKERD_LOG_LIMIT lim;
    while (!pInst->bStop.load()) {
      if (pSendNode == nullptr) pSendNode = MVNseekerd_TakeDst(pInst);
      if (pSendNode != nullptr) {
        unsigned long left = 0;
        bool print = MVNseekerd_LogAllowed(&lim, plat_monotonic_ms(), &left);
        report_left_out(left);
        if (print) printf("*******pSendNode->arIP : %s\n", pSendNode->arIP);
        send_reply(pInst, sock, pSendNode, pSendBuf, &lim);
        MVNseekerd_FreeDst(pInst, pSendNode);
        pSendNode = nullptr;
        continue;
      }
      receive_search(pInst, sock, pRecvBuf);
    }
    report_left_out(lim.left_out);
  }
  if (claim >= 0) close(claim);
  if (pInst->MVNseekerdCallback != nullptr) pInst->MVNseekerdCallback(pInst, code);
  free(pRecvBuf);
  free(pSendBuf);
  return nullptr;
}

}  // namespace

bool MVNseekerd_LogAllowed(MVNSEEKERD_LOG_LIMIT *lim, uint64_t now_ms, unsigned long *report) {
  *report = 0;
  if (lim->printed == 0 && lim->left_out == 0) lim->window_start = now_ms;
  if (now_ms - lim->window_start >= SEEKERD_LOG_WINDOW_MS) {
    *report = lim->left_out;
    lim->window_start = now_ms;
    lim->printed = 0;
    lim->left_out = 0;
  }
  if (lim->printed < SEEKERD_LOG_BURST) {
    lim->printed++;
    return true;
  }
  lim->left_out++;
  return false;
}

void MVNseekerd_MakeUUID(const uint8_t *pMAC, char *out, size_t outSize) {
  static const uint8_t kZero[6] = {0, 0, 0, 0, 0, 0};
  const uint8_t *m = pMAC != nullptr ? pMAC : kZero;
  snprintf(out, outSize, "7e3f5a21-c730-0000-0000-%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2],
           m[3], m[4], m[5]);
}

int SSDP_SEARCH_Parsing(const char *pData, MVNBB_SRCH_TARGET *pTarget, int *pMX) {
  *pTarget = PST_NOT_DEFINED;
  *pMX = 0;
  if (pData == nullptr || strncasecmp(pData, kSearchLine, strlen(kSearchLine)) != 0) return 0;

  bool hostSeen = false;
  bool manSeen = false;
  MVNBB_SRCH_TARGET target = PST_NOT_DEFINED;
  int mx = 0;
  char line[kLineSize];
  const char *p = pData;
  while (*p != '\0') {
    const char *end = strstr(p, "\r\n");
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    size_t n = len < kLineSize - 1 ? len : kLineSize - 1;
    memcpy(line, p, n);
    line[n] = '\0';

    if (starts_with_nocase(line, kSearchLine)) {
      // the request line
    } else if (starts_with_nocase(line, kHostLine)) {
      hostSeen = true;
    } else if (starts_with_nocase(line, kManLine)) {
      manSeen = true;
    } else if (starts_with_nocase(line, kMXLine)) {
      mx = atoi(line + strlen(kMXLine));
    } else if (starts_with_nocase(line, kSTLine)) {
      const char *st = line + strlen(kSTLine);
      if (starts_with_nocase(st, kSTMediaServer)) {
        target = PST_MEDIA_SERVER_1;
      } else if (starts_with_nocase(st, kSTRootDevice)) {
        target = PST_ROOT_DEVICE;
      } else if (starts_with_nocase(st, kSTAll)) {
        target = PST_SSDP_ALL;
      } else if (starts_with_nocase(st, kSTContentDir)) {
        target = PST_CONTENT_DIRECTORY;
      } else {
        target = PST_NOT_DEFINED;
      }
    }

    if (end == nullptr) break;       // last line without its line end: the datagram is done
    p = end + 2;
    if (p[0] == '\r' && p[1] == '\n') break;  // the empty line ends the header
  }

  if (!hostSeen || !manSeen || target == PST_NOT_DEFINED) return 0;
  *pTarget = target;
  *pMX = mx;
  return 1;
}

int MVNseekerd_BuildReply(const MVNSEEKERD_INST *pInst, MVNBB_SRCH_TARGET target, char *buf,
                          size_t bufSize) {
  int n;
  switch (target) {
    case PST_ROOT_DEVICE:
    case PST_CONTENT_DIRECTORY: {
      const char *st = target == PST_ROOT_DEVICE ? kSTRootDevice : kSTContentDir;
      n = snprintf(buf, bufSize,
                   "HTTP/1.1 200 OK\r\nST:%s\r\nUSN:uuid:%s::%s\r\nLocation:http://%s:%u%s\r\n"
                   "Cache-Control:max-age=900\r\n"
                   "Server:Morvenlab-Roadlens/1.0 UPnP/1.0 UPnP-Device-Host/1.0\r\nEXT:\r\n\r\n",
                   st, pInst->arUUID, st, pInst->arIFAddr, pInst->uwHTTPPort, SEEKERD_DESC_PATH);
      break;
    }
    case PST_MEDIA_SERVER_1:
    case PST_SSDP_ALL:
      n = snprintf(buf, bufSize,
                   "HTTP/1.1 200 OK\r\nST:%s\r\nUSN:uuid:%s::%s\r\nLocation:http://%s:%u%s\r\n"
                   "Cache-Control:max-age=900\r\n"
                   "Server:Morvenlab-Roadlens/1.0 UPnP/1.0 UPnP-Device-Host/1.0\r\n"
                   "Name:%s\r\nHTTPPort:%u\r\nEXT:\r\n\r\n",
                   kSTMediaServer, pInst->arUUID, kSTMediaServer, pInst->arIFAddr,
                   pInst->uwHTTPPort, SEEKERD_DESC_PATH, pInst->arName, pInst->uwHTTPPort);
      break;
    default:
      return -1;
  }
  if (n < 0 || static_cast<size_t>(n) >= bufSize) return -1;
  return n;
}

void MVNseekerd_InitDstPool(MVNSEEKERD_INST *pInst) {
  pInst->pSDAllocHead = pInst->pSDAllocTail = nullptr;
  for (int i = 0; i < SEEKERD_MAX_SRCH_DST; i++) {
    pInst->arSrchDst[i].pNext = i + 1 < SEEKERD_MAX_SRCH_DST ? &pInst->arSrchDst[i + 1] : nullptr;
  }
  pInst->pSDFreeHead = &pInst->arSrchDst[0];
  pInst->pSDFreeTail = &pInst->arSrchDst[SEEKERD_MAX_SRCH_DST - 1];
}

MBSS_ERROR MVNseekerd_QueueDst(MVNSEEKERD_INST *pInst, const char *pIP, uint16_t uwPort, int nMX,
                               MVNBB_SRCH_TARGET target, uint64_t ulRecvClock) {
  for (MVNBB_SRCH_DST *d = pInst->pSDAllocHead; d != nullptr; d = d->pNext) {
    if (d->uwPort == uwPort && strcmp(d->arIP, pIP) == 0) return MBSS_ERR_INVALID_DATA;
  }
  MVNBB_SRCH_DST *d = pInst->pSDFreeHead;
  if (d == nullptr) return MBSS_ERR_NOT_ENOUGH_MEMORY;
  pInst->pSDFreeHead = d->pNext;
  if (pInst->pSDFreeHead == nullptr) pInst->pSDFreeTail = nullptr;

  copy_str(d->arIP, sizeof(d->arIP), pIP);
  d->uwPort = uwPort;
  d->nMX = nMX;
  d->SrchTarget = target;
  d->ulRecvClock = ulRecvClock;
  d->pNext = nullptr;
  if (pInst->pSDAllocTail != nullptr) {
    pInst->pSDAllocTail->pNext = d;
  } else {
    pInst->pSDAllocHead = d;
  }
  pInst->pSDAllocTail = d;
  return MBSS_ERR_OK;
}

MVNBB_SRCH_DST *MVNseekerd_TakeDst(MVNSEEKERD_INST *pInst) {
  MVNBB_SRCH_DST *d = pInst->pSDAllocHead;
  if (d == nullptr) return nullptr;
  pInst->pSDAllocHead = d->pNext;
  if (pInst->pSDAllocHead == nullptr) pInst->pSDAllocTail = nullptr;
  d->pNext = nullptr;
  return d;
}

void MVNseekerd_FreeDst(MVNSEEKERD_INST *pInst, MVNBB_SRCH_DST *pDst) {
  pDst->pNext = nullptr;
  if (pInst->pSDFreeTail != nullptr) {
    pInst->pSDFreeTail->pNext = pDst;
  } else {
    pInst->pSDFreeHead = pDst;
  }
  pInst->pSDFreeTail = pDst;
}

MBSS_ERROR MVNseekerd_Open(MVNSEEKERD_INST **ppInst, const char *pIFAddr, uint16_t uwHTTPPort,
                           const uint8_t *pMAC, const char *pModelName, const char *pModelNumber,
                           const char *pModelURL, const char *pName, MVNSEEKERD_CALLBACK callback) {
  printf("**********************************************pIFAddr : %s\n",
         pIFAddr != nullptr ? pIFAddr : "");
  if (ppInst == nullptr || callback == nullptr) return MBSS_ERR_INVALID_PARAM;
  if (pIFAddr == nullptr) pIFAddr = "";
  if (strlen(pIFAddr) > SEEKERD_MAX_IFADDR) return MBSS_ERR_INVALID_PARAM;

  MVNSEEKERD_INST *pInst = new (std::nothrow) MVNSEEKERD_INST();
  if (pInst == nullptr) return MBSS_ERR_NOT_ENOUGH_MEMORY;
  pInst->nSSDPSock.store(-1);
  pInst->bStop.store(0);
  copy_str(pInst->arIFAddr, sizeof(pInst->arIFAddr), pIFAddr);
  pInst->uwHTTPPort = uwHTTPPort;
  if (pMAC != nullptr) memcpy(pInst->arMAC, pMAC, sizeof(pInst->arMAC));
  MVNseekerd_MakeUUID(pInst->arMAC, pInst->arUUID, sizeof(pInst->arUUID));
  copy_str(pInst->arModelName, sizeof(pInst->arModelName), pModelName);
  copy_str(pInst->arModelNumber, sizeof(pInst->arModelNumber), pModelNumber);
  copy_str(pInst->arModelURL, sizeof(pInst->arModelURL), pModelURL);
  copy_str(pInst->arName, sizeof(pInst->arName), pName);
  pInst->MVNseekerdCallback = callback;
  MVNseekerd_InitDstPool(pInst);

  if (thread_create(&pInst->SSDPThreadID, ssdp_thread, pInst, kThreadPriorityClass) != 0) {
    delete pInst;
    return MBSS_ERR_SYSTEM_API;
  }
  *ppInst = pInst;
  return MBSS_ERR_OK;
}

void MVNseekerd_Close(MVNSEEKERD_INST *pInst) {
  if (pInst == nullptr) return;
  printf("MVNseekerd_Close 0\n");
  if (pInst->SSDPThreadID != 0) {
    pInst->bStop.store(1);
    int sock = pInst->nSSDPSock.load();
    if (sock >= 0) {
      group_membership(sock, IP_DROP_MEMBERSHIP);
      printf("MVNseekerd_Close 0.1\n");
      // Wakes the thread from its receive; the descriptor is closed only after the join, so
      // the thread never reads from a number that may already name something else.
      shutdown(sock, SHUT_RDWR);
      printf("MVNseekerd_Close 0.2\n");
    }
    pthread_join(pInst->SSDPThreadID, nullptr);
    printf("MVNseekerd_Close 0.3\n");
    pInst->SSDPThreadID = 0;
    sock = pInst->nSSDPSock.exchange(-1);
    if (sock >= 0) close(sock);
  }
  printf("MVNseekerd_Close 1\n");
  delete pInst;
}
