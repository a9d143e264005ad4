// SPDX-License-Identifier: MIT
// The TLS session on Windows: Schannel through SSPI, the server's
// certificate checked here (SCH_CRED_MANUAL_CRED_VALIDATION) with the
// system's chain engine and its SSL policy, so that --ca can stand in for
// the system's authorities, and each refusal names the certificate and why.
// Every buffer holds one record's worth at most (a handshake, a few);
// plaintext is wiped once handed out.
#define SECURITY_WIN32
// Winsock's headers before windows.h, which would bring the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

// SCH_CREDENTIALS and TLS_PARAMETERS, which need UNICODE_STRING.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "key_text.h"
#include "tls.h"
#include "windows_text.h"

// The SSL policy's flags for a root it need not know and a name it need not
// check, which only the headers of WinINet and WinHTTP name.
#ifndef SECURITY_FLAG_IGNORE_UNKNOWN_CA
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#endif
#ifndef SECURITY_FLAG_IGNORE_CERT_CN_INVALID
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

namespace pinpad {
namespace net {
namespace {

// A TLS record: 5 bytes of header, 2^14 of plaintext and, in TLS 1.2, up to
// 2048 of padding and MAC. More than that from a server is no TLS.
constexpr size_t kRecordMost = 5 + 16384 + 2048;
// A handshake message may span records, and Schannel may want it whole:
// room for a few, which a chain of a few certificates fits in.
constexpr size_t kHandshakeRoom = 4 * kRecordMost;
// All a server may send before the handshake is done, and the certificates
// it may chain: more is a server that would never end.
constexpr size_t kHandshakeMost = 256 * 1024;
constexpr DWORD kChainMost = 10;
// TLS 1.3 sends its tickets and key updates after the handshake; a server
// that sends more than this in one session is flooding it.
constexpr int kPostHandshakeMost = 32;
// Files given on the command line: a PEM file of authorities, a
// certificate or a key is a few kilobytes, a bundle a few hundred.
constexpr long kFileMost = 1024 * 1024;
constexpr size_t kAuthoritiesMost = 500;
// What a message shows of a name the server chose.
constexpr size_t kNameMost = 200;
constexpr const char *kNoTls =
    "the server's answer is no TLS handshake: does that port speak TLS? (a plain port is "
    "rfc2217:// or tcp://)";

std::string hex(unsigned long value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// The system's words for `status`, with its number.
std::string said(SECURITY_STATUS status) {
  const std::string code = hex(static_cast<unsigned long>(status));
  const std::string words = systemMessage(static_cast<DWORD>(status));
  // A system with no words for it says "error" and the number in decimal.
  if (words.compare(0, 6, "error ") == 0) return "error " + code;
  return words + " (" + code + ")";
}

// A certificate's name as a message shows it, most particular part first
// ("CN=pad-server, O=Site"), without characters a terminal would act on.
std::string nameOf(const CERT_NAME_BLOB &name) {
  const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  CERT_NAME_BLOB copy = name;
  const DWORD n = CertNameToStrW(X509_ASN_ENCODING, &copy, type, nullptr, 0);
  if (n <= 1) return "(no name)";
  std::wstring wide(n, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, &copy, type, &wide[0], n);
  wide.resize(n - 1);
  for (wchar_t &c : wide) {
    if (c < 0x20 || c == 0x7F) c = L'?';
  }
  std::string text = narrow(wide);
  if (text.size() > kNameMost) text = text.substr(0, kNameMost) + "...";
  return text;
}

std::string subjectOf(PCCERT_CONTEXT cert) { return nameOf(cert->pCertInfo->Subject); }

// The bytes of `host` when it is an IPv4 or IPv6 address.
bool addressOf(const std::string &host, std::string &bytes) {
  unsigned char raw[16];
  const std::wstring wide = widen(host);
  if (InetPtonW(AF_INET, wide.c_str(), raw) == 1) {
    bytes.assign(reinterpret_cast<char *>(raw), 4);
    return true;
  }
  if (InetPtonW(AF_INET6, wide.c_str(), raw) == 1) {
    bytes.assign(reinterpret_cast<char *>(raw), 16);
    return true;
  }
  return false;
}

// Whether `cert` names the address `bytes` among its subject's other
// names (the system decodes them).
bool forAddress(PCCERT_CONTEXT cert, const std::string &bytes) {
  const CERT_INFO *info = cert->pCertInfo;
  const CERT_EXTENSION *names =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (names == nullptr) return false;
  void *decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, names->Value.pbData,
                           names->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                           &size)) {
    return false;
  }
  const CERT_ALT_NAME_INFO *all = static_cast<const CERT_ALT_NAME_INFO *>(decoded);
  bool found = false;
  for (DWORD i = 0; i < all->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY &e = all->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == bytes.size() &&
            std::memcmp(e.IPAddress.pbData, bytes.data(), bytes.size()) == 0;
  }
  LocalFree(decoded);
  return found;
}

// A whole file of at most kFileMost bytes.
Status readFile(const std::string &path, std::string &text) {
  FILE *file = _wfopen(widen(path).c_str(), L"rb");
  if (file == nullptr) {
    return Status::failed(path + ": cannot be read (" + systemMessage(GetLastError()) + ")");
  }
  text.assign(static_cast<size_t>(kFileMost) + 1, '\0');
  const size_t n = fread(&text[0], 1, text.size(), file);
  fclose(file);
  if (n > static_cast<size_t>(kFileMost)) {
    wipeBytes(&text[0], text.size());
    return Status::failed(path + ": larger than " + std::to_string(kFileMost / 1024) +
                          " KiB, which no PEM file of certificates or of a key is");
  }
  text.resize(n);
  return Status();
}

// The PEM blocks labelled `label` in `text`, each decoded to DER by
// CryptStringToBinary.
Status pemBlocks(const std::string &path, const std::string &text, const std::string &label,
                 std::vector<std::string> &blocks) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    const size_t stop = text.find(end, at);
    if (stop == std::string::npos) {
      return Status::failed(path + ": a " + label + " without its END line: not a PEM file");
    }
    const DWORD length = static_cast<DWORD>(stop + end.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data() + at, length, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr) ||
        size == 0) {
      return Status::failed(path + ": a " + label + " that is not base64: not a PEM file");
    }
    std::string der(size, '\0');
    CryptStringToBinaryA(text.data() + at, length, CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE *>(&der[0]), &size, nullptr, nullptr);
    der.resize(size);
    blocks.push_back(std::move(der));
    at = stop + end.size();
  }
  return Status();
}

// The certificates of a PEM file, at least one.
Status readCertificates(const std::string &path, size_t most, HCERTSTORE store,
                        PCCERT_CONTEXT *first) {
  std::string text;
  Status read = readFile(path, text);
  std::vector<std::string> blocks;
  if (read) read = pemBlocks(path, text, "CERTIFICATE", blocks);
  if (!read) return read;
  if (blocks.empty()) return Status::failed(path + ": no PEM certificate in it");
  if (blocks.size() > most) {
    return Status::failed(path + ": more than " + std::to_string(most) + " certificates");
  }
  for (const std::string &der : blocks) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                          reinterpret_cast<const BYTE *>(der.data()),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING,
                                          first != nullptr && *first == nullptr ? first : nullptr)) {
      return Status::failed(path + ": a certificate that cannot be read (" +
                            systemMessage(GetLastError()) + ")");
    }
  }
  return Status();
}

// Frees what CryptDecodeObjectEx allocated.
struct Decoded {
  ~Decoded() {
    if (bytes != nullptr) {
      SecureZeroMemory(bytes, size);
      LocalFree(bytes);
    }
  }
  void *bytes = nullptr;
  DWORD size = 0;
};

bool decode(LPCSTR type, const BYTE *der, DWORD length, Decoded &into) {
  return CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, der, length,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &into.bytes, &into.size) != FALSE;
}

// The RSA key (PKCS#1) within a PKCS#8 private key, decoded into `rsa`.
Status unwrapPkcs8(const std::string &path, const std::string &der, Decoded &rsa) {
  // PKCS#8 is a SEQUENCE of the version, the algorithm and the key in an
  // OCTET STRING: the system's decoder takes it apart (not every system
  // decodes PKCS_PRIVATE_KEY_INFO whole), and the key within is PKCS#1's.
  Decoded parts, algorithm, octets;
  const bool sequence = decode(X509_SEQUENCE_OF_ANY, reinterpret_cast<const BYTE *>(der.data()),
                               static_cast<DWORD>(der.size()), parts);
  const CRYPT_SEQUENCE_OF_ANY *fields = static_cast<const CRYPT_SEQUENCE_OF_ANY *>(parts.bytes);
  if (!sequence || fields->cValue != 3 ||
      !decode(X509_SEQUENCE_OF_ANY, fields->rgValue[1].pbData, fields->rgValue[1].cbData,
              algorithm) ||
      !decode(X509_OCTET_STRING, fields->rgValue[2].pbData, fields->rgValue[2].cbData, octets)) {
    return Status::failed(path + ": not a PKCS#8 private key");
  }
  // rsaEncryption's object identifier, 1.2.840.113549.1.1.1, as DER.
  static const BYTE kRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  const CRYPT_SEQUENCE_OF_ANY *id = static_cast<const CRYPT_SEQUENCE_OF_ANY *>(algorithm.bytes);
  if (id->cValue < 1 || id->rgValue[0].cbData != sizeof kRsa ||
      std::memcmp(id->rgValue[0].pbData, kRsa, sizeof kRsa) != 0) {
    return Status::failed(path + ": not an RSA key: on Windows a client certificate's key is RSA");
  }
  const CRYPT_DATA_BLOB *inner = static_cast<const CRYPT_DATA_BLOB *>(octets.bytes);
  if (!decode(PKCS_RSA_PRIVATE_KEY, inner->pbData, inner->cbData, rsa)) {
    return Status::failed(path + ": an RSA key that cannot be read");
  }
  return Status();
}

// The client's key (RSA, in PKCS#8 or PKCS#1) imported into an ephemeral
// CryptoAPI key, tied to `cert`, whose key it must be. Nothing of it is kept on disk: the
// provider is a verification context, with no container.
Status importKey(const std::string &path, PCCERT_CONTEXT cert, HCRYPTPROV &provider) {
  std::string text;
  Status read = readFile(path, text);
  std::vector<std::string> blocks;
  if (read && text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
    read = Status::failed(path + ": an encrypted key: give it unencrypted (openssl pkey -in " +
                          path + " -out FILE), readable by you alone");
  }
  if (read && text.find("-----BEGIN EC PRIVATE KEY-----") != std::string::npos) {
    read = Status::failed(path + ": not an RSA key: on Windows a client certificate's key is RSA");
  }
  if (read) read = pemBlocks(path, text, "PRIVATE KEY", blocks);
  // openssl's traditional form, PKCS#1 alone ("RSA PRIVATE KEY"), is the
  // key within PKCS#8's wrapping.
  bool pkcs1 = false;
  if (read && blocks.empty()) {
    read = pemBlocks(path, text, "RSA PRIVATE KEY", blocks);
    pkcs1 = !blocks.empty();
  }
  wipeBytes(&text[0], text.size());
  if (read && blocks.size() != 1) {
    read = Status::failed(path + (blocks.empty() ? ": no PEM private key (PKCS#8 or RSA) in it"
                                                 : ": more than one private key"));
  }
  const auto wipeAll = [&blocks] {
    for (std::string &b : blocks) wipeBytes(&b[0], b.size());
  };
  if (!read) return wipeAll(), read;
  Decoded rsa;
  if (pkcs1) {
    const std::string &der = blocks[0];
    const bool decoded = decode(PKCS_RSA_PRIVATE_KEY, reinterpret_cast<const BYTE *>(der.data()),
                                static_cast<DWORD>(der.size()), rsa);
    wipeAll();
    if (!decoded) return Status::failed(path + ": an RSA key that cannot be read");
  } else {
    const Status unwrapped = unwrapPkcs8(path, blocks[0], rsa);
    wipeAll();
    if (!unwrapped) return unwrapped;
  }
  if (!CryptAcquireContextW(&provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return Status::failed("cannot make a key for " + path + " (" + systemMessage(GetLastError()) +
                          ")");
  }
  HCRYPTKEY imported = 0;
  // Schannel under some systems takes the key out of the provider to sign
  // with it: it must be exportable, from this process's memory alone.
  if (!CryptImportKey(provider, static_cast<const BYTE *>(rsa.bytes), rsa.size, 0,
                      CRYPT_EXPORTABLE, &imported)) {
    return Status::failed(path + ": the key cannot be imported (" +
                          systemMessage(GetLastError()) + ")");
  }
  CryptDestroyKey(imported);
  // The key must be the certificate's: compare their public halves.
  DWORD size = 0;
  CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size);
  std::vector<unsigned char> exported(size == 0 ? 1 : size);
  CERT_PUBLIC_KEY_INFO *pub = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(exported.data());
  if (size == 0 ||
      !CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, pub, &size) ||
      !CertComparePublicKeyInfo(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, pub)) {
    return Status::failed(path + ": not the key of the certificate (" + subjectOf(cert) + ")");
  }
  CERT_KEY_CONTEXT context = {};
  context.cbSize = sizeof context;
  context.hCryptProv = provider;
  context.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID,
                                         CERT_STORE_NO_CRYPT_RELEASE_FLAG, &context)) {
    return Status::failed(path + ": the key cannot be tied to its certificate (" +
                          systemMessage(GetLastError()) + ")");
  }
  return Status();
}

class Schannel : public TlsSession {
 public:
  Schannel() {
    in_.resize(kHandshakeRoom);
    plain_.resize(kHandshakeRoom);
  }

  ~Schannel() override {
    reset();
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
    if (clientCert_ != nullptr) CertFreeCertificateContext(clientCert_);
    if (provider_ != 0) CryptReleaseContext(provider_, 0);
    if (authorities_ != nullptr) CertCloseStore(authorities_, 0);
    wipeBytes(in_.data(), in_.size());
    wipeBytes(plain_.data(), plain_.size());
  }

  Status configure(const TlsSettings &settings) {
    caPath_ = settings.ca;
    if (!settings.ca.empty()) {
      authorities_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
      if (authorities_ == nullptr) return Status::failed("cannot make a certificate store");
      const Status read = readCertificates(settings.ca, kAuthoritiesMost, authorities_, nullptr);
      if (!read) return read;
    }
    if (settings.cert.empty() != settings.key.empty()) {
      return Status::refused(settings.cert.empty()
                                 ? "--key " + settings.key + " needs its certificate, --cert"
                                 : "--cert " + settings.cert + " needs its key, --key");
    }
    if (!settings.cert.empty()) {
      HCERTSTORE store =
          CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
      if (store == nullptr) return Status::failed("cannot make a certificate store");
      Status read = readCertificates(settings.cert, kChainMost, store, &clientCert_);
      CertCloseStore(store, 0);  // the certificate holds the store while it lives
      if (read) read = importKey(settings.key, clientCert_, provider_);
      if (!read) return read;
    }
    return acquire();
  }

  Status start(Socket &socket, const std::string &host, int64_t deadlineMs) override {
    reset();
    socket_ = &socket;
    host_ = host;
    deadline_ = deadlineMs;
    const Status shook = handshake();
    if (!shook) {
      fail(shook);
      return failure_;
    }
    Status checked = check();
    if (checked) checked = learn();
    if (!checked) {
      end();
      fail(checked);
      return failure_;
    }
    up_ = true;
    // Records that came with the handshake's last are no wait's to tell of.
    if (!decryptAll()) return failure_;
    return Status();
  }

  std::string agreed() const override { return agreed_; }

  long receive(unsigned char *into, size_t max) override {
    if (plainLength_ == 0 && up_) {
      if (!readMore() || !decryptAll()) return plainLength_ > 0 ? handOut(into, max) : -1;
    }
    if (plainLength_ > 0) return handOut(into, max);
    return up_ ? 0 : -1;
  }

  long send(const unsigned char *bytes, size_t length, int timeoutMs) override {
    if (!up_) return -1;
    const int64_t deadline = nowMs() + timeoutMs;
    std::vector<unsigned char> record(sizes_.cbHeader + sizes_.cbMaximumMessage +
                                      sizes_.cbTrailer);
    for (size_t done = 0; done < length;) {
      const size_t piece = std::min<size_t>(length - done, sizes_.cbMaximumMessage);
      std::memcpy(record.data() + sizes_.cbHeader, bytes + done, piece);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
           record.data() + sizes_.cbHeader + piece},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = EncryptMessage(&context_, 0, &message, 0);
      if (status != SEC_E_OK) {
        wipeBytes(record.data(), record.size());
        fail(Status::failed("a record cannot be encrypted: " + said(status)));
        return -1;
      }
      const size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      const bool sent = sendAll(record.data(), total, deadline);
      wipeBytes(record.data(), record.size());
      if (!sent) {
        fail(Status::failed("the server took no TLS record within " + std::to_string(timeoutMs) +
                            " ms, or ended the connection"));
        return -1;
      }
      done += piece;
    }
    return static_cast<long>(length);
  }

  bool held() const override { return plainLength_ > 0; }

  Status failure() const override { return failure_; }

  void end() override {
    if (!haveContext_ || socket_ == nullptr) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token = {sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc control = {SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&context_, &control) == SEC_E_OK) {
      SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
      ULONG attributes = 0;
      InitializeSecurityContextW(&credentials_, &context_, nullptr, kRequest, 0, 0, nullptr, 0,
                                 nullptr, &outDesc, &attributes, nullptr);
      // Without waiting: what the connection takes now goes.
      if (out.pvBuffer != nullptr) {
        (void)socket_->send(static_cast<const unsigned char *>(out.pvBuffer), out.cbBuffer);
        FreeContextBuffer(out.pvBuffer);
      }
    }
    if (up_) fail(Status::hungUp("the TLS session was ended"));
    up_ = false;
  }

 private:
  static constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                    ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                    ISC_REQ_USE_SUPPLIED_CREDS;

  // TLS 1.2 and 1.3 alone, nothing checked by Schannel itself: check() does.
  Status acquire() {
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                        SCH_USE_STRONG_CRYPTO;
    PCCERT_CONTEXT certs[1] = {clientCert_};
    const DWORD count = clientCert_ != nullptr ? 1 : 0;
    // SCH_CREDENTIALS, which TLS 1.3 needs, is known from Windows 10 1809
    // on; an older system refuses it, and takes SCHANNEL_CRED.
    TLS_PARAMETERS parameters = {};
    parameters.grbitDisabledProtocols =
        static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
    SCH_CREDENTIALS modern = {};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    modern.cCreds = count;
    modern.paCred = certs;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t *>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &modern,
        nullptr, nullptr, &credentials_, &expiry);
    if (status != SEC_E_OK) {
      SCHANNEL_CRED old = {};
      old.dwVersion = SCHANNEL_CRED_VERSION;
      old.dwFlags = flags;
      old.cCreds = count;
      old.paCred = certs;
      // A system that knows no SCH_CREDENTIALS knows no TLS 1.3 either.
      old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t *>(UNISP_NAME_W),
                                         SECPKG_CRED_OUTBOUND, nullptr, &old, nullptr, nullptr,
                                         &credentials_, &expiry);
    }
    if (status != SEC_E_OK) {
      return Status::failed("Schannel takes no TLS 1.2 credentials" +
                            std::string(clientCert_ != nullptr ? " with the client certificate" : "") +
                            ": " + said(status));
    }
    haveCredentials_ = true;
    return Status();
  }

  void reset() {
    if (haveContext_) DeleteSecurityContext(&context_);
    haveContext_ = false;
    up_ = false;
    wipeBytes(in_.data(), inLength_);
    wipeBytes(plain_.data() + plainAt_, plainLength_);
    inLength_ = plainAt_ = plainLength_ = 0;
    received_ = 0;
    postHandshake_ = 0;
    failure_ = Status();
    agreed_.clear();
    socket_ = nullptr;
  }

  // The first reason stays: what follows a failure comes of it.
  void fail(const Status &why) {
    if (failure_.ok()) failure_ = why;
    up_ = false;
  }

  bool sendAll(const unsigned char *bytes, size_t length, int64_t deadline) {
    while (length > 0) {
      const long n = socket_->send(bytes, length);
      if (n < 0) return false;
      bytes += n;
      length -= static_cast<size_t>(n);
      const int64_t left = deadline - nowMs();
      if (length > 0 && (left <= 0 || !socket_->waitWritable(static_cast<int>(left)))) return false;
    }
    return true;
  }

  // Sends what InitializeSecurityContext gave out, and frees it.
  bool sendToken(SecBuffer &token, int64_t deadline) {
    if (token.pvBuffer == nullptr) return true;
    const bool sent =
        sendAll(static_cast<const unsigned char *>(token.pvBuffer), token.cbBuffer, deadline);
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return sent;
  }

  // Keeps what Schannel left unread of in_ (SECBUFFER_EXTRA), at its start.
  void keepExtra(const SecBuffer *buffers, int count) {
    size_t extra = 0;
    for (int i = 0; i < count; ++i) {
      if (buffers[i].BufferType == SECBUFFER_EXTRA) extra = buffers[i].cbBuffer;
    }
    const size_t used = inLength_ - std::min(extra, inLength_);
    std::memmove(in_.data(), in_.data() + used, inLength_ - used);
    wipeBytes(in_.data() + (inLength_ - used), used);
    inLength_ -= used;
  }

  // Reads what the server sent into in_'s room; false, with the session
  // failed, when the connection ended or in_ is full with no record whole.
  bool readMore() {
    if (inLength_ >= room_) {
      fail(Status::failed("the server sent a record larger than TLS allows (" +
                          std::to_string(kRecordMost) + " bytes)"));
      return false;
    }
    const long n = socket_->receive(in_.data() + inLength_, room_ - inLength_);
    if (n < 0) {
      fail(Status::hungUp(inLength_ > 0
                              ? "the server ended the connection in the middle of a TLS record"
                              : "the server ended the connection without ending the TLS session"));
      return false;
    }
    inLength_ += static_cast<size_t>(n);
    received_ += static_cast<size_t>(n);
    return true;
  }

  // Why a handshake that was going on failed, as a person is told.
  std::string handshakeFailed(SECURITY_STATUS status) const {
    switch (status) {
      case SEC_E_ILLEGAL_MESSAGE:
      case SEC_E_INVALID_TOKEN:
      case SEC_E_MESSAGE_ALTERED:
      case SEC_E_DECRYPT_FAILURE:
        return std::string(kNoTls) + ": " + said(status);
      case SEC_E_ALGORITHM_MISMATCH:
      case SEC_E_UNSUPPORTED_FUNCTION:
        return "the server and this system have no TLS version (1.2 at least) or cipher in "
               "common: " +
               said(status);
      case SEC_E_CERT_UNKNOWN:
      case SEC_E_NO_CREDENTIALS:
        return "the server refused the client certificate: " + said(status);
      default:
        // Some systems send no certificate to a server that asks, and the
        // server's refusal then comes as a failure of any kind.
        if (received_ == 0) return "the TLS handshake failed: " + said(status);
        return "the TLS handshake failed: " + said(status) +
               (clientCert_ == nullptr
                    ? " (if the server asks for a client certificate, give it one with --cert "
                      "and --key)"
                    : " (if the server asks for a client certificate, it may refuse " +
                          subjectOf(clientCert_) +
                          ": give one signed by an authority the server trusts)");
    }
  }

  // InitializeSecurityContext's loop, until the handshake is done or the
  // deadline.
  Status handshake() {
    const std::wstring target = widen(host_);
    bool first = true;
    room_ = kHandshakeRoom;
    for (;;) {
      SecBuffer input[2] = {{static_cast<unsigned long>(inLength_), SECBUFFER_TOKEN, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inputDesc = {SECBUFFER_VERSION, 2, input};
      SecBuffer output[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
      SecBufferDesc outputDesc = {SECBUFFER_VERSION, 2, output};
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          &credentials_, first ? nullptr : &context_, const_cast<wchar_t *>(target.c_str()),
          kRequest, 0, 0, first ? nullptr : &inputDesc, 0, first ? &context_ : nullptr,
          &outputDesc, &attributes, nullptr);
      if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
      first = false;
      if (output[1].pvBuffer != nullptr) FreeContextBuffer(output[1].pvBuffer);
      // A token goes even with a failure: it is the alert that tells why.
      const bool sent = sendToken(output[0], deadline_);
      const bool going = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
      if (going && !sent) {
        return Status::failed(nowMs() >= deadline_
                                  ? "the TLS handshake did not end in time"
                                  : "the server ended the connection during the TLS handshake");
      }
      if (going) {
        keepExtra(input, 2);
        if (status == SEC_E_OK) break;
        if (inLength_ > 0) continue;
      } else if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
        return Status::failed(
            "the server asks for a client certificate: give one with --cert and --key");
      } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
        return Status::failed(handshakeFailed(status));
      }
      const Status came = awaitHandshake();
      if (!came) return came;
    }
    room_ = kRecordMost;
    return Status();
  }

  // The server's next handshake bytes, until the deadline.
  Status awaitHandshake() {
    if (inLength_ >= room_) {
      return Status::failed("the server sent a handshake message larger than " +
                            std::to_string(kHandshakeRoom / 1024) + " KiB");
    }
    for (;;) {
      const int64_t left = deadline_ - nowMs();
      if (left <= 0) {
        return Status::failed(received_ == 0
                                  ? "the server sent no TLS handshake in time: does that port "
                                    "speak TLS? (a plain port is rfc2217:// or tcp://)"
                                  : "the TLS handshake did not end in time");
      }
      if (!socket_->waitReadable(static_cast<int>(left))) continue;
      const long n = socket_->receive(in_.data() + inLength_, room_ - inLength_);
      if (n < 0) {
        return Status::failed(received_ == 0
                                  ? "the server ended the connection at the TLS handshake: does "
                                    "that port speak TLS? (a plain port is rfc2217:// or tcp://)"
                                  : "the server ended the connection during the TLS handshake");
      }
      if (n == 0) continue;
      // A TLS server's first byte is a record's type, a handshake's or an
      // alert's: anything else is a port that speaks something else (a
      // telnet server's IAC), which Schannel may take for the start of a
      // record and wait on for bytes that never come.
      if (received_ == 0 && in_[inLength_] != 0x16 && in_[inLength_] != 0x15) {
        return Status::failed(kNoTls);
      }
      inLength_ += static_cast<size_t>(n);
      received_ += static_cast<size_t>(n);
      if (received_ > kHandshakeMost) {
        return Status::failed("the server's TLS handshake ran past " +
                              std::to_string(kHandshakeMost / 1024) + " KiB");
      }
      return Status();
    }
  }

  // The server's certificate, verified: a chain to an authority (--ca's
  // alone when given), for the host, in its time.
  Status check() {
    PCCERT_CONTEXT server = nullptr;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) != SEC_E_OK ||
        server == nullptr) {
      return Status::failed("the server gave no certificate");
    }
    Status verified = verify(server);
    if (verified) {
      agreedName_ = subjectOf(server) + " (issued by " + nameOf(server->pCertInfo->Issuer) + ")";
    }
    CertFreeCertificateContext(server);
    return verified;
  }

  Status verify(PCCERT_CONTEXT server) {
    const std::string subject = subjectOf(server);
    DWORD sent = 0;
    for (PCCERT_CONTEXT c = nullptr;
         (c = CertEnumCertificatesInStore(server->hCertStore, c)) != nullptr;) {
      ++sent;
    }
    if (sent > kChainMost) {
      return Status::failed("the server sent " + std::to_string(sent) + " certificates (" +
                            subject + "), more than a chain of " + std::to_string(kChainMost));
    }
    HCERTSTORE more = server->hCertStore;
    HCERTSTORE both = nullptr;
    if (authorities_ != nullptr) {
      both = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
      if (both == nullptr) return Status::failed("cannot make a certificate store");
      CertAddStoreToCollection(both, server->hCertStore, 0, 0);
      CertAddStoreToCollection(both, authorities_, 0, 0);
      more = both;
    }
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built =
        CertGetCertificateChain(nullptr, server, nullptr, more, &para, 0, nullptr, &chain);
    if (both != nullptr) CertCloseStore(both, 0);
    if (!built || chain == nullptr || chain->cChain == 0) {
      return Status::failed("no chain can be built for the server's certificate (" + subject +
                            "): " + systemMessage(GetLastError()));
    }
    const Status judged = judge(chain, subject);
    CertFreeCertificateChain(chain);
    return judged;
  }

  Status judge(PCCERT_CHAIN_CONTEXT chain, const std::string &subject) {
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[chain->cChain - 1];
    if (simple->cElement == 0) return Status::failed("an empty chain for " + subject);
    if (simple->cElement > kChainMost) {
      return Status::failed("the server's certificate (" + subject + ") chains through " +
                            std::to_string(simple->cElement) + " certificates, more than " +
                            std::to_string(kChainMost));
    }
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const std::wstring name = widen(host_);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // With --ca, the root is none of the system's: whether it is one of
    // the file's is checked below. An address is matched below too: not
    // every system's policy reads a certificate's addresses.
    std::string address;
    const bool byAddress = addressOf(host_, address);
    ssl.fdwChecks = (authorities_ != nullptr ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
                    (byAddress ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
    ssl.pwszServerName = const_cast<wchar_t *>(name.c_str());
    CERT_CHAIN_POLICY_PARA policy = {};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result = {};
    result.cbSize = sizeof result;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
      return Status::failed("the server's certificate (" + subject +
                            ") cannot be checked: " + systemMessage(GetLastError()));
    }
    // The chain's own verdict too: not every system's policy refuses a
    // chain that ends short of any root.
    const DWORD error = result.dwError != 0 ? result.dwError : chainError(chain);
    if (error != 0) return Status::failed(refusal(chain, error, subject, root));
    if (byAddress && !forAddress(simple->rgpElement[0]->pCertContext, address)) {
      return Status::failed(refusal(chain, static_cast<DWORD>(CERT_E_CN_NO_MATCH), subject, root));
    }
    if (authorities_ != nullptr) {
      PCCERT_CONTEXT ours = CertFindCertificateInStore(authorities_, X509_ASN_ENCODING, 0,
                                                       CERT_FIND_EXISTING, root, nullptr);
      if (ours == nullptr) {
        return Status::failed(
            refusal(chain, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), subject, root));
      }
      CertFreeCertificateContext(ours);
    }
    return Status();
  }

  // The error of the chain's trust status, as the policy would say it; 0
  // when there is none (an unknown root is --ca's to judge).
  DWORD chainError(PCCERT_CHAIN_CONTEXT chain) const {
    DWORD bits = chain->TrustStatus.dwErrorStatus;
    if (authorities_ != nullptr) bits &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    if (bits == 0) return 0;
    if (bits & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC)) {
      return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    }
    if (bits & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
    if (bits & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
    if (bits & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
    if (bits & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CERT_E_REVOKED);
    return static_cast<DWORD>(CERT_E_CHAINING);
  }

  // A policy's refusal in words, naming the certificate it is about.
  std::string refusal(PCCERT_CHAIN_CONTEXT chain, DWORD error, const std::string &subject,
                      PCCERT_CONTEXT root) const {
    const std::string of = "the server's certificate (" + subject + ")";
    switch (error) {
      case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
        return of + " is for another name than " + host_;
      case static_cast<DWORD>(CERT_E_EXPIRED): {
        // The one out of its time, and which way.
        const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[chain->cChain - 1];
        for (DWORD i = 0; i < simple->cElement; ++i) {
          const CERT_CHAIN_ELEMENT *e = simple->rgpElement[i];
          if (CertVerifyTimeValidity(nullptr, e->pCertContext->pCertInfo) == 0) continue;
          const std::string which =
              i == 0 ? of : "the certificate " + subjectOf(e->pCertContext) + " in " + of + "'s chain";
          return which + (CertVerifyTimeValidity(nullptr, e->pCertContext->pCertInfo) < 0
                              ? " is not valid yet"
                              : " has expired");
        }
        return of + " is expired or not valid yet";
      }
      case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      case static_cast<DWORD>(CERT_E_CHAINING): {
        // A chain that ends short of a root names who signed its last.
        CERT_INFO *last = root->pCertInfo;
        const bool selfSigned =
            CertCompareCertificateName(X509_ASN_ENCODING, &last->Subject, &last->Issuer) != FALSE;
        return of + " is not trusted: " +
               (selfSigned ? "its chain ends at " + subjectOf(root)
                           : "it is issued by " + nameOf(last->Issuer)) +
               (authorities_ != nullptr ? ", which is none of the authorities of " + caPath_
                                        : ", which is none of the system's authorities (--ca "
                                          "FILE names others)");
      }
      case static_cast<DWORD>(CERT_E_WRONG_USAGE):
        return of + " is not for a server";
      case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
        return of + " is not trusted: a signature in its chain is wrong";
      case static_cast<DWORD>(CERT_E_REVOKED):
        return of + " is revoked";
      default:
        return of + " is refused: " + systemMessage(error) + " (" + hex(error) + ")";
    }
  }

  // What was agreed, for the trace, and the sizes of records.
  Status learn() {
    SecPkgContext_ConnectionInfo info = {};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
      return Status::failed("Schannel does not tell what it agreed");
    }
    std::string version;
    if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) {
      version = "TLS 1.3";
    } else if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) {
      version = "TLS 1.2";
    } else {
      const DWORD p = info.dwProtocol;
      const std::string old = (p & SP_PROT_TLS1_1_CLIENT)   ? "TLS 1.1"
                              : (p & SP_PROT_TLS1_0_CLIENT) ? "TLS 1.0"
                              : (p & SP_PROT_SSL3_CLIENT)   ? "SSL 3.0"
                                                            : "protocol " + hex(p);
      return Status::failed("the server speaks " + old + " alone, which is refused: the line " +
                            "needs TLS 1.2 or later (have the server offer it)");
    }
    std::string cipher;
    SecPkgContext_CipherInfo suite = {};
    suite.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CIPHER_INFO, &suite) == SEC_E_OK &&
        suite.szCipherSuite[0] != 0) {
      cipher = narrow(suite.szCipherSuite);
    } else {
      cipher = "cipher " + hex(info.aiCipher) + " of " + std::to_string(info.dwCipherStrength) +
               " bits";
    }
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK ||
        sizes_.cbMaximumMessage == 0) {
      return Status::failed("Schannel does not tell its record sizes");
    }
    sizes_.cbMaximumMessage = std::min<unsigned long>(sizes_.cbMaximumMessage, 16384);
    agreed_ = version + ", " + cipher + ", " + agreedName_;
    tls13_ = version == "TLS 1.3";
    return Status();
  }

  // Hands out plaintext already decrypted, wiping what went.
  long handOut(unsigned char *into, size_t max) {
    const size_t n = std::min(max, plainLength_);
    std::memcpy(into, plain_.data() + plainAt_, n);
    wipeBytes(plain_.data() + plainAt_, n);
    plainAt_ += n;
    plainLength_ -= n;
    if (plainLength_ == 0) plainAt_ = 0;
    return static_cast<long>(n);
  }

  // Decrypts every whole record in in_ into plain_ (which is empty: a
  // record's plaintext is shorter than the record, so it fits); false,
  // with the session ended or failed, on a record that cannot be.
  bool decryptAll() {
    while (inLength_ > 0) {
      SecBuffer buffers[4] = {{static_cast<unsigned long>(inLength_), SECBUFFER_DATA, in_.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&context_, &message, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return true;
      if (status == SEC_I_CONTEXT_EXPIRED) {
        keepExtra(buffers, 4);
        fail(Status::hungUp("the server ended the TLS session"));
        return false;
      }
      if (status == SEC_I_RENEGOTIATE) {
        if (!afterHandshake(buffers)) return false;
        continue;
      }
      if (status != SEC_E_OK) {
        fail(Status::failed("a TLS record from the server cannot be read: " + said(status)));
        return false;
      }
      for (const SecBuffer &b : buffers) {
        if (b.BufferType != SECBUFFER_DATA || b.cbBuffer == 0) continue;
        const size_t end = plainAt_ + plainLength_;
        const size_t n = std::min<size_t>(b.cbBuffer, plain_.size() - end);
        std::memcpy(plain_.data() + end, b.pvBuffer, n);
        plainLength_ += n;
        wipeBytes(b.pvBuffer, b.cbBuffer);
      }
      keepExtra(buffers, 4);
    }
    return true;
  }

  // SEC_I_RENEGOTIATE: under TLS 1.2 the server asks to renegotiate, which
  // is refused; under TLS 1.3 it sent a ticket or a key update, which goes
  // to InitializeSecurityContext, a bounded number of times.
  bool afterHandshake(SecBuffer *buffers) {
    if (!tls13_) {
      fail(Status::failed("the server asked to renegotiate the TLS session, which is refused"));
      return false;
    }
    if (++postHandshake_ > kPostHandshakeMost) {
      fail(Status::failed("the server sent more than " + std::to_string(kPostHandshakeMost) +
                          " handshake messages after the handshake"));
      return false;
    }
    keepExtra(buffers, 4);
    SecBuffer input[2] = {{static_cast<unsigned long>(inLength_), SECBUFFER_TOKEN, in_.data()},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inputDesc = {SECBUFFER_VERSION, 2, input};
    SecBuffer output[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outputDesc = {SECBUFFER_VERSION, 2, output};
    ULONG attributes = 0;
    const std::wstring target = widen(host_);
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials_, &context_, const_cast<wchar_t *>(target.c_str()), kRequest, 0, 0,
        &inputDesc, 0, nullptr, &outputDesc, &attributes, nullptr);
    if (output[1].pvBuffer != nullptr) FreeContextBuffer(output[1].pvBuffer);
    const bool sent = sendToken(output[0], nowMs() + 1000);
    if (status != SEC_E_OK) {
      fail(Status::failed("the server's message after the handshake was refused: " +
                          said(status)));
      return false;
    }
    if (!sent) {
      fail(Status::failed("the server took no answer to its message after the handshake"));
      return false;
    }
    keepExtra(input, 2);
    return true;
  }

  CredHandle credentials_ = {};
  bool haveCredentials_ = false;
  CtxtHandle context_ = {};
  bool haveContext_ = false;
  PCCERT_CONTEXT clientCert_ = nullptr;
  HCRYPTPROV provider_ = 0;
  HCERTSTORE authorities_ = nullptr;  // --ca's, or none: the system's
  std::string caPath_;

  Socket *socket_ = nullptr;
  std::string host_;
  int64_t deadline_ = 0;
  bool up_ = false;
  bool tls13_ = false;
  SecPkgContext_StreamSizes sizes_ = {};
  std::string agreed_, agreedName_;
  Status failure_;
  // What came from the server and is not decrypted yet, and the plaintext
  // not handed out yet (from plainAt_).
  // in_ takes room_ bytes at most: a few records during the handshake, one
  // after it.
  std::vector<unsigned char> in_;
  size_t inLength_ = 0, room_ = kHandshakeRoom;
  std::vector<unsigned char> plain_;
  size_t plainAt_ = 0, plainLength_ = 0;
  size_t received_ = 0;  // during the handshake
  int postHandshake_ = 0;
};

}  // namespace

bool tlsAvailable() { return true; }

Status makeTlsSession(const TlsSettings &settings, std::unique_ptr<TlsSession> &session) {
  std::unique_ptr<Schannel> made(new Schannel());
  const Status configured = made->configure(settings);
  if (!configured) return configured;
  session = std::move(made);
  return Status();
}

}  // namespace net
}  // namespace pinpad
