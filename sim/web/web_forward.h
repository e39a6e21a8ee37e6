// A forward from a port of the PC into the board's network: the board keeps its own network
// namespace (its Wi-Fi address, discovery, the camera's web server on port 80), and the PC's browser
// reaches that web server through a port on the PC's 127.0.0.1.
//
// The forwarder is a small process of the PC, started by `boardctl web forward` in the PC's network:
// it listens there on 127.0.0.1 only (never on an outside address), then enters the network namespace
// of the board's web server (and the user namespace that owns it, for a board made without root) and
// relays each connection to the web server's port on the board's own 127.0.0.1. It ends with
// `boardctl web forward stop` or once the board root is gone. Its pid and port are kept in the
// board's private file "web.forward".
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace simweb {

struct Forward {
  bool running = false;
  pid_t pid = 0;
  uint16_t port = 0;  // on the PC's 127.0.0.1
};

// The forward of the board ROADLENS_ROOT names, if one runs.
Forward forward_status();

// Starts the forward to the board's running web server on `port` (0: a free port) and returns once
// it accepts connections. *same_net: the caller already shares the web server's network (nothing
// is started; the web server's own address serves). 0, or -1 with a message in *err.
int forward_start(uint16_t port, Forward *out, bool *same_net, std::string *err);

// Ends the forward; 0 when none runs after.
int forward_stop(std::string *err);

}  // namespace simweb
