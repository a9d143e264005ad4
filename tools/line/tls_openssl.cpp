// SPDX-License-Identifier: MIT
// The TLS session on POSIX, with OpenSSL. The library speaks to a BIO pair,
// not to the socket: this file moves the bytes between the pair and the
// Socket it is given, so that what is read off the network at once is
// bounded by the pair's buffers, a wait is the caller's and never the
// library's, and the fuzzer can drive the same code over any descriptor.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "key_text.h"
#include "tls.h"

namespace pinpad {
namespace net {
namespace {

// A chain of a few certificates is some kilobytes; thousands of them are
// refused by the library before they are all read.
constexpr long kChainMost = 100 * 1024;
constexpr int kDepthMost = 10;
// A private key in PEM is some kilobytes at most.
constexpr size_t kKeyFileMost = 64 * 1024;
// --ca and --cert: a system's whole bundle of authorities is some 200 KiB.
constexpr size_t kPemFileMost = 4 * 1024 * 1024;
// Each side of the BIO pair: more than one whole record (16 KiB of
// plaintext and what TLS adds), so that a record is never stuck for room.
constexpr size_t kPairBytes = 20 * 1024;
// What one receive() reads off the socket at most, so that a server that
// sends without a pause cannot keep the caller's loop in here.
constexpr size_t kReceiveMost = 64 * 1024;
// Handshake messages after the handshake (session tickets, key updates,
// refused renegotiations): a server sends a few; more is a storm.
constexpr int kLaterMessagesPerSecond = 8;
constexpr int kLaterMessagesMost = 64;
// What is shown of a subject or of a list of names, at most.
constexpr size_t kNameMost = 256;
constexpr size_t kNamesShown = 6;

template <typename T, void (*Free)(T *)>
struct Freer {
  void operator()(T *p) const { Free(p); }
};
using Ctx = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

// PEM files with a pass phrase are not read: without this the library
// would ask for one on the terminal.
int noPassPhrase(char *, int, int, void *) { return 0; }

std::string nameText(const X509_NAME *name) {
  if (name == nullptr) return "(no name)";
  Bio out(BIO_new(BIO_s_mem()));
  if (!out) return "?";
  // RFC 2253, with control and non-ASCII bytes escaped: a subject is the
  // server's text, shown on a terminal.
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char *data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  std::string text(data, length > 0 ? static_cast<size_t>(length) : 0);
  // XN_FLAG_RFC2253 without ESC_MSB keeps UTF-8 whole; what is still no
  // printable ASCII nor UTF-8 is replaced.
  for (char &c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  if (text.size() > kNameMost) text = text.substr(0, kNameMost) + "...";
  return text.empty() ? "(an empty name)" : text;
}

std::string subjectOf(const X509 *cert) { return nameText(X509_get_subject_name(cert)); }
std::string issuerOf(const X509 *cert) { return nameText(X509_get_issuer_name(cert)); }

std::string timeText(const ASN1_TIME *when) {
  struct tm tm = {};
  if (when == nullptr || ASN1_TIME_to_tm(when, &tm) != 1) return "?";
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// The names a certificate is for: its DNS names and addresses, or its
// common name where it has none.
std::string namesOf(X509 *cert) {
  std::vector<std::string> names;
  size_t more = 0;
  auto add = [&](std::string name) {
    if (names.size() < kNamesShown) {
      names.push_back(name.size() > kNameMost ? name.substr(0, kNameMost) + "..." : name);
    } else {
      ++more;
    }
  };
  GENERAL_NAMES *alt =
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (alt != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
      const GENERAL_NAME *g = sk_GENERAL_NAME_value(alt, i);
      if (g->type == GEN_DNS) {
        const ASN1_IA5STRING *s = g->d.dNSName;
        std::string name(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
        for (char &c : name) {
          if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
        }
        add(name);
      } else if (g->type == GEN_IPADD) {
        const ASN1_OCTET_STRING *s = g->d.iPAddress;
        char text[INET6_ADDRSTRLEN] = "?";
        const int length = ASN1_STRING_length(s);
        if (length == 4 || length == 16) {
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
        }
        add(text);
      }
    }
    GENERAL_NAMES_free(alt);
  }
  if (names.empty() && more == 0) {
    const X509_NAME *subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return "no name";
    unsigned char *utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0) return "no name";
    std::string name(reinterpret_cast<char *>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    for (char &c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    add(name);
  }
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
  if (more > 0) text += " and " + std::to_string(more) + " more";
  return text;
}

// The reason of the library's first error of the last call (its queue is
// emptied before each call).
unsigned long firstError() {
  const unsigned long e = ERR_peek_error();
  ERR_clear_error();
  return e;
}

std::string libraryWords(unsigned long e) {
  const char *reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "an error of the TLS library";
}

// A file read whole into memory, at most `most` bytes, after checks on the
// descriptor it was opened as; wiped when it goes (a key passes here).
class FileBytes {
 public:
  ~FileBytes() { wipeBytes(bytes_.data(), bytes_.size()); }
  // `own`: a private key's file, opened without following a link, and
  // refused when its group or others may read it. Opened without waiting:
  // a FIFO named by mistake would hold the open until someone wrote.
  Status read(const std::string &path, const char *what, size_t most, bool own) {
    const int fd =
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (own ? O_NOFOLLOW : 0));
    if (fd < 0) {
      const int error = errno;
      if (own && error == ELOOP) {
        return Status::refused(path + " (" + what +
                               "): a symbolic link, which a private key's file may not be: "
                               "name the file itself");
      }
      return Status::refused(path + " (" + what + "): " + strerror(error) +
                             (error == ENOENT ? ": give the path of the PEM file" : ""));
    }
    struct stat st = {};
    Status status;
    if (fstat(fd, &st) != 0) {
      status = Status::refused(path + " (" + what + "): " + strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
      status = Status::refused(path + " (" + what + "): not a file");
    } else if (own && (st.st_mode & 077) != 0) {
      status = Status::refused(path + " (" + what + "): may be read by others: chmod 600 " + path);
    } else if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > most) {
      status = Status::refused(path + " (" + what + "): larger than " +
                               std::to_string(most / 1024) + " KiB, which no PEM file of it is");
    } else {
      bytes_.resize(static_cast<size_t>(st.st_size) + 1);
      size_t got = 0;
      for (;;) {
        const ssize_t n = ::read(fd, bytes_.data() + got, bytes_.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          status = Status::refused(path + " (" + what + "): " + strerror(errno));
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got == bytes_.size()) {
          // It grew since fstat: read no further than was allowed.
          if (got > most) {
            status = Status::refused(path + " (" + what + "): larger than " +
                                     std::to_string(most / 1024) + " KiB");
            break;
          }
          bytes_.resize(std::min(most + 1, bytes_.size() * 2));
        }
      }
      wipeBytes(bytes_.data() + got, bytes_.size() - got);
      bytes_.resize(got);
    }
    close(fd);
    return status;
  }
  BIO *bio() const { return BIO_new_mem_buf(bytes_.data(), static_cast<int>(bytes_.size())); }

 private:
  std::vector<char> bytes_;
};

Status loadAuthorities(SSL_CTX *ctx, const std::string &path) {
  FileBytes file;
  const Status read = file.read(path, "--ca", kPemFileMost, false);
  if (!read) return read;
  Bio bio(file.bio());
  STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassPhrase, nullptr);
  ERR_clear_error();
  X509_STORE *store = X509_STORE_new();
  int count = 0;
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    X509 *cert = sk_X509_INFO_value(infos, i)->x509;
    if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) ++count;
  }
  ERR_clear_error();
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (count == 0) {
    X509_STORE_free(store);
    return Status::refused(path + " (--ca): no PEM certificate in it");
  }
  // In place of the system's store: --ca alone is trusted.
  SSL_CTX_set_cert_store(ctx, store);
  return Status();
}

Status loadClient(SSL_CTX *ctx, const TlsSettings &settings) {
  FileBytes certFile;
  Status status = certFile.read(settings.cert, "--cert", kPemFileMost, false);
  if (!status) return status;
  Bio certBio(certFile.bio());
  Cert cert(PEM_read_bio_X509_AUX(certBio.get(), nullptr, noPassPhrase, nullptr));
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
    ERR_clear_error();
    return Status::refused(settings.cert + " (--cert): no PEM certificate in it");
  }
  // The rest of the file is the chain up to the authority, sent with it.
  for (;;) {
    X509 *more = PEM_read_bio_X509(certBio.get(), nullptr, noPassPhrase, nullptr);
    if (more == nullptr) break;
    if (SSL_CTX_add0_chain_cert(ctx, more) != 1) {
      X509_free(more);
      ERR_clear_error();
      return Status::refused(settings.cert + " (--cert): a certificate of its chain is refused");
    }
  }
  ERR_clear_error();

  FileBytes keyFile;
  status = keyFile.read(settings.key, "--key", kKeyFileMost, true);
  if (!status) return status;
  Bio keyBio(keyFile.bio());
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassPhrase, nullptr));
  ERR_clear_error();
  if (!key) {
    return Status::refused(settings.key +
                           " (--key): no PEM private key in it (one under a pass phrase is not "
                           "read: keep it unencrypted, readable by its owner alone)");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Status::refused(settings.key + " (--key): not the private key of the certificate in " +
                           settings.cert);
  }
  return Status();
}

// "300 ms", "5 s".
std::string spanText(int64_t ms) {
  return ms < 1000 ? std::to_string(ms) + " ms" : std::to_string((ms + 500) / 1000) + " s";
}

bool isAddress(const std::string &host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

std::string versionText(int version) {
  switch (version) {
    case TLS1_3_VERSION:
      return "TLS 1.3";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_VERSION:
      return "TLS 1.0";
    case SSL3_VERSION:
      return "SSL 3";
    default:
      return "an unknown version";
  }
}

class OpenSslSession : public TlsSession {
 public:
  OpenSslSession(Ctx ctx, std::string ca, std::string cert)
      : ctx_(std::move(ctx)), ca_(std::move(ca)), cert_(std::move(cert)) {}
  ~OpenSslSession() override {
    ssl_.reset();
    BIO_free(outer_);  // the SSL freed the other side
  }

  Status start(Socket &socket, const std::string &host, int64_t deadlineMs) override;
  std::string agreed() const override { return agreed_; }
  long receive(unsigned char *into, size_t max) override;
  long send(const unsigned char *bytes, size_t length, int timeoutMs) override;
  bool held() const override {
    if (!ssl_) return false;
    if (!failure_.ok()) return !failureTold_;
    return SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(inner_) > 0;
  }
  Status failure() const override { return failure_; }
  void end() override;

  // The context's callbacks, which find their session through the SSL.
  static int verified(int ok, X509_STORE_CTX *store);
  static int certificateAsked(SSL *ssl, X509 **, EVP_PKEY **);

 private:
  enum class Flush { Done, Pending, Broken };
  // Moves what the library wrote to the socket, waiting until `deadline`
  // for room (0: no wait).
  Flush flush(int64_t deadline);
  // Moves what the socket holds into the pair, without waiting: bytes
  // moved, 0 when none came, -1 once the connection ended.
  long pull();
  Status handshakeFailure(unsigned long error, int code);
  Status verifyFailure() const;
  long fail(Status why) {
    if (failure_.ok()) failure_ = std::move(why);
    return -1;
  }

  Status failStart(Status why) {
    fail(std::move(why));
    return failure_;
  }
  static void message(int writing, int version, int type, const void *bytes, size_t length,
                      SSL *ssl, void *self);

  // The server's alert `alert`: about the client's certificate when one
  // was sent (a server that refuses it says so once the client's part of
  // the handshake is done, in TLS 1.3 at the first read after it), else as
  // `words` say.
  Status alerted(int alert, const std::string &words) const {
    const std::string its = SSL_alert_desc_string_long(alert);
    switch (alert) {
      case SSL_AD_BAD_CERTIFICATE:
      case SSL_AD_UNSUPPORTED_CERTIFICATE:
      case SSL_AD_CERTIFICATE_REVOKED:
      case SSL_AD_CERTIFICATE_EXPIRED:
      case SSL_AD_CERTIFICATE_UNKNOWN:
      case SSL_AD_UNKNOWN_CA:
      case SSL_AD_ACCESS_DENIED:
        if (sentCertificate_) {
          return Status::failed("the server refused the client certificate of --cert " + cert_ +
                                " (its alert: " + its +
                                "): give one signed by an authority the server trusts");
        }
        break;
      default:
        break;
    }
    return Status::failed(words + its + (words.back() == '(' ? ")" : ""));
  }

  Ctx ctx_;
  std::string ca_;
  std::string cert_;
  bool sentCertificate_ = false;  // a client certificate went to the server
  std::string host_;
  Ssl ssl_;
  BIO *inner_ = nullptr;  // the library's side of the pair (the SSL owns it)
  BIO *outer_ = nullptr;  // this file's side
  Socket *socket_ = nullptr;
  std::string agreed_;
  Status failure_;
  bool failureTold_ = false;
  bool up_ = false;
  bool asked_ = false;  // the server asked for a client certificate none was given for
  // What the server's handshake came to, for the words of a failure.
  int handshakeMessages_ = 0;
  int alerts_ = 0;
  int laterMessages_ = 0;
  int laterInSecond_ = 0;
  int64_t secondFrom_ = 0;
  bool storm_ = false;
  // The first failure of the chain's verification.
  int verifyError_ = 0;
  int verifyDepth_ = 0;
  std::string failedSubject_, failedIssuer_, failedFrom_, failedUntil_;
  std::string leafSubject_, leafNames_;
};

int OpenSslSession::verified(int ok, X509_STORE_CTX *store) {
  if (ok) return 1;
  SSL *ssl =
      static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  OpenSslSession *self = static_cast<OpenSslSession *>(SSL_get_app_data(ssl));
  if (self != nullptr && self->verifyError_ == 0) {
    self->verifyError_ = X509_STORE_CTX_get_error(store);
    self->verifyDepth_ = X509_STORE_CTX_get_error_depth(store);
    X509 *current = X509_STORE_CTX_get_current_cert(store);
    if (current != nullptr) {
      self->failedSubject_ = subjectOf(current);
      self->failedIssuer_ = issuerOf(current);
      self->failedFrom_ = timeText(X509_get0_notBefore(current));
      self->failedUntil_ = timeText(X509_get0_notAfter(current));
    }
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf != nullptr) {
      self->leafSubject_ = subjectOf(leaf);
      self->leafNames_ = namesOf(leaf);
    }
  }
  return 0;
}

int OpenSslSession::certificateAsked(SSL *ssl, X509 **, EVP_PKEY **) {
  OpenSslSession *self = static_cast<OpenSslSession *>(SSL_get_app_data(ssl));
  if (self != nullptr) self->asked_ = true;
  // Held there (SSL_ERROR_WANT_X509_LOOKUP): the handshake stops at once,
  // rather than with the server's alert at the first read after it.
  return -1;
}

void OpenSslSession::message(int writing, int, int type, const void *bytes, size_t length, SSL *,
                             void *arg) {
  OpenSslSession *self = static_cast<OpenSslSession *>(arg);
  if (writing) {
    if (type == SSL3_RT_HANDSHAKE && length > 0 &&
        *static_cast<const unsigned char *>(bytes) == SSL3_MT_CERTIFICATE) {
      self->sentCertificate_ = true;
    }
    return;
  }
  if (type == SSL3_RT_ALERT) ++self->alerts_;
  if (type != SSL3_RT_HANDSHAKE) return;
  ++self->handshakeMessages_;
  if (!self->up_) return;
  const int64_t now = nowMs();
  if (now - self->secondFrom_ >= 1000) {
    self->secondFrom_ = now;
    self->laterInSecond_ = 0;
  }
  ++self->laterInSecond_;
  ++self->laterMessages_;
  if (self->laterInSecond_ > kLaterMessagesPerSecond || self->laterMessages_ > kLaterMessagesMost) {
    self->storm_ = true;
  }
}

OpenSslSession::Flush OpenSslSession::flush(int64_t deadline) {
  for (;;) {
    char *bytes = nullptr;
    const int pending = BIO_nread0(outer_, &bytes);
    if (pending <= 0) return Flush::Done;
    const long n =
        socket_->send(reinterpret_cast<unsigned char *>(bytes), static_cast<size_t>(pending));
    if (n < 0) return Flush::Broken;
    if (n > 0) {
      BIO_nread(outer_, &bytes, static_cast<int>(n));
      continue;
    }
    const int64_t left = deadline - nowMs();
    if (left <= 0) return Flush::Pending;
    socket_->waitWritable(static_cast<int>(std::min<int64_t>(left, INT_MAX)));
  }
}

long OpenSslSession::pull() {
  char *room = nullptr;
  const int free = BIO_nwrite0(outer_, &room);
  if (free <= 0) return 0;
  const long n =
      socket_->receive(reinterpret_cast<unsigned char *>(room), static_cast<size_t>(free));
  if (n > 0) BIO_nwrite(outer_, &room, static_cast<int>(n));
  return n;
}

Status OpenSslSession::verifyFailure() const {
  const std::string who = verifyDepth_ == 0 ? "the server's certificate " + failedSubject_
                                            : "the server's certificate " + leafSubject_ +
                                                  ": its authority " + failedSubject_;
  const std::string authorities =
      ca_.empty() ? "the system's authorities (give the one that signed it with --ca FILE)"
                  : "the authorities of --ca " + ca_;
  switch (verifyError_) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Status::failed(who + " has expired (valid until " + failedUntil_ + ")");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Status::failed(who + " is not valid yet (valid from " + failedFrom_ +
                            "): is this machine's clock right?");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Status::failed("the server's certificate " + leafSubject_ + " is for " + leafNames_ +
                            ", not for " + host_);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return Status::failed(who + " is not trusted: it is signed by itself, and is not among " +
                            authorities);
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return Status::failed("the server's certificate " + leafSubject_ +
                            " is not trusted: it is signed by " + failedSubject_ +
                            ", which is not among " + authorities);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Status::failed("the server's certificate " + leafSubject_ +
                            " is not trusted: it is signed by " + failedIssuer_ +
                            ", which is not among " + authorities);
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return Status::failed("the server's certificate " + leafSubject_ +
                            " comes in a chain of more than " + std::to_string(kDepthMost) +
                            " authorities, more than is taken");
    default:
      return Status::failed(who + " is refused: " + X509_verify_cert_error_string(verifyError_));
  }
}

Status OpenSslSession::handshakeFailure(unsigned long error, int code) {
  if (asked_)
    return Status::failed("the server asks for a client certificate: give --cert and --key");
  if (verifyError_ != 0) return verifyFailure();
  const int reason = ERR_GET_REASON(error);
  if (code == SSL_ERROR_SSL && ERR_GET_LIB(error) == ERR_LIB_SSL) {
    switch (reason) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_WRONG_SSL_VERSION:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
        if (handshakeMessages_ > 0 || alerts_ > 0) {
          return Status::failed(
              "the server offers only TLS older than 1.2, which is refused: it "
              "must allow TLS 1.2 or later");
        }
        break;
      case SSL_R_EXCESSIVE_MESSAGE_SIZE:
        return Status::failed(
            "the server sent a handshake message larger than is taken (a "
            "certificate chain up to " +
            std::to_string(kChainMost / 1024) + " KiB)");
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return Status::failed("the server asks for a client certificate: give --cert and --key");
      default:
        break;
    }
    if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      return alerted(reason - SSL_AD_REASON_OFFSET,
                     "the server refused the handshake (its alert: ");
    }
    // Nothing of a TLS handshake came: what came is not quoted, as it may
    // be anything.
    if (handshakeMessages_ == 0 && alerts_ == 0) {
      return Status::failed(
          "what the server sent is not a TLS handshake: is it a port that "
          "speaks no TLS?");
    }
  }
  if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
    return Status::failed("the server ended the connection during the TLS handshake");
  }
  return Status::failed("the TLS handshake failed: " + libraryWords(error));
}

Status OpenSslSession::start(Socket &socket, const std::string &host, int64_t deadlineMs) {
  socket_ = &socket;
  host_ = host;
  const int64_t began = nowMs();
  ssl_.reset(SSL_new(ctx_.get()));
  BIO *inner = nullptr;
  if (!ssl_ || BIO_new_bio_pair(&inner, kPairBytes, &outer_, kPairBytes) != 1) {
    ERR_clear_error();
    return failStart(Status::failed("no TLS session could be made (out of memory?)"));
  }
  inner_ = inner;
  SSL_set_bio(ssl_.get(), inner, inner);
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_msg_callback(ssl_.get(), message);
  SSL_set_msg_callback_arg(ssl_.get(), this);
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl_.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool address = isAddress(host);
  if ((address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
               : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())) != 1 ||
      (!address && SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1)) {
    ERR_clear_error();
    return failStart(Status::failed("\"" + host + "\" cannot be checked against a certificate"));
  }
  SSL_set_connect_state(ssl_.get());
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    const int code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    const unsigned long error = firstError();
    // What the library wrote goes first, an alert that tells the server
    // why included.
    const Flush flushed = flush(deadlineMs);
    const bool waiting = rc == 1 || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
    if (!waiting) return failStart(handshakeFailure(error, code));
    if (flushed == Flush::Broken) {
      return failStart(Status::failed("the server ended the connection during the TLS handshake"));
    }
    if (flushed == Flush::Pending) {
      return failStart(Status::failed("no TLS handshake within " + spanText(deadlineMs - began) +
                                      ": the server took not what was sent"));
    }
    if (rc == 1) {
      up_ = true;
      secondFrom_ = nowMs();
      const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl_.get());
      const char *standard = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
      agreed_ = versionText(SSL_version(ssl_.get())) + ", " +
                (standard != nullptr ? standard : SSL_get_cipher_name(ssl_.get()));
      X509 *peer = SSL_get0_peer_certificate(ssl_.get());
      if (peer != nullptr)
        agreed_ += ", " + subjectOf(peer) + " (issued by " + issuerOf(peer) + ")";
      return Status();
    }
    if (code == SSL_ERROR_WANT_WRITE) continue;  // the pair had no room: flushed now
    const int64_t left = deadlineMs - nowMs();
    if (left > 0) socket.waitReadable(static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    const long n = pull();
    if (n > 0) continue;
    if (n == 0 && nowMs() < deadlineMs) continue;
    if (n == 0) {
      return failStart(Status::failed("no TLS handshake within " + spanText(deadlineMs - began) +
                                      ": is the port one that speaks TLS?"));
    }
    return failStart(Status::failed("the server ended the connection during the TLS handshake"));
  }
}

long OpenSslSession::receive(unsigned char *into, size_t max) {
  if (!up_ || !failure_.ok()) {
    failureTold_ = true;
    return -1;
  }
  size_t got = 0;
  size_t pulled = 0;
  while (got < max) {
    ERR_clear_error();
    const int n =
        SSL_read(ssl_.get(), into + got, static_cast<int>(std::min<size_t>(max - got, INT_MAX)));
    const int code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
    const unsigned long error = firstError();
    // A key update answered, a renegotiation refused: out without a wait,
    // the rest at the next call.
    if (flush(0) == Flush::Broken) {
      fail(Status::hungUp("the server closed the connection"));
      break;
    }
    if (storm_) {
      fail(
          Status::failed("the server sent more TLS handshake messages after the handshake than "
                         "are taken (" +
                         std::to_string(kLaterMessagesPerSecond) + " a second, " +
                         std::to_string(kLaterMessagesMost) + " in all)"));
      break;
    }
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (code == SSL_ERROR_ZERO_RETURN) {
      fail(Status::hungUp("the server ended the TLS session"));
      break;
    }
    // An answer (a key update's) with no room yet: the socket tells when
    // there is, and the next call goes on.
    if (code == SSL_ERROR_WANT_WRITE) break;
    if (code != SSL_ERROR_WANT_READ) {
      const int reason = ERR_GET_REASON(error);
      if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
        fail(alerted(reason - SSL_AD_REASON_OFFSET,
                     "the server ended the TLS session with an alert: "));
      } else {
        fail(Status::failed("the server sent what is no valid TLS record: " + libraryWords(error)));
      }
      break;
    }
    if (pulled >= kReceiveMost) break;
    const long more = pull();
    if (more == 0) break;
    if (more < 0) {
      // All that came was read: what the library still holds is part of
      // a record that will never be whole.
      fail(SSL_has_pending(ssl_.get())
               ? Status::failed("the server ended the connection in the middle of a TLS record")
               : Status::hungUp("the server closed the connection"));
      break;
    }
    pulled += static_cast<size_t>(more);
  }
  if (got > 0) return static_cast<long>(got);
  if (!failure_.ok()) {
    failureTold_ = true;
    return -1;
  }
  return 0;
}

long OpenSslSession::send(const unsigned char *bytes, size_t length, int timeoutMs) {
  if (!up_ || !failure_.ok()) return -1;
  const int64_t deadline = nowMs() + timeoutMs;
  size_t done = 0;
  while (done < length) {
    ERR_clear_error();
    const int chunk = static_cast<int>(std::min<size_t>(length - done, 16 * 1024));
    const int n = SSL_write(ssl_.get(), bytes + done, chunk);
    const int code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
    const unsigned long error = firstError();
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      const Flush flushed = flush(deadline);
      if (flushed == Flush::Broken) return fail(Status::hungUp("the server closed the connection"));
      if (flushed == Flush::Pending) {
        return fail(Status::failed("the server took not the bytes within " + spanText(timeoutMs)));
      }
      continue;
    }
    if (code == SSL_ERROR_ZERO_RETURN)
      return fail(Status::hungUp("the server ended the TLS session"));
    return fail(Status::failed("the TLS session failed: " + libraryWords(error)));
  }
  switch (flush(deadline)) {
    case Flush::Done:
      return static_cast<long>(length);
    case Flush::Broken:
      return fail(Status::hungUp("the server closed the connection"));
    case Flush::Pending:
      break;
  }
  return fail(Status::failed("the server took not the bytes within " + spanText(timeoutMs)));
}

void OpenSslSession::end() {
  if (up_ && failure_.ok()) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    flush(0);
  }
  fail(Status::hungUp("the TLS session was ended"));
}

}  // namespace

bool tlsAvailable() { return true; }

Status makeTlsSession(const TlsSettings &settings, std::unique_ptr<TlsSession> &session) {
  if (settings.cert.empty() != settings.key.empty()) {
    return Status::refused(settings.cert.empty() ? "--key " + settings.key +
                                                       " is given without --cert: give the "
                                                       "certificate it is the key of too"
                                                 : "--cert " + settings.cert +
                                                       " is given without --key: give its "
                                                       "private key too");
  }
  ERR_clear_error();
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    ERR_clear_error();
    return Status::failed("no TLS context could be made (out of memory?)");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
#if defined(SSL_OP_CLEANSE_PLAINTEXT)
  // A person's keys pass through the records: the library wipes what it
  // deciphered once it is handed out, as this file does with its own.
  SSL_CTX_set_options(ctx.get(), SSL_OP_CLEANSE_PLAINTEXT);
#endif
  SSL_CTX_set_max_cert_list(ctx.get(), kChainMost);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, OpenSslSession::verified);
  SSL_CTX_set_verify_depth(ctx.get(), kDepthMost);
  SSL_CTX_set_client_cert_cb(ctx.get(), OpenSslSession::certificateAsked);
  if (settings.ca.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      ERR_clear_error();
      return Status::failed("the system's authorities cannot be read: give --ca FILE");
    }
  } else {
    const Status loaded = loadAuthorities(ctx.get(), settings.ca);
    if (!loaded) return loaded;
  }
  if (!settings.cert.empty()) {
    const Status loaded = loadClient(ctx.get(), settings);
    if (!loaded) return loaded;
  }
  ERR_clear_error();
  session.reset(new OpenSslSession(std::move(ctx), settings.ca, settings.cert));
  return Status();
}

}  // namespace net
}  // namespace pinpad
