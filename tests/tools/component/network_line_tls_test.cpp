// SPDX-License-Identifier: MIT
// The line on the network inside TLS, against openssl's own server: bytes
// the session holds are told to a wait, and the close tells the server the
// session is over before the connection ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "line.h"
#include "support/certificates.h"
#include "support/process.h"
#include "support/tools.h"
#include "tls.h"
#include "wait.h"

namespace {

// openssl s_server with the test's server certificate on a loopback port
// of its choosing, sending what is written to `input` (a pipe held open
// here, so that it never ends).
struct OpensslServer {
  explicit OpensslServer(const tests::Certificates &certificates)
      : input(certificates.folder() + "/input") {
    if (mkfifo(input.c_str(), 0600) != 0) return;
    held = open(input.c_str(), O_RDWR | O_CLOEXEC);
    if (held < 0) return;
    tests::Launch launch;
    launch.args = {OPENSSL_PATH, "s_server",
                   "-accept",    "127.0.0.1:0",
                   "-cert",      certificates["server.pem"],
                   "-key",       certificates["server.key"],
                   "-naccept",   "1"};
    launch.stdinPath = input;
    launch.mergeErr = true;
    process.reset(new tests::Process(launch));
    const std::string accept = "ACCEPT 127.0.0.1:";
    if (!process->waitFor(accept, 5000)) return;
    const size_t at = process->out().find(accept) + accept.size();
    if (!process->waitFor("\n", 2000, at)) return;
    port = process->out().substr(at, process->out().find('\n', at) - at);
  }
  ~OpensslServer() {
    if (process) process->signal(SIGTERM);
    if (process) process->finish(5000);
    if (held >= 0) close(held);
  }
  void send(const std::string &bytes) const {
    ASSERT_EQ(write(held, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string input;
  int held = -1;
  std::unique_ptr<tests::Process> process;
  std::string port;
};

#define ASSERT_TLS(certificates)                                                          \
  do {                                                                                    \
    if (OPENSSL_PATH[0] == '\0') GTEST_SKIP() << "openssl is not installed";              \
    if (!pinpad::net::tlsAvailable()) GTEST_SKIP() << "this build has no TLS";            \
    ASSERT_TRUE((certificates).ok()) << "openssl could not make the test's certificates"; \
  } while (0)

TEST(NetworkLineTls, BytesHeldInTheSessionAreToldToTheWaitAndTheCloseIsSaid) {
  const tests::Certificates certificates;
  ASSERT_TLS(certificates);
  OpensslServer server(certificates);
  ASSERT_FALSE(server.port.empty()) << (server.process ? server.process->out() : "");
  pinpad::LineRules rules;
  rules.ca = certificates["ca.pem"];
  pinpad::LineName lineName;
  ASSERT_TRUE(pinpad::parseLine("tcp+tls://127.0.0.1:" + server.port, rules, lineName).ok());
  std::unique_ptr<pinpad::Line> line = pinpad::makeLine(lineName);
  ASSERT_TRUE(line->open(pinpad::Line::Mode::NonBlocking).ok()) << line->openStatus().why();
  EXPECT_FALSE(line->waitItem(pinpad::kReadable).held);

  // One record of seven bytes, read a byte at a time: the six left are in
  // the session, where no wait on the socket sees them.
  server.send("abcdef\n");
  unsigned char byte = 0;
  size_t got = 0;
  for (int tries = 0; got == 0 && tries < 100; ++tries) {
    pinpad::WaitItem item = line->waitItem(pinpad::kReadable);
    ASSERT_GE(pinpad::waitAny(&item, 1, 100), 0);
    ASSERT_TRUE(line->readSome(&byte, 1, got).ok());
  }
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(byte, 'a');
  pinpad::WaitItem item = line->waitItem(pinpad::kReadable);
  EXPECT_TRUE(item.held);
  EXPECT_EQ(pinpad::waitAny(&item, 1, 0), 1);
  EXPECT_TRUE(item.ready & pinpad::kReadable);
  unsigned char rest[16] = {};
  ASSERT_TRUE(line->readSome(rest, sizeof rest, got).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), got), "bcdef\n");
  EXPECT_FALSE(line->waitItem(pinpad::kReadable).held);

  // The server hears close_notify, not a connection cut.
  line->close();
  EXPECT_TRUE(server.process->waitFor("DONE", 5000)) << server.process->out();
  EXPECT_EQ(server.process->out().find("unexpected eof"), std::string::npos)
      << server.process->out();
}

}  // namespace
