// SPDX-License-Identifier: MIT
#include "network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

#include "tools.h"

namespace tests {
namespace {

// The steady clock, so that setting the machine's date does not move a deadline.
long msNow() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

// Returns a listening socket that the caller must close, or -1; port is written only on success.
// The address is zeroed, so bind asks for port 0, the kernel picks a free one and getsockname
// reads it back.
int listenOnLoopback(int &port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// The port was free a moment ago, but nothing holds it once the socket is closed.
int freePort() {
  int port = -1;
  const int fd = listenOnLoopback(port);
  if (fd < 0) return -1;
  close(fd);
  return port;
}

// Reads the kernel's tables, so no connection is made that the server would notice. Port 8080 is
// looked for as ":1F90" at the end of the local address; state 0A is LISTEN.
bool listening(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The size check comes first because compare throws when its start lies beyond the string.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Binds a port but does not listen on it: connections are refused, and no other program can take
// the port while this object holds the socket.
RefusingPort::RefusingPort() {
  // Dual-stack where the machine has IPv6, so that ::1 refuses too. No
  // SO_REUSEADDR: with it another socket could bind the port beside this.
  fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0) {
    const int zero = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t size = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) == 0) {
      port_ = ntohs(a.sin6_port);
      return;
    }
    // Closed before the IPv4 attempt below overwrites fd_.
    close(fd_);
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// The local addresses of the two accepters, as /proc/net/tcp writes them.
const char kFirst[] = "0100007F", kSecond[] = "0200007F";

// The port of the TCP socket `pid` listens on at `address`, or -1: from the
// sockets among its descriptors, looked up in its network namespace's table.
int listeningPortOf(pid_t pid, const std::string &address) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  // A socket's link reads like "socket:[12345]"; dropping the first 8 characters and the closing
  // bracket leaves the inode "12345".
  if (DIR *fds = opendir((proc + "/fd").c_str())) {
    while (const struct dirent *entry = readdir(fds)) {
      char target[64];
      const ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      // readlinkat adds no terminator, so the length it returned bounds the string.
      const std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
    }
    closedir(fds);
  }
  {
    std::ifstream in(proc + "/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      // Also passes over the table's heading, which has neither this state nor a colon.
      if (state != "0A" || colon == std::string::npos || local.substr(0, colon) != address) continue;
      for (const std::string &own : inodes) {
        // The table lists every process's sockets in the namespace, so the inode has to match one
        // of this process's own. The port is hexadecimal: "1F90" gives 8080.
        if (own == inode) return static_cast<int>(std::stol(local.substr(colon + 1), nullptr, 16));
      }
    }
  }
  return -1;
}

}  // namespace

Ser2net::Ser2net(const std::string &device, bool rfc2217, const std::string &more)
    : Ser2net(device,
              Accepter{rfc2217 ? "rfc2217://" : "tcp://",
                       rfc2217 ? "telnet(rfc2217),tcp(nodelay)," : "tcp(nodelay),"},
              more) {}

// address_ holds just the scheme until start appends the host and port. rawAddress_ stays empty,
// which tells launch to wait for one accepter only.
Ser2net::Ser2net(const std::string &device, const Accepter &accepter, const std::string &more) {
  address_ = accepter.scheme;
  const std::string &stack = accepter.stack;
  start([&](const std::string &at, const std::string &) {
    std::ostringstream out;
    out << "connection: &pad\n"
        << "  accepter: " << stack << at << "\n"
        << "  connector: serialdev," << device << ",9600n81,local\n"
        << "  options:\n"
        << "    chardelay: false\n";
    // Each extra line is indented to sit under options, beside chardelay.
    std::istringstream lines(more);
    for (std::string line; std::getline(lines, line);) out << "    " << line << "\n";
    return out.str();
  });
}

// Returns the text of the first yaml block after the heading, without its fences, or "" if the
// page, the heading or the block is missing. An empty result makes the constructor return without
// starting anything.
std::string Ser2net::documented(const char *heading) {
  // The page is read where the tree is, beside this file's folder.
  std::string page = __FILE__;
  // From .../tests/support/network.cpp the last "/tests/" and what follows are cut, giving
  // .../docs/real-pad.md.
  page = page.substr(0, page.rfind("/tests/")) + "/docs/real-pad.md";
  std::ifstream in(page);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t section = text.find(heading);
  const size_t start = text.find("```yaml\n", section);
  if (section == std::string::npos || start == std::string::npos) return "";
  // The opening fence with its newline is 8 characters long, so the block's text begins at start +
  // 8.
  const size_t end = text.find("```", start + 8);
  return end == std::string::npos ? "" : text.substr(start + 8, end - start - 8);
}

Ser2net::Ser2net(const std::string &device, AsDocumented)
    : Ser2net(device, documented(), "rfc2217://", "tcp://", {}) {}

Ser2net::Ser2net(const std::string &device, const AsDocumentedTls &files)
    : Ser2net(device, documented("### With TLS"), "rfc2217+tls://", "tcp+tls://",
              {{"/etc/ser2net/pads.key", files.key}, {"/etc/ser2net/pads.pem", files.cert}}) {}

Ser2net::Ser2net(const std::string &device, const std::string &config, const char *scheme,
                 const char *rawScheme,
                 const std::vector<std::pair<std::string, std::string>> &files) {
  if (config.empty()) return;
  address_ = scheme;
  // Set before start, because launch takes a non-empty rawAddress_ to mean that a second accepter
  // must come up too.
  rawAddress_ = rawScheme;
  start([&](const std::string &at, const std::string &second) {
    // Its device and its ports, each where the page has them: on the
    // loopback address, for this machine alone.
    std::string text = config;
    // Replaces every occurrence and goes on after the inserted text, so a replacement that
    // contains the pattern is not matched again.
    const auto swap = [&text](const std::string &from, const std::string &to) {
      for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
      }
    };
    swap("/dev/ttyUSB0", device);
    for (const auto &file : files) swap(file.first, file.second);
    swap(",2217\n", "," + at + "\n");
    swap(",3001\n", "," + second + "\n");
    return text;
  });
}

void Ser2net::start(
    const std::function<std::string(const std::string &at, const std::string &second)> &write) {
  if (SER2NET_PATH[0] == '\0') return;
  folder_ = scratchFolder();
  if (folder_.empty()) return;
  // Port 0 for each accepter: ser2net takes one no one has, and the test
  // reads it back (a port found free first could be another program's by
  // the time it binds). The second accepter is on 127.0.0.2 so that the
  // two are told apart by their address.
  {
    // The block closes the file before ser2net is launched to read it.
    std::ofstream out(folder_ + "/ser2net.yaml", std::ios::trunc);
    out << write("127.0.0.1,0", "127.0.0.2,0");
  }
  int second = -1;
  // launch reads the ports as well as writing them: a positive value would demand that very port,
  // and -1 accepts any.
  if (!launch(folder_ + "/ser2net.yaml", port_, second)) return;
  address_ = address_ + "127.0.0.1:" + std::to_string(port_);
  if (!rawAddress_.empty()) rawAddress_ += "127.0.0.2:" + std::to_string(second);
  rawPort_ = second;
}

// Starts ser2net and waits until it listens. A port that is positive on entry must be the one it
// takes; on success both hold what was found, and pid_ is set only then.
bool Ser2net::launch(const std::string &config, int &port, int &second) {
  const bool two = !rawAddress_.empty();
  const std::string log = folder_ + "/ser2net.log", pidFile = folder_ + "/ser2net.pid";
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    // Appending keeps the first run's messages when restart writes to the same log.
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(null, STDIN_FILENO);
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    // -n: in the foreground; -u: no UUCP lock files left behind.
    execl(SER2NET_PATH, "ser2net", "-n", "-u", "-c", config.c_str(), "-P", pidFile.c_str(),
          static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and the buffered output that the
    // child copied from the test program.
    _exit(127);
  }
  if (pid < 0) return false;
  // Generous: a loaded machine may take long to start it.
  const long giveUp = msNow() + 20000;
  // Saved first, because up() overwrites both ports, with -1 while nothing listens yet.
  const int wanted = port, wantedSecond = second;
  const auto up = [&] {
    port = listeningPortOf(pid, kFirst);
    if (two) second = listeningPortOf(pid, kSecond);
    return port > 0 && (!two || second > 0);
  };
  while (msNow() < giveUp && !up()) {
    // A child that has already ended, say over a bad configuration, fails at once instead of using
    // up the 20 seconds. This call also reaps it, so no kill is needed.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    usleep(5'000);
  }
  // A server on other ports than those asked for counts as a failure; it is killed and reaped so
  // that none is left running.
  if (!up() || (wanted > 0 && port != wanted) || (wantedSecond > 0 && second != wantedSecond)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  pid_ = pid;
  return true;
}

// Works only after stop(), and only if the first start succeeded, since it needs the ports found
// then. Clients can reconnect to the same address.
bool Ser2net::restart() {
  if (pid_ > 0 || port_ <= 0) return false;
  // The configuration it started with, on the ports it had taken.
  std::string text = readFile(folder_ + "/ser2net.yaml");
  const auto swap = [&text](const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  swap("127.0.0.1,0", "127.0.0.1," + std::to_string(port_));
  if (rawPort_ > 0) swap("127.0.0.2,0", "127.0.0.2," + std::to_string(rawPort_));
  const std::string again = folder_ + "/again.yaml";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // launch.
  std::ofstream(again, std::ios::trunc) << text;
  // Copies, so that a failed launch leaves the known ports in place for another try.
  int port = port_, second = rawPort_;
  return launch(again, port, second);
}

Ser2net::~Ser2net() { stop(); }

// Waits for the process to end, so its ports are no longer held on return. Clearing pid_ makes a
// second call do nothing and lets restart run.
void Ser2net::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Serves one connection at a time on its own thread; later ones wait in the listen queue. The port
// is known when the constructor returns, and if listening fails no thread starts.
StandIn::StandIn(Serve serve, int receiveBuffer) : serve_(std::move(serve)) {
  listener_ = listenOnLoopback(port_, receiveBuffer);
  if (listener_ < 0) return;
  thread_ = std::thread([this] {
    while (!stopping_) {
      struct pollfd p = {listener_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stopping_ while nobody connects; a blocking accept
      // would hold up the destructor.
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      serve_(fd, stopping_);
      // The descriptor is closed here, so serve_ must not close it. served_ goes up afterwards, so
      // waitServed returns true only once those connections are closed.
      close(fd);
      ++served_;
    }
  });
}

// The listener is closed last, because the thread polls it until it is joined. The join also waits
// for a serve_ still running, which therefore has to return.
StandIn::~StandIn() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

bool StandIn::waitServed(int count, int ms) const {
  const long giveUp = msNow() + ms;
  while (served_ < count && msNow() < giveUp) usleep(5'000);
  // Checked again, so a connection finished right at the deadline still counts.
  return served_ >= count;
}

std::string StandIn::address(const char *scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

// Collects bytes until nothing comes for quietMs, the peer closes, a read fails or ms runs out.
// With 30 ms left and quietMs at 50, the poll waits 30.
std::string readQuiet(int fd, int quietMs, int ms) {
  std::string got;
  const long giveUp = msNow() + ms;
  for (long left; (left = giveUp - msNow()) > 0;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left, quietMs))) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Allows ms for the first byte, then reads until a 50 ms pause. readQuiet starts a deadline of its
// own, so the whole may take nearly twice ms. Silence and a closed peer both give "".
std::string awaitBytes(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return "";
  return readQuiet(fd, 50, ms);
}

void sendBytes(int fd, const std::string &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error, where SIGPIPE would end the test program; the rest is then dropped without a
    // report.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// True only when the peer has closed and all it sent has been read. Unread bytes give 1 and stay
// in place because of MSG_PEEK; an open but quiet connection gives -1.
bool peerClosed(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace tests
