// The forward from the PC's 127.0.0.1 into the board's network (see web_forward.h).
#include "web/web_forward.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <vector>

#include "platform/board.h"
#include "web/web_server.h"

namespace simweb {
namespace {

constexpr const char *kProcName = "web-forward";
// With both buffers of every connection full, 64 * 2 * 64 KiB = 8 MiB wait in memory. At the limit
// relay stops polling the listener, and new clients stay in its backlog.
constexpr size_t kMaxConnections = 64;
constexpr size_t kBufBytes = 64 * 1024;  // per direction of a connection
constexpr int kWatchMs = 1000;           // how often the board root's presence is checked (PC time)

// Holds one line with pid and port, such as "4321 8080".
std::string forward_file() { return board::private_path("web.forward"); }

// The recorded pid may belong to another process by now, so the name that forwarder sets must
// match too.
bool is_forwarder(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return pid > 0 && std::getline(comm, name) && name == kProcName;
}

// Equal inode numbers mean the same namespace; 0 means the path could not be read.
ino_t ns_inode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One relayed connection: the PC's client and the board's web server.
struct Pipe {
  int fd[2];                 // 0: client, 1: server
  std::string buf[2];        // bytes read from fd[i], waiting to be written to the other
  bool eof[2] = {false, false};
  bool shut[2] = {false, false};  // write side of fd[i] shut down
};

// Pipe has no destructor that closes its sockets, so this must run before one is dropped.
void close_pipe(Pipe *p) {
  close(p->fd[0]);
  close(p->fd[1]);
}

// Moves what can move without blocking; false when the connection is over.
bool pump(Pipe *p, short revents[2]) {
  for (int i = 0; i < 2; i++) {
    const int o = 1 - i;
    if ((revents[i] & (POLLIN | POLLHUP | POLLERR)) && !p->eof[i] && p->buf[i].size() < kBufBytes) {
      char tmp[16384];
      // The free room caps the read, so the buffer never passes kBufBytes: with 60000 bytes
      // waiting, at most 5536 are read.
      ssize_t n = read(p->fd[i], tmp, std::min(sizeof tmp, kBufBytes - p->buf[i].size()));
      if (n > 0) p->buf[i].append(tmp, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) p->eof[i] = true;
    }
    if (!p->buf[i].empty()) {
      // A partial send leaves the rest in the buffer, and relay then polls for POLLOUT.
      ssize_t n = send(p->fd[o], p->buf[i].data(), p->buf[i].size(), MSG_NOSIGNAL);
      if (n > 0) p->buf[i].erase(0, static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    // Passes a half-close on, but only after the last waiting byte: when the client ends its
    // sending, the server sees the end of input and can still answer.
    if (p->eof[i] && p->buf[i].empty() && !p->shut[o]) {
      shutdown(p->fd[o], SHUT_WR);
      p->shut[o] = true;
    }
  }
  return !(p->shut[0] && p->shut[1]);
}

// Single-threaded loop that rebuilds the poll list each round: entry 0 is the listener, entries 1
// + 2k and 2 + 2k are the client and server of pipes[k].
[[noreturn]] void relay(int listener, uint16_t server_port, const std::string &state_file) {
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (;;) {
    std::vector<struct pollfd> fds;
    fds.push_back({listener, static_cast<short>(pipes.size() < kMaxConnections ? POLLIN : 0), 0});
    for (const auto &p : pipes)
      for (int i = 0; i < 2; i++) {
        short ev = 0;
        // A full buffer stops the reading, which slows the sender down through TCP.
        if (!p->eof[i] && p->buf[i].size() < kBufBytes) ev |= POLLIN;
        // Asked for only while bytes wait, since an idle socket is nearly always writable and poll
        // would return at once.
        if (!p->buf[1 - i].empty()) ev |= POLLOUT;
        fds.push_back({p->fd[i], ev, 0});
      }
    int n = poll(fds.data(), fds.size(), kWatchMs);
    if (n < 0 && errno != EINTR) _exit(1);
    if (n == 0) {
      struct stat st;
      if (stat(state_file.c_str(), &st) != 0) _exit(0);  // the board is gone
      continue;
    }
    for (size_t k = 0; k < pipes.size();) {
      short rev[2] = {fds[1 + 2 * k].revents, fds[2 + 2 * k].revents};
      // Readiness to write is acted on inside pump (it writes whenever bytes wait).
      if ((rev[0] | rev[1]) != 0 && !pump(pipes[k].get(), rev)) {
        close_pipe(pipes[k].get());
        pipes.erase(pipes.begin() + static_cast<long>(k));
        // Drops both entries along with the pipe, so that index k still fits: without pipe 0, the
        // entries 3 and 4 of pipe 1 become 1 and 2.
        fds.erase(fds.begin() + static_cast<long>(1 + 2 * k), fds.begin() + static_cast<long>(3 + 2 * k));
        continue;
      }
      k++;
    }
    if (fds[0].revents & POLLIN) {
      int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) continue;
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_port = htons(server_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The board's own loopback: a connect there completes or is refused at once.
      if (s < 0 || connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        if (s >= 0) close(s);
        close(c);  // the web server is not there (stopped): the browser sees the connection closed
        continue;
      }
      // Non-blocking only after the connect, which needed a final result; from here on a blocking
      // call would stall every other connection.
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
      auto p = std::make_unique<Pipe>();
      p->fd[0] = c;
      p->fd[1] = s;
      pipes.push_back(std::move(p));
    }
  }
}

// Child side: leaves the caller's session and files, enters the board's network, tells the parent
// through `ready` ("" or an error message) and relays.
[[noreturn]] void forwarder(int ready, int listener, int user_ns, int net_ns, uint16_t server_port,
                            const std::string &state_file) {
  setsid();
  prctl(PR_SET_NAME, kProcName, 0, 0, 0);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  if (chdir("/") != 0) _exit(1);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // Lets go of the caller's terminal or pipes; a program reading the caller's output would
  // otherwise see no end of it while the forward runs.
  for (int fd = 0; fd < 3; fd++) dup2(null, fd);
  if (DIR *d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
      int fd = atoi(e->d_name);
      // The directory's own descriptor must stay open while readdir walks it. The entries "." and
      // ".." give 0 and are skipped.
      if (fd > 2 && fd != own && fd != ready && fd != listener && fd != user_ns && fd != net_ns) close(fd);
    }
    closedir(d);
  }
  std::string msg;
  // A board made without root lives in a user namespace of the PC's user: enter it first, which
  // gives the right to enter its network.
  if (user_ns >= 0 && setns(user_ns, CLONE_NEWUSER) != 0)
    msg = std::string("cannot enter the board's user namespace: ") + strerror(errno);
  else if (setns(net_ns, CLONE_NEWNET) != 0)
    msg = std::string("cannot enter the board's network namespace: ") + strerror(errno);
  if (user_ns >= 0) close(user_ns);
  close(net_ns);
  // An empty message is the success report: the write returns 0, and the close gives the parent
  // end of file without text.
  ssize_t w = write(ready, msg.data(), msg.size());
  close(ready);
  if (!msg.empty() || w < 0) _exit(1);
  relay(listener, server_port, state_file);
}

}  // namespace

Forward forward_status() {
  Forward f;
  std::ifstream in(forward_file());
  long pid = 0;
  unsigned port = 0;
  // The port range is checked before the narrowing to 16 bits, where 65616 would turn into 80.
  if (!(in >> pid >> port) || !is_forwarder(static_cast<pid_t>(pid)) || port == 0 || port > 65535) return f;
  f.running = true;
  f.pid = static_cast<pid_t>(pid);
  f.port = static_cast<uint16_t>(port);
  return f;
}

int forward_start(uint16_t port, Forward *out, bool *same_net, std::string *err) {
  *same_net = false;
  Status web = status();
  if (!web.running) {
    *err = "the board's web server is not running (boardctl boot starts it, or boardctl web start)";
    return -1;
  }
  const std::string proc = "/proc/" + std::to_string(web.pid) + "/ns/";
  const ino_t their_net = ns_inode(proc + "net");
  if (their_net == 0) {
    *err = "cannot see the web server's network (pid " + std::to_string(web.pid) + "): " + strerror(errno);
    return -1;
  }
  if (their_net == ns_inode("/proc/self/ns/net")) {
    *same_net = true;
    return 0;
  }
  Forward now = forward_status();
  // A running forward is reused when the caller takes any port or names the same one.
  if (now.running && (port == 0 || port == now.port)) {
    *out = now;
    return 0;
  }
  if (now.running) {
    *err = "a forward runs already on port " + std::to_string(now.port) + " (boardctl web forward stop)";
    return -1;
  }
  const int net_ns = open((proc + "net").c_str(), O_RDONLY | O_CLOEXEC);
  int user_ns = -1;
  // Stays -1 when the user namespace is shared, because setns refuses to enter the one the process
  // is already in.
  if (ns_inode(proc + "user") != ns_inode("/proc/self/ns/user")) user_ns = open((proc + "user").c_str(), O_RDONLY | O_CLOEXEC);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the PC's loopback only
  socklen_t alen = sizeof a;
  int fds[2] = {-1, -1};
  int rc = -1;
  if (net_ns < 0) {
    *err = std::string("cannot open the web server's network namespace: ") + strerror(errno);
  } else if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
             bind(listener, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(listener, 64) != 0 ||
             getsockname(listener, reinterpret_cast<struct sockaddr *>(&a), &alen) != 0) {
    *err = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
  } else if (pipe2(fds, O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + strerror(errno);
  } else {
    const std::string state_file = board::private_path("state");
    // setns moves its caller, so a child makes the move and this process stays in the PC's
    // network.
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      forwarder(fds[1], listener, user_ns, net_ns, web.port, state_file);
    }
    // While the parent held this end open, the read below would never reach end of file.
    close(fds[1]);
    if (pid < 0) {
      *err = std::string("fork: ") + strerror(errno);
    } else {
      std::string msg;
      char buf[256];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n > 0) msg.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
      }
      if (!msg.empty()) {
        *err = msg;
      } else {
        out->running = true;
        out->pid = pid;
        // getsockname has replaced the requested port with the bound one, which matters when port
        // was 0.
        out->port = ntohs(a.sin_port);
        // Written aside and renamed, so a reader never finds half a line.
        std::string path = forward_file(), tmp = path + ".new";
        FILE *f = fopen(tmp.c_str(), "we");
        if (f == nullptr || fprintf(f, "%ld %u\n", static_cast<long>(pid), static_cast<unsigned>(out->port)) < 0 ||
            fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
          *err = path + ": " + strerror(errno);
          // Without its record, forward_stop could not find this process.
          kill(pid, SIGKILL);
        } else {
          rc = 0;
        }
      }
    }
    close(fds[0]);
  }
  // The child keeps its own copies of these descriptors, so the port goes on listening.
  if (listener >= 0) close(listener);
  if (user_ns >= 0) close(user_ns);
  if (net_ns >= 0) close(net_ns);
  return rc;
}

int forward_stop(std::string *err) {
  Forward f = forward_status();
  // Must follow forward_status, which reads the pid from this file; a stale record is cleared as
  // well.
  unlink(forward_file().c_str());
  if (!f.running) return 0;
  if (kill(f.pid, SIGTERM) != 0 && errno != ESRCH) {
    *err = "the forward (pid " + std::to_string(f.pid) + "): " + strerror(errno);
    return -1;
  }
  // Waits up to 500 * 10 ms = 5 s for the process to go.
  for (int i = 0; i < 500 && is_forwarder(f.pid); i++) usleep(10 * 1000);
  if (is_forwarder(f.pid)) {
    *err = "the forward (pid " + std::to_string(f.pid) + ") did not end";
    return -1;
  }
  return 0;
}

}  // namespace simweb
