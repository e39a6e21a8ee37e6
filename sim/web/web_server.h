// The board's web server: a real lighttpd serving the board's web root, with the live-view
// streamer as a CGI program and the device description that the discovery responder announces.
//
// Layout in the board (device paths):
//   /var/www/index.html              live-view page (shows /cgi-bin/mjpegcast)
//   /var/www/roadlens_desc.xml       UPnP device description of the camera
//   /var/www/cgi-bin/mjpegcast       the streamer program (link to the built program)
//   /etc/lighttpd/lighttpd.conf      the server's configuration, written at each start
//   /var/log/lighttpd/error.log      the server's own log
//   /var/log/lighttpd/cgi.log        what CGI programs (the streamer) write to standard error
// The running server's process id and port are kept in the board's private files "web.pid" and
// "web.port".
//
// lighttpd inherits the IPC namespace of whoever starts it, so the streamer it runs reads the
// live-view segments of the AV server of the same board.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace simweb {

// Web root, configuration and log of the board's web server (device paths).
constexpr const char *kWebRoot = "/var/www";
constexpr const char *kConfPath = "/etc/lighttpd/lighttpd.conf";
constexpr const char *kLogDir = "/var/log/lighttpd";
// Port of the camera's web server: the one the discovery responder announces.
constexpr uint16_t kCameraPort = 80;

// The UPnP device description of the camera with the given device UUID (without "uuid:").
std::string description_xml(const std::string &uuid);
// The live-view page.
std::string index_html();

struct ConfSettings {
  std::string doc_root;    // host path of the web root
  std::string error_log;   // host path of the server's log
  std::string cgi_log;     // host path of the log of the CGI programs' standard error
  std::string board_root;  // host path of the board root, handed to CGI programs
  std::string bind;        // address to listen on
  uint16_t port = 0;
};
// The lighttpd configuration text.
std::string lighttpd_conf(const ConfSettings &s);

// True when this process has a network namespace of its own (the board's), not the PC's: the
// namespace differs from init's where that can be read, else no interface but lo and wlan0
// carries an IPv4 address.
bool own_network_namespace();
// A TCP port on 127.0.0.1 that is free right now, or 0.
uint16_t free_local_port();

// The device UUID the responder derives from wlan0's MAC (zeros when wlan0 has none).
std::string board_uuid();

struct Status {
  bool running = false;
  pid_t pid = 0;
  uint16_t port = 0;
  std::string bind;
};

// Writes the web root and the configuration into the board and starts lighttpd in the
// background; returns once it accepts connections. port 0 picks: 80 in the board's own
// network namespace (listening on all addresses), else a free port on 127.0.0.1.
// bin_dir is where the built programs (mjpegcast) are. Returns 0, or -1 with a message in *err.
int start(const std::string &bin_dir, uint16_t port, Status *st, std::string *err);
// Stops the board's lighttpd (SIGTERM, then SIGKILL after 5 s). 0 when it is not running after.
int stop(std::string *err);
// Whether the board's lighttpd runs, and where.
Status status();

}  // namespace simweb
