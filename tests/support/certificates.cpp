// SPDX-License-Identifier: MIT
#include "certificates.h"

#include <fstream>
#include <vector>

#include "tools.h"

namespace tests {
namespace {

// openssl with `args`, its output discarded; whether it succeeded.
bool openssl(std::vector<std::string> args) {
  // The arguments come by value, so the program's path can go in front of them without touching
  // the caller's list.
  Launch launch;
  launch.args = std::move(args);
  launch.args.insert(launch.args.begin(), OPENSSL_PATH);
  return runToEnd(launch).status == 0;
}

}  // namespace

// Each early return leaves ok_ false, and so does the first openssl run that fails.
Certificates::Certificates() {
  if (OPENSSL_PATH[0] == '\0') return;
  folder_ = scratchFolder();
  if (folder_.empty()) return;
  const std::string at = folder_ + "/";
  // Shared by the authorities and the certificates they sign. -nodes leaves the keys without a
  // passphrase, so a server can load them unattended.
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                        "-nodes"};
  // An authority: a self-signed certificate that may sign others.
  const auto authority = [&](const std::string &name, const std::string &subject) {
    std::vector<std::string> args = {"req", "-x509"};
    args.insert(args.end(), key.begin(), key.end());
    args.insert(args.end(), {"-keyout", at + name + ".key", "-out", at + name + ".pem", "-days",
                             "30", "-subj", subject});
    return openssl(args);
  };
  // A certificate for `names` (subjectAltName's), signed by `by`.
  const auto signedBy = [&](const std::string &name, const std::string &subject,
                            const std::string &names, const std::string &by,
                            const std::string &days) {
    // Without -x509, req writes a signing request, not a certificate; the x509 run below makes the
    // certificate from it.
    std::vector<std::string> args = {"req"};
    args.insert(args.end(), key.begin(), key.end());
    args.insert(args.end(),
                {"-keyout", at + name + ".key", "-out", at + name + ".csr", "-subj", subject});
    if (!openssl(args)) return false;
    {
      // The inner block closes the stream, which writes the file out before openssl reads it.
      std::ofstream ext(at + name + ".ext");
      ext << "subjectAltName=" << names << "\n";
    }
    // The request carries no subjectAltName, so the names reach the certificate through -extfile.
    return openssl({"x509", "-req", "-in", at + name + ".csr", "-CA", at + by + ".pem", "-CAkey",
                    at + by + ".key", "-CAcreateserial", "-out", at + name + ".pem", "-days", days,
                    "-extfile", at + name + ".ext"});
  };
  // The authorities come first, since signedBy reads their .pem and .key files; the chain stops at
  // the first failure.
  ok_ =
      authority("ca", "/CN=Test Site CA") && authority("other-ca", "/CN=Other CA") &&
      signedBy("server", "/CN=pad-server", "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost", "ca", "30") &&
      signedBy("stranger", "/CN=pad-server", "IP:127.0.0.1,DNS:localhost", "other-ca", "30") &&
      signedBy("elsewhere", "/CN=elsewhere", "DNS:elsewhere.example", "ca", "30") &&
      // Not before now, not after a day ago: expired from the start.
      signedBy("expired", "/CN=pad-server", "IP:127.0.0.1,DNS:localhost", "ca", "-1") &&
      signedBy("client", "/CN=pad-host", "DNS:pad-host", "ca", "30");
}

// For "telnet(rfc2217)," and "server" this gives
// telnet(rfc2217),ssl(key=...,cert=...),tcp(nodelay), with a comma at the end, because Ser2net
// writes the address straight after the stack.
std::string Certificates::ser2netStack(const std::string &inner, const std::string &name,
                                       const std::string &clientCa) const {
  std::string ssl =
      "ssl(key=" + (*this)[(name + ".key").c_str()] + ",cert=" + (*this)[(name + ".pem").c_str()];
  if (!clientCa.empty()) ssl += ",clientauth,CA=" + clientCa;
  return inner + ssl + "),tcp(nodelay),";
}

}  // namespace tests
