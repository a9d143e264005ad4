// SPDX-License-Identifier: MIT
// TLS around a network line's connection (rfc2217+tls://, tcp+tls://):
// the line's bytes, telnet's included, go inside one session per open, and
// nothing goes in the clear: a server that cannot be verified is an open
// that failed, never one that falls back. One file per platform:
// tls_openssl.cpp (POSIX, OpenSSL), tls_schannel.cpp (Windows, Schannel),
// tls_none.cpp (a build without a TLS library: every session refused).
// A Status here holds the reason alone, as socket.h's do.
#ifndef PINPAD_LINE_TLS_H
#define PINPAD_LINE_TLS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "socket.h"
#include "status.h"

namespace pinpad {
namespace net {

// What a line's TLS is set to: --ca, --cert and --key, each a PEM file
// ("" when not given).
struct TlsSettings {
  bool on = false;   // the line's scheme asks for TLS
  std::string ca;    // the authorities to trust, in place of the system's
  std::string cert;  // the client's certificate, for a server that asks
  std::string key;   // its private key: refused when others may read it
};

// Whether this build speaks TLS at all.
bool tlsAvailable();

// One session over a connected socket, which stays its caller's: the
// session reads and writes it, and never closes it.
class TlsSession {
 public:
  virtual ~TlsSession() = default;

  // The handshake with the server `host` (the line's name or address, which
  // its certificate must be for), until `deadlineMs` (nowMs()) at most;
  // failed with the reason, naming the certificate's subject where there is
  // one: not trusted, for another name, expired or not yet valid, a server
  // that speaks no TLS, no handshake in time, a client certificate asked
  // for and not given.
  virtual Status start(Socket &socket, const std::string &host, int64_t deadlineMs) = 0;
  // What was agreed, for the trace: "TLS 1.3, TLS_AES_256_GCM_SHA384,
  // CN=pad-server (issued by CN=Site CA)".
  virtual std::string agreed() const = 0;

  // As Socket's: without waiting, the bytes that came (0 when none have),
  // -1 once the session ended or failed (failure() says why).
  virtual long receive(unsigned char *into, size_t max) = 0;
  // Bytes taken, whole records on the socket before it returns (waiting at
  // most `timeoutMs` for its room), -1 when the session ended or failed:
  // nothing is left half sent for a later call to finish.
  virtual long send(const unsigned char *bytes, size_t length, int timeoutMs) = 0;
  // Bytes already off the socket and not handed out yet, which no wait on
  // the socket tells of (WaitItem::held).
  virtual bool held() const = 0;
  // Why the session ended or failed; ok while it is up.
  virtual Status failure() const = 0;
  // Tells the server the session is over (close_notify), without waiting.
  virtual void end() = 0;
};

// A session set as `settings` say; the files are read and checked here
// (failed naming the file and why: missing, not PEM, a key that others
// may read, a key that is not the certificate's).
Status makeTlsSession(const TlsSettings &settings, std::unique_ptr<TlsSession> &session);

}  // namespace net
}  // namespace pinpad

#endif
