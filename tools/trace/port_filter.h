// SPDX-License-Identifier: MIT
// A PortOps table of a tool's own between the module and the host's port:
// every call comes to the filter, which passes it on to the port beneath
// and may do more with it (trace it, record it). Filters stack.
#ifndef PINPAD_TOOLS_PORT_FILTER_H
#define PINPAD_TOOLS_PORT_FILTER_H

#include <stdint.h>

#include "dravoskpin.h"

namespace pinpad {

class PortFilter {
 public:
  PortFilter(const PortOps &inner, void *innerPort) : inner_(inner), innerPort_(innerPort) {}
  virtual ~PortFilter() = default;
  PortFilter(const PortFilter &) = delete;
  PortFilter &operator=(const PortFilter &) = delete;

  // Store these in Device.port and Device.portOps.
  void *port() { return this; }
  static const PortOps kOps;

  // The calls, as the table makes them; by default passed on unchanged.
  virtual int32_t open(int32_t mode) { return inner_.open(innerPort_, mode); }
  virtual int32_t close() { return inner_.close(innerPort_); }
  virtual int32_t read(void *destination, int32_t length, int32_t timeout) {
    return inner_.read(innerPort_, destination, length, timeout);
  }
  virtual int32_t write(const void *source, int32_t length) {
    return inner_.write(innerPort_, source, length);
  }
  virtual int32_t flush() { return inner_.flush(innerPort_); }

 protected:
  const PortOps inner_;
  void *innerPort_;
};

}  // namespace pinpad

#endif
