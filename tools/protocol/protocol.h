// SPDX-License-Identifier: MIT
// The pad's byte protocol as the tools speak it, taken from the module's own
// definitions (src/pinpad/protocol.h): the commands, what each byte of the
// pad means in an entry, and the bytes a pad frames its replies with.
#ifndef PINPAD_TOOLS_PROTOCOL_H
#define PINPAD_TOOLS_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pinpad/protocol.h"

namespace pinpad {
namespace protocol {

using dravoskpin::protocol::classify;
using dravoskpin::protocol::kCloseCommand;
using dravoskpin::protocol::kEntryCommand;
using dravoskpin::protocol::kEntryMillis;
using dravoskpin::protocol::kOpenCommand1;
using dravoskpin::protocol::kOpenCommand2;
using dravoskpin::protocol::PinByte;

// The bytes a pad frames a reply with, and the key a person ends with.
constexpr uint8_t kStx = 0x02, kEtx = 0x03, kCr = 0x0D, kBs = 0x08;
constexpr uint8_t kEsc = kEntryCommand[0];
static_assert(classify(kStx) == PinByte::Ignore, "STX opens a reply");
static_assert(classify(kEtx) == PinByte::End && classify(kCr) == PinByte::End, "end bytes");
static_assert(classify(kBs) == PinByte::Clear, "Backspace clears");
static_assert(kOpenCommand2[0] == kEsc, "both two-part commands begin with ESC");

constexpr int kEntrySeconds = static_cast<int>(kEntryMillis / 1000);

inline bool endsEntry(uint8_t byte) { return classify(byte) == PinByte::End; }

enum class Command { Entry, Open1, Open2, Close };

struct CommandBytes {
  Command command;
  const uint8_t *bytes;
  size_t length;
  const char *name;
};

// Every command the module writes, with its name.
extern const CommandBytes kCommands[4];

// The command these bytes are, or nullptr.
const CommandBytes *commandOf(const uint8_t *bytes, size_t length);
// Whether they are the beginning of a command, not yet all of it.
bool beginsCommand(const uint8_t *bytes, size_t length);

// What a host sends, split into the commands the module writes and the
// bytes between them that are none; the beginning of a command is kept
// until the rest comes.
class CommandSplitter {
 public:
  // onCommand(const CommandBytes &) for each whole command, onOther(count)
  // for each run of bytes that begins none.
  template <typename OnCommand, typename OnOther>
  void feed(const uint8_t *bytes, size_t length, OnCommand onCommand, OnOther onOther) {
    for (size_t i = 0; i < length; ++i) {
      pending_.push_back(bytes[i]);
      const CommandBytes *command = commandOf(pending_.data(), pending_.size());
      if (command == nullptr && beginsCommand(pending_.data(), pending_.size())) continue;
      if (command != nullptr) {
        onCommand(*command);
      } else {
        onOther(pending_.size());
      }
      pending_.clear();
    }
  }

 private:
  std::vector<uint8_t> pending_;
};

}  // namespace protocol
}  // namespace pinpad

#endif
