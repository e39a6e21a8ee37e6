// The responder's parts without a socket: the M-SEARCH parser, the replies byte for byte, the
// UUID, the pool of pending destinations and the argument checks of MVNseekerd_Open.
#include "seekerd/mvn_seekerd.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>

namespace {

// Each parser case hands a C string to SSDP_SEARCH_Parsing and compares the result, the target
// and, for accepted input, the MX value. The reply and pool tests start from a zeroed instance
// that init_inst fills, because the pool has to be set up before a searcher is queued. A searcher
// then goes from queue to take to free, while waiting() reads the queue without changing it. The
// log limiter gets its time as an argument, so its windows are tested without waiting.
const std::string kSearchAll =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\n"
    "ST: ssdp:all\r\n"
    "\r\n";

// The target goes in unchecked, so callers can pass an empty, unknown or padded one. The default
// MX of 2 is the value the table expects for rows built here.
std::string search(const std::string &st, int mx = 2) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " +
         std::to_string(mx) + "\r\nST: " + st + "\r\n\r\n";
}

// One row of the table. A row that is not accepted has its mx ignored, so the 0 written there is
// just a filler.
struct ParseCase {
  const char *what;
  std::string datagram;
  MVNBB_SRCH_TARGET target;  // PST_NOT_DEFINED: not accepted
  int mx;
};

TEST(SsdpSearchParsing, TableOfSearches) {
  // With its name and line end this line is 12 + 600 + 2 = 614 bytes. It stands before the needed
  // headers, so the parser has to get past it to accept the search.
  const std::string longLine = "USER-AGENT: " + std::string(600, 'x') + "\r\n";
  // In accepted rows an MX that is absent or no number is expected as 0. The padded target is the
  // 15 characters of upnp:rootdevice plus 585 blanks, 600 in all, and must still match.
  const ParseCase cases[] = {
      {"complete search for all", kSearchAll, PST_SSDP_ALL, 3},
      {"root device", search("upnp:rootdevice"), PST_ROOT_DEVICE, 2},
      {"media server 1", search("urn:schemas-upnp-org:device:MediaServer:1"), PST_MEDIA_SERVER_1, 2},
      {"content directory 1", search("urn:schemas-upnp-org:service:ContentDirectory:1"),
       PST_CONTENT_DIRECTORY, 2},
      {"lower-case request line and header names",
       "m-search * http/1.1\r\nhost: 239.255.255.250:1900\r\nman: \"ssdp:discover\"\r\nmx: 1\r\n"
       "st: upnp:rootdevice\r\n\r\n",
       PST_ROOT_DEVICE, 1},
      {"mixed-case headers as GUPnP writes them",
       "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\n"
       "ST: ssdp:all\r\nMX: 5\r\nUser-Agent: test\r\n\r\n",
       PST_SSDP_ALL, 5},
      {"no empty line after the last header",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n"
       "ST: ssdp:all",
       PST_SSDP_ALL, 3},
      {"last header ends without the empty line",
       "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nHOST: 239.255.255.250:1900\r\n"
       "MAN: \"ssdp:discover\"\r\n",
       PST_SSDP_ALL, 0},
      {"MX that is no number",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: x\r\n"
       "ST: ssdp:all\r\n\r\n",
       PST_SSDP_ALL, 0},
      {"600-character header line before the others",
       "M-SEARCH * HTTP/1.1\r\n" + longLine +
           "HOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n",
       PST_SSDP_ALL, 0},
      {"600-character target line (known target, long tail)",
       search("upnp:rootdevice" + std::string(585, ' ')), PST_ROOT_DEVICE, 2},
      // Not accepted.
      {"host line without the blank after the colon",
       "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
       "ST: ssdp:all\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"no host line",
       "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ssdp:all\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"host line for another group",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.251:1900\r\nMAN: \"ssdp:discover\"\r\n"
       "ST: ssdp:all\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"no discovery line",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMX: 3\r\nST: ssdp:all\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"discovery line without quotes",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: ssdp:discover\r\n"
       "ST: ssdp:all\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"no target line",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"media server version 2", search("urn:schemas-upnp-org:device:MediaServer:2"),
       PST_NOT_DEFINED, 0},
      {"unknown target", search("urn:schemas-upnp-org:device:MediaRenderer:1"), PST_NOT_DEFINED,
       0},
      {"empty target", search(""), PST_NOT_DEFINED, 0},
      {"target line without the blank",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
       "ST:ssdp:all\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"headers after the empty line are not read",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\nMAN: \"ssdp:discover\"\r\n"
       "ST: ssdp:all\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"line ends without CR", "M-SEARCH * HTTP/1.1\nHOST: 239.255.255.250:1900\n"
                               "MAN: \"ssdp:discover\"\nST: ssdp:all\n\n",
       PST_NOT_DEFINED, 0},
      {"advertisement instead of a search",
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
       "ST: ssdp:all\r\n\r\n",
       PST_NOT_DEFINED, 0},
      {"a reply instead of a search", "HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n", PST_NOT_DEFINED,
       0},
      {"request line cut short", "M-SEARCH * HTTP/1", PST_NOT_DEFINED, 0},
      {"empty datagram", "", PST_NOT_DEFINED, 0},
  };
  for (const ParseCase &c : cases) {
    // The start value is one that no rejected row expects, so a parser that left the target
    // unwritten on rejection would be caught.
    MVNBB_SRCH_TARGET target = PST_CONTENT_DIRECTORY;
    // No row expects -1, so an accepted search that did not set MX fails the comparison below.
    int mx = -1;
    // The parser is given no length: the terminating zero marks the end of the datagram.
    int accepted = SSDP_SEARCH_Parsing(c.datagram.c_str(), &target, &mx);
    EXPECT_EQ(accepted, c.target != PST_NOT_DEFINED ? 1 : 0) << c.what;
    EXPECT_EQ(target, c.target) << c.what;
    // MX is compared for accepted searches alone; what a rejected one leaves in it is not part of
    // the contract tested here.
    if (accepted) {
      EXPECT_EQ(mx, c.mx) << c.what;
    }
  }
}

// Every cut of a complete search is parsed without harm, and accepted exactly when the target
// line (the last one needed) is whole.
TEST(SsdpSearchParsing, EveryTruncationOfASearch) {
  // The value is part of the text searched for because "HOST: " also contains "ST: ". The target
  // line starts at byte 78 and is 12 long, so needed is 90: cuts of 0 to 89 bytes must fail and
  // those of 90 to 94 must pass.
  const size_t needed = kSearchAll.find("ST: ssdp:all") + strlen("ST: ssdp:all");
  // The bound is inclusive so that the uncut search is tried as well.
  for (size_t len = 0; len <= kSearchAll.size(); len++) {
    std::string cut = kSearchAll.substr(0, len);
    MVNBB_SRCH_TARGET target;
    int mx;
    EXPECT_EQ(SSDP_SEARCH_Parsing(cut.c_str(), &target, &mx), len >= needed ? 1 : 0)
        << "first " << len << " bytes";
  }
}

// Random bytes, and a valid search with random bytes overwritten, never crash the parser and
// are accepted only when all three needed lines survived.
TEST(SsdpSearchParsing, BinaryJunk) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 2000; i++) {
    std::string junk(rng() % 4000, '\0');
    // The result is 1 to 255 and never 0, since a zero byte would end the C string early and leave
    // the rest of the junk unparsed.
    for (char &ch : junk) ch = static_cast<char>(rng() % 255 + 1);
    MVNBB_SRCH_TARGET target;
    int mx;
    EXPECT_EQ(SSDP_SEARCH_Parsing(junk.c_str(), &target, &mx), 0);
    EXPECT_EQ(target, PST_NOT_DEFINED);

    std::string mutated = kSearchAll;
    // One byte is replaced. It may land in the MX line or even be replaced by itself, so
    // acceptance cannot be predicted; what must hold is that an accepted search still has its own
    // target.
    size_t at = rng() % mutated.size();
    mutated[at] = static_cast<char>(rng() % 255 + 1);
    int accepted = SSDP_SEARCH_Parsing(mutated.c_str(), &target, &mx);
    if (accepted) {
      EXPECT_EQ(target, PST_SSDP_ALL);
    }
  }
}

// Sets the fields the replies are built from and prepares the pool. The instance must be zeroed by
// the caller, and strcpy checks no length, so ip has to fit arIFAddr.
void init_inst(MVNSEEKERD_INST &inst, const char *ip) {
  strcpy(inst.arIFAddr, ip);
  inst.uwHTTPPort = 80;
  const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  MVNseekerd_MakeUUID(mac, inst.arUUID, sizeof(inst.arUUID));
  // The reply test expects this text unchanged in the Name line, so BuildReply must not encode it
  // again.
  strcpy(inst.arName, "Um9hZGxlbnM=");
  MVNseekerd_InitDstPool(&inst);
}

TEST(SeekerdReply, ByteForByte) {
  MVNSEEKERD_INST inst{};
  init_inst(inst, "192.168.1.5");
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string tail =
      "Cache-Control:max-age=900\r\nServer:Morvenlab-Roadlens/1.0 UPnP/1.0 UPnP-Device-Host/1.0\r\n";
  // The first four groups are fixed and the last is the MAC from init_inst in lower-case hex: 00
  // 1A 2B 3C 4D 5E becomes 001a2b3c4d5e.
  const std::string uuid = "7e3f5a21-c730-0000-0000-001a2b3c4d5e";
  const std::string loc = "Location:http://192.168.1.5:80/roadlens_desc.xml\r\n";
  const std::string ms = "urn:schemas-upnp-org:device:MediaServer:1";
  const std::string cd = "urn:schemas-upnp-org:service:ContentDirectory:1";
  // The media server reply differs from the other two in carrying the Name and HTTPPort lines,
  // placed between Server and EXT.
  const std::string msReply = head + "ST:" + ms + "\r\nUSN:uuid:" + uuid + "::" + ms + "\r\n" +
                              loc + tail + "Name:Um9hZGxlbnM=\r\nHTTPPort:80\r\nEXT:\r\n\r\n";
  const struct {
    MVNBB_SRCH_TARGET target;
    std::string reply;
  } cases[] = {
      {PST_ROOT_DEVICE, head + "ST:upnp:rootdevice\r\nUSN:uuid:" + uuid + "::upnp:rootdevice\r\n" +
                            loc + tail + "EXT:\r\n\r\n"},
      {PST_CONTENT_DIRECTORY,
       head + "ST:" + cd + "\r\nUSN:uuid:" + uuid + "::" + cd + "\r\n" + loc + tail + "EXT:\r\n\r\n"},
      {PST_MEDIA_SERVER_1, msReply},
      {PST_SSDP_ALL, msReply},  // a search for all is answered as the media server
  };
  for (const auto &c : cases) {
    char buf[SEEKERD_BUF_SIZE];
    int n = MVNseekerd_BuildReply(&inst, c.target, buf, sizeof(buf));
    // This has to stop the test, because a result of -1 cast to size_t below would ask for a
    // string of enormous length.
    ASSERT_GT(n, 0) << c.target;
    // The string is built from the returned length, so a wrong count shows up as well as a wrong
    // byte.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.reply) << c.target;
  }
  char buf[SEEKERD_BUF_SIZE];
  EXPECT_EQ(MVNseekerd_BuildReply(&inst, PST_NOT_DEFINED, buf, sizeof(buf)), -1);
  // The status, ST and USN lines alone take 17 + 46 + 90 = 153 bytes, so 100 cannot hold the reply
  // and the call must fail as a whole.
  EXPECT_EQ(MVNseekerd_BuildReply(&inst, PST_SSDP_ALL, buf, 100), -1);  // never cut short
}

TEST(SeekerdReply, NoAddressGivesAnEmptyHostAndAZeroUuid) {
  MVNSEEKERD_INST inst{};
  init_inst(inst, "");
  // Replaces the UUID that init_inst made: with no MAC the last group must be twelve zeros while
  // the fixed groups stay.
  MVNseekerd_MakeUUID(nullptr, inst.arUUID, sizeof(inst.arUUID));
  char buf[SEEKERD_BUF_SIZE];
  int n = MVNseekerd_BuildReply(&inst, PST_ROOT_DEVICE, buf, sizeof(buf));
  std::string reply(buf, static_cast<size_t>(n));
  EXPECT_NE(reply.find("Location:http://:80/roadlens_desc.xml\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("USN:uuid:7e3f5a21-c730-0000-0000-000000000000::"), std::string::npos);
}

TEST(SeekerdUuid, LowerCaseHexOfTheMac) {
  // The bytes cover letters, which must come out in lower case, a value below 0x10 that needs its
  // leading zero, and 0xFF.
  const uint8_t mac[6] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0xFF};
  // 36 characters and the terminating zero.
  char uuid[37];
  MVNseekerd_MakeUUID(mac, uuid, sizeof(uuid));
  EXPECT_STREQ(uuid, "7e3f5a21-c730-0000-0000-abcdef0123ff");
}

// Searchers waiting in the pool, in queue order.
std::string waiting(MVNSEEKERD_INST &inst) {
  std::string s;
  // Follows the links from the head without taking anything out. Each entry ends in a blank, which
  // is why the expected strings do too.
  for (MVNBB_SRCH_DST *d = inst.pSDAllocHead; d != nullptr; d = d->pNext)
    s += std::string(d->arIP) + ":" + std::to_string(d->uwPort) + " ";
  return s;
}

TEST(SeekerdDestinations, DuplicatesAreQueuedOnce) {
  MVNSEEKERD_INST inst{};
  init_inst(inst, "10.0.0.1");
  EXPECT_EQ(MVNseekerd_QueueDst(&inst, "10.0.0.7", 5000, 3, PST_SSDP_ALL, 1), MBSS_ERR_OK);
  // Address and port alone make a duplicate: the different MX and target do not get this one in.
  EXPECT_EQ(MVNseekerd_QueueDst(&inst, "10.0.0.7", 5000, 1, PST_ROOT_DEVICE, 2),
            MBSS_ERR_INVALID_DATA);
  EXPECT_EQ(MVNseekerd_QueueDst(&inst, "10.0.0.7", 5001, 3, PST_SSDP_ALL, 3), MBSS_ERR_OK);
  EXPECT_EQ(MVNseekerd_QueueDst(&inst, "10.0.0.70", 5000, 3, PST_SSDP_ALL, 4), MBSS_ERR_OK);
  EXPECT_EQ(waiting(inst), "10.0.0.7:5000 10.0.0.7:5001 10.0.0.70:5000 ");

  MVNBB_SRCH_DST *d = MVNseekerd_TakeDst(&inst);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->arIP, "10.0.0.7");
  EXPECT_EQ(d->uwPort, 5000);
  // MX, target and clock are those of the first request, so the refused duplicate did not
  // overwrite the waiting entry.
  EXPECT_EQ(d->nMX, 3);
  EXPECT_EQ(d->SrchTarget, PST_SSDP_ALL);
  EXPECT_EQ(d->ulRecvClock, 1u);
  MVNseekerd_FreeDst(&inst, d);
  // Once answered, the same searcher may ask again.
  EXPECT_EQ(MVNseekerd_QueueDst(&inst, "10.0.0.7", 5000, 3, PST_ROOT_DEVICE, 5), MBSS_ERR_OK);
  // The new request joins at the end and does not get its former place at the front back.
  EXPECT_EQ(waiting(inst), "10.0.0.7:5001 10.0.0.70:5000 10.0.0.7:5000 ");
}

TEST(SeekerdDestinations, MoreSearchersThanSlots) {
  MVNSEEKERD_INST inst{};
  init_inst(inst, "10.0.0.1");
  for (int i = 0; i < 20; i++) {
    std::string ip = "10.0.1." + std::to_string(i);
    // The addresses differ, so a refusal here can come from a full pool and not from the duplicate
    // check.
    EXPECT_EQ(MVNseekerd_QueueDst(&inst, ip.c_str(), 1900, 1, PST_ROOT_DEVICE, 0),
              i < SEEKERD_MAX_SRCH_DST ? MBSS_ERR_OK : MBSS_ERR_NOT_ENOUGH_MEMORY)
        << ip;
  }
  // First in, first out; the late four were dropped.
  for (int i = 0; i < SEEKERD_MAX_SRCH_DST; i++) {
    MVNBB_SRCH_DST *d = MVNseekerd_TakeDst(&inst);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->arIP), "10.0.1." + std::to_string(i));
    MVNseekerd_FreeDst(&inst, d);
  }
  // An empty queue gives null, which the draining loop below relies on to end.
  EXPECT_EQ(MVNseekerd_TakeDst(&inst), nullptr);

  // The pool keeps all its slots through many rounds of queueing and answering.
  for (int round = 0; round < 50; round++) {
    for (int i = 0; i < SEEKERD_MAX_SRCH_DST; i++) {
      std::string ip = "10.0.2." + std::to_string(i);
      // The round number serves as the port. Every slot must be free again at this point, or one
      // of these calls would fail.
      ASSERT_EQ(MVNseekerd_QueueDst(&inst, ip.c_str(), static_cast<uint16_t>(round), 1,
                                    PST_SSDP_ALL, 0),
                MBSS_ERR_OK);
    }
    // This address is not in the queue, so the error expected is the one for a full pool.
    ASSERT_EQ(MVNseekerd_QueueDst(&inst, "10.0.3.1", 1, 1, PST_SSDP_ALL, 0),
              MBSS_ERR_NOT_ENOUGH_MEMORY);
    int taken = 0;
    while (MVNBB_SRCH_DST *d = MVNseekerd_TakeDst(&inst)) {
      MVNseekerd_FreeDst(&inst, d);
      taken++;
    }
    // Fewer would mean a slot lost on the way through queue, take and free; the next round would
    // then start with a smaller pool.
    ASSERT_EQ(taken, SEEKERD_MAX_SRCH_DST);
  }
}

// Gives MVNseekerd_Open a callback that is not null, so that a refusal comes from the argument
// under test.
void ignore_result(MVNSEEKERD_INST *, int) {}

TEST(SeekerdOpen, RejectsBadArguments) {
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  MVNSEEKERD_INST *inst = nullptr;
  EXPECT_EQ(MVNseekerd_Open(nullptr, "10.0.0.1", 80, mac, "m", "n", "u", "x", ignore_result),
            MBSS_ERR_INVALID_PARAM);
  EXPECT_EQ(MVNseekerd_Open(&inst, "10.0.0.1", 80, mac, "m", "n", "u", "x", nullptr),
            MBSS_ERR_INVALID_PARAM);
  // 41 characters are one set length that must be refused as an address, before the instance is
  // created.
  std::string tooLong(41, '1');
  EXPECT_EQ(MVNseekerd_Open(&inst, tooLong.c_str(), 80, mac, "m", "n", "u", "x", ignore_result),
            MBSS_ERR_INVALID_PARAM);
  // The failed calls must leave the caller's pointer as it was.
  EXPECT_EQ(inst, nullptr);
  MVNseekerd_Close(nullptr);  // nothing to do, no crash
}

// Repeated log lines: a burst per window is printed, the rest counted and reported once the next
// window begins.
TEST(SeekerdLogLimit, BurstThenCountOfLinesLeftOut) {
  MVNSEEKERD_LOG_LIMIT lim;
  unsigned long report = 0;
  // Starting well above zero shows that the first window begins with the first call and not at
  // time 0.
  const uint64_t t0 = 5000000;
  unsigned printed = 0;
  for (int i = 0; i < 1000; i++) {
    if (MVNseekerd_LogAllowed(&lim, t0 + static_cast<uint64_t>(i), &report)) printed++;
    // While the window lasts nothing is reported, even though lines are already being left out.
    ASSERT_EQ(report, 0u) << i;
  }
  EXPECT_EQ(printed, SEEKERD_LOG_BURST);
  // The next window: the count of the last one comes with its first line.
  EXPECT_TRUE(MVNseekerd_LogAllowed(&lim, t0 + SEEKERD_LOG_WINDOW_MS, &report));
  // All 1000 calls, at t0 to t0 + 999 ms, fell into one window; those beyond the burst are the
  // ones left out.
  EXPECT_EQ(report, 1000u - SEEKERD_LOG_BURST);
  // A quiet window after that has nothing to report.
  EXPECT_TRUE(MVNseekerd_LogAllowed(&lim, t0 + 3 * SEEKERD_LOG_WINDOW_MS, &report));
  EXPECT_EQ(report, 0u);
}

}  // namespace

