// SPDX-License-Identifier: MIT
// pinpad-sim --control through HTTP, as a host's test suite drives it: a
// real pinpad-host on the pad's line, the API reached with libcurl, and raw
// sockets for what no well-behaved client sends.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_api.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::Process;
using tests::Sim;

struct Answer {
  long status = 0;
  std::string body, headers;
};

size_t collect(char *bytes, size_t size, size_t count, void *into) {
  static_cast<std::string *>(into)->append(bytes, size * count);
  return size * count;
}

Answer http(const std::string &url, const std::string &method = "GET", const std::string &body = "",
            std::vector<std::string> headers = {}) {
  Answer answer;
  CURL *curl = curl_easy_init();
  curl_slist *list = nullptr;
  for (const std::string &h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // A proxy of the environment must not stand between the test and the server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// A connection of the test's own to the server's port, with a receive
// buffer of `buffer` bytes (the system's own when 0).
int connectTo(unsigned port, int buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes (`closed` then true) or `ms` pass.
std::string readAll(int fd, int ms, bool *closed = nullptr) {
  if (closed) *closed = false;
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char bytes[4096];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    text.append(bytes, static_cast<size_t>(n));
  }
  return text;
}

// The threads of `pid`, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The files `pid` has open, however many.
int filesOf(pid_t pid) {
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent *entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Waits until `holds` is true of the pad's open files, for up to `ms`.
bool filesCome(pid_t pid, const std::function<bool(int)> &holds, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!holds(filesOf(pid))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The bytes that the server's ends of the IPv4 connections to `port` have
// received and the server has not yet read, as the system's socket monitor
// (sock_diag, what ss(8) asks) tells them; -1 if it cannot be asked.
long unreadOnServerSide(unsigned port) {
  const int monitor = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (monitor < 0) return -1;
  const timeval wait = {5, 0};
  setsockopt(monitor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask = {};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_ESTABLISHED;
  ask.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  long unread = -1;
  if (sendto(monitor, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    unread = 0;
    alignas(nlmsghdr) char reply[64 * 1024];
    for (bool done = false; !done;) {
      ssize_t n = recv(monitor, reply, sizeof reply, 0);
      if (n <= 0) {
        unread = -1;
        break;
      }
      for (auto *h = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_type == NLMSG_ERROR) unread = -1;
          done = true;
          break;
        }
        const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        // The test's own ends have the port as their peer, not as their own.
        if (ntohs(socket->id.idiag_sport) == port) unread += socket->idiag_rqueue;
      }
      if (unread < 0) break;
    }
  }
  close(monitor);
  return unread;
}

// Waits until the server has read everything the test sent on `fds`: all
// of it is with the server's ends (acknowledged), and none of those holds
// any unread. Reading a request, the server checks it at once, with the
// connections it has open then. Where the monitor cannot be asked, only
// until all of it is with the server's ends.
bool requestsRead(unsigned port, const std::vector<int> &fds, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  const auto delivered = [&] {
    for (int fd : fds) {
      int unsent = 0;
      if (ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
    }
    return true;
  };
  const auto read = [&] { return unreadOnServerSide(port) <= 0; };
  while (!delivered() || !read()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// As many files as the test may hold, up to `wanted`; false if fewer.
bool roomFor(rlim_t wanted) {
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, wanted));
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= wanted;
}

// An event stream read as HTTP/1.0 (no chunks), the events' data in order.
class EventStream {
 public:
  explicit EventStream(unsigned port, const std::string &headers = "",
                       const std::string &path = "/api/v1/events")
      : fd_(connectTo(port)) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n" + headers + "\r\n";
    if (fd_ >= 0) (void)!write(fd_, request.data(), request.size());
  }
  ~EventStream() {
    if (fd_ >= 0) close(fd_);
  }
  // Reads until `needle` shows in what came or `ms` pass.
  bool waitFor(const std::string &needle, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || fd_ < 0) return false;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char bytes[4096];
      const ssize_t n = read(fd_, bytes, sizeof bytes);
      if (n <= 0) return false;
      text_.append(bytes, static_cast<size_t>(n));
    }
    return true;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> data;
    for (size_t at = text_.find("data: "); at != std::string::npos;
         at = text_.find("data: ", at + 1)) {
      data.push_back(text_.substr(at + 6, text_.find('\n', at) - at - 6));
    }
    return data;
  }
  const std::string &text() const { return text_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string text_;
};

// pinpad-sim with --control on a free port of 127.0.0.1 (or of `control`,
// "ADDRESS:0"), its device and URL.
struct ControlledSim {
  explicit ControlledSim(std::vector<std::string> args = {}, Launch launch = {},
                         const std::string &control = "0") {
    args.insert(args.begin(), {"--control", control});
    sim = std::make_unique<Sim>(args, launch);
    // On a terminal the lines end in CR LF.
    if (!sim->process->waitFor(launch.terminal ? "/\r\n" : "/\n", 5000)) return;
    const std::string &out = sim->process->out();
    const size_t second = out.find("http://");
    url = out.substr(second, out.find_first_of("\r\n", second) - second);
    port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
    base = url.substr(0, url.size() - 1);
  }
  bool ok() const { return !sim->device.empty() && port != 0; }
  Answer state(const std::string &query = "") { return http(base + "/api/v1/state" + query); }
  Answer keys(const std::string &json) { return http(base + "/api/v1/keys", "POST", json, kJson); }
  // Polls the state until it holds `text`.
  bool stateHas(const std::string &text, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (state().body.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::unique_ptr<Sim> sim;
  std::string url, base;
  unsigned port = 0;
};

std::unique_ptr<Process> startHost(const std::vector<std::string> &args) {
  Launch launch;
  launch.args = tests::hostCommand(args);
  return std::make_unique<Process>(launch);
}

TEST(Control, PrintsTheUrlAfterTheDevice) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok()) << pad.sim->process->out();
  EXPECT_EQ(pad.sim->device.rfind("/dev/", 0), 0u);
  EXPECT_EQ(pad.url.rfind("http://127.0.0.1:", 0), 0u) << pad.url;
  const Answer state = pad.state();
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body,
            R"({"session":"none","command":null,"stars":0,"msLeft":null,"hosts":0,"exchanges":0})");
  pad.sim->process->signal(SIGTERM);
  ASSERT_TRUE(pad.sim->process->finish(5000));
  EXPECT_EQ(pad.sim->process->exitCode(), 0);
}

TEST(Control, AWholePinEntryTypedClearedAndEnded) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  auto host = startHost({"--port", pad.sim->device});
  const Answer entry = pad.state("?until=entry&timeout=5000");
  ASSERT_EQ(entry.status, 200) << entry.body;
  EXPECT_NE(entry.body.find(R"("session":"entry","command":"entry","stars":0,"msLeft":)"),
            std::string::npos)
      << entry.body;
  EXPECT_NE(entry.body.find(R"("hosts":1)"), std::string::npos) << entry.body;
  // The entry's minute, counting down from its start.
  const size_t left = entry.body.find(R"("msLeft":)");
  ASSERT_NE(left, std::string::npos);
  const long ms = std::stol(entry.body.substr(left + 9));
  EXPECT_GT(ms, 50000);
  EXPECT_LE(ms, 60000);

  EXPECT_EQ(pad.keys(R"({"keys":"98"})").body, R"({"sent":2})");
  EXPECT_TRUE(pad.stateHas(R"("stars":2)"));
  EXPECT_EQ(pad.keys(R"({"keys":"\b"})").body, R"({"sent":1})");  // Clear
  EXPECT_TRUE(pad.stateHas(R"("stars":0)"));
  // The same escapes as --keys: "\\r" is the two characters, read as CR.
  EXPECT_EQ(pad.keys(R"({"keys":"1234\\r"})").body, R"({"sent":5})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 4 characters ****\n");
  const Answer after = pad.state();
  EXPECT_NE(after.body.find(R"("session":"none","command":null,"stars":0,"msLeft":null)"),
            std::string::npos)
      << after.body;
  EXPECT_NE(after.body.find(R"("exchanges":1)"), std::string::npos) << after.body;
}

// On a serial line the pad cannot tell who has the line open: hosts is
// null, and the API types into the session the host opens all the same.
TEST(Control, OnASerialLineTheHostsAreUnknown) {
  tests::VirtualPair pair;
  if (!pair.ok()) GTEST_SKIP() << "no socat for a virtual pair";
  ControlledSim pad({"--port", pair.a, "--delay", "0"});
  ASSERT_TRUE(pad.ok()) << pad.sim->process->err();
  EXPECT_EQ(pad.sim->device, pair.a);
  EXPECT_NE(pad.state().body.find(R"("hosts":null)"), std::string::npos) << pad.state().body;
  auto host = startHost({"--port", pair.b});
  const Answer entry = pad.state("?until=entry&timeout=5000");
  ASSERT_EQ(entry.status, 200) << entry.body;
  EXPECT_NE(entry.body.find(R"("hosts":null)"), std::string::npos) << entry.body;
  EXPECT_EQ(pad.keys(R"({"keys":"1234\\r"})").body, R"({"sent":5})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 4 characters ****\n");
}

// While a scenario waits for a key to be typed, what the host sends is
// still read and bounded: a flood ends the play, it does not wait for the
// person.
TEST(Control, AFloodWhileAKeyIsAwaitedEndsThePlay) {
  const std::string file = tests::scratchFolder() + "/typed.scn";
  std::ofstream(file) << "pinpad-scenario 1\nexpect entry\nsend STX key ETX\n";
  ControlledSim pad({"--play", file});
  ASSERT_TRUE(pad.ok()) << pad.sim->process->err();
  tests::LineClient client(pad.sim->device);
  ASSERT_TRUE(client.ok());
  client.send("\x1b\x49");
  ASSERT_TRUE(pad.stateHas(R"("session":"entry")"));
  client.send(std::string(1 << 16, '\x01'));
  ASSERT_TRUE(pad.sim->process->finish(10000));
  EXPECT_EQ(pad.sim->process->exitCode(), 1);
  EXPECT_NE(pad.sim->process->err().find("the host sent more than 4096 bytes that no step took"),
            std::string::npos)
      << pad.sim->process->err().substr(0, 300);
}

TEST(Control, KeysOutsideASessionAreRefusedAndNotKept) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  const Answer early = pad.keys(R"({"keys":"5555"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, R"({"error":"no session is open to type in"})");
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_EQ(pad.state("?until=entry").status, 200);
  EXPECT_EQ(pad.keys(R"({"keys":"\r"})").body, R"({"sent":1})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 0 characters \n");
  // After its Enter an entry takes no more.
}

TEST(Control, KeysAfterTheEntersAreLeftOut) {
  ControlledSim pad({"--delay", "300"});
  ASSERT_TRUE(pad.ok());
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_EQ(pad.state("?until=entry").status, 200);
  EXPECT_EQ(pad.keys(R"({"keys":"12\r34"})").body, R"({"sent":3})");
  EXPECT_EQ(pad.keys(R"({"keys":"5"})").body, R"({"sent":0})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 2 characters **\n");
}

TEST(Control, KeyByKeySessionsOfBothOpenCommands) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  for (const char *open : {"1", "2"}) {
    auto host = startHost({"--port", pad.sim->device, "keys", "--open", open});
    const Answer keys = pad.state("?until=keys");
    ASSERT_EQ(keys.status, 200);
    EXPECT_NE(keys.body.find(std::string(R"("command":"open)") + open + "\""), std::string::npos)
        << keys.body;
    EXPECT_NE(keys.body.find(R"("msLeft":null)"), std::string::npos) << keys.body;
    EXPECT_EQ(pad.keys(R"({"keys":"4"})").body, R"({"sent":1})");
    EXPECT_TRUE(pad.stateHas(R"("stars":1)"));
    EXPECT_EQ(pad.keys(R"({"keys":"2\r"})").body, R"({"sent":2})");
    ASSERT_TRUE(host->finish(10000));
    EXPECT_EQ(host->out(), "* * CR\n");
    ASSERT_EQ(pad.state("?until=none").status, 200);
  }
  EXPECT_NE(pad.state().body.find(R"("exchanges":2)"), std::string::npos);
}

TEST(Control, LongPollAnswersOnTheChangeAndTimesOut) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  const auto started = std::chrono::steady_clock::now();
  const Answer late = pad.state("?until=entry&timeout=300");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(late.body, R"({"error":"the session was not entry within 300 ms"})");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // Already so: at once.
  EXPECT_EQ(pad.state("?until=none&timeout=0").status, 200);

  Answer answered;
  std::chrono::steady_clock::time_point answeredAt;
  std::thread poller([&] {
    answered = pad.state("?until=entry&timeout=20000");
    answeredAt = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto hostStarted = std::chrono::steady_clock::now();
  auto host = startHost({"--port", pad.sim->device});
  poller.join();
  EXPECT_EQ(answered.status, 200);
  EXPECT_LT(answeredAt - hostStarted, std::chrono::seconds(5));
  EXPECT_EQ(pad.keys(R"({"keys":"\r"})").status, 200);
  EXPECT_TRUE(host->finish(10000));
}

TEST(Control, EventsComeInOrderWithKeysMasked) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  EventStream stream(pad.port);
  ASSERT_TRUE(stream.waitFor(R"("exchanges":0})"));
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_EQ(pad.state("?until=entry").status, 200);
  ASSERT_EQ(pad.keys(R"({"keys":"7319\r"})").body, R"({"sent":5})");
  ASSERT_TRUE(host->finish(10000));
  ASSERT_TRUE(stream.waitFor(R"("exchanges":1})")) << stream.text();
  const std::vector<std::string> events = stream.events();
  const auto at = [&](const std::string &needle, size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].find(needle) != std::string::npos) return i;
    }
    return events.size();
  };
  const size_t received = at(R"({"received":"ESC *"})");
  const size_t entry = at(R"("session":"entry")");
  const size_t stx = at(R"({"sent":"STX)");
  const size_t star = at(R"("stars":1)");
  const size_t ended = at(R"("exchanges":1)");
  EXPECT_LT(received, entry) << stream.text();
  EXPECT_LT(entry, stx) << stream.text();
  EXPECT_LT(stx, star) << stream.text();
  EXPECT_LT(star, ended) << stream.text();
  EXPECT_LT(ended, events.size());
  // Every burst is names and stars, never a key.
  for (const std::string &event : events) {
    if (event.find("\"sent\"") == std::string::npos) continue;
    EXPECT_EQ(event.find_first_of("0123456789", 8), std::string::npos) << event;
  }
  EXPECT_EQ(stream.text().find("7319"), std::string::npos);
}

// Each event has an id, in order, and the stream says when to come back;
// a reader that comes back, saying what it saw last, has the state at
// once: what it missed is in it.
TEST(Control, EventsHaveIdsAndAReaderBackHasTheStateAtOnce) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  const pid_t pid = pad.sim->process->pid();
  const int files = filesOf(pid);  // no connection yet
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_EQ(pad.state("?until=entry").status, 200);
  long last = -1;
  {
    EventStream first(pad.port);
    ASSERT_TRUE(first.waitFor("data: "));
    const std::string &text = first.text();
    const size_t body = text.find("\r\n\r\n") + 4;
    EXPECT_EQ(text.compare(body, 12, "retry: 1000\n"), 0) << text;
    EXPECT_EQ(pad.keys(R"({"keys":"1"})").body, R"({"sent":1})");
    ASSERT_TRUE(first.waitFor(R"("stars":1)"));
    // Every event: its id line, then its data.
    size_t events = 0;
    for (size_t at = text.find("data: "); at != std::string::npos;
         at = text.find("data: ", at + 1)) {
      const size_t id = text.rfind("\nid: ", at);
      ASSERT_NE(id, std::string::npos) << text;
      EXPECT_EQ(text.find('\n', id + 1) + 1, at) << text;
      const long number = std::stol(text.substr(id + 5));
      EXPECT_GE(number, last) << text;  // the first is the id of the state it shows
      if (events++ > 0) EXPECT_GT(number, last) << text;
      last = number;
    }
    EXPECT_GE(events, 2u);
  }
  // Missed by the reader while it was away, and followed by no one.
  ASSERT_TRUE(filesCome(pid, [&](int n) { return n <= files; }));
  EXPECT_EQ(pad.keys(R"({"keys":"2"})").body, R"({"sent":1})");
  EXPECT_TRUE(pad.stateHas(R"("stars":2)"));
  // The first event of a stream come back: its id, and its data.
  const auto cameBack = [&](long seen, std::string &data) {
    EventStream back(pad.port, "Last-Event-ID: " + std::to_string(seen) + "\r\n");
    const bool came = back.waitFor("\n\n", 5000) &&
                      !back.events().empty();
    data = came ? back.events().front() : back.text();
    const size_t id = back.text().find("\nid: ");
    return came && id != std::string::npos ? std::stol(back.text().substr(id + 5)) : -1L;
  };
  std::string data;
  const long back = cameBack(last, data);
  EXPECT_GT(back, last) << data;
  EXPECT_NE(data.find(R"("stars":2)"), std::string::npos) << data;
  ASSERT_TRUE(filesCome(pid, [&](int n) { return n <= files; }));
  // A change with no burst on the line: the host gone unannounced.
  host->signal(SIGKILL);
  ASSERT_TRUE(host->finish(10000));
  EXPECT_TRUE(pad.stateHas(R"("hosts":0)"));
  const long after = cameBack(back, data);
  EXPECT_GT(after, back) << data;
  EXPECT_NE(data.find(R"("hosts":0)"), std::string::npos) << data;
}

// A stream with nothing to say is kept open, and its reader hears a
// keep-alive within 15 s (bounded here at 25).
TEST(ControlLoad, AnIdleStreamStaysOpenWithKeepAlives) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  EventStream stream(pad.port);
  ASSERT_TRUE(stream.waitFor("data: "));
  EXPECT_TRUE(stream.waitFor("}\n\n:\n\n", 25000)) << stream.text();
  // Still following the pad.
  auto host = startHost({"--port", pad.sim->device});
  EXPECT_TRUE(stream.waitFor(R"("session":"entry")")) << stream.text();
  EXPECT_EQ(pad.keys(R"({"keys":"\r"})").status, 200);
  ASSERT_TRUE(host->finish(10000));
}

// In a key-by-key session a NUL never goes out: it is not counted either.
TEST(Control, ANulIsNeitherSentNorCountedKeyByKey) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  auto host = startHost({"--port", pad.sim->device, "keys"});
  ASSERT_EQ(pad.state("?until=keys").status, 200);
  EXPECT_EQ(pad.keys(R"({"keys":"1\u00002"})").body, R"({"sent":2})");
  EXPECT_EQ(pad.keys(R"({"keys":"\r"})").body, R"({"sent":1})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "* * CR\n");
}

// Under a scenario as with the built-in pad: keys with no session open
// are refused, and not kept for the next.
TEST(Control, UnderAScenarioKeysOutsideASessionAreRefused) {
  const std::string file = tests::scratchFolder() + "/one-key.pad";
  std::ofstream(file) << "pinpad-scenario 1\nexpect entry\nsend STX\nsend key\nsend CR\n";
  ControlledSim pad({"--play", file});
  ASSERT_TRUE(pad.ok());
  const Answer early = pad.keys(R"({"keys":"5"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_NE(early.body.find("no session"), std::string::npos) << early.body;
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_EQ(pad.state("?until=entry").status, 200);
  EXPECT_EQ(pad.keys(R"({"keys":"7"})").body, R"({"sent":1})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 1 character *\n");
}

struct Refusal {
  const char *name;
  std::string method, path, body;
  std::vector<std::string> headers;
  long status;
  const char *says;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// One pad for all the cases, stopped after the last.
class ControlRefuses : public ::testing::TestWithParam<Refusal> {
 protected:
  static void SetUpTestSuite() { pad = new ControlledSim({"--delay", "0"}); }
  static void TearDownTestSuite() {
    delete pad;
    pad = nullptr;
  }
  static ControlledSim *pad;
};
ControlledSim *ControlRefuses::pad = nullptr;

TEST_P(ControlRefuses, WithAClearStatus) {
  ASSERT_TRUE(pad->ok());
  const Refusal &r = GetParam();
  std::vector<std::string> headers = r.headers;
  for (std::string &h : headers) {
    const size_t port = h.find("PORT");
    if (port != std::string::npos) h.replace(port, 4, std::to_string(pad->port));
  }
  const Answer answer = http(pad->base + r.path, r.method, r.body, headers);
  EXPECT_EQ(answer.status, r.status) << answer.body;
  EXPECT_NE(answer.body.find(r.says), std::string::npos) << answer.body;
  EXPECT_NE(answer.headers.find("Content-Type: application/json"), std::string::npos);
}

const std::string kBig(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Requests, ControlRefuses,
    ::testing::Values(
        Refusal{"ARebindingName", "GET", "/api/v1/state", "", {"Host: evil.example:PORT"}, 403,
                "not this server's"},
        Refusal{"AnotherPort", "GET", "/api/v1/state", "", {"Host: 127.0.0.1:1"}, 403, "Host"},
        Refusal{"AnotherAddress", "GET", "/", "", {"Host: 127.0.0.2:PORT"}, 403, "Host"},
        Refusal{"ANameOnItsOwn", "GET", "/", "", {"Host: 127.0.0.1.example:PORT"}, 403, "Host"},
        Refusal{"LocalhostIsOurs", "GET", "/api/v1/nothing", "", {"Host: LocalHost:PORT"}, 404,
                "no such path"},
        Refusal{"AnotherSitesPage", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: application/json", "Origin: http://evil.example"}, 403,
                "another site"},
        Refusal{"AnotherPortsPage", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: application/json", "Origin: http://127.0.0.1:1"}, 403,
                "another site"},
        Refusal{"AnOpaqueOrigin", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: application/json", "Origin: null"}, 403, "another site"},
        Refusal{"AHostThatBeginsWithLocalhost", "GET", "/api/v1/state", "",
                {"Host: localhost.evil.example:PORT"}, 403, "not this server's"},
        Refusal{"AHostThatBeginsWithOurAddress", "GET", "/api/v1/state", "",
                {"Host: 127.0.0.1:PORT.evil.example"}, 403, "not this server's"},
        Refusal{"AnOriginThatBeginsWithOurs", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: application/json", "Origin: http://127.0.0.1:PORT.evil.example"},
                403, "another site"},
        Refusal{"AnOriginThatOursBeginsWith", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: application/json", "Origin: http://127.0.0.1"}, 403,
                "another site"},
        Refusal{"OurOwnPage", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: application/json", "Origin: http://127.0.0.1:PORT"}, 409,
                "no session"},
        Refusal{"AFormPost", "POST", "/api/v1/keys", "keys=1",
                {"Content-Type: application/x-www-form-urlencoded"}, 415, "JSON"},
        Refusal{"APrefixOfJson", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: application/js"}, 415, "JSON"},
        Refusal{"JsonAndMore", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: application/jsonp"}, 415, "JSON"},
        Refusal{"JsonWithItsCharset", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: Application/JSON ; charset=utf-8"}, 409, "no session"},
        Refusal{"PlainText", "POST", "/api/v1/keys", R"({"keys":"1"})",
                {"Content-Type: text/plain"}, 415, "JSON"},
        Refusal{"MalformedJson", "POST", "/api/v1/keys", R"({"keys":"1")",
                {"Content-Type: application/json"}, 400, "malformed JSON"},
        Refusal{"CutShortAfterANumber", "POST", "/api/v1/keys", R"({"keys": 1)",
                {"Content-Type: application/json"}, 400, "malformed JSON at byte 10"},
        Refusal{"NotAnObject", "POST", "/api/v1/keys", R"(["1"])",
                {"Content-Type: application/json"}, 400, "an object"},
        Refusal{"KeysNotAString", "POST", "/api/v1/keys", R"({"keys":1})",
                {"Content-Type: application/json"}, 400, "must be a string"},
        Refusal{"KeysNested", "POST", "/api/v1/keys", R"({"keys":{"keys":"1"}})",
                {"Content-Type: application/json"}, 400, "must be a string"},
        Refusal{"KeysAnEmptyObject", "POST", "/api/v1/keys", R"({"keys":{}})",
                {"Content-Type: application/json"}, 400, "must be a string"},
        Refusal{"AnUnknownField", "POST", "/api/v1/keys", R"({"keys":"1","delay":5})",
                {"Content-Type: application/json"}, 400, "unknown field"},
        Refusal{"KeysTwice", "POST", "/api/v1/keys", R"({"keys":"1","keys":"2"})",
                {"Content-Type: application/json"}, 400, "more than once"},
        Refusal{"NoKeys", "POST", "/api/v1/keys", R"({})", {"Content-Type: application/json"},
                400, "in the object"},
        Refusal{"ABadEscape", "POST", "/api/v1/keys", R"({"keys":"1\\q"})",
                {"Content-Type: application/json"}, 400, "unknown escape at character 2"},
        Refusal{"NotUtf8", "POST", "/api/v1/keys", "{\"keys\":\"1\xff\"}",
                {"Content-Type: application/json"}, 400, "malformed JSON at byte 10"},
        Refusal{"ANulByte", "POST", "/api/v1/keys", std::string("{\"keys\":\"1\"}\0x", 15),
                {"Content-Type: application/json"}, 400, "NUL byte"},
        Refusal{"TrailingText", "POST", "/api/v1/keys", R"({"keys":"1"} x)",
                {"Content-Type: application/json"}, 400, "malformed JSON"},
        Refusal{"ALargeBody", "POST", "/api/v1/keys", "{\"keys\":\"" + kBig + "\"}",
                {"Content-Type: application/json"}, 413, "larger than 4096"},
        Refusal{"ABodyOfTheLimit", "POST", "/api/v1/keys",
                "{\"keys\":\"" + std::string(4096 - 11, '1') + "\"}",
                {"Content-Type: application/json"}, 409, "no session"},
        Refusal{"ABodyOneByteOver", "POST", "/api/v1/keys",
                "{\"keys\":\"" + std::string(4097 - 11, '1') + "\"}",
                {"Content-Type: application/json"}, 413, "larger than 4096"},
        Refusal{"ANulInThePath", "GET", "/keypad.js%00", "", {}, 400, "NUL"},
        Refusal{"ANulInAQueryValue", "GET", "/api/v1/state?until=entry%00&timeout=0", "", {},
                400, "NUL"},
        Refusal{"NoSuchPath", "GET", "/api/v2/state", "", {}, 404, "no such path"},
        Refusal{"StateIsRead", "POST", "/api/v1/state", "{}", {"Content-Type: application/json"},
                405, "GET, HEAD only"},
        Refusal{"KeysArePosted", "GET", "/api/v1/keys", "", {}, 405, "POST only"},
        Refusal{"PageIsRead", "DELETE", "/", "", {}, 405, "GET, HEAD only"},
        Refusal{"AnUnknownSession", "GET", "/api/v1/state?until=open", "", {}, 400,
                "until takes"},
        Refusal{"ANegativeTimeout", "GET", "/api/v1/state?until=entry&timeout=-1", "", {}, 400,
                "timeout takes"},
        Refusal{"AHugeTimeout", "GET", "/api/v1/state?until=entry&timeout=99999999999999999999",
                "", {}, 400, "timeout takes"},
        Refusal{"ATimeoutPastTheLongest", "GET",
                "/api/v1/state?until=entry&timeout=300001", "", {}, 400, "0 to 300000"},
        Refusal{"EventsAreRead", "POST", "/api/v1/events", "{}",
                {"Content-Type: application/json"}, 405, "GET, HEAD only"},
        Refusal{"TimeoutAlone", "GET", "/api/v1/state?timeout=5", "", {}, 400, "for until"},
        Refusal{"AnUnknownArgument", "GET", "/api/v1/state?keys=1", "", {}, 400,
                "until and timeout"}),
    [](const auto &info) { return std::string(info.param.name); });

// What a raw request gets: everything the server sends until it closes.
std::string askRaw(unsigned port, const std::string &request, bool *closed = nullptr) {
  const int fd = connectTo(port);
  if (fd < 0) return "";
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string answer = readAll(fd, 10000, closed);
  close(fd);
  return answer;
}

size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Requests whose framing cannot be trusted, or that are too large to read:
// one answer, and the connection closed; what follows them is never taken
// for a request of its own.
TEST(Control, AnUntrustedFramingIsOneAnswerAndTheEnd) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(pad.port) + "\r\n";
  const std::string keys = "POST /api/v1/keys HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\n";
  const std::string smuggled = "GET /api/v1/state HTTP/1.1\r\n" + host + "\r\n";
  std::string chunks;
  for (int i = 0; i < 6; ++i) chunks += "400\r\n" + std::string(1024, ' ') + "\r\n";
  const struct {
    const char *name;
    std::string request;
    const char *status, *says;
  } cases[] = {
      {"two lengths",
       keys + "Content-Length: 12\r\nContent-Length: 60\r\n\r\n{\"keys\":\"1\"}" + smuggled, "400",
       "Content-Length"},
      {"a length and chunks",
       keys +
           "Content-Length: 12\r\nTransfer-Encoding: "
           "chunked\r\n\r\nc\r\n{\"keys\":\"1\"}\r\n0\r\n\r\n" +
           smuggled,
       "400", "Transfer-Encoding"},
      {"chunks past the limit",
       keys + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n" + smuggled, "413",
       "larger than 4096"},
      {"a large header block",
       "GET /api/v1/state HTTP/1.1\r\n" + host + "X-Padding: " + std::string(16000, 'a') +
           "\r\n\r\n" + smuggled,
       "431", "larger than 8192"},
      {"a NUL in the path", "GET /keypad.js%00 HTTP/1.1\r\n" + host + "\r\n" + smuggled, "400",
       "NUL"},
      // Read as a body that lasts until the connection ends, these would
      // hang unanswered; what follows is no request either.
      {"a coding but chunked",
       keys + "Transfer-Encoding: gzip\r\n\r\n{\"keys\":\"1\"}" + smuggled, "501", "chunked"},
      {"chunked and another coding",
       keys + "Transfer-Encoding: chunked, gzip\r\n\r\nc\r\n{\"keys\":\"1\"}\r\n0\r\n\r\n" +
           smuggled,
       "501", "chunked"},
      {"two codings", keys + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" +
                          "c\r\n{\"keys\":\"1\"}\r\n0\r\n\r\n" + smuggled,
       "400", "Transfer-Encoding"},
      // A proxy in front may take these names for the headers they
      // resemble, and end the request elsewhere than the server does.
      {"a blank before a length's colon",
       keys + "Content-Length : 12\r\n\r\n{\"keys\":\"1\"}" + smuggled, "400", "name"},
      {"a blank before a coding's colon",
       keys + "Content-Length: 5\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "400", "name"},
      {"two hosts", "GET /api/v1/state HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n" + smuggled,
       "400", "Host"},
      {"two origins",
       keys + "Origin: http://" + host.substr(6, host.size() - 8) +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 12\r\n\r\n{\"keys\":\"1\"}" + smuggled,
       "400", "Origin"},
      {"two types",
       keys + "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\n{\"keys\":\"1\"}" + smuggled,
       "400", "Content-Type"},
  };
  for (const auto &c : cases) {
    bool closed = false;
    const std::string answer = askRaw(pad.port, c.request, &closed);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << c.name << answer;
    EXPECT_NE(answer.find(c.says), std::string::npos) << c.name << answer;
    EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << c.name << answer;
    // Told, and done.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << answer;
    EXPECT_TRUE(closed) << c.name;
  }
  // Two lengths that agree are one.
  const std::string agreed =
      askRaw(pad.port, keys + "Content-Length: 12\r\nContent-Length: 12\r\nConnection: close\r\n"
                                "\r\n{\"keys\":\"1\"}");
  EXPECT_EQ(agreed.rfind("HTTP/1.1 409 ", 0), 0u) << agreed;
  // Chunks that go on after their 413 are not read for ever: the server
  // cuts the connection long before 4 MiB.
  const int endless = connectTo(pad.port);
  ASSERT_GE(endless, 0);
  const std::string head = keys + "Transfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(write(endless, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string chunk = "400\r\n" + std::string(1024, ' ') + "\r\n";
  size_t pushed = 0;
  while (pushed < (4u << 20) && send(endless, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    pushed += chunk.size();
  }
  EXPECT_LT(pushed, 4u << 20);
  close(endless);
  // Chunks of the limit, all told, are read.
  const std::string whole = "{\"keys\":\"" + std::string(4096 - 11, '1') + "\"}";
  const std::string chunked = askRaw(
      pad.port, keys + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n800\r\n" +
                    whole.substr(0, 2048) + "\r\n800\r\n" + whole.substr(2048) + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 409 ", 0), 0u) << chunked.substr(0, 200);
}

// A header block of 8192 bytes is read, one byte more is 431; each header
// counts as its line, "name: value" and its CR LF.
TEST(Control, TheHeaderBlockLimitIsExact) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  const std::string host = "127.0.0.1:" + std::to_string(pad.port);
  const size_t others = std::string("Host: " + host + "\r\nX-Padding: \r\n").size();
  for (const auto &c :
       {std::make_pair(8192, "HTTP/1.1 200 "), std::make_pair(8193, "HTTP/1.1 431 ")}) {
    const std::string answer =
        askRaw(pad.port, "GET /api/v1/state HTTP/1.0\r\nHost: " + host + "\r\nX-Padding: " +
                             std::string(c.first - others, 'a') + "\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.second, 0), 0u) << c.first << ": " << answer.substr(0, 80);
  }
}

// HEAD answers every resource GET does, with its headers and no body.
TEST(Control, HeadAnswersWhatGetDoes) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(pad.port) + "\r\n";
  for (const char *path : {"/", "/keypad.js", "/keypad.css", "/api/v1/state",
                           "/api/v1/state?until=none", "/api/v1/events"}) {
    bool closed = false;
    const std::string head =
        askRaw(pad.port,
               std::string("HEAD ") + path + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
               &closed);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << path << head;
    EXPECT_TRUE(closed) << path;
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << path << ": a body came";
    if (std::string(path) == "/api/v1/events") {
      EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
      continue;
    }
    const Answer get = http(pad.base + path);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"),
              std::string::npos)
        << path << head;
    const size_t type = get.headers.find("Content-Type: ");
    ASSERT_NE(type, std::string::npos);
    EXPECT_NE(head.find(get.headers.substr(type, get.headers.find('\r', type) - type)),
              std::string::npos)
        << path << head;
  }
  const Answer allowed = http(pad.base + "/api/v1/state", "PUT");
  EXPECT_NE(allowed.headers.find("Allow: GET, HEAD\r\n"), std::string::npos) << allowed.headers;
}

TEST(Control, TheAllowedMethodsAreNamed) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  const Answer answer = http(pad.base + "/api/v1/keys", "PUT");
  EXPECT_EQ(answer.status, 405);
  EXPECT_NE(answer.headers.find("Allow: POST"), std::string::npos) << answer.headers;
}

TEST(Control, ARequestWithoutHostIsRefused) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  const int fd = connectTo(pad.port);
  const std::string request = "GET /api/v1/state HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string answer = readAll(fd, 5000);
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("no Host"), std::string::npos) << answer;
}

TEST(Control, ThePageIsSelfContainedAndCannotBeFramed) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  const Answer page = http(pad.base + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.headers.find("frame-ancestors 'none'"), std::string::npos) << page.headers;
  EXPECT_NE(page.headers.find("X-Frame-Options: DENY"), std::string::npos);
  EXPECT_NE(page.body.find("anyone who"), std::string::npos);
  for (const char *file : {"/", "/keypad.css", "/keypad.js"}) {
    const Answer a = http(pad.base + file);
    EXPECT_EQ(a.status, 200) << file;
    // Nothing fetched from elsewhere.
    EXPECT_EQ(a.body.find("http"), std::string::npos) << file;
    EXPECT_EQ(a.body.find("//cdn"), std::string::npos) << file;
  }
}

TEST(Control, ASilentPadOrAScenarioWithoutKeysTypesNothing) {
  const std::string scenario = tests::scratchFolder() + "/no-keys.scn";
  std::ofstream(scenario) << "pinpad-scenario 1\nexpect entry\nsend STX CR\n";
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {{{"--silent"}, "--silent"}, {{"--play", scenario}, "no keys"}};
  for (const auto &c : cases) {
    ControlledSim pad(c.args);
    ASSERT_TRUE(pad.ok());
    const Answer typed = pad.keys(R"({"keys":"1"})");
    EXPECT_EQ(typed.status, 409);
    EXPECT_NE(typed.body.find(c.says), std::string::npos) << typed.body;
  }
}

TEST(Control, WithKeysGivenTheApiDoesNotType) {
  ControlledSim pad({"--keys", "12\\r", "--delay", "0"});
  ASSERT_TRUE(pad.ok());
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 2 characters **\n");
  const Answer typed = pad.keys(R"({"keys":"1"})");
  EXPECT_EQ(typed.status, 409);
  EXPECT_NE(typed.body.find("--keys"), std::string::npos);
  EXPECT_NE(pad.state().body.find(R"("exchanges":1)"), std::string::npos);
}

TEST(Control, AScenarioShowsItsStepAndTakesTheKeys) {
  const std::string folder = tests::scratchFolder();
  const std::string file = folder + "/typed.pad";
  std::ofstream(file) << "pinpad-scenario 1\n"
                         "expect entry\n"
                         "send STX\n"
                         "send key key\n"
                         "send CR\n"
                         "silent 5000\n";
  ControlledSim pad({"--play", file});
  ASSERT_TRUE(pad.ok());
  EXPECT_NE(pad.state().body.find(R"("step":1,"line":2)"), std::string::npos) << pad.state().body;
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_EQ(pad.state("?until=entry").status, 200);
  EXPECT_TRUE(pad.stateHas(R"("line":4)"));
  EXPECT_EQ(pad.keys(R"({"keys":"86"})").body, R"({"sent":2})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 2 characters **\n");
  // The entry ended with its CR, while the scenario plays on.
  const Answer ended = pad.state("?until=none&timeout=3000");
  EXPECT_EQ(ended.status, 200);
  EXPECT_NE(ended.body.find(R"("exchanges":1,"step":5,"line":6)"), std::string::npos)
      << ended.body;
  pad.sim->process->signal(SIGTERM);
  ASSERT_TRUE(pad.sim->process->finish(5000));
  EXPECT_EQ(pad.sim->process->exitCode(), 0) << pad.sim->process->err();
}

TEST(Control, UsageErrorsOfControl) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--control", "99999", "--keys", "1"}, "[ADDRESS:]PORT"},
      {{"--control", "example.com:80", "--keys", "1"}, "[ADDRESS:]PORT"},
      {{"--control", "::1:80", "--keys", "1"}, "[ADDRESS:]PORT"},
      {{"--control", "127.0.0.1:", "--keys", "1"}, "[ADDRESS:]PORT"},
  };
  for (const Case &c : cases) {
    Launch launch;
    launch.args = c.args;
    launch.args.insert(launch.args.begin(), PINPAD_SIM_PATH);
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << c.args[1];
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A port in use is named with the reason.
  ControlledSim first;
  ASSERT_TRUE(first.ok());
  Launch launch;
  launch.args = {PINPAD_SIM_PATH, "--control", std::to_string(first.port), "--keys", "1"};
  const tests::Finished taken = tests::runToEnd(launch);
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("pinpad-sim: cannot listen on 127.0.0.1:" + std::to_string(first.port) +
                           ": Address already in use"),
            std::string::npos)
      << taken.err;
}

TEST(ControlLoad, ThousandsOfConnectionsLeaveTheApiReachable) {
  ControlledSim pad({"--delay", "0"});
  ASSERT_TRUE(pad.ok());
  // As many as the test may hold, up to 3000.
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3100);
  setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> idle;
  for (rlim_t i = 0; i + 100 < files.rlim_cur && i < 3000; ++i) {
    const int fd = connectTo(pad.port);
    if (fd >= 0) idle.push_back(fd);
  }
  // The idle connections are dropped after the time-out, and their places
  // go to whoever asks next, the flood or the test: a request the server
  // had no place for is asked again, as a client does. The pad served its
  // host all along.
  auto host = startHost({"--port", pad.sim->device});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  const auto answered = [&](const std::function<Answer()> &ask) {
    Answer a;
    while (a.status == 0 && std::chrono::steady_clock::now() < end) a = ask();
    return a;
  };
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() < end) {
    reached = answered([&] {
                return http(pad.base + "/api/v1/state?until=entry&timeout=1000");
              }).status == 200;
  }
  EXPECT_TRUE(reached);
  EXPECT_EQ(answered([&] { return pad.keys(R"({"keys":"1\r"})"); }).body, R"({"sent":2})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 1 character *\n");
  for (int fd : idle) close(fd);
  // What the clients that went held is freed as soon as they go.
  const auto freed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tests::openFiles(pad.sim->process->pid()) >= 250 &&
         std::chrono::steady_clock::now() < freed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(tests::openFiles(pad.sim->process->pid()), 250);
}

// A client that is done sending (shut its side, as "nc -N" does) cannot be
// told from one that has gone; its wait is ended at once, as a gone one's
// is, but with an answer saying why, not cut unsaid.
TEST(Control, AWaitWhoseClientClosedItsSideIsAnswered) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  const std::string request = "GET /api/v1/state?until=keys&timeout=20000 HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(pad.port) + "\r\n\r\n";
  const int fd = connectTo(pad.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  const auto sent = std::chrono::steady_clock::now();
  bool closed = false;
  const std::string answer = readAll(fd, 10000, &closed);
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("closed its side"), std::string::npos) << answer;
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
  EXPECT_EQ(pad.state().status, 200);
}

TEST(ControlLoad, HalfSentAndEndlessRequestsAreDropped) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(pad.port) + "\r\n";
  // A request begun and not ended is told why it is cut; a connection on
  // which nothing came is closed unsaid, as an idle one is.
  const struct {
    const char *name;
    std::string start, answer;
  } halves[] = {
      {"half a request line", "GET /api/v1/sta", "HTTP/1.1 408 "},
      {"half a header block", "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1", "HTTP/1.1 408 "},
      {"half a body",
       "POST /api/v1/keys HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"ke",
       "HTTP/1.1 408 "},
      {"nothing", "", ""},
  };
  std::vector<int> fds;
  for (const auto &h : halves) {
    fds.push_back(connectTo(pad.port));
    ASSERT_GE(fds.back(), 0);
    ASSERT_EQ(write(fds.back(), h.start.data(), h.start.size()), static_cast<ssize_t>(h.start.size()));
  }
  const auto sent = std::chrono::steady_clock::now();
  for (size_t i = 0; i < fds.size(); ++i) {
    bool closed = false;
    const std::string answer = readAll(fds[i], 15000, &closed);
    EXPECT_TRUE(closed) << halves[i].name;
    if (halves[i].answer.empty()) {
      EXPECT_EQ(answer, "") << halves[i].name;
    } else {
      EXPECT_EQ(answer.rfind(halves[i].answer, 0), 0u) << halves[i].name << answer;
      EXPECT_NE(answer.find("not whole within 5000 ms"), std::string::npos) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
    close(fds[i]);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));

  const int endless = connectTo(pad.port);
  const std::string head = "POST /api/v1/keys HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(pad.port) +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(write(endless, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string chunk = "400\r\n" + std::string(1024, ' ') + "\r\n";
  bool dropped = false;
  for (int i = 0; i < 1000 && !dropped; ++i) {
    dropped = send(endless, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0;
    if (!dropped && i > 8) {
      pollfd p = {endless, POLLIN, 0};
      dropped = poll(&p, 1, 10) > 0 && readAll(endless, 100).empty();
    }
  }
  EXPECT_TRUE(dropped);
  close(endless);
  EXPECT_EQ(pad.state().status, 200);
}

TEST(ControlLoad, AStreamNobodyReadsIsDroppedAndTheRestGoOn) {
  // Key-by-key sessions of 300 keys: each key an event of its own and a
  // state, far more than a stream may fall behind.
  const std::string keys(300, '7');
  std::string typed;
  for (size_t i = 0; i < keys.size(); ++i) typed += "* ";
  typed += "CR\n";
  ControlledSim pad({"--keys", keys, "--delay", "0"});
  ASSERT_TRUE(pad.ok());
  long settled = 0;
  const int stuck = connectTo(pad.port, 1024);
  const std::string request = "GET /api/v1/events HTTP/1.0\r\nHost: 127.0.0.1:" +
                              std::to_string(pad.port) + "\r\n\r\n";
  ASSERT_EQ(write(stuck, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EventStream reader(pad.port);
  ASSERT_TRUE(reader.waitFor("data: "));  // following before the first exchange
  for (int i = 0; i < 12; ++i) {
    const tests::Finished run = tests::runHost({"--port", pad.sim->device, "keys"});
    ASSERT_EQ(run.out, typed) << i;
    ASSERT_TRUE(reader.waitFor("\"exchanges\":" + std::to_string(i + 1) + "}")) << i;
    // By now the stuck stream is dropped: what the pad holds for it grows
    // no more.
    if (i == 4) settled = tests::residentKb(pad.sim->process->pid());
  }
#ifndef TOOLS_SANITIZED  // a sanitizer's allocator holds what is freed
  EXPECT_LT(tests::residentKb(pad.sim->process->pid()) - settled, 1024);
#endif
  // Read now, the stuck stream ends short of the last exchange. Through
  // the small window it was opened with, what the kernel holds for it
  // crawls on a loaded machine: the window grows first, and the time is
  // only a bound on a stream that never ends.
  const int wide = 1 << 20;
  setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
  bool ended = false;
  const std::string got = readAll(stuck, 60000, &ended);
  EXPECT_TRUE(ended) << got.size();
  EXPECT_EQ(got.find(R"("exchanges":12})"), std::string::npos) << got.size();
  EXPECT_NE(got.find("data: "), std::string::npos) << got.size();
  EXPECT_LT(got.size(), 1024u * 1024);
  // A stream that stops reading again does not hold the pad's end.
  const int stuckAgain = connectTo(pad.port, 1024);
  ASSERT_EQ(write(stuckAgain, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  ASSERT_EQ(tests::runHost({"--port", pad.sim->device, "keys"}).out, typed);
  pad.sim->process->signal(SIGTERM);
  ASSERT_TRUE(pad.sim->process->finish(5000));
  EXPECT_EQ(pad.sim->process->exitCode(), 0);
  close(stuckAgain);
  close(stuck);
}

// Waiting requests cost the server no thread, and the place of one whose
// client has gone is freed at once, not at its time-out; a request
// trickled a byte at a time is dropped once its time is up. The API
// answers all along.
TEST(ControlLoad, WaitsHoldNoThreadAndTheGoneFreeTheirPlaces) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  const pid_t pid = pad.sim->process->pid();
  const int threads = threadsOf(pid);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(pad.port) + "\r\n";
  const std::string poll =
      "GET /api/v1/state?until=entry&timeout=60000 HTTP/1.1\r\n" + host + "\r\n";
  std::vector<int> polls;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectTo(pad.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
    polls.push_back(fd);
  }
  ASSERT_TRUE(filesCome(pid, [](int n) { return n >= 300; }));
  EXPECT_EQ(threadsOf(pid), threads);
  EXPECT_EQ(pad.state().status, 200);
  for (int fd : polls) close(fd);
  EXPECT_TRUE(filesCome(pid, [](int n) { return n < 50; }))
      << filesOf(pid) << " files held for clients that have gone";
  EXPECT_EQ(pad.state().status, 200);

  // 60 bytes at one each 500 ms would take 30 s: cut at 5.
  const std::string slowly = "GET /api/v1/state HTTP/1.1\r\n" + host + "X-Slow: " +
                             std::string(60, 'a') + "\r\n\r\n";
  std::vector<pollfd> slow;
  for (int i = 0; i < 100; ++i) slow.push_back(pollfd{connectTo(pad.port), POLLIN, 0});
  // One of them kept alive after a first request answered: the next is
  // timed from that answer.
  const std::string first = "GET /api/v1/state HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_EQ(write(slow[0].fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::string answered;
  while (answered.find("}") == std::string::npos) {
    const std::string more = readAll(slow[0].fd, 100);
    ASSERT_FALSE(more.empty()) << answered;
    answered += more;
  }
  ASSERT_EQ(answered.rfind("HTTP/1.1 200 ", 0), 0u) << answered;
  size_t sent = 0, cut = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cut < slow.size() && sent < slowly.size() && std::chrono::steady_clock::now() < end) {
    for (pollfd &p : slow) {
      if (p.fd >= 0) (void)!send(p.fd, &slowly[sent], 1, MSG_NOSIGNAL);
    }
    ++sent;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    EXPECT_EQ(pad.state().status, 200);
    while (std::chrono::steady_clock::now() < next) {
      if (::poll(slow.data(), slow.size(), 50) <= 0) continue;
      for (pollfd &p : slow) {
        if (p.fd < 0 || p.revents == 0) continue;
        char byte;
        if (read(p.fd, &byte, 1) <= 0) {
          close(p.fd);
          p.fd = -1;
          ++cut;
        }
      }
    }
  }
  EXPECT_EQ(cut, slow.size()) << "after " << sent << " bytes";
  for (pollfd &p : slow) {
    if (p.fd >= 0) close(p.fd);
  }
}

// Past 1024 connections a request is answered 503, and told when to ask
// again, never closed unsaid; the places free, it is answered again.
// On loopback, and on a wildcard for requests under its secret alike.
TEST(ControlLoad, PastTheLimitARequestIsAnswered503) {
  if (!roomFor(1200)) GTEST_SKIP() << "the test may not open 1100 connections";
  for (const char *control : {"0", "0.0.0.0:0"}) {
    SCOPED_TRACE(control);
    ControlledSim pad({}, {}, control);
    ASSERT_TRUE(pad.ok());
    const std::string path = pad.url.substr(pad.url.find('/', 7));
    const pid_t pid = pad.sim->process->pid();
    const std::string poll = "GET " + path + "api/v1/state?until=entry&timeout=60000 HTTP/1.1\r\n"
                             "Host: 127.0.0.1:" + std::to_string(pad.port) + "\r\n\r\n";
    const int base = filesOf(pid);
    std::vector<int> held;
    const auto hold = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const int fd = connectTo(pad.port);
        ASSERT_GE(fd, 0);
        (void)!write(fd, poll.data(), poll.size());
        held.push_back(fd);
      }
      const int all = base + static_cast<int>(held.size());
      ASSERT_TRUE(filesCome(pid, [&](int files) { return files >= all; }));
      // Accepted is not yet read: a request the server reads only once the
      // next connection is open is checked with that one counted, and is
      // the one answered 503, the next one served in its place.
      ASSERT_TRUE(requestsRead(pad.port, held));
    };
    hold(1023);
    EXPECT_EQ(http(pad.base + "/api/v1/state").status, 200) << "the 1024th is served";
    // Until the simulator has seen that request's close, its place is still
    // taken, and the next held connection would be the one answered 503.
    ASSERT_TRUE(filesCome(pid, [&](int files) { return files <= base + 1023; }));
    hold(1);
    bool closed = false;
    const std::string busy = askRaw(pad.port, "GET " + path + "api/v1/state HTTP/1.1\r\nHost: "
                                              "127.0.0.1:" + std::to_string(pad.port) + "\r\n\r\n",
                                    &closed);
    EXPECT_EQ(busy.rfind("HTTP/1.1 503 ", 0), 0u) << busy;
    EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
    EXPECT_NE(busy.find("busy"), std::string::npos) << busy;
    // Its place let go at once, not kept for a next request.
    EXPECT_NE(busy.find("\r\nConnection: close\r\n"), std::string::npos) << busy;
    EXPECT_TRUE(closed);
    for (int f : held) close(f);
    ASSERT_TRUE(filesCome(pid, [](int n) { return n < 50; }));
    EXPECT_EQ(pad.state().status, 200);
  }
}

TEST(ControlLoad, EventStreamsAreBounded) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 128; ++i) {
    streams.push_back(std::make_unique<EventStream>(pad.port));
    ASSERT_TRUE(streams.back()->waitFor("data: ")) << i;
  }
  const Answer more = http(pad.base + "/api/v1/events");
  EXPECT_EQ(more.status, 429);
  EXPECT_NE(more.body.find("128 event streams"), std::string::npos) << more.body;
  EXPECT_EQ(pad.state().status, 200);
  streams.pop_back();
  // The place is free once its reader has gone and the server has tried
  // to write to it.
}

}  // namespace

namespace {

// How many times the threads of `pid` went to sleep and woke, from /proc.
long wakeUps(pid_t pid) {
  long all = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  while (const dirent *task = readdir(dir)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + task->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) all += std::stol(line.substr(24));
    }
  }
  closedir(dir);
  return all;
}

// The page open and its event stream connected, nothing happening: the
// server takes no processor time at all.
TEST(ControlLoad, IdleWithThePageOpenTakesNoTicks) {
  if (tests::emulated()) GTEST_SKIP() << "/proc shows the emulator";
#ifdef TESTS_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer's own thread wakes, and works, ten times a second";
#endif
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  EXPECT_EQ(http(pad.base + "/").status, 200);
  EventStream stream(pad.port);
  ASSERT_TRUE(stream.waitFor("data: "));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled
  const pid_t pid = pad.sim->process->pid();
  const long before = tests::cpuTicks(pid);
  const long wakes = wakeUps(pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(tests::cpuTicks(pid) - before, 0);
  // Not a tick's worth, and not a wake-up either: every thread sleeps
  // until something comes.
  EXPECT_EQ(wakeUps(pid) - wakes, 0);
}

// 100 streams follow the pad while its host runs 100 exchanges: every
// exchange is right, and every stream sees them all.
TEST(ControlLoad, AHundredStreamsAndAHundredExchanges) {
  ControlledSim pad({"--keys", "1234", "--delay", "0"});
  ASSERT_TRUE(pad.ok());
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 100; ++i) streams.push_back(std::make_unique<EventStream>(pad.port));
  std::atomic<bool> done{false};
  std::mutex seenLock;
  std::vector<std::string> seen(streams.size());
  std::thread reader([&] {
    std::vector<pollfd> fds;
    for (const auto &s : streams) fds.push_back({s->fd(), POLLIN, 0});
    while (!done) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char bytes[8192];
        const ssize_t n = read(fds[i].fd, bytes, sizeof bytes);
        std::lock_guard<std::mutex> lock(seenLock);
        if (n > 0) seen[i].append(bytes, static_cast<size_t>(n));
        if (n <= 0) fds[i].fd = -1;
      }
    }
  });
  // Every stream is following before the first exchange.
  const auto allHave = [&](const std::string &needle) {
    std::lock_guard<std::mutex> lock(seenLock);
    for (const std::string &s : seen) {
      if (s.find(needle) == std::string::npos) return false;
    }
    return true;
  };
  const auto following = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!allHave("data: ") && std::chrono::steady_clock::now() < following) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(allHave("data: "));
  int right = 0;
  for (int i = 0; i < 100; ++i) {
    right += tests::runHost({"--port", pad.sim->device}).out == "PIN entered: 4 characters ****\n";
  }
  EXPECT_EQ(right, 100);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!allHave(R"("exchanges":100})") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  reader.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].find(R"("exchanges":100})"), std::string::npos) << "stream " << i;
    // Each exchange's end, in order, in every stream.
    size_t at = 0;
    for (int e = 1; e <= 100 && at != std::string::npos; ++e) {
      at = seen[i].find("\"exchanges\":" + std::to_string(e) + "}", at);
    }
    EXPECT_NE(at, std::string::npos) << "stream " << i;
  }
}

}  // namespace

namespace {

// Keys posted to the API go through the server, the JSON reader and the
// pad, and no block of memory that held them goes back to the heap
// unwiped: not in a whole PIN entry, not in a key-by-key session, not in a
// scenario's placeholders.
TEST(ControlKeys, NoFreedMemoryHoldsThem) {
  if (std::string(FREED_CHECK_PATH).empty()) {
    GTEST_SKIP() << "not beside a sanitizer's allocator or in an emulator";
  }
  const std::string keys = "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDF";
  Launch checked;
  checked.env = tests::preloading(FREED_CHECK_PATH);
  checked.env.push_back("FREED_NEEDLE=" + keys);
  const std::string scenario = tests::scratchFolder() + "/keys.scn";
  std::ofstream(scenario) << "pinpad-scenario 1\nexpect entry\nsend STX key*" << keys.size()
                          << " CR\n";
  const struct {
    std::vector<std::string> sim, host;
    const char *until;
  } runs[] = {{{"--delay", "0", "--trace"}, {}, "entry"},
              {{"--delay", "0"}, {"keys"}, "keys"},
              {{"--play", scenario}, {}, "entry"}};
  for (const auto &run : runs) {
    ControlledSim pad(run.sim, checked);
    ASSERT_TRUE(pad.ok());
    std::vector<std::string> host = {"--port", pad.sim->device};
    host.insert(host.end(), run.host.begin(), run.host.end());
    auto h = startHost(host);
    ASSERT_EQ(pad.state(std::string("?until=") + run.until).status, 200);
    EXPECT_EQ(pad.keys("{\"keys\":\"" + keys + "\\r\"}").status, 200);
    ASSERT_TRUE(h->finish(10000));
    pad.sim->process->signal(SIGTERM);
    ASSERT_TRUE(pad.sim->process->finish(10000));
    EXPECT_NE(pad.sim->process->err().find("freed-check: 0\n"), std::string::npos)
        << pad.sim->process->err();
    EXPECT_EQ(pad.sim->process->err().find(keys), std::string::npos);
  }
}

}  // namespace

namespace {

// The person at the terminal and the API type into the same session.
TEST(Control, TheTerminalAndTheApiTypeTogether) {
  Launch launch;
  launch.terminal = true;
  ControlledSim pad({"--delay", "0"}, launch);
  ASSERT_TRUE(pad.ok()) << pad.sim->process->out();
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_EQ(pad.state("?until=entry").status, 200);
  pad.sim->process->type("1");
  EXPECT_TRUE(pad.stateHas(R"("stars":1)"));
  EXPECT_EQ(pad.keys(R"({"keys":"2"})").body, R"({"sent":1})");
  EXPECT_TRUE(pad.stateHas(R"("stars":2)"));
  pad.sim->process->type("\r");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 2 characters **\n");
}

// A signal ends the pad at once, whatever the server is waiting on: an
// event stream, a long poll, a connection half sent.
TEST(Control, ASignalEndsItWithStreamsAndPollsOpen) {
  ControlledSim pad;
  ASSERT_TRUE(pad.ok());
  EventStream stream(pad.port);
  ASSERT_TRUE(stream.waitFor("data: "));
  std::thread poller([&] { pad.state("?until=entry&timeout=60000"); });
  const int half = connectTo(pad.port);
  (void)!write(half, "GET / HTTP/1.1\r\n", 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto signalled = std::chrono::steady_clock::now();
  pad.sim->process->signal(SIGTERM);
  ASSERT_TRUE(pad.sim->process->finish(10000));
  EXPECT_EQ(pad.sim->process->exitCode(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
  poller.join();
  close(half);
}

}  // namespace

namespace {

// The URL's path, "/SECRET/" or "/", and what is before it.
std::string pathOf(const std::string &url) { return url.substr(url.find('/', 7)); }
std::string rootOf(const std::string &url) { return url.substr(0, url.find('/', 7)); }

bool canListenOnIpv6() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return bound;
}

size_t occurrences(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ControlSecret : public ::testing::TestWithParam<const char *> {};

// On a wildcard address only the printed URL reaches the pad: every other
// shape of it is refused as a path that is not served, types nothing and
// changes nothing, and the secret shows nowhere but on the URL's line.
TEST_P(ControlSecret, OnlyThePrintedUrlTypes) {
  const std::string address = GetParam();
  if (address[0] == '[' && !canListenOnIpv6()) GTEST_SKIP() << "no IPv6 on this machine";
  ControlledSim pad({"--delay", "0", "--trace"}, {}, address);
  ASSERT_TRUE(pad.ok()) << pad.sim->process->out() << pad.sim->process->err();
  const std::string path = pathOf(pad.url), root = rootOf(pad.url);
  ASSERT_EQ(path.size(), 34u) << pad.url;  // "/" 32 hex digits "/"
  const std::string secret = path.substr(1, 32);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << pad.url;
  EXPECT_EQ(root, "http://" + address.substr(0, address.rfind(':')) + ":" +
                      std::to_string(pad.port));

  std::string answers;  // every answer's headers and body
  const auto ask = [&](const std::string &url, const std::string &method = "GET",
                       const std::string &body = "") {
    Answer a = http(url, method, body, kJson);
    answers += a.headers + a.body;
    return a;
  };
  // What the URL serves: the state, the page and its files.
  EXPECT_EQ(ask(pad.url + "api/v1/state").status, 200);
  for (const char *file : {"", "keypad.css", "keypad.js"}) {
    EXPECT_EQ(ask(pad.url + file).status, 200) << file;
  }
  EventStream events(pad.port, "", path + "api/v1/events");
  ASSERT_TRUE(events.waitFor("\"session\":\"none\""));
  auto host = startHost({"--port", pad.sim->device});
  ASSERT_EQ(ask(pad.url + "api/v1/state?until=entry&timeout=5000").status, 200);
  ASSERT_TRUE(events.waitFor("\"session\":\"entry\""));

  std::string wrong = secret;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  std::string upper = secret;
  for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string refused[] = {
      root,                                    // none
      root + "/" + wrong,                      // another of the same length
      root + "/" + secret.substr(0, 31),       // a character short
      root + "/" + secret.substr(1),           // its first character left out
      root + "/" + secret + "0",               // a character more
      root + "/" + upper,                      // in other letters
      root + "/x/" + secret,                   // in the second segment
      root + "/" + secret + "x/" + secret,     // the right one, followed
      root + "/" + secret + "/" + secret,      // twice, the paths after the second
  };
  for (const std::string &prefix : refused) {
    for (const char *where : {"/api/v1/state", "/api/v1/events", "/", "/keypad.js"}) {
      const Answer a = ask(prefix + where);
      EXPECT_EQ(a.status, 404) << prefix << where;
      EXPECT_EQ(a.body, R"({"error":"no such path"})") << prefix << where;
    }
    EXPECT_EQ(ask(prefix + "/api/v1/keys", "POST", R"({"keys":"9"})").status, 404) << prefix;
    EXPECT_EQ(ask(prefix + "/api/v1/state?until=none&timeout=1").status, 404) << prefix;
  }
  // In the query, or without the slash that ends it.
  for (const std::string &url :
       {root + "/api/v1/state?" + secret, root + "/api/v1/state?secret=" + secret,
        root + "/?" + secret, root + "/" + secret}) {
    EXPECT_EQ(ask(url).status, 404) << url;
  }
  EXPECT_EQ(ask(root + "/api/v1/keys?" + secret, "POST", R"({"keys":"9"})").status, 404);
  // Nothing was typed, nothing changed: the session the host opened, no
  // key in it, and the stream told of nothing but that.
  const Answer state = ask(pad.url + "api/v1/state");
  EXPECT_NE(state.body.find(R"("session":"entry","command":"entry","stars":0,)"), std::string::npos)
      << state.body;
  EXPECT_EQ(events.text().find("\"stars\":1"), std::string::npos) << events.text();

  const Answer typed = ask(pad.url + "api/v1/keys", "POST", R"({"keys":"1234\\r"})");
  EXPECT_EQ(typed.body, R"({"sent":5})");
  ASSERT_TRUE(host->finish(10000));
  EXPECT_EQ(host->out(), "PIN entered: 4 characters ****\n");
  ASSERT_TRUE(events.waitFor("\"exchanges\":1"));
  pad.sim->process->signal(SIGTERM);
  ASSERT_TRUE(pad.sim->process->finish(5000));
  EXPECT_EQ(pad.sim->process->exitCode(), 0) << pad.sim->process->err();

  const std::string &out = pad.sim->process->out(), &err = pad.sim->process->err();
  EXPECT_EQ(occurrences(out, secret), 1u) << out;
  EXPECT_EQ(out.find(secret), out.find('\n') + 1 + pad.url.size() - 33) << out;
  EXPECT_NE(err.find("control on " + root + "/ (under a secret)"), std::string::npos) << err;
  const std::string &collected = answers;
  for (const std::string *said : {&err, &collected, &events.text(), &host->out(), &host->err()}) {
    // In any case: the server is not to be trusted to write it as it was given.
    for (const std::string &form : {secret, upper}) {
      EXPECT_EQ(said->find(form), std::string::npos) << *said;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Wildcards, ControlSecret, ::testing::Values("0.0.0.0:0", "[::]:0"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param[0] == '[' ? "Ipv6" : "Ipv4");
                         });

// Each start draws its own.
TEST(ControlSecrets, EachStartDrawsItsOwn) {
  ControlledSim first({}, {}, "0.0.0.0:0"), second({}, {}, "0.0.0.0:0");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(pathOf(first.url), pathOf(second.url));
  EXPECT_EQ(pathOf(first.url).size(), 34u);
}

// A request not under the secret is answered as a path not served by its
// headers alone, whatever else it holds: neither its body nor its query is
// asked for (no 100 Continue), waited for or measured, which would tell a
// guess that the path was looked at. The same under the secret meet the
// limits, as `under` says (none: it would wait for the rest).
TEST(ControlSecrets, ARequestWithoutItIsNoSuchPathWhateverItHolds) {
  ControlledSim pad({"--delay", "0"}, {}, "0.0.0.0:0");
  ASSERT_TRUE(pad.ok()) << pad.sim->process->err();
  const std::string secretPath = pathOf(pad.url);
  const std::string head =
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(pad.port) + "\r\nConnection: close\r\n";
  const std::string keys = "api/v1/keys" + head + "Content-Type: application/json\r\n";
  const struct {
    const char *name;
    std::string request;  // after the method and the path's first "/"
    const char *under;
  } cases[] = {
      {"a body too large", keys + "Content-Length: 5000\r\n\r\n" + std::string(5000, ' '),
       "HTTP/1.1 413 "},
      {"a body announced and not sent", keys + "Content-Length: 100\r\n\r\n", nullptr},
      {"a body to be sent once the server says so",
       keys + "Expect: 100-continue\r\nContent-Length: 12\r\n\r\n{\"keys\":\"1\"}",
       "HTTP/1.1 100 Continue"},
      {"chunks that never end", keys + "Transfer-Encoding: chunked\r\n\r\n10\r\n", nullptr},
      {"too many query arguments", "api/v1/state?a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8" + head + "\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto &c : cases) {
    const std::string method = c.request.rfind("api/v1/keys", 0) == 0 ? "POST " : "GET ";
    for (const std::string &prefix : {std::string("/"), std::string("/x/")}) {
      const std::string answer = askRaw(pad.port, method + prefix + c.request);
      EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << c.name << answer;
      EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << c.name << answer;
      EXPECT_NE(answer.find(R"({"error":"no such path"})"), std::string::npos) << c.name << answer;
    }
    if (c.under != nullptr) {
      const std::string answer = askRaw(pad.port, method + secretPath + c.request);
      EXPECT_EQ(answer.rfind(c.under, 0), 0u) << c.name << answer;
    }
  }
  EXPECT_NE(pad.state().body.find(R"("stars":0,)"), std::string::npos);
}

// On loopback, all of 127.0.0.0/8 and ::1, the port is as it always was:
// at the root, with no secret.
TEST(ControlSecrets, OnLoopbackThereIsNone) {
  std::vector<std::string> addresses = {"0", "127.0.0.1:0", "127.3.2.1:0"};
  if (canListenOnIpv6()) addresses.push_back("[::1]:0");
  for (const std::string &address : addresses) {
    ControlledSim pad({}, {}, address);
    ASSERT_TRUE(pad.ok()) << address << pad.sim->process->err();
    EXPECT_EQ(pathOf(pad.url), "/") << pad.url;
    EXPECT_EQ(http(pad.url + "api/v1/state").status, 200) << pad.url;
  }
}

std::string secretFile(const std::string &folder, const std::string &text, mode_t mode = 0600) {
  const std::string file = folder + "/secret";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  chmod(file.c_str(), mode);
  return file;
}

// A file's secret, at the shortest and the longest, on a wildcard and on
// loopback, where it is taken too.
TEST(ControlSecrets, AFileGivesTheSecret) {
  const std::string folder = tests::scratchFolder();
  std::string longest;
  for (int i = 0; i < 128; ++i) longest += "Az09-_"[i % 6];
  const struct {
    std::string text, secret;
  } secrets[] = {{"abcdefghijklmnopqrstuv\n", "abcdefghijklmnopqrstuv"},
                 {longest, longest},
                 {longest + "\n", longest}};
  for (const auto &s : secrets) {
    for (const char *address : {"0.0.0.0:0", "0"}) {
      const std::string file = secretFile(folder, s.text);
      ControlledSim pad({"--control-secret-file", file, "--trace"}, {}, address);
      ASSERT_TRUE(pad.ok()) << address << pad.sim->process->err();
      EXPECT_EQ(pathOf(pad.url), "/" + s.secret + "/") << pad.url;
      EXPECT_EQ(http(pad.url + "api/v1/state").status, 200) << pad.url;
      EXPECT_EQ(http(rootOf(pad.url) + "/api/v1/state").status, 404) << pad.url;
      pad.sim->process->signal(SIGTERM);
      ASSERT_TRUE(pad.sim->process->finish(5000));
      EXPECT_EQ(pad.sim->process->err().find(s.secret), std::string::npos);
    }
  }
}

TEST(ControlSecrets, ABadFileIsRefused) {
  const std::string folder = tests::scratchFolder();
  const std::string good = "0123456789abcdefghijKL";  // 22 characters
  const struct Case {
    const char *name;
    std::string text;
    mode_t mode;
    const char *says;
  } cases[] = {
      {"one short", good.substr(1), 0600, "22 to 128 characters of A-Z, a-z, 0-9, - and _"},
      {"one more than the longest", std::string(129, 'a'), 0600, "22 to 128"},
      {"far longer", std::string(100000, 'a'), 0600, "22 to 128"},
      {"empty", "", 0600, "22 to 128"},
      {"a character a URL changes", good + "+", 0600, "22 to 128"},
      {"a blank", good + " ", 0600, "22 to 128"},
      {"a byte past ASCII", good + "\xc3\xa9", 0600, "22 to 128"},
      {"two lines", good + "\n" + good + "\n", 0600, "22 to 128"},
      {"a line that ends in CR LF", good + "\r\n", 0600, "22 to 128"},
      {"two LFs", good + "\n\n", 0600, "22 to 128"},
      {"read by its group", good, 0640, "(mode 0640); chmod 600 "},
      {"read by others", good, 0604, "(mode 0604); chmod 600 "},
      {"written by its group", good, 0620, "chmod 600 "},
      {"run by others", good, 0601, "chmod 600 "},
  };
  const auto refusedWith = [&](const std::string &file, const std::string &name,
                               const std::string &says, const std::string &secret) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--control", "0.0.0.0:0", "--keys", "1",
                   "--control-secret-file", file};
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err.rfind("pinpad-sim: --control-secret-file " + file + ": ", 0), 0u)
        << name << ": " << run.err;
    EXPECT_NE(run.err.find(says), std::string::npos) << name << ": " << run.err;
    if (secret.size() >= 8) EXPECT_EQ(run.err.find(secret.substr(0, 8)), std::string::npos) << name;
  };
  for (const Case &c : cases) {
    refusedWith(secretFile(folder, c.text, c.mode), c.name, c.says, c.text);
  }
  // A link to a good file, which is not followed; a file that is not there;
  // a folder.
  const std::string target = secretFile(folder, good), link = folder + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  refusedWith(link, "a symbolic link", "is a symbolic link", good);
  refusedWith(folder + "/missing", "missing", "No such file or directory", "");
  refusedWith(folder, "a folder", "is not a regular file", "");
  // Without --control it is for nothing.
  Launch alone;
  alone.args = {PINPAD_SIM_PATH, "--keys", "1", "--control-secret-file", target};
  const tests::Finished run = tests::runToEnd(alone);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--control-secret-file is for --control"), std::string::npos) << run.err;
}

// What held the secret is wiped before it is let go: the file's bytes, the
// URL, each request's path, the server's own copy at exit.
TEST(ControlSecrets, NoFreedMemoryHoldsIt) {
  if (std::string(FREED_CHECK_PATH).empty()) {
    GTEST_SKIP() << "not beside a sanitizer's allocator or in an emulator";
  }
  const std::string secret = "Zq7mW2xR9pL4vN8kT3bH6yJ1cF5dG0sAe4uI";
  Launch checked;
  checked.env = tests::preloading(FREED_CHECK_PATH);
  checked.env.push_back("FREED_NEEDLE=" + secret);
  const std::string file = secretFile(tests::scratchFolder(), secret + "\n");
  ControlledSim pad({"--control-secret-file", file, "--delay", "0", "--trace"}, checked,
                    "0.0.0.0:0");
  ASSERT_TRUE(pad.ok()) << pad.sim->process->err();
  auto host = startHost({"--port", pad.sim->device});
  {
    EventStream events(pad.port, "", pathOf(pad.url) + "api/v1/events");
    ASSERT_TRUE(events.waitFor("\"session\""));
    ASSERT_EQ(http(pad.url + "api/v1/state?until=entry&timeout=5000").status, 200);
    EXPECT_EQ(http(pad.url).status, 200);
    EXPECT_EQ(http(rootOf(pad.url) + "/" + secret.substr(0, 35) + "/api/v1/state").status, 404);
    EXPECT_EQ(http(pad.url + "api/v1/keys", "POST", R"({"keys":"12\\r"})", kJson).body,
              R"({"sent":3})");
    ASSERT_TRUE(events.waitFor("\"exchanges\":1"));
  }
  ASSERT_TRUE(host->finish(10000));
  pad.sim->process->signal(SIGTERM);
  ASSERT_TRUE(pad.sim->process->finish(10000));
  EXPECT_NE(pad.sim->process->err().find("freed-check: 0\n"), std::string::npos)
      << pad.sim->process->err();
}

}  // namespace
