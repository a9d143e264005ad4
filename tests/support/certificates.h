// SPDX-License-Identifier: MIT
// Certificates for the TLS lines' cases, made with openssl's command line
// in a scratch folder of their own (gone when the case ends), each file's
// path by its name:
//   ca.pem              "CN=Test Site CA", which signs those below but two
//   server.pem, .key    "CN=pad-server", for 127.0.0.1, 127.0.0.2 (the
//                       second accepter of Ser2net's) and localhost
//   stranger.pem, .key  "CN=pad-server" too, signed by "CN=Other CA"
//                       (other-ca.pem) that the cases never trust
//   elsewhere.pem, .key "CN=elsewhere", for elsewhere.example alone
//   expired.pem, .key   "CN=pad-server", for 127.0.0.1, valid until the
//                       day before it was made
//   client.pem, .key    "CN=pad-host", a client's, for a server that asks
// Keys are P-256: quick to make, and what a site would use.
#ifndef TESTS_SUPPORT_CERTIFICATES_H
#define TESTS_SUPPORT_CERTIFICATES_H

#include <string>

namespace tests {

class Certificates {
 public:
  Certificates();
  // False where openssl is not installed or a file could not be made.
  bool ok() const { return ok_; }
  std::string operator[](const char *name) const { return folder_ + "/" + name; }
  const std::string &folder() const { return folder_; }
  // The accepter stack ser2net takes for TLS with the certificate `name`
  // ("server", "stranger"...), before what comes inside it (`inner`:
  // "telnet(rfc2217)," or ""); `clientCa` makes the server ask for a
  // client certificate signed by that file.
  std::string ser2netStack(const std::string &inner, const std::string &name,
                           const std::string &clientCa = "") const;

 private:
  bool ok_ = false;
  std::string folder_;
};

}  // namespace tests

#endif
