// SPDX-License-Identifier: MIT
#include "protocol.h"

#include <string.h>

namespace pinpad {
namespace protocol {

// Matches byte sequences against a fixed table of the pad's commands, as a whole command or as the
// start of one. CommandSplitter puts both questions to its pending bytes. The table follows the
// order of enum Command, because the scenario parser indexes it by the enum's value.
const CommandBytes kCommands[4] = {
    {Command::Entry, kEntryCommand, sizeof kEntryCommand, "entry command"},
    {Command::Open1, kOpenCommand1, sizeof kOpenCommand1, "open command 1"},
    {Command::Open2, kOpenCommand2, sizeof kOpenCommand2, "open command 2"},
    {Command::Close, kCloseCommand, sizeof kCloseCommand, "close command"},
};

const CommandBytes *commandOf(const uint8_t *bytes, size_t length) {
  if (bytes == nullptr) return nullptr;
  for (const CommandBytes &c : kCommands) {
    if (c.length == length && memcmp(c.bytes, bytes, length) == 0) return &c;
  }
  return nullptr;
}

// A whole command is not its own beginning, and the strict length test keeps memcmp inside
// c.bytes.
bool beginsCommand(const uint8_t *bytes, size_t length) {
  for (const CommandBytes &c : kCommands) {
    if (length < c.length && memcmp(c.bytes, bytes, length) == 0) return true;
  }
  return false;
}

}  // namespace protocol
}  // namespace pinpad
