// SPDX-License-Identifier: MIT
#include "port_filter.h"

namespace pinpad {
namespace {

// Bridges a table of plain functions to virtual methods: each entry casts its opaque pointer back
// and calls the matching method, so a derived filter's override runs. That pointer must come from
// port().
PortFilter &filter(void *port) { return *static_cast<PortFilter *>(port); }

int32_t DRAVOSKPIN_CALL filterOpen(void *port, int32_t mode) { return filter(port).open(mode); }
int32_t DRAVOSKPIN_CALL filterClose(void *port) { return filter(port).close(); }
int32_t DRAVOSKPIN_CALL filterRead(void *port, void *destination, int32_t length, int32_t timeout) {
  return filter(port).read(destination, length, timeout);
}
int32_t DRAVOSKPIN_CALL filterWrite(void *port, const void *source, int32_t length) {
  return filter(port).write(source, length);
}
int32_t DRAVOSKPIN_CALL filterFlush(void *port) { return filter(port).flush(); }

}  // namespace

// Filled by position: the order must match the members of PortOps.
const PortOps PortFilter::kOps = {filterOpen, filterClose, filterRead, filterWrite, filterFlush};

}  // namespace pinpad
