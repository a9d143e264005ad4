// SPDX-License-Identifier: MIT
// PortOps (dravoskpin.h) over an object of the tools: each slot calls the
// member of its name on the T the port is, so that the table is written
// once and a T speaks only its own members:
//   int32_t portOpen(int32_t mode), portClose(), portFlush(),
//   portRead(void *destination, int32_t length, int32_t timeout),
//   portWrite(const void *source, int32_t length).
// A T with these private makes PortOpsOf<T> its friend.
#ifndef PINPAD_PROTOCOL_PORT_OPS_H
#define PINPAD_PROTOCOL_PORT_OPS_H

#include <stdint.h>

#include "dravoskpin.h"

namespace pinpad {

template <typename T>
struct PortOpsOf {
  static T &of(void *port) { return *static_cast<T *>(port); }
  static int32_t DRAVOSKPIN_CALL open(void *port, int32_t mode) { return of(port).portOpen(mode); }
  static int32_t DRAVOSKPIN_CALL close(void *port) { return of(port).portClose(); }
  static int32_t DRAVOSKPIN_CALL read(void *port, void *destination, int32_t length,
                                      int32_t timeout) {
    return of(port).portRead(destination, length, timeout);
  }
  static int32_t DRAVOSKPIN_CALL write(void *port, const void *source, int32_t length) {
    return of(port).portWrite(source, length);
  }
  static int32_t DRAVOSKPIN_CALL flush(void *port) { return of(port).portFlush(); }
  static constexpr PortOps kOps = {open, close, read, write, flush};
};

}  // namespace pinpad

#endif
