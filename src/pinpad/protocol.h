// SPDX-License-Identifier: MIT
// The pad's byte protocol: the commands the module sends and the bytes the
// pad sends back during a whole PIN entry.
#ifndef DRAVOSKPIN_PINPAD_PROTOCOL_H
#define DRAVOSKPIN_PINPAD_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include "dravoskpin.h"

namespace dravoskpin {
namespace protocol {

constexpr uint8_t kEntryCommand[] = {0x1B, 0x49};  // ESC 'I'
constexpr uint8_t kOpenCommand1[] = {0x82};
constexpr uint8_t kOpenCommand2[] = {0x1B, 0x45, 0x81};  // ESC 'E' 0x81
constexpr uint8_t kCloseCommand[] = {0x83};

constexpr int32_t kOpenMode = 0;
constexpr int32_t kPollTimeout = 5;   // per read while a PIN is typed
constexpr int32_t kKeyTimeout = 999;  // per readKey
constexpr int64_t kEntryMillis = 60 * 1000;
constexpr int32_t kPinMax = 256;

enum class PinByte { Ignore, Clear, End, Character };

constexpr PinByte classify(uint8_t byte) {
  switch (byte) {
    case 0x02:  // STX
      return PinByte::Ignore;
    case 0x2C:  // ','
    case 0x08:  // BS: drops the whole entry, not the last key
    case 0x5E:  // '^'
      return PinByte::Clear;
    case 0x0D:  // CR
    case 0x0A:  // LF
    case 0x03:  // ETX
      return PinByte::End;
    default:
      return PinByte::Character;
  }
}

// The header says the same to hosts; the two may never part.
static_assert(DRAVOSKPIN_PIN_MAX == kPinMax, "DRAVOSKPIN_PIN_MAX");
static_assert(DRAVOSKPIN_PIN_BUFFER == kPinMax + 1, "DRAVOSKPIN_PIN_BUFFER");
static_assert(DRAVOSKPIN_POLL_TIMEOUT == kPollTimeout, "DRAVOSKPIN_POLL_TIMEOUT");
static_assert(DRAVOSKPIN_KEY_TIMEOUT == kKeyTimeout, "DRAVOSKPIN_KEY_TIMEOUT");
static_assert(DRAVOSKPIN_ENTRY_SECONDS * 1000 == kEntryMillis, "DRAVOSKPIN_ENTRY_SECONDS");

template <typename T, size_t N>
constexpr int32_t length(const T (&)[N]) {
  static_assert(N <= 3, "commands are at most three bytes");
  return static_cast<int32_t>(N);
}

}  // namespace protocol
}  // namespace dravoskpin

#endif
