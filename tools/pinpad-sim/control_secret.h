// SPDX-License-Identifier: MIT
// The secret under which pinpad-sim --control serves away from loopback:
// drawn from the system's generator, or read from a file a script made.
// Neither ever says what the secret is, in a message or anywhere else.
#ifndef PINPAD_SIM_CONTROL_SECRET_H
#define PINPAD_SIM_CONTROL_SECRET_H

#include <string>

#include "key_text.h"
#include "status.h"

namespace pinpad {
namespace control {

// Bytes drawn for a secret: 128 bits, written as 32 hex digits.
constexpr size_t kSecretBytes = 16;

// A new secret from getrandom() (/dev/urandom on a kernel without it);
// failed when the system gives none.
Status drawSecret(SecretText &into);

// The secret in `path`, for --control-secret-file: one line (its LF is
// optional) that checkSecret() takes, in a regular file that only its
// owner may read or write, opened without following a symbolic link.
// Refused, naming the file and what to do, otherwise.
Status readSecretFile(const std::string &path, SecretText &into);

}  // namespace control
}  // namespace pinpad

#endif
