// SPDX-License-Identifier: MIT
// The line on the network inside TLS, against openssl's own server: bytes
// the session holds are told to a wait, and the close tells the server the
// session is over before the connection ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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
  explicit OpensslServer(const tests::Certificates &certificates,
                         const std::vector<std::string> &more = {})
      : input(certificates.folder() + "/input" + std::to_string(++made)) {
    if (mkfifo(input.c_str(), 0600) != 0) return;
    held = open(input.c_str(), O_RDWR | O_CLOEXEC);
    if (held < 0) return;
    tests::Launch launch;
    launch.args = {OPENSSL_PATH, "s_server",
                   "-accept",    "127.0.0.1:0",
                   "-cert",      certificates["server.pem"],
                   "-key",       certificates["server.key"],
                   "-naccept",   "1"};
    launch.args.insert(launch.args.end(), more.begin(), more.end());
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
  static int made;  // a pipe of its own for each server of a case
  std::string input;
  int held = -1;
  std::unique_ptr<tests::Process> process;
  std::string port;
};

int OpensslServer::made = 0;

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

// A server whose telnet answers come behind more than a read takes, in one
// record: what the session holds past the read is there at once for the
// open, which does not wait on the socket for it.
TEST(NetworkLineTls, AnswersHeldInTheSessionAreTakenAtOnce) {
  const tests::Certificates certificates;
  ASSERT_TLS(certificates);
  OpensslServer server(certificates);
  ASSERT_FALSE(server.port.empty()) << (server.process ? server.process->out() : "");
  // Sent as one record once the handshake is done: NOPs, then every answer
  // an RFC 2217 server gives, each setting as asked (9600 8N1, no flow
  // control, the input purged).
  std::string burst;
  for (int i = 0; i < 400; ++i) burst += "\xff\xf1";
  const auto sb = [](std::string body) { return "\xff\xfa\x2c" + body + "\xff\xf0"; };
  burst += std::string("\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00\xff\xfd\x2c", 15) +
           sb(std::string("\x65\x00\x00\x25\x80", 5)) + sb(std::string("\x66\x08", 2)) +
           sb(std::string("\x67\x01", 2)) + sb(std::string("\x68\x01", 2)) +
           sb(std::string("\x69\x01", 2)) + sb(std::string("\x70\x01", 2));
  server.send(burst);
  pinpad::LineRules rules;
  rules.ca = certificates["ca.pem"];
  pinpad::LineName lineName;
  ASSERT_TRUE(pinpad::parseLine("rfc2217+tls://127.0.0.1:" + server.port, rules, lineName).ok());
  std::unique_ptr<pinpad::Line> line = pinpad::makeLine(lineName);
  std::string note;
  line->noteTo([&note](const std::string &said) { note = said; });
  ASSERT_TRUE(line->open(pinpad::Line::Mode::NonBlocking).ok()) << line->openStatus().why();
  EXPECT_NE(note.find("COM-PORT-OPTION; 9600 baud 8N1"), std::string::npos) << note;
  line->close();
}

// A server that refuses the client's certificate says so with its alert,
// in TLS 1.2 during the handshake, in TLS 1.3 once the client's part of it
// is done, before any byte of the line: the open names the certificate
// refused and the alert, over either line, and not a device server's
// refusal of a second client.
TEST(NetworkLineTls, AClientCertificateTheServerRefusesIsNamedWithItsAlert) {
  const tests::Certificates certificates;
  ASSERT_TLS(certificates);
  for (const char *scheme : {"tcp+tls://", "rfc2217+tls://"}) {
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
      SCOPED_TRACE(std::string(scheme) + " " + version);
      OpensslServer server(certificates, {version, "-Verify", "1", "-verify_return_error",
                                          "-CAfile", certificates["ca.pem"]});
      ASSERT_FALSE(server.port.empty()) << (server.process ? server.process->out() : "");
      pinpad::LineRules rules;
      rules.ca = certificates["ca.pem"];
      rules.cert = certificates["stranger.pem"];
      rules.key = certificates["stranger.key"];
      pinpad::LineName lineName;
      ASSERT_TRUE(
          pinpad::parseLine(scheme + std::string("127.0.0.1:") + server.port, rules, lineName)
              .ok());
      std::unique_ptr<pinpad::Line> line = pinpad::makeLine(lineName);
      ASSERT_FALSE(line->open(pinpad::Line::Mode::NonBlocking).ok());
      const std::string why = line->openStatus().why();
      EXPECT_NE(why.find("the server refused the client certificate of --cert " + rules.cert +
                         " (its alert: unknown CA): give one signed by an authority the "
                         "server trusts"),
                std::string::npos)
          << why;
      EXPECT_EQ(why.find("another client has the line"), std::string::npos) << why;
    }
  }
}

// A TLS server that is no RFC 2217 server (it refuses COM-PORT-OPTION): the
// port it may be is named inside TLS, never the same port in the clear.
TEST(NetworkLineTls, ANoRfc2217ServerIsToldOfWithItsTlsScheme) {
  const tests::Certificates certificates;
  ASSERT_TLS(certificates);
  OpensslServer server(certificates);
  ASSERT_FALSE(server.port.empty()) << (server.process ? server.process->out() : "");
  server.send(std::string("\xff\xfd\x00\xff\xfb\x00\xff\xfe\x2c", 9));
  pinpad::LineRules rules;
  rules.ca = certificates["ca.pem"];
  pinpad::LineName lineName;
  ASSERT_TRUE(pinpad::parseLine("rfc2217+tls://127.0.0.1:" + server.port, rules, lineName).ok());
  std::unique_ptr<pinpad::Line> line = pinpad::makeLine(lineName);
  ASSERT_FALSE(line->open(pinpad::Line::Mode::NonBlocking).ok());
  EXPECT_NE(line->openStatus().why().find(
                "it is no RFC 2217 server (a plain TCP port is tcp+tls://)"),
            std::string::npos)
      << line->openStatus().why();
}

}  // namespace
