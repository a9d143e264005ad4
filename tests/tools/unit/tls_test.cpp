// SPDX-License-Identifier: MIT
// The TLS session (tls_openssl.cpp) against a server of the test's own:
// OpenSSL on a thread, over a socketpair, with certificates the openssl
// command makes in a scratch folder.
#include "tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "support/process.h"
#include "support/tools.h"
#include "wait.h"

namespace {

using pinpad::nowMs;
using pinpad::Status;
using pinpad::net::Socket;
using pinpad::net::TlsSession;
using pinpad::net::TlsSettings;

// Runs openssl in `folder`; false with its words in `why` when it fails.
bool openssl(const std::string &folder, std::vector<std::string> args, std::string *why) {
  args.insert(args.begin(), OPENSSL_PATH);
  tests::Launch launch;
  launch.args = args;
  launch.cwd = folder;
  const tests::Finished done = tests::runToEnd(launch);
  if (done.status != 0) *why += args[1] + " " + args[2] + ": " + done.err;
  return done.status == 0;
}

// The certificates of the cases, made once for each test (a test is a
// process of its own), in a folder that goes with it:
//   ca.pem          "CN=Test CA", which signs the rest but other.pem
//   server.pem/key  CN=localhost, for localhost and 127.0.0.1
//   other.pem/key   CN=localhost, signed by "CN=Other CA" (other-ca.pem)
//   elsewhere.pem   CN=pad.example, for pad.example alone
//   wild.pem        for pad*.site.example, a partial wildcard
//   expired.pem, future.pem   for localhost, valid in 2020 and in 2099
//   client.pem/key  "CN=Test client", a client's
//   client-chain.pem, site-client.key   "CN=Site client" and "CN=Site CA",
//                   which ca.pem signed
struct Certificates {
  std::string folder;
  std::string why;
  std::string at(const std::string &name) const { return folder + "/" + name; }

  bool make() {
    folder = tests::scratchFolder();
    if (folder.empty()) return false;
    std::ofstream(at("ca.cnf")) << "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\n"
                                   "new_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
                                   "policy = p\ncopy_extensions = copy\nunique_subject = no\n"
                                   "[p]\ncommonName = supplied\n";
    std::ofstream(at("index.txt"));
    std::ofstream(at("serial")) << "1000\n";
    auto authority = [&](const std::string &name, const std::string &subject) {
      return openssl(folder,
                     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-subj", subject,
                      "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"},
                     &why);
    };
    auto signedBy = [&](const std::string &ca, const std::string &name, const std::string &subject,
                        const std::string &names, const std::string &from,
                        const std::string &until) {
      std::vector<std::string> request = {
          "req",    "-new",    "-newkey",     "ec",   "-pkeyopt",    "ec_paramgen_curve:P-256",
          "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
          subject};
      if (!names.empty()) {
        request.push_back("-addext");
        request.push_back("subjectAltName=" + names);
      }
      return openssl(folder, request, &why) &&
             openssl(folder,
                     {"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", ca + ".pem",
                      "-keyfile", ca + ".key", "-in", name + ".csr", "-out", name + ".pem",
                      "-startdate", from, "-enddate", until},
                     &why) &&
             chmod(at(name + ".key").c_str(), 0600) == 0;
    };
    const std::string from = "20240101000000Z", until = "20900101000000Z";
    // client-chain.pem: a client's certificate with the authority between
    // it and ca.pem.
    auto between = [&](const std::string &name, const std::string &subject) {
      return openssl(
                 folder,
                 {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject, "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                 &why) &&
             openssl(folder,
                     {"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
                      "ca.key", "-in", name + ".csr", "-out", name + ".pem", "-days", "30"},
                     &why);
    };
    return authority("ca", "/CN=Test CA") && authority("other-ca", "/CN=Other CA") &&
           signedBy("ca", "server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", from, until) &&
           signedBy("other-ca", "other", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", from,
                    until) &&
           signedBy("ca", "elsewhere", "/CN=pad.example", "DNS:pad.example", from, until) &&
           signedBy("ca", "wild", "/CN=pads", "DNS:pad*.site.example", from, until) &&
           signedBy("ca", "expired", "/CN=localhost", "DNS:localhost", "20200101000000Z",
                    "20200201000000Z") &&
           signedBy("ca", "future", "/CN=localhost", "DNS:localhost", "20990101000000Z",
                    "20991231000000Z") &&
           signedBy("ca", "client", "/CN=Test client", "", from, until) &&
           between("site-ca", "/CN=Site CA") &&
           signedBy("site-ca", "site-client", "/CN=Site client", "", from, until) &&
           static_cast<bool>(std::ofstream(at("client-chain.pem"))
                             << tests::readFile(at("site-client.pem"))
                             << tests::readFile(at("site-ca.pem")));
  }
};

// The server's side: a context as the case sets it, then SSL_accept and
// the case's `after` on a thread of its own.
struct ServerSettings {
  std::string cert = "server";  // of Certificates
  int maxVersion = 0;           // 0: the library's highest
  int minVersion = 0;
  bool askClient = false;              // asks for a client certificate, and requires one
  int chainCopies = 0;                 // the authority's certificate sent this many times more
  bool plain = false;                  // speaks no TLS: `before` alone runs, on the descriptor
  std::function<void(int fd)> before;  // plain: what it does instead
  std::function<void(SSL *, int fd)> after;  // after the handshake
};

class Server {
 public:
  Server(const Certificates &certs, ServerSettings settings) : settings_(std::move(settings)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    client.adopt(fds[0], "the test's server");
    fd_ = fds[1];
    if (!settings_.plain) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      const std::string cert = certs.at(settings_.cert + ".pem");
      const std::string key = certs.at(settings_.cert + ".key");
      SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
      if (settings_.maxVersion != 0) {
        // TLS before 1.2 needs the lowest security level of OpenSSL 3.
        SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx_, settings_.minVersion);
        SSL_CTX_set_max_proto_version(ctx_, settings_.maxVersion);
      }
      if (settings_.askClient) {
        SSL_CTX_load_verify_locations(ctx_, certs.at("ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
      if (settings_.chainCopies > 0) {
        FILE *f = fopen(certs.at("ca.pem").c_str(), "r");
        X509 *ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        for (int i = 0; i < settings_.chainCopies; ++i) SSL_CTX_add1_chain_cert(ctx_, ca);
        X509_free(ca);
      }
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    client.close();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }

  Socket client;
  std::atomic<bool> accepted{false};
  std::string clientSubject;   // the client certificate's, once accepted
  std::string serverName;      // the name the client asked for (SNI), once accepted
  std::atomic<int> hellos{0};  // client hellos, a renegotiation's included

  // Until the server's side of the handshake is over too.
  bool waitAccepted() {
    for (int i = 0; i < 1000 && !accepted; ++i) pinpad::sleepMs(10);
    return accepted;
  }

 private:
  void serve() {
    if (settings_.plain) {
      if (settings_.before) settings_.before(fd_);
      return;
    }
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd_);
    SSL_set_app_data(ssl, this);
    SSL_set_msg_callback(
        ssl, [](int writing, int, int type, const void *bytes, size_t length, SSL *s, void *) {
          if (!writing && type == SSL3_RT_HANDSHAKE && length > 0 &&
              static_cast<const unsigned char *>(bytes)[0] == SSL3_MT_CLIENT_HELLO) {
            ++static_cast<Server *>(SSL_get_app_data(s))->hellos;
          }
        });
    if (SSL_accept(ssl) == 1) {
      const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      serverName = name != nullptr ? name : "";
      X509 *peer = SSL_get0_peer_certificate(ssl);
      if (peer != nullptr) {
        char name[256];
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        clientSubject = name;
      }
      accepted = true;
      if (settings_.after) settings_.after(ssl, fd_);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  ServerSettings settings_;
  SSL_CTX *ctx_ = nullptr;
  int fd_ = -1;
  std::thread thread_;
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (!pinpad::net::tlsAvailable()) GTEST_SKIP() << "a build without TLS";
    ASSERT_TRUE(certs.make()) << certs.why;
  }

  TlsSettings trusting(const std::string &ca = "ca.pem") const {
    TlsSettings settings;
    settings.on = true;
    settings.ca = ca.empty() ? "" : certs.at(ca);
    return settings;
  }

  // The handshake of `settings` with `server` for `host`, within `ms`.
  Status handshake(Server &server, const TlsSettings &settings,
                   std::unique_ptr<TlsSession> &session, const std::string &host = "localhost",
                   int ms = 10000) {
    const Status made = pinpad::net::makeTlsSession(settings, session);
    if (!made) return made;
    return session->start(server.client, host, nowMs() + ms);
  }

  // What comes until `count` bytes came, the session ended or 10 s passed.
  std::string receiveUntil(TlsSession &session, Socket &socket, size_t count,
                           long *last = nullptr) {
    std::string got;
    const int64_t until = nowMs() + 10000;
    while (got.size() < count && nowMs() < until) {
      if (!session.held()) socket.waitReadable(100);
      unsigned char buffer[1024];
      const long n = session.receive(buffer, sizeof buffer);
      if (last != nullptr) *last = n;
      if (n < 0) break;
      got.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
    }
    return got;
  }

  Certificates certs;
};

// Reads until the client's close, so that a server thread ends.
void drain(SSL *ssl) {
  char buffer[256];
  while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
  }
}

TEST_F(TlsTest, AgreesAndCarriesBytesBothWays) {
  ServerSettings settings;
  settings.after = [](SSL *ssl, int) {
    char buffer[64];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return;
    // Back as one record of 1000 bytes that the client takes in parts.
    std::string answer = std::string(buffer, static_cast<size_t>(n)) + std::string(995, '.');
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    // The close only once the client has read it all, so that nothing
    // after the record is on the socket while it is handed out.
    if (SSL_read(ssl, buffer, sizeof buffer) <= 0) return;
    SSL_shutdown(ssl);
    drain(ssl);
  };
  Server server(certs, settings);
  std::unique_ptr<TlsSession> session;
  ASSERT_TRUE(handshake(server, trusting(), session).ok());
  EXPECT_EQ(session->agreed(),
            "TLS 1.3, TLS_AES_256_GCM_SHA384, CN=localhost (issued by CN=Test CA)");
  EXPECT_TRUE(session->failure().ok());
  EXPECT_FALSE(session->held());
  const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(session->send(hello, sizeof hello, 5000), 5);

  // One record, handed out 10 bytes at a time: the rest is held, with no
  // byte of it left on the socket for a wait to tell of.
  ASSERT_TRUE(server.client.waitReadable(10000));
  std::string got;
  unsigned char part[10];
  for (int i = 0; i < 200 && got.size() < 1000; ++i) {
    const long n = session->receive(part, sizeof part);
    ASSERT_GE(n, 0) << session->failure().why();
    got.append(reinterpret_cast<char *>(part), static_cast<size_t>(n));
    if (n == 0) server.client.waitReadable(100);
    if (got.size() >= 10 && got.size() < 1000) EXPECT_TRUE(session->held()) << got.size();
  }
  EXPECT_EQ(got, "hello" + std::string(995, '.'));
  EXPECT_FALSE(session->held());
  ASSERT_EQ(session->send(hello, 1, 5000), 1);

  // The server's close_notify is a hang-up, not a failure.
  long last = 0;
  EXPECT_EQ(receiveUntil(*session, server.client, 1, &last), "");
  EXPECT_EQ(last, -1);
  EXPECT_TRUE(session->failure().isHangUp()) << session->failure().why();
  EXPECT_EQ(session->send(hello, sizeof hello, 100), -1);
}

TEST_F(TlsTest, TheHostIsANameOrAnAddressTheCertificateIsFor) {
  const struct {
    std::string cert, host;
    int maxVersion;
    std::string agreed;
    std::string serverName;  // SNI: for names, never for addresses
  } cases[] = {
      {"server", "localhost", 0, "TLS 1.3, ", "localhost"},
      {"server", "127.0.0.1", 0, "TLS 1.3, ", ""},
      {"server", "LOCALHOST", 0, "TLS 1.3, ", "LOCALHOST"},
      {"elsewhere", "pad.example", TLS1_2_VERSION, "TLS 1.2, TLS_ECDHE_ECDSA_WITH_", "pad.example"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cert + " for " + c.host);
    ServerSettings settings;
    settings.cert = c.cert;
    settings.maxVersion = c.maxVersion;
    settings.minVersion = c.maxVersion;
    settings.after = [](SSL *ssl, int) { drain(ssl); };
    Server server(certs, settings);
    std::unique_ptr<TlsSession> session;
    const Status started = handshake(server, trusting(), session, c.host);
    ASSERT_TRUE(started.ok()) << started.why();
    EXPECT_EQ(session->agreed().rfind(c.agreed, 0), 0u) << session->agreed();
    ASSERT_TRUE(server.waitAccepted());
    EXPECT_EQ(server.serverName, c.serverName);
  }
}

// Each refusal names the certificate and the reason, and comes well
// before the deadline.
TEST_F(TlsTest, RefusesAServerItCannotVerifyAndSaysWhy) {
  const struct {
    std::string what, cert, ca, host;
    int maxVersion;
    std::vector<std::string> words;
  } cases[] = {
      {"another authority",
       "other",
       "ca.pem",
       "localhost",
       0,
       {"the server's certificate CN=localhost is not trusted: it is signed by CN=Other CA, which "
        "is not among the authorities of --ca ",
        "/ca.pem"}},
      {"the system's store alone",
       "server",
       "",
       "localhost",
       0,
       {"CN=localhost is not trusted: it is signed by CN=Test CA, which is not among the system's "
        "authorities (give the one that signed it with --ca FILE)"}},
      {"another name",
       "elsewhere",
       "ca.pem",
       "localhost",
       0,
       {"the server's certificate CN=pad.example is for pad.example, not for localhost"}},
      {"another address",
       "server",
       "ca.pem",
       "127.0.0.2",
       0,
       {"CN=localhost is for localhost, 127.0.0.1, not for 127.0.0.2"}},
      {"a partial wildcard",
       "wild",
       "ca.pem",
       "pad1.site.example",
       0,
       {"CN=pads is for pad*.site.example, not for pad1.site.example"}},
      {"expired",
       "expired",
       "ca.pem",
       "localhost",
       0,
       {"the server's certificate CN=localhost has expired (valid until 2020-02-01 00:00 UTC)"}},
      {"not yet valid",
       "future",
       "ca.pem",
       "localhost",
       0,
       {"the server's certificate CN=localhost is not valid yet (valid from 2099-01-01 00:00 "
        "UTC)"}},
      {"TLS 1.1", "server", "ca.pem", "localhost", TLS1_1_VERSION, {"TLS older than 1.2"}},
      {"TLS 1.0", "server", "ca.pem", "localhost", TLS1_VERSION, {"TLS older than 1.2"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ServerSettings settings;
    settings.cert = c.cert;
    settings.maxVersion = c.maxVersion;
    settings.minVersion = c.maxVersion;
    Server server(certs, settings);
    std::unique_ptr<TlsSession> session;
    const int64_t began = nowMs();
    const Status started = handshake(server, trusting(c.ca), session, c.host, 30000);
    EXPECT_LT(nowMs() - began, 20000);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.code(), Status::Code::Failed);
    for (const std::string &w : c.words)
      EXPECT_NE(started.why().find(w), std::string::npos) << started.why();
    EXPECT_FALSE(server.accepted);
    // Once failed, it stays so.
    EXPECT_EQ(session->failure().why(), started.why());
    unsigned char byte = 0;
    EXPECT_EQ(session->receive(&byte, 1), -1);
    EXPECT_EQ(session->send(&byte, 1, 100), -1);
  }
}

// A server that is no TLS server, or not one in time.
TEST_F(TlsTest, AServerThatSpeaksNoTlsOrNotInTime) {
  const struct {
    std::string what;
    std::function<void(int)> server;
    int deadlineMs;
    std::string words;
  } cases[] = {
      {"a plain port",
       [](int fd) {
         const char banner[] = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
         (void)!write(fd, banner, sizeof banner - 1);
         pinpad::waitFor(fd, pinpad::kReadable, 10000);
         char drop[4096];
         while (read(fd, drop, sizeof drop) > 0) {
         }
       },
       30000, "what the server sent is not a TLS handshake: is it a port that speaks no TLS?"},
      {"silent",
       [](int fd) {
         char drop[4096];
         while (read(fd, drop, sizeof drop) > 0) {
         }
       },
       300, "no TLS handshake within 300 ms: is the port one that speaks TLS?"},
      {"a server of old that answers TLS 1.1",
       [](int fd) {
         char hello[4096];
         if (read(fd, hello, sizeof hello) <= 0) return;
         // A ServerHello of TLS 1.1 (TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, no
         // extensions), as a server that knows no later version sends.
         std::string answer("\x16\x03\x02\x00\x2a\x02\x00\x00\x26\x03\x02", 11);
         answer += std::string(32, '\x5a') + std::string("\x00\xc0\x13\x00", 4);
         (void)!write(fd, answer.data(), answer.size());
         while (read(fd, hello, sizeof hello) > 0) {
         }
       },
       30000, "the server offers only TLS older than 1.2, which is refused"},
      {"gone at once", [](int fd) { shutdown(fd, SHUT_RDWR); }, 30000,
       "the server ended the connection during the TLS handshake"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ServerSettings settings;
    settings.plain = true;
    settings.before = c.server;
    Server server(certs, settings);
    std::unique_ptr<TlsSession> session;
    const int64_t began = nowMs();
    const Status started = handshake(server, trusting(), session, "localhost", c.deadlineMs);
    const int64_t took = nowMs() - began;
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.why().find(c.words), std::string::npos) << started.why();
    EXPECT_EQ(started.why().find("SSH"), std::string::npos) << started.why();
    EXPECT_LT(took, 20000);
    if (c.deadlineMs < 1000) {
      EXPECT_GE(took, c.deadlineMs - 10);
      EXPECT_LT(took, c.deadlineMs + 3000);
    }
  }
}

TEST_F(TlsTest, AClientCertificateForAServerThatAsks) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    ServerSettings settings;
    settings.askClient = true;
    settings.maxVersion = version;
    settings.minVersion = version;
    settings.after = [](SSL *ssl, int) { drain(ssl); };
    {
      Server server(certs, settings);
      std::unique_ptr<TlsSession> session;
      const Status started = handshake(server, trusting(), session);
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.why(), "the server asks for a client certificate: give --cert and --key");
    }
    Server server(certs, settings);
    TlsSettings mine = trusting();
    mine.cert = certs.at("client.pem");
    mine.key = certs.at("client.key");
    std::unique_ptr<TlsSession> session;
    const Status started = handshake(server, mine, session);
    ASSERT_TRUE(started.ok()) << started.why();
    // The server has it once the client's first bytes came after it.
    const unsigned char byte = 'x';
    ASSERT_EQ(session->send(&byte, 1, 5000), 1);
    EXPECT_TRUE(server.waitAccepted());
    EXPECT_EQ(server.clientSubject, "/CN=Test client");

    // With the authority between, sent along: the server knows ca.pem alone.
    Server chained(certs, settings);
    mine.cert = certs.at("client-chain.pem");
    mine.key = certs.at("site-client.key");
    const Status withChain = handshake(chained, mine, session);
    ASSERT_TRUE(withChain.ok()) << withChain.why();
    ASSERT_EQ(session->send(&byte, 1, 5000), 1);
    EXPECT_TRUE(chained.waitAccepted());
    EXPECT_EQ(chained.clientSubject, "/CN=Site client");
  }
}

// The files of the settings, checked before any connection.
TEST_F(TlsTest, RefusesSettingsFilesItCannotUse) {
  const std::string folder = certs.folder;
  // A key others may read, a link to a key, a key too large, another's.
  auto copy = [&](const std::string &from, const std::string &to, mode_t mode) {
    std::ofstream(folder + "/" + to) << tests::readFile(folder + "/" + from);
    chmod((folder + "/" + to).c_str(), mode);
  };
  copy("client.key", "shared.key", 0644);
  copy("client.key", "group.key", 0640);
  copy("client.key", "other.key.copy", 0604);
  ASSERT_EQ(symlink((folder + "/client.key").c_str(), (folder + "/link.key").c_str()), 0);
  std::ofstream(folder + "/large.key") << std::string(70 * 1024, '#');
  chmod((folder + "/large.key").c_str(), 0600);
  std::ofstream(folder + "/text.pem") << "not a certificate\n";
  chmod((folder + "/text.pem").c_str(), 0600);
  ASSERT_TRUE(openssl(
      folder,
      {"pkey", "-in", "client.key", "-aes256", "-passout", "pass:secret", "-out", "locked.key"},
      &certs.why))
      << certs.why;
  chmod((folder + "/locked.key").c_str(), 0600);
  ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);

  const struct {
    std::string ca, cert, key;
    std::string words;
  } cases[] = {
      {"ca.pem", "client.pem", "", "--cert " + folder + "/client.pem is given without --key"},
      {"ca.pem", "", "client.key", "--key " + folder + "/client.key is given without --cert"},
      {"ca.pem", "client.pem", "shared.key",
       folder + "/shared.key (--key): may be read by others: chmod 600 " + folder + "/shared.key"},
      {"ca.pem", "client.pem", "group.key", "group.key (--key): may be read by others: chmod 600"},
      {"ca.pem", "client.pem", "other.key.copy", "(--key): may be read by others: chmod 600"},
      {"ca.pem", "client.pem", "link.key", "link.key (--key): a symbolic link"},
      {"ca.pem", "client.pem", "large.key", "large.key (--key): larger than 64 KiB"},
      {"ca.pem", "client.pem", "text.pem", "text.pem (--key): no PEM private key in it"},
      {"ca.pem", "client.pem", "locked.key",
       "locked.key (--key): no PEM private key in it (one under a pass phrase"},
      {"ca.pem", "client.pem", "server.key",
       "server.key (--key): not the private key of the certificate in " + folder + "/client.pem"},
      {"ca.pem", "text.pem", "client.key", "text.pem (--cert): no PEM certificate in it"},
      {"ca.pem", "missing.pem", "client.key", "missing.pem (--cert): No such file or directory"},
      {"missing.pem", "", "",
       folder + "/missing.pem (--ca): No such file or directory: give the path of the PEM file"},
      {"text.pem", "", "", "text.pem (--ca): no PEM certificate in it"},
      {".", "", "", "/. (--ca): not a file"},
      {"fifo", "", "", "fifo (--ca): not a file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words);
    TlsSettings settings = trusting(c.ca);
    if (!c.cert.empty()) settings.cert = folder + "/" + c.cert;
    if (!c.key.empty()) settings.key = folder + "/" + c.key;
    std::unique_ptr<TlsSession> session;
    const Status made = pinpad::net::makeTlsSession(settings, session);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.code(), Status::Code::Refused);
    EXPECT_NE(made.why().find(c.words), std::string::npos) << made.why();
  }
}

// A few handshake messages after the handshake pass; a storm of them ends
// the session, as key updates (TLS 1.3) or renegotiations, refused, (TLS
// 1.2) would keep it busy.
TEST_F(TlsTest, AStormOfMessagesAfterTheHandshakeEndsTheSession) {
  const struct {
    std::string what;
    int version;
    int count;
    bool ends;
  } cases[] = {
      {"a few key updates", TLS1_3_VERSION, 3, false},
      {"a storm of key updates", TLS1_3_VERSION, 200, true},
      {"a storm of renegotiations", TLS1_2_VERSION, 200, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ServerSettings settings;
    settings.maxVersion = c.version;
    settings.minVersion = c.version;
    const int count = c.count;
    settings.after = [count](SSL *ssl, int) {
      for (int i = 0; i < count; ++i) {
        if (SSL_version(ssl) == TLS1_3_VERSION) {
          SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
        } else {
          SSL_renegotiate(ssl);
        }
        // Sent with the next record; the client's answers are not awaited.
        SSL_write(ssl, "", 0);
        const char byte = 'k';
        if (SSL_write(ssl, &byte, 1) <= 0) break;
      }
      SSL_write(ssl, "end", 3);
      drain(ssl);
    };
    Server server(certs, settings);
    std::unique_ptr<TlsSession> session;
    ASSERT_TRUE(handshake(server, trusting(), session).ok());
    long last = 0;
    const std::string got = receiveUntil(*session, server.client, c.count + 3, &last);
    if (c.ends) {
      EXPECT_EQ(last, -1);
      EXPECT_NE(session->failure().why().find("the server sent more TLS handshake messages after "
                                              "the handshake than are taken"),
                std::string::npos)
          << session->failure().why();
      EXPECT_FALSE(session->failure().isHangUp());
    } else {
      EXPECT_EQ(got, std::string(c.count, 'k') + "end") << session->failure().why();
    }
  }
}

// What the server puts on the socket itself after the handshake: a record
// longer than TLS allows, the first part of one and a close.
TEST_F(TlsTest, BrokenRecordsAfterTheHandshake) {
  const struct {
    std::string what;
    std::string bytes;
    bool close;
    std::string words;
    bool hangUp;
  } cases[] = {
      {"a record too long", std::string("\x17\x03\x03\xff\xff", 5) + std::string(200, 'x'), false,
       "the server sent what is no valid TLS record", false},
      {"a record cut short", std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'x'), true,
       "the server ended the connection in the middle of a TLS record", false},
      {"a header cut short", std::string("\x17\x03", 2), true,
       "the server ended the connection in the middle of a TLS record", false},
      {"a close between records", "", true, "the server closed the connection", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ServerSettings settings;
    const std::string bytes = c.bytes;
    const bool close = c.close;
    settings.after = [bytes, close](SSL *ssl, int fd) {
      SSL_write(ssl, "ok", 2);
      (void)!write(fd, bytes.data(), bytes.size());
      if (close) {
        shutdown(fd, SHUT_WR);
      }
      char drop[256];
      while (read(fd, drop, sizeof drop) > 0) {
      }
    };
    Server server(certs, settings);
    std::unique_ptr<TlsSession> session;
    ASSERT_TRUE(handshake(server, trusting(), session).ok());
    long last = 0;
    const int64_t began = nowMs();
    EXPECT_EQ(receiveUntil(*session, server.client, 100, &last), "ok");
    EXPECT_LT(nowMs() - began, 5000);
    EXPECT_EQ(last, -1);
    EXPECT_NE(session->failure().why().find(c.words), std::string::npos)
        << session->failure().why();
    EXPECT_EQ(session->failure().isHangUp(), c.hangUp) << session->failure().why();
    EXPECT_FALSE(session->held());
  }
}

// A chain far longer than any site's is refused as it comes, not read.
TEST_F(TlsTest, RefusesAChainOfThousandsOfCertificates) {
  ServerSettings settings;
  settings.chainCopies = 2000;
  Server server(certs, settings);
  std::unique_ptr<TlsSession> session;
  const int64_t began = nowMs();
  const Status started = handshake(server, trusting(), session);
  EXPECT_LT(nowMs() - began, 10000);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.why(),
            "the server sent a handshake message larger than is taken (a "
            "certificate chain up to 100 KiB)");
}

// A server that reads nothing: what does not fit in time is a failed
// session, never one that a later call finishes.
TEST_F(TlsTest, ASendThatFindsNoRoomInTimeFails) {
  ServerSettings settings;
  std::atomic<bool> done{false};
  settings.after = [&done](SSL *, int) {
    while (!done) pinpad::sleepMs(10);
  };
  Server server(certs, settings);
  std::unique_ptr<TlsSession> session;
  ASSERT_TRUE(handshake(server, trusting(), session).ok());
  const std::vector<unsigned char> bytes(4 * 1024 * 1024, 'b');
  const int64_t began = nowMs();
  EXPECT_EQ(session->send(bytes.data(), bytes.size(), 200), -1);
  EXPECT_GE(nowMs() - began, 190);
  EXPECT_EQ(session->failure().why(), "the server took not the bytes within 200 ms");
  const unsigned char byte = 'b';
  EXPECT_EQ(session->send(&byte, 1, 200), -1);
  done = true;
}

// A long exchange both ways, in many records, whole and in order.
TEST_F(TlsTest, CarriesMoreThanARecordEachWay) {
  ServerSettings settings;
  settings.after = [](SSL *ssl, int) {
    std::string got;
    char buffer[4096];
    while (got.size() < 100000) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      got.append(buffer, static_cast<size_t>(n));
    }
    SSL_write(ssl, got.data(), static_cast<int>(got.size()));
    drain(ssl);
  };
  Server server(certs, settings);
  std::unique_ptr<TlsSession> session;
  ASSERT_TRUE(handshake(server, trusting(), session).ok());
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>('a' + i % 26);
  ASSERT_EQ(
      session->send(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), 10000),
      100000);
  EXPECT_TRUE(receiveUntil(*session, server.client, bytes.size()) == bytes);
  session->end();
  EXPECT_TRUE(session->failure().isHangUp());
  unsigned char byte;
  EXPECT_EQ(session->receive(&byte, 1), -1);
}

// A failure found in the read that handed out bytes: told at the next
// read, which the loop makes at once (held) rather than at the socket's
// next news, which may never come.
TEST_F(TlsTest, AFailureAfterBytesIsHeldForTheNextRead) {
  ServerSettings settings;
  std::atomic<bool> sent{false};
  settings.after = [&sent](SSL *ssl, int fd) {
    SSL_write(ssl, "ok", 2);
    (void)!write(fd, "\x17\x03\x03\xff\xff", 5);
    sent = true;
    drain(ssl);
  };
  Server server(certs, settings);
  std::unique_ptr<TlsSession> session;
  ASSERT_TRUE(handshake(server, trusting(), session).ok());
  for (int i = 0; i < 1000 && !sent; ++i) pinpad::sleepMs(10);
  // Both on the socket: session tickets, "ok" and the broken header, read
  // in one call.
  pinpad::sleepMs(50);
  unsigned char buffer[64];
  long n = 0;
  for (int i = 0; i < 100 && n == 0; ++i) {
    server.client.waitReadable(100);
    n = session->receive(buffer, sizeof buffer);
  }
  ASSERT_EQ(n, 2);
  EXPECT_FALSE(session->failure().ok());
  EXPECT_TRUE(session->held());
  EXPECT_EQ(session->receive(buffer, sizeof buffer), -1);
  EXPECT_FALSE(session->held());
}

// A server's renegotiation is refused, never made: one handshake in all.
TEST_F(TlsTest, ARenegotiationIsRefused) {
  ServerSettings settings;
  settings.maxVersion = TLS1_2_VERSION;
  settings.minVersion = TLS1_2_VERSION;
  settings.after = [](SSL *ssl, int) {
    SSL_renegotiate(ssl);
    SSL_do_handshake(ssl);
    SSL_write(ssl, "x", 1);
    drain(ssl);
  };
  Server server(certs, settings);
  std::unique_ptr<TlsSession> session;
  ASSERT_TRUE(handshake(server, trusting(), session).ok());
  receiveUntil(*session, server.client, 1);
  // The session goes on as it was, until the server, told of the refusal,
  // ends it with its alert (OpenSSL's does, as soon as it reads it).
  const unsigned char byte = 'y';
  if (session->send(&byte, 1, 1000) != 1) {
    EXPECT_NE(session->failure().why().find("with an alert: handshake failure"), std::string::npos)
        << session->failure().why();
  }
  receiveUntil(*session, server.client, 1);
  EXPECT_EQ(server.hellos, 1);
}

// A chain deeper than is taken, each link of it valid.
TEST_F(TlsTest, RefusesAChainTooDeep) {
  std::string issuer = "ca", chain;
  for (int i = 1; i <= 11; ++i) {
    const std::string name = "link" + std::to_string(i);
    ASSERT_TRUE(
        openssl(certs.folder,
                {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                &certs.why) &&
        openssl(
            certs.folder,
            {"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", issuer + ".pem", "-keyfile",
             issuer + ".key", "-in", name + ".csr", "-out", name + ".pem", "-days", "30"},
            &certs.why))
        << certs.why;
    chain = tests::readFile(certs.at(name + ".pem")) + chain;
    issuer = name;
  }
  ASSERT_TRUE(
      openssl(certs.folder,
              {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", "deep.key", "-out", "deep.csr", "-subj", "/CN=localhost", "-addext",
               "subjectAltName=DNS:localhost"},
              &certs.why) &&
      openssl(certs.folder,
              {"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", issuer + ".pem", "-keyfile",
               issuer + ".key", "-in", "deep.csr", "-out", "deep-leaf.pem", "-days", "30"},
              &certs.why))
      << certs.why;
  std::ofstream(certs.at("deep.pem")) << tests::readFile(certs.at("deep-leaf.pem")) + chain;
  ServerSettings settings;
  settings.cert = "deep";
  Server server(certs, settings);
  std::unique_ptr<TlsSession> session;
  const Status started = handshake(server, trusting(), session);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.why(),
            "the server's certificate CN=localhost comes in a chain of more than 10 "
            "authorities, more than is taken");
}

// The system's store (here SSL_CERT_FILE, which OpenSSL reads for it) is
// used without --ca, and left aside with it.
TEST_F(TlsTest, TheSystemsAuthoritiesOrThoseOfCaAlone) {
  const char *was = getenv("SSL_CERT_FILE");
  const std::string before = was != nullptr ? was : "";
  setenv("SSL_CERT_FILE", certs.at("ca.pem").c_str(), 1);
  const struct {
    std::string ca;
    bool ok;
  } cases[] = {{"", true}, {"other-ca.pem", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ca);
    ServerSettings settings;
    settings.after = [](SSL *ssl, int) { drain(ssl); };
    Server server(certs, settings);
    std::unique_ptr<TlsSession> session;
    const Status started = handshake(server, trusting(c.ca), session);
    EXPECT_EQ(started.ok(), c.ok) << started.why();
  }
  if (was != nullptr) {
    setenv("SSL_CERT_FILE", before.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

// What a send took is on the socket whole when it returns: a server that
// reads only later gets every byte of every send that said it was sent.
TEST_F(TlsTest, WhatASendTookIsAllOnTheSocket) {
  ServerSettings settings;
  std::atomic<bool> go{false};
  std::atomic<size_t> read{0};
  settings.after = [&go, &read](SSL *ssl, int fd) {
    while (!go) pinpad::sleepMs(10);
    const struct timeval wait = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[16384];
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) read += static_cast<size_t>(n);
  };
  Server server(certs, settings);
  std::unique_ptr<TlsSession> session;
  ASSERT_TRUE(handshake(server, trusting(), session).ok());
  const std::vector<unsigned char> block(3000, 'b');
  size_t sent = 0;
  for (int i = 0; i < 10000; ++i) {
    const long n = session->send(block.data(), block.size(), 50);
    if (n < 0) break;
    sent += static_cast<size_t>(n);
  }
  ASSERT_GT(sent, 0u);
  EXPECT_FALSE(session->failure().ok());
  go = true;
  for (int i = 0; i < 1000 && read < sent; ++i) pinpad::sleepMs(10);
  EXPECT_GE(read, sent);
}

}  // namespace
