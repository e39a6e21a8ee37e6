// Test double of the AV server inside the test process: a thread that answers the control queue
// with whatever the test's handler says, so that every answer the client maps can be produced.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <thread>

#include "test_board.h"
#include "vidra_msg.h"

// The one board of the test program: the platform keeps the board it has mapped for the process.
TestBoard &avlink_board();

class FakeAvServer {
 public:
  // Physical address and size of the fake frame area (in the board's /dev/cmem file).
  static constexpr uint32_t kPhys = 0x00100000;
  static constexpr uint32_t kSize = 0x00010000;

  // `handler` fills the reply's body (ret, frame_info, ...) and returns false for no reply.
  explicit FakeAvServer(std::function<bool(MsgBody_t *)> handler);
  ~FakeAvServer();
  // The fake frame area, as the server writes it.
  uint8_t *area() { return area_; }
  int requests() const { return requests_.load(); }

 private:
  void loop();
  std::function<bool(MsgBody_t *)> handler_;
  int qid_ = -1;
  uint8_t *area_ = nullptr;
  std::atomic<int> requests_{0};
  std::thread thread_;
};
