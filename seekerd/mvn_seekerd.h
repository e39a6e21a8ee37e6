// SSDP discovery responder: answers M-SEARCH requests on 239.255.255.250:1900 with a unicast
// HTTP-over-UDP reply that tells the searcher where the camera's device description lives.
//
// One server instance per process. MVNseekerd_Open starts the server thread, which owns the
// socket, the receive and send buffers and the destination lists; MVNseekerd_Close stops it and
// frees the instance. Close must not be called from a signal handler (it joins the thread).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Result codes.
enum MBSS_ERROR {
  MBSS_ERR_OK = 0,
  MBSS_ERR_INVALID_DATA = 1,
  MBSS_ERR_INVALID_PARAM = 2,
  MBSS_ERR_NOT_ENOUGH_MEMORY = 3,
  MBSS_ERR_SYSTEM_API = 4,
  MBSS_ERR_NETWORK = 5,
  MBSS_ERR_NOT_DEFINED = 6,
};

// What a search asks for.
enum MVNBB_SRCH_TARGET {
  PST_NOT_DEFINED = 0,
  PST_ROOT_DEVICE = 1,
  PST_MEDIA_SERVER_1 = 2,
  PST_SSDP_ALL = 3,
  PST_CONTENT_DIRECTORY = 4,
};

// SSDP group and port.
constexpr const char *SSDP_GROUP_ADDR = "239.255.255.250";
constexpr uint16_t SSDP_PORT = 1900;
// Path of the device description on the web server, announced in every reply.
constexpr const char *SEEKERD_DESC_PATH = "/roadlens_desc.xml";
// Size of the receive and of the send buffer, bytes.
constexpr size_t SEEKERD_BUF_SIZE = 4000;
// Number of reply destinations that can wait at once.
constexpr int SEEKERD_MAX_SRCH_DST = 16;
// Longest interface address accepted, characters.
constexpr size_t SEEKERD_MAX_IFADDR = 40;
// Capacity of each description string field, bytes (99 characters and the terminator).
constexpr size_t SEEKERD_STR_SIZE = 100;

// A searcher waiting for its reply.
struct MVNBB_SRCH_DST {
  char arIP[40];               // dotted IPv4 address of the searcher
  uint16_t uwPort;             // its UDP port, host order
  int nMX;                     // MX of the request, s (recorded, not used for scheduling)
  MVNBB_SRCH_TARGET SrchTarget;
  uint64_t ulRecvClock;        // time of receipt, ms since 1970 UTC
  MVNBB_SRCH_DST *pNext;
};

struct MVNSEEKERD_INST;
// Called once when the server thread ends, with the instance and the thread's result
// (0 after a stop request, MBSS_ERR_SYSTEM_API or MBSS_ERR_NOT_DEFINED on a socket failure).
typedef void (*MVNSEEKERD_CALLBACK)(MVNSEEKERD_INST *pInst, int nErrCode);

struct MVNSEEKERD_INST {
  uint16_t uwPort;                    // not used by the responder
  std::atomic<int> nSSDPSock;         // UDP socket, -1 when closed
  pthread_t SSDPThreadID;             // server thread, 0 when not running
  std::atomic<uint8_t> bStop;         // stop request for the thread
  char arIFAddr[SEEKERD_MAX_IFADDR + 1];  // dotted IPv4 address of the Wi-Fi interface
  uint16_t uwHTTPPort;                // web server port announced in replies
  uint8_t arMAC[6];                   // MAC address of the Wi-Fi interface
  char arModelName[SEEKERD_STR_SIZE];
  char arModelNumber[SEEKERD_STR_SIZE];
  char arModelURL[SEEKERD_STR_SIZE];
  char arName[SEEKERD_STR_SIZE];      // sent in media server replies
  MVNSEEKERD_CALLBACK MVNseekerdCallback;
  char arUUID[37];                    // device UUID text
  MVNBB_SRCH_DST arSrchDst[SEEKERD_MAX_SRCH_DST];
  MVNBB_SRCH_DST *pSDAllocHead, *pSDAllocTail;  // FIFO of destinations waiting for a reply
  MVNBB_SRCH_DST *pSDFreeHead, *pSDFreeTail;    // free list of the pool
};

// Starts the responder. pIFAddr is the dotted address announced in Location (may be empty),
// pMAC the six bytes the UUID is made from. On success *ppInst holds the running instance.
MBSS_ERROR MVNseekerd_Open(MVNSEEKERD_INST **ppInst, const char *pIFAddr, uint16_t uwHTTPPort,
                           const uint8_t *pMAC, const char *pModelName, const char *pModelNumber,
                           const char *pModelURL, const char *pName, MVNSEEKERD_CALLBACK callback);

// Stops the server thread (within about 100 ms), closes the socket and frees the instance.
// Nothing for a null instance.
void MVNseekerd_Close(MVNSEEKERD_INST *pInst);

// ---- parts of the responder, exposed for its tests ---------------------------------------------

// Writes the device UUID for a MAC into out (at least 37 bytes).
void MVNseekerd_MakeUUID(const uint8_t *pMAC, char *out, size_t outSize);

// Parses one zero-terminated datagram as an M-SEARCH. Returns 1 and fills *pTarget and *pMX
// when the search is accepted (request line, host line, discovery line and a known target);
// else 0 with *pTarget = PST_NOT_DEFINED.
int SSDP_SEARCH_Parsing(const char *pData, MVNBB_SRCH_TARGET *pTarget, int *pMX);

// Builds the reply for a target into buf. Returns its length in bytes, or -1 for a target that
// has no reply or a buffer too small.
int MVNseekerd_BuildReply(const MVNSEEKERD_INST *pInst, MVNBB_SRCH_TARGET target, char *buf,
                          size_t bufSize);

// Resets the destination pool: every destination on the free list, none waiting.
void MVNseekerd_InitDstPool(MVNSEEKERD_INST *pInst);
// Queues a destination unless the same address and port already wait or no slot is free.
// Returns MBSS_ERR_OK when queued, MBSS_ERR_INVALID_DATA for a duplicate,
// MBSS_ERR_NOT_ENOUGH_MEMORY when all slots are in use.
MBSS_ERROR MVNseekerd_QueueDst(MVNSEEKERD_INST *pInst, const char *pIP, uint16_t uwPort, int nMX,
                               MVNBB_SRCH_TARGET target, uint64_t ulRecvClock);
// Takes the first waiting destination, or nullptr when none waits.
MVNBB_SRCH_DST *MVNseekerd_TakeDst(MVNSEEKERD_INST *pInst);
// Returns a destination to the free list.
void MVNseekerd_FreeDst(MVNSEEKERD_INST *pInst, MVNBB_SRCH_DST *pDst);

// Rate limit of the responder's repeated log lines (one per reply sent or lost): at most
// SEEKERD_LOG_BURST lines in each SEEKERD_LOG_WINDOW_MS; the rest are counted, and the count is
// printed as "seekerd: N lines left out" when the next window begins or the server ends.
constexpr unsigned SEEKERD_LOG_BURST = 20;
constexpr uint64_t SEEKERD_LOG_WINDOW_MS = 10000;
struct MVNSEEKERD_LOG_LIMIT {
  uint64_t window_start = 0;
  unsigned printed = 0;
  unsigned long left_out = 0;
};
// True when a line may be printed at `now_ms`. *report is set to the number of lines left out of
// the window that just ended (0 when none), to be printed before the line.
bool MVNseekerd_LogAllowed(MVNSEEKERD_LOG_LIMIT *lim, uint64_t now_ms, unsigned long *report);
