// Test double of the AV server: answers the control queue from a thread of the test process.
#include "fake_av_server.h"

#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <unistd.h>

#include "platform/plat.h"

TestBoard &avlink_board() {
  static TestBoard b;
  return b;
}

FakeAvServer::FakeAvServer(std::function<bool(MsgBody_t *)> handler) : handler_(std::move(handler)) {
  int fd = plat_open("/dev/cmem", O_RDWR | O_CREAT, 0666);
  if (fd >= 0) {
    if (ftruncate(fd, kPhys + kSize) == 0) {
      void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kPhys);
      if (p != MAP_FAILED) area_ = static_cast<uint8_t *>(p);
    }
    plat_close(fd);
  }
  qid_ = msgget(VIDRA_MSG_KEY, IPC_CREAT | 0666);
  thread_ = std::thread([this] { loop(); });
}

FakeAvServer::~FakeAvServer() {
  // A quit request ends the loop; then the queue goes, so that the next test starts clean.
  MSG_BUF m;
  memset(&m, 0, sizeof(m));
  m.Des = VIDRA_SERVER_ID;
  m.body.cmd = -12345;
  msgsnd(qid_, &m, VIDRA_MSG_BODY, 0);
  thread_.join();
  msgctl(qid_, IPC_RMID, nullptr);
  if (area_ != nullptr) munmap(area_, kSize);
}

void FakeAvServer::loop() {
  MSG_BUF m;
  for (;;) {
    if (msgrcv(qid_, &m, VIDRA_MSG_BODY, VIDRA_SERVER_ID, 0) < 0) return;
    if (m.body.cmd == -12345) return;
    requests_++;
    if (m.body.cmd == MSG_CMD_GET_MEM) {
      // The fake area, unless the handler answers otherwise.
      m.body.mem_info.addr = kPhys;
      m.body.mem_info.size = kSize;
      m.body.ret = 0;
    }
    if (!handler_(&m.body)) continue;
    if (m.body.Src <= 0) continue;
    m.Des = m.body.Src;
    msgsnd(qid_, &m, VIDRA_MSG_BODY, 0);
  }
}
