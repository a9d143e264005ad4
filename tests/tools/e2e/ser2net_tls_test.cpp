// SPDX-License-Identifier: MIT
// The TLS lines as separate programs: pinpad-host, pinpad-tap and
// pinpad-sim against ser2net's ssl accepters, with certificates the case
// makes (support/certificates.h): the exchanges as in the clear, nothing of
// them on the wire, and every certificate that must not pass refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/certificates.h"
#include "support/network.h"
#include "support/process.h"
#include "support/tools.h"
#include "tls.h"

namespace {

using tests::Certificates;
using tests::Finished;
using tests::runHost;
using tests::Ser2net;
using tests::Sim;

#define ASSERT_TLS_SITE(certificates)                                                     \
  do {                                                                                    \
    if (SER2NET_PATH[0] == '\0') GTEST_SKIP() << "ser2net is not installed";              \
    if (OPENSSL_PATH[0] == '\0') GTEST_SKIP() << "openssl is not installed";              \
    if (!pinpad::net::tlsAvailable()) GTEST_SKIP() << "this build has no TLS";            \
    ASSERT_TRUE((certificates).ok()) << "openssl could not make the test's certificates"; \
  } while (0)

// The two TLS lines, and the clear ones they wrap.
struct Kind {
  const char *scheme;  // the line's, inside TLS
  const char *inner;   // ser2net's stack inside ssl
  bool rfc2217;
};
const Kind kRfc2217{"rfc2217+tls://", "telnet(rfc2217),", true};
const Kind kTcp{"tcp+tls://", "", false};

// A simulated pad on a pseudo-terminal with ser2net in front of it, over
// TLS with the certificate `certificate` ("" for an accepter in the clear).
struct TlsSite {
  TlsSite(const Certificates &certificates, const Kind &kind, std::vector<std::string> simArgs,
          const std::string &certificate = "server", const std::string &clientCa = "")
      : folder(tests::scratchFolder()),
        pad([&] {
          simArgs.insert(simArgs.end(), {"--link", folder + "/pad"});
          return simArgs;
        }()),
        server(
            folder + "/pad",
            Ser2net::Accepter{
                kind.scheme, certificate.empty()
                                 ? kind.rfc2217 ? "telnet(rfc2217),tcp(nodelay)," : "tcp(nodelay),"
                                 : certificates.ser2netStack(kind.inner, certificate, clientCa)}) {}
  std::string folder;
  Sim pad;
  Ser2net server;
};

const char kPin[] = "PIN entered: 5 characters *****\n";
const char kKeys[] = "* * * * * CR\n";

TEST(Ser2netTls, TheHostRunsEveryExchangeOverBothTlsLines) {
  const Certificates certificates;
  ASSERT_TLS_SITE(certificates);
  const struct {
    std::vector<std::string> host;
    const char *out;
  } exchanges[] = {{{}, kPin}, {{"keys"}, kKeys}, {{"keys", "--open", "2"}, kKeys}, {{}, kPin}};
  for (const Kind &kind : {kRfc2217, kTcp}) {
    TlsSite site(certificates, kind, {"--keys", "12345", "--delay", "0"});
    ASSERT_TRUE(site.server.ok());
    const std::string address = site.server.address();
    for (const auto &e : exchanges) {
      std::vector<std::string> args = {"--port", address, "--ca", certificates["ca.pem"]};
      args.insert(args.end(), e.host.begin(), e.host.end());
      const Finished run = runHost(args);
      EXPECT_EQ(run.status, 0) << address << ": " << run.err;
      EXPECT_EQ(run.out, e.out) << address;
    }
    // The trace's first line says what TLS agreed, then the line's settings.
    const Finished traced = runHost({"--port", address, "--ca", certificates["ca.pem"], "--trace"});
    EXPECT_EQ(traced.out, kPin) << traced.err;
    const std::string first = traced.err.substr(0, traced.err.find('\n'));
    const std::string connected = address + ": connected to 127.0.0.1 port " +
                                  std::to_string(site.server.port()) + "; TLS 1.";
    EXPECT_NE(first.find(connected), std::string::npos) << first;
    EXPECT_NE(first.find(", CN=pad-server (issued by CN=Test Site CA); " +
                         std::string(kind.rfc2217 ? "BINARY both ways" : "plain bytes")),
              std::string::npos)
        << first;
    // A name is checked as an address is.
    const std::string byName =
        std::string(kind.scheme) + "localhost:" + std::to_string(site.server.port());
    const Finished named = runHost({"--port", byName, "--ca", certificates["ca.pem"]});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, kPin) << named.err;
  }
}

// The configuration of docs/real-pad.md with TLS, as it is written there:
// both its ports, each for a whole PIN and a key-by-key session.
TEST(Ser2netTls, TheDocumentedConfigurationWorks) {
  const Certificates certificates;
  ASSERT_TLS_SITE(certificates);
  ASSERT_FALSE(Ser2net::documented("### With TLS").empty())
      << "docs/real-pad.md has no ser2net configuration with TLS";
  const std::string folder = tests::scratchFolder();
  Sim pad({"--keys", "12345", "--delay", "0", "--link", folder + "/pad"});
  Ser2net server(folder + "/pad",
                 Ser2net::AsDocumentedTls{certificates["server.key"], certificates["server.pem"]});
  ASSERT_TRUE(server.ok());
  for (const std::string &port : {server.address(), server.rawAddress()}) {
    ASSERT_NE(port.find("+tls://"), std::string::npos) << port;
    for (const std::vector<std::string> &mode : {std::vector<std::string>{}, {"keys"}}) {
      std::vector<std::string> args = {"--port", port, "--ca", certificates["ca.pem"]};
      args.insert(args.end(), mode.begin(), mode.end());
      // ser2net lets the device go a few milliseconds after a client leaves.
      Finished run = runHost(args);
      for (int i = 0; i < 40 && run.err.find("already in use") != std::string::npos; ++i) {
        usleep(50'000);
        run = runHost(args);
      }
      EXPECT_EQ(run.status, 0) << port << ": " << run.err;
      EXPECT_EQ(run.out, mode.empty() ? kPin : kKeys) << port;
    }
  }
}

// The tap on a TLS line gives the host what a direct line gives it.
TEST(Ser2netTls, TheTapOnATlsLine) {
  const Certificates certificates;
  ASSERT_TLS_SITE(certificates);
  TlsSite site(certificates, kRfc2217, {"--keys", "12345", "--delay", "0"});
  ASSERT_TRUE(site.server.ok());
  Sim tap({"--port", site.server.address(), "--ca", certificates["ca.pem"], "--trace"}, {},
          PINPAD_TAP_PATH);
  ASSERT_FALSE(tap.device.empty()) << tap.process->err();
  EXPECT_EQ(runHost({"--port", tap.device}).out, kPin);
  EXPECT_EQ(runHost({"--port", tap.device, "keys"}).out, kKeys);
  tap.process->signal(SIGTERM);
  ASSERT_TRUE(tap.process->finish(5000));
  EXPECT_NE(tap.process->err().find("CN=pad-server (issued by CN=Test Site CA); BINARY both ways"),
            std::string::npos)
      << tap.process->err();
  EXPECT_EQ(tap.process->err().find("12345"), std::string::npos);
}

// The simulator plays the pad on a TLS line to the host: ser2net in front
// of one end of a virtual pair, the host on the other.
TEST(Ser2netTls, TheSimulatorOnATlsLine) {
  if (SOCAT_PATH[0] == '\0') GTEST_SKIP() << "socat is not installed";
  const Certificates certificates;
  ASSERT_TLS_SITE(certificates);
  tests::VirtualPair pair;
  ASSERT_TRUE(pair.ok());
  Ser2net server(pair.a, Ser2net::Accepter{kRfc2217.scheme,
                                           certificates.ser2netStack(kRfc2217.inner, "server")});
  ASSERT_TRUE(server.ok());
  Sim pad({"--port", server.address(), "--ca", certificates["ca.pem"], "--keys", "12345", "--delay",
           "0", "--trace", "--no-reconnect"});
  ASSERT_EQ(pad.device, server.address()) << pad.process->err();
  EXPECT_EQ(runHost({"--port", pair.b}).out, kPin);
  EXPECT_EQ(runHost({"--port", pair.b, "keys", "--open", "2"}).out, kKeys);
  server.stop();
  ASSERT_TRUE(pad.process->finish(5000));
  EXPECT_EQ(pad.process->exitCode(), 1) << pad.process->err();
  EXPECT_NE(pad.process->err().find("TLS 1."), std::string::npos) << pad.process->err();
}

// A connection to the loopback port `port`, -1 when none could be made.
int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A relay between the host and ser2net that keeps every byte each way.
class Relay {
 public:
  explicit Relay(int serverPort)
      : standIn_([this, serverPort](int fd, const std::atomic<bool> &stopping) {
          const int up = connectLoopback(serverPort);
          if (up < 0) return;
          // Each way until its end, passed on to the other side, so that
          // every byte of both is kept.
          // Once one way ended, the other has a while (the server's last
          // record, its close) and no more.
          struct pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
          auto giveUp = std::chrono::steady_clock::time_point::max();
          while (!stopping && (p[0].fd >= 0 || p[1].fd >= 0) &&
                 std::chrono::steady_clock::now() < giveUp) {
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
              if (p[i].fd < 0 || p[i].revents == 0) continue;
              char buffer[4096];
              const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
              const int other = i == 0 ? up : fd;
              if (n <= 0) {
                shutdown(other, SHUT_WR);
                p[i].fd = -1;
                giveUp =
                    std::min(giveUp, std::chrono::steady_clock::now() + std::chrono::seconds(2));
                continue;
              }
              {
                std::lock_guard<std::mutex> hold(mutex_);
                (i == 0 ? toServer_ : toHost_).append(buffer, static_cast<size_t>(n));
              }
              if (i == 1 && corrupt) buffer[n - 1] ^= 1;
              tests::sendBytes(other, std::string(buffer, static_cast<size_t>(n)));
            }
          }
          close(up);
        }) {}
  bool ok() const { return standIn_.ok(); }
  std::string address(const char *scheme) const { return standIn_.address(scheme); }
  bool waitServed(int count) const { return standIn_.waitServed(count, 10000); }
  // From now on the last byte of each piece the server sends is flipped.
  std::atomic<bool> corrupt{false};
  std::string toServer() {
    std::lock_guard<std::mutex> hold(mutex_);
    return toServer_;
  }
  std::string toHost() {
    std::lock_guard<std::mutex> hold(mutex_);
    return toHost_;
  }

 private:
  std::mutex mutex_;
  std::string toServer_, toHost_;
  tests::StandIn standIn_;
};

// Whether `bytes` are TLS records end to end (type, version 3.x, length,
// body): not one byte of the stream outside a record.
bool allRecords(const std::string &bytes) {
  size_t at = 0;
  while (at + 5 <= bytes.size()) {
    const unsigned char type = static_cast<unsigned char>(bytes[at]);
    const size_t length =
        static_cast<unsigned char>(bytes[at + 3]) << 8 | static_cast<unsigned char>(bytes[at + 4]);
    if (type < 20 || type > 23 || bytes[at + 1] != 3 || length > 16384 + 256) return false;
    at += 5 + length;
  }
  return at == bytes.size();
}

// Anyone on the path sees TLS records and nothing else: neither the keys,
// nor the host's commands, nor a telnet option. In the clear, through the
// same relay, all of them are there to read. Each stream is TLS records
// end to end, so not one byte of it is in the clear; the searches are for
// sequences long enough that ciphertext never holds them by chance (a
// command's two bytes would be there now and again).
TEST(Ser2netTls, NoKeyOnTheWire) {
  const Certificates certificates;
  ASSERT_TLS_SITE(certificates);
  const std::string keys = "73914826";
  // SET-BAUDRATE 9600, asked by the host and answered by the server.
  const std::string asked("\xff\xfa\x2c\x01\x00\x00\x25\x80\xff\xf0", 10);
  const std::string answered("\xff\xfa\x2c\x65\x00\x00\x25\x80\xff\xf0", 10);
  for (bool tls : {false, true}) {
    TlsSite site(certificates, kRfc2217, {"--keys", keys, "--delay", "0"}, tls ? "server" : "");
    ASSERT_TRUE(site.server.ok());
    Relay relay(site.server.port());
    ASSERT_TRUE(relay.ok());
    std::vector<std::string> args = {"--port", relay.address(tls ? "rfc2217+tls" : "rfc2217")};
    if (tls) args.insert(args.end(), {"--ca", certificates["ca.pem"]});
    const Finished pin = runHost(args);
    EXPECT_EQ(pin.out, "PIN entered: 8 characters ********\n") << pin.err;
    args.push_back("keys");
    const Finished byKey = runHost(args);
    EXPECT_EQ(byKey.out, "* * * * * * * * CR\n") << byKey.err;
    ASSERT_TRUE(relay.waitServed(2));
    const std::string toServer = relay.toServer(), toHost = relay.toHost();
    const std::string both = toServer + toHost;
    EXPECT_EQ(both.find(keys) == std::string::npos, tls) << tls;
    EXPECT_EQ(toServer.find(asked) == std::string::npos, tls) << tls;
    EXPECT_EQ(toHost.find(answered) == std::string::npos, tls) << tls;
    // The entry command, and records only where there is TLS.
    if (!tls) EXPECT_NE(toServer.find("\x1b\x49"), std::string::npos);
    EXPECT_EQ(allRecords(toServer), tls) << tls;
    EXPECT_EQ(allRecords(toHost), tls) << tls;
  }
}

// A session that breaks after the open (a record whose check fails) is
// said, with why, where the line's end is told: here the tap's.
TEST(Ser2netTls, ABrokenSessionIsSaid) {
  const Certificates certificates;
  ASSERT_TLS_SITE(certificates);
  TlsSite site(certificates, kRfc2217, {"--keys", "12345", "--delay", "0"});
  ASSERT_TRUE(site.server.ok());
  Relay relay(site.server.port());
  ASSERT_TRUE(relay.ok());
  const std::string address = relay.address("rfc2217+tls");
  Sim tap({"--port", address, "--ca", certificates["ca.pem"], "--no-reconnect"}, {},
          PINPAD_TAP_PATH);
  ASSERT_FALSE(tap.device.empty()) << tap.process->err();
  relay.corrupt = true;
  tests::Launch launch;
  launch.args = tests::hostCommand({"--port", tap.device});
  tests::Process host(launch);
  ASSERT_TRUE(tap.process->finish(10000));
  host.signal(SIGTERM);
  ASSERT_TRUE(host.finish(10000));
  EXPECT_EQ(tap.process->exitCode(), 1);
  EXPECT_NE(tap.process->err().find("the line " + address +
                                    " hung up: the server sent what is no valid TLS record"),
            std::string::npos)
      << tap.process->err();
}

// Each server that must not be taken ends the open with 1, at once, naming
// the certificate and why; nothing goes to it in the clear.
TEST(Ser2netTls, ServersThatCannotBeVerifiedAreRefused) {
  const Certificates certificates;
  ASSERT_TLS_SITE(certificates);
  // A private key that others may read.
  const std::string shared = certificates.folder() + "/shared.key";
  {
    std::ifstream in(certificates["client.key"], std::ios::binary);
    std::ofstream out(shared, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
  const std::string ca = certificates["ca.pem"];
  const struct {
    const char *what;
    Kind kind;
    const char *certificate;  // the server's, "" for a port in the clear
    bool asks;                // the server asks for a client certificate
    std::vector<std::string> host;
    std::vector<const char *> says;
  } cases[] = {
      {"another CA",
       kRfc2217,
       "stranger",
       false,
       {"--ca", ca},
       {"CN=pad-server", "not trusted", "CN=Other CA"}},
      {"another name", kTcp, "elsewhere", false, {"--ca", ca}, {"CN=elsewhere", "is for"}},
      {"expired", kRfc2217, "expired", false, {"--ca", ca}, {"CN=pad-server", "has expired"}},
      {"the system's store",
       kRfc2217,
       "server",
       false,
       {},
       {"CN=pad-server", "not trusted", "--ca"}},
      {"a telnet port", kRfc2217, "", false, {"--ca", ca}, {"not a TLS handshake"}},
      {"no client certificate",
       kRfc2217,
       "server",
       true,
       {"--ca", ca},
       {"asks for a client certificate", "--cert"}},
      {"a key others may read",
       kRfc2217,
       "server",
       true,
       {"--ca", ca, "--cert", certificates["client.pem"], "--key", shared},
       {shared.c_str(), "may be read by others"}},
  };
  for (const auto &c : cases) {
    TlsSite site(certificates, c.kind, {"--keys", "12345", "--delay", "0"}, c.certificate,
                 c.asks ? ca : "");
    ASSERT_TRUE(site.server.ok()) << c.what;
    const std::string address = site.server.address();
    std::vector<std::string> args = {"--port", address};
    args.insert(args.end(), c.host.begin(), c.host.end());
    const auto start = std::chrono::steady_clock::now();
    const Finished run = runHost(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_NE(run.err.find("pinpad-host: cannot open " + address + ": "), std::string::npos)
        << c.what << ": " << run.err;
    for (const char *words : c.says) {
      EXPECT_NE(run.err.find(words), std::string::npos) << c.what << ": " << run.err;
    }
    // Within the connect's time and a margin for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(15)) << c.what;
  }
  // tcp+tls:// on a telnet port inside TLS is told the address to use.
  TlsSite telnet(certificates, kRfc2217, {"--keys", "12345", "--delay", "0"});
  ASSERT_TRUE(telnet.server.ok());
  const std::string port = std::to_string(telnet.server.port());
  const Finished wrong = runHost({"--port", "tcp+tls://127.0.0.1:" + port, "--ca", ca});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("a telnet port: use rfc2217+tls://127.0.0.1:" + port + "\n"),
            std::string::npos)
      << wrong.err;
  // A port that takes the connection and says nothing, as a plain one in
  // front of a pad does (which a pad could answer, should the hello's
  // random bytes hold a command): the open gives up at the connect's time.
  tests::StandIn silent([](int fd, const std::atomic<bool> &stopping) {
    while (!stopping && !tests::peerClosed(fd)) tests::readQuiet(fd, 50, 100);
  });
  ASSERT_TRUE(silent.ok());
  const auto start = std::chrono::steady_clock::now();
  const Finished run = runHost({"--port", silent.address("tcp+tls"), "--ca", ca});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(
      run.err.find("cannot open " + silent.address("tcp+tls") + ": no TLS handshake within 5 s"),
      std::string::npos)
      << run.err;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(15));
}

// A server that asks for a client certificate, and takes only one its
// authority signed, is given --cert: openssl's own server, as ser2net's
// ssl layer here cannot verify a client's certificate at all.
TEST(Ser2netTls, AServerThatAsksIsGivenTheClientCertificate) {
  const Certificates certificates;
  ASSERT_TLS_SITE(certificates);
  tests::Launch launch;
  launch.args = {OPENSSL_PATH,
                 "s_server",
                 "-accept",
                 "127.0.0.1:0",
                 "-cert",
                 certificates["server.pem"],
                 "-key",
                 certificates["server.key"],
                 "-Verify",
                 "1",
                 "-CAfile",
                 certificates["ca.pem"],
                 "-verify_return_error",
                 "-naccept",
                 "1"};
  // Its input, which it sends to the client, is a pipe the case holds open
  // and never writes to: no end, and nothing for the host.
  const std::string input = certificates.folder() + "/input";
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  const int held = open(input.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  launch.stdinPath = input;
  launch.mergeErr = true;
  tests::Process server(launch);
  ASSERT_TRUE(server.waitFor("ACCEPT 127.0.0.1:", 5000)) << server.out();
  const size_t at = server.out().find("ACCEPT 127.0.0.1:") + 17;
  ASSERT_TRUE(server.waitFor("\n", 2000, at));
  const std::string port = server.out().substr(at, server.out().find('\n', at) - at);
  tests::Launch host;
  host.args = tests::hostCommand({"--port", "tcp+tls://127.0.0.1:" + port, "--ca",
                                  certificates["ca.pem"], "--cert", certificates["client.pem"],
                                  "--key", certificates["client.key"], "--trace"});
  tests::Process run(host);
  // The server saw the client's certificate, and then the host's command
  // inside the session: it took the certificate.
  EXPECT_TRUE(server.waitFor("\x1bI", 10000)) << server.out() << run.err();
  EXPECT_NE(server.out().find("CN = pad-host"), std::string::npos) << server.out();
  EXPECT_TRUE(run.waitForErr("CN=pad-server (issued by CN=Test Site CA); plain bytes", 5000))
      << run.err();
  run.signal(SIGTERM);
  server.signal(SIGTERM);
  ASSERT_TRUE(run.finish(10000));
  ASSERT_TRUE(server.finish(10000));
  close(held);
}

// --ca, --cert and --key with a line that is not a TLS one, or a
// certificate without its key, are usage errors, in each tool.
TEST(Ser2netTls, TheTlsOptionsWithoutATlsLineAreUsageErrors) {
  const char *const kNotTls = "--ca, --cert and --key are for the TLS lines";
  const struct {
    const char *program;
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {PINPAD_HOST_PATH, {"--port", "rfc2217://127.0.0.1:1", "--ca", "ca.pem"}, kNotTls},
      {PINPAD_HOST_PATH, {"--port", "/dev/ttyS0", "--key", "k.pem"}, kNotTls},
      {PINPAD_HOST_PATH, {"--simulate", "--ca", "ca.pem"}, kNotTls},
      {PINPAD_TAP_PATH,
       {"--port", "tcp://127.0.0.1:1", "--cert", "c.pem", "--key", "k.pem"},
       kNotTls},
      {PINPAD_SIM_PATH, {"--port", "tcp://127.0.0.1:1", "--ca", "ca.pem"}, kNotTls},
      {PINPAD_SIM_PATH, {"--ca", "ca.pem"}, kNotTls},
      {PINPAD_HOST_PATH,
       {"--port", "rfc2217+tls://127.0.0.1:1", "--cert", "c.pem"},
       pinpad::net::tlsAvailable() ? "--cert and --key go together" : "this build has no TLS"},
  };
  for (const auto &c : cases) tests::expectUsageError(c.program, c.args, c.message);
}

}  // namespace
