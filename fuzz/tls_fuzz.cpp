// SPDX-License-Identifier: MIT
// What a TLS server sends a line's session (tls_openssl.cpp). The first
// byte chooses: even, the rest is all the server sends for a handshake;
// odd, a real server (OpenSSL, on a thread, with a certificate made here)
// finishes the handshake and the rest follows it on the socket as records.
// The server then closes its side. What must hold whatever comes: the
// handshake from garbage fails with words, and never waits for more than
// came; after a real handshake, the session hands out no more bytes than
// came, a held() session gives its bytes without a wait, and it ends
// (failed, with why) once the server closed, within a bounded number of
// reads.
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "clock.h"
#include "tls.h"

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

EVP_PKEY *newKey() { return EVP_EC_gen("P-256"); }

X509 *newCert(EVP_PKEY *key, const char *subject, X509 *issuer, EVP_PKEY *issuerKey, bool ca) {
  X509 *cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 20);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(subject), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  const char *extensions[][2] = {
      {"basicConstraints", ca ? "critical,CA:TRUE" : "CA:FALSE"},
      {ca ? "keyUsage" : "subjectAltName", ca ? "critical,keyCertSign" : "DNS:localhost"}};
  for (const auto &e : extensions) {
    X509_EXTENSION *ext = X509V3_EXT_conf(nullptr, &v3, e[0], e[1]);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

// The server's context and the authority's file, made once for the run.
struct World {
  SSL_CTX *server = nullptr;
  std::string folder, ca;

  World() {
    signal(SIGPIPE, SIG_IGN);
    const char *base = getenv("TMPDIR");
    folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tls-fuzz.XXXXXX";
    require(mkdtemp(&folder[0]) != nullptr, "a scratch folder");
    ca = folder + "/ca.pem";
    EVP_PKEY *caKey = newKey();
    X509 *caCert = newCert(caKey, "Fuzz CA", nullptr, nullptr, true);
    EVP_PKEY *key = newKey();
    X509 *cert = newCert(key, "localhost", caCert, caKey, false);
    FILE *f = std::fopen(ca.c_str(), "w");
    require(f != nullptr && PEM_write_X509(f, caCert) == 1, "the authority's file");
    std::fclose(f);
    server = SSL_CTX_new(TLS_server_method());
    require(SSL_CTX_use_certificate(server, cert) == 1 && SSL_CTX_use_PrivateKey(server, key) == 1,
            "the server's certificate");
    X509_free(cert);
    X509_free(caCert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
  }
  ~World() {
    SSL_CTX_free(server);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

World &world() {
  static World w;
  return w;
}

void writeAll(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads what the client still sends until it closes.
void drain(int fd) {
  char drop[4096];
  while (read(fd, drop, sizeof drop) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  World &w = world();
  const bool afterHandshake = (data[0] & 1) != 0;
  const uint8_t *bytes = data + 1;
  const size_t length = size - 1;

  int fds[2];
  require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socketpair");
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  pinpad::net::Socket socket;
  socket.adopt(fds[0], "the fuzzer's server");
  const int server = fds[1];

  std::thread thread([&] {
    if (afterHandshake) {
      SSL *ssl = SSL_new(w.server);
      SSL_set_fd(ssl, server);
      if (SSL_accept(ssl) == 1) writeAll(server, bytes, length);
      SSL_free(ssl);
      ERR_clear_error();
    } else {
      writeAll(server, bytes, length);
    }
    shutdown(server, SHUT_WR);
    drain(server);
  });

  pinpad::net::TlsSettings settings;
  settings.on = true;
  settings.ca = w.ca;
  std::unique_ptr<pinpad::net::TlsSession> session;
  require(pinpad::net::makeTlsSession(settings, session).ok(), "a session");
  const int64_t began = pinpad::nowMs();
  // The server's bytes all come and then its close: the handshake ends at
  // that close at the latest, long before this deadline.
  const pinpad::Status started = session->start(socket, "localhost", began + 20000);
  require(pinpad::nowMs() - began < 15000, "the handshake ends at the server's close");
  if (!afterHandshake) {
    require(!started.ok(), "garbage is no handshake");
  }
  if (!started.ok()) {
    require(!started.why().empty(), "a refusal says why");
    require(session->failure().why() == started.why(), "the session stays failed");
  } else {
    size_t got = 0;
    unsigned char buffer[1500];
    int reads = 0;
    for (;; ++reads) {
      // Each read off the socket takes one server record at least, or a
      // part of a record that the next completes: bounded by what came.
      require(reads < 8 * static_cast<int>(length) + 100, "the session ends");
      if (!session->held()) socket.waitReadable(1000);
      const long n = session->receive(buffer, sizeof buffer);
      if (n < 0) break;
      got += static_cast<size_t>(n);
      require(got <= length, "no more bytes out than came");
    }
    require(!session->failure().ok(), "an end says why");
    require(!session->failure().why().empty(), "an end says why");
    require(!session->held(), "nothing held once ended");
  }
  socket.close();
  thread.join();
  close(server);
  return 0;
}
