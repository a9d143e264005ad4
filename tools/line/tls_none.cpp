// SPDX-License-Identifier: MIT
// A build without a TLS library (DRAVOSKPIN_TLS=OFF, or AUTO where
// libssl-dev was not found): the TLS schemes are refused, with how to get
// a build that has them.
#include "tls.h"

namespace pinpad {
namespace net {

bool tlsAvailable() { return false; }

Status makeTlsSession(const TlsSettings &, std::unique_ptr<TlsSession> &session) {
  session.reset();
  return Status::refused(
      "this build has no TLS: build it with OpenSSL's headers installed (Debian: apt install "
      "libssl-dev; configure with -DDRAVOSKPIN_TLS=ON to be sure of it)");
}

}  // namespace net
}  // namespace pinpad
