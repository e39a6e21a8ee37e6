// The board's web server: writes the web root and lighttpd's configuration into the board and
// runs, watches and stops the board's lighttpd.
#include "web_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/netif.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "board_procs.h"
#include "seekerd/mvn_seekerd.h"

namespace simweb {
namespace {

// How long start waits for lighttpd to accept connections, and stop for it to end, ms.
constexpr int kStartWaitMs = 5000;
constexpr int kStopWaitMs = 5000;
// Limits of the web server for slow and idle clients (see lighttpd_conf).
constexpr int kMaxConnections = 512;
constexpr int kReadIdleS = 10;
constexpr int kKeepAliveIdleS = 5;
constexpr int kRequestHeadBytes = 4096;

std::string pid_file() { return board::private_path("web.pid"); }
std::string port_file() { return board::private_path("web.port"); }

// Escapes text for an XML element.
std::string xml_text(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Quotes text for a lighttpd configuration string.
std::string conf_str(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int write_text(const std::string &host_path, const std::string &text, std::string *err) {
  std::string tmp = host_path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    *err = host_path + ": " + strerror(errno);
    return -1;
  }
  if (rename(tmp.c_str(), host_path.c_str()) != 0) {
    *err = host_path + ": " + strerror(errno);
    return -1;
  }
  return 0;
}

// The recordings page: its program into cgi-bin (a link, as the streamer) and its static files
// (from bin_dir/recpage-www) into the web root, when the build has them.
int install_recordings_page(const std::string &bin_dir, const std::string &www, std::string *err) {
  const std::string prog = bin_dir + "/recpage";
  if (access(prog.c_str(), X_OK) != 0) return 0;
  // The link itself, not where it points (the board resolves links inside its root).
  std::string link = plat_path((www + "/cgi-bin").c_str()) + "/recpage";
  unlink(link.c_str());
  if (symlink(prog.c_str(), link.c_str()) != 0) {
    *err = link + ": " + strerror(errno);
    return -1;
  }
  for (const char *f : {"recordings.html", "recordings.js", "recordings.css"}) {
    std::ifstream in(bin_dir + "/recpage-www/" + f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in || write_text(plat_path((www + "/" + f).c_str()), ss.str(), err)) {
      if (err->empty()) *err = bin_dir + "/recpage-www/" + f + ": cannot read (build the recpage target)";
      return -1;
    }
  }
  return 0;
}

int make_dirs(const std::string &dev_path, std::string *err) {
  std::string sofar;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dev_path.find('/', pos + 1);
    sofar = dev_path.substr(0, pos);
    if (plat_mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
      *err = sofar + ": " + strerror(errno);
      return -1;
    }
  }
  return 0;
}

// True when lighttpd with this board's configuration runs as pid.
bool is_our_server(pid_t pid) {
  return standins::process_alive(pid) &&
         standins::process_cmdline(pid).find(plat_path(kConfPath)) != std::string::npos;
}

bool accepts(const std::string &bind, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, bind == "0.0.0.0" ? "127.0.0.1" : bind.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

std::string tail_of(const std::string &host_path) {
  std::ifstream in(host_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 600 ? s.substr(s.size() - 600) : s;
}

}  // namespace

std::string description_xml(const std::string &uuid) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
         "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
         "  <device>\n"
         "    <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>\n"
         "    <friendlyName>Roadlens</friendlyName>\n"
         "    <manufacturer>Morvenlab</manufacturer>\n"
         "    <modelDescription>Roadlens dash camera</modelDescription>\n"
         "    <modelName>Roadlens QM730G-HD</modelName>\n"
         "    <modelNumber>1.000</modelNumber>\n"
         "    <UDN>uuid:" + xml_text(uuid) + "</UDN>\n"
         "    <presentationURL>/</presentationURL>\n"
         "  </device>\n"
         "</root>\n";
}

std::string index_html() {
  return "<!DOCTYPE html>\n"
         "<html><head><meta charset=\"utf-8\"><title>Roadlens live view</title>\n"
         "<style>html,body{margin:0;background:#000}img{display:block}</style></head>\n"
         "<body><img id=\"live\" src=\"/cgi-bin/mjpegcast\" alt=\"Roadlens live view\"></body>"
         "</html>\n";
}

std::string lighttpd_conf(const ConfSettings &s) {
  std::ostringstream c;
  c << "# The board's web server. Written by boardctl at each start; edits are lost.\n"
    << "server.document-root = " << conf_str(s.doc_root) << "\n"
    << "server.bind = " << conf_str(s.bind) << "\n"
    << "server.port = " << s.port << "\n"
    << "server.errorlog = " << conf_str(s.error_log) << "\n"
    << "server.breakagelog = " << conf_str(s.cgi_log) << "\n"
    << "server.modules = (\"mod_access\", \"mod_setenv\", \"mod_cgi\")\n"
    // The live view is an endless response: hand each part to the client as it comes.
    << "server.stream-response-body = 2\n"
    // Room for many clients at once, so that slow ones (a header line every few seconds) never
    // hold the door for the others; a client that sends nothing for kReadIdleS seconds while its
    // request is not complete, or stays idle between requests for kKeepAliveIdleS, is cut; a
    // request head is at most kRequestHeadBytes (a slow client cannot keep sending for ever).
    << "server.max-connections = " << kMaxConnections << "\n"
    << "server.max-fds = " << kMaxConnections * 4 << "\n"
    << "server.max-read-idle = " << kReadIdleS << "\n"
    << "server.max-keep-alive-idle = " << kKeepAliveIdleS << "\n"
    << "server.max-request-field-size = " << kRequestHeadBytes << "\n"
    << "index-file.names = (\"index.html\")\n"
    << "mimetype.assign = (\".html\" => \"text/html; charset=utf-8\", "
       "\".xml\" => \"text/xml; charset=utf-8\", \".jpg\" => \"image/jpeg\", "
       "\".js\" => \"text/javascript; charset=utf-8\", \".css\" => \"text/css; charset=utf-8\")\n"
    << "url.access-deny = (\"~\", \".tmp\")\n"
    // Programs run only from cgi-bin, directly (no interpreter).
    << "$HTTP[\"url\"] =~ \"^/cgi-bin/\" {\n"
    << "  cgi.assign = (\"\" => \"\")\n"
    << "}\n"
    // Board programs find their board through ROADLENS_ROOT.
    << "setenv.add-environment = (\"ROADLENS_ROOT\" => " << conf_str(s.board_root) << ")\n";
  return c.str();
}

bool own_network_namespace() {
  char mine[64] = "", init[64] = "";
  ssize_t a = readlink("/proc/self/ns/net", mine, sizeof(mine) - 1);
  ssize_t b = readlink("/proc/1/ns/net", init, sizeof(init) - 1);
  if (a > 0 && b > 0) return strcmp(mine, init) != 0;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = true;
  for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (strcmp(i->ifa_name, "lo") != 0 && strcmp(i->ifa_name, "wlan0") != 0) own = false;
  }
  freeifaddrs(list);
  return own;
}

uint16_t free_local_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

std::string board_uuid() {
  char ip[64] = "";
  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  GetAddress("wlan0", ip, mac);
  char uuid[37];
  MVNseekerd_MakeUUID(mac, uuid, sizeof(uuid));
  return uuid;
}

Status status() {
  Status st;
  std::ifstream pf(pid_file());
  long pid = 0;
  if (!(pf >> pid) || !is_our_server(static_cast<pid_t>(pid))) return st;
  st.running = true;
  st.pid = static_cast<pid_t>(pid);
  std::ifstream portf(port_file());
  unsigned port = 0;
  portf >> port >> st.bind;
  st.port = static_cast<uint16_t>(port);
  return st;
}

int start(const std::string &bin_dir, uint16_t port, Status *st, std::string *err) {
  Status now = status();
  if (now.running) {
    *err = "the web server runs already (pid " + std::to_string(now.pid) + ", port " +
           std::to_string(now.port) + ")";
    return -1;
  }
  std::string streamer = bin_dir + "/mjpegcast";
  if (access(streamer.c_str(), X_OK) != 0) {
    *err = streamer + ": " + strerror(errno) + " (build the mjpegcast target)";
    return -1;
  }

  std::string bind = "127.0.0.1";
  if (own_network_namespace()) {
    bind = "0.0.0.0";  // the camera answers on its Wi-Fi address
    if (port == 0) port = kCameraPort;
  } else if (port == 0) {
    port = free_local_port();
    if (port == 0) {
      *err = std::string("no free port: ") + strerror(errno);
      return -1;
    }
  }

  const std::string www = kWebRoot;
  if (make_dirs(www + "/cgi-bin", err) || make_dirs("/etc/lighttpd", err) ||
      make_dirs(kLogDir, err))
    return -1;
  if (write_text(plat_path((www + "/index.html").c_str()), index_html(), err) ||
      write_text(plat_path((www + "/roadlens_desc.xml").c_str()), description_xml(board_uuid()),
                 err))
    return -1;
  // The link itself, not where it points (the board resolves links inside its root).
  std::string link = plat_path((www + "/cgi-bin").c_str()) + "/mjpegcast";
  unlink(link.c_str());
  if (symlink(streamer.c_str(), link.c_str()) != 0) {
    *err = link + ": " + strerror(errno);
    return -1;
  }
  if (install_recordings_page(bin_dir, www, err)) return -1;
  ConfSettings cs;
  cs.doc_root = plat_path(kWebRoot);
  cs.error_log = plat_path((std::string(kLogDir) + "/error.log").c_str());
  cs.cgi_log = plat_path((std::string(kLogDir) + "/cgi.log").c_str());
  cs.board_root = board::root();
  cs.bind = bind;
  cs.port = port;
  std::string conf = plat_path(kConfPath);
  if (write_text(conf, lighttpd_conf(cs), err)) return -1;

  std::string console = plat_path((std::string(kLogDir) + "/console.log").c_str());
  pid_t pid = fork();
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(errno);
    return -1;
  }
  if (pid == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
    execlp("lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
    fprintf(stderr, "lighttpd: %s (install the lighttpd package)\n", strerror(errno));
    _exit(127);
  }

  bool ready = false;
  for (int waited = 0; waited < kStartWaitMs && !ready; waited += 20) {
    int wst;
    if (waitpid(pid, &wst, WNOHANG) == pid) {
      *err = "lighttpd ended at start:\n" + tail_of(console) + tail_of(cs.error_log);
      return -1;
    }
    ready = accepts(bind, port);
    if (!ready) usleep(20 * 1000);
  }
  if (!ready) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    *err = "lighttpd did not accept connections on port " + std::to_string(port) + ":\n" +
           tail_of(cs.error_log);
    return -1;
  }
  std::string e2;
  write_text(pid_file(), std::to_string(pid) + "\n", &e2);
  write_text(port_file(), std::to_string(port) + " " + bind + "\n", &e2);
  // A board process: the board's reboot and killall end it like the device's own.
  write_text(board::private_path(("proc/" + std::to_string(pid)).c_str()), "lighttpd\n", &e2);
  st->running = true;
  st->pid = pid;
  st->port = port;
  st->bind = bind;
  return 0;
}

int stop(std::string *err) {
  Status st = status();
  unlink(pid_file().c_str());
  unlink(port_file().c_str());
  if (!st.running) return 0;
  unlink(board::private_path(("proc/" + std::to_string(st.pid)).c_str()).c_str());
  if (!standins::end_process(st.pid, kStopWaitMs)) {
    *err = "lighttpd (pid " + std::to_string(st.pid) + ") did not end";
    return -1;
  }
  return 0;
}

}  // namespace simweb
