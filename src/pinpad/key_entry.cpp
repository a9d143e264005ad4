// SPDX-License-Identifier: MIT
#include "pinpad/operations.h"
#include "pinpad/protocol.h"

namespace dravoskpin {
namespace {

using namespace protocol;

// Runs the key-by-key session of a pad: an open command starts it, readKey fetches one byte per
// call, and closeEntry sends the close command and gives up the port. Nothing is remembered
// between these calls, so the host must keep that order itself.
enum class OpenVariant { One, Two };

int32_t sendOpenCommand(Device *record, OpenVariant variant) {
  if (record == nullptr || record->portOps == nullptr) {
    return -1;
  }
  const PortOps &ops = *record->portOps;
  void *const port = record->port;

  if (ops.open(port, kOpenMode) < 0) {
    return -1;
  }
  if (variant == OpenVariant::One) {
    ops.write(port, kOpenCommand1, length(kOpenCommand1));
  } else {
    ops.write(port, kOpenCommand2, length(kOpenCommand2));
  }
  ops.flush(port);
  // The port stays open for readKey; closeEntry closes it.
  return 0;
}

}  // namespace
}  // namespace dravoskpin

using dravoskpin::OpenVariant;
using dravoskpin::sendOpenCommand;

extern "C" int32_t openEntry1(Device *record) { return sendOpenCommand(record, OpenVariant::One); }

extern "C" int32_t openEntry2(Device *record) { return sendOpenCommand(record, OpenVariant::Two); }

extern "C" uint8_t readKey(Device *record) {
  if (record == nullptr || record->portOps == nullptr) {
    return 0;
  }
  uint8_t cell = 0;
  // The 0 returned for a failed read equals a genuine zero byte from the pad, so a caller cannot
  // tell the two apart.
  if (record->portOps->read(record->port, &cell, 1, dravoskpin::protocol::kKeyTimeout) != 1) {
    return 0;
  }
  return cell;
}

extern "C" int32_t closeEntry(Device *record) {
  if (record == nullptr || record->portOps == nullptr) {
    return -1;
  }
  const PortOps &ops = *record->portOps;
  // The command goes out while the port is still open; its write result is dropped, and close
  // alone decides the return value.
  ops.write(record->port, dravoskpin::protocol::kCloseCommand,
            dravoskpin::protocol::length(dravoskpin::protocol::kCloseCommand));
  return ops.close(record->port);
}
