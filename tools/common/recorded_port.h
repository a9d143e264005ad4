// SPDX-License-Identifier: MIT
// A PortOps table that records the exchange as a scenario (scenario.h) and
// passes every call on to the host's own port: each command the module
// writes is an expect step, each burst of bytes the pad sent a send step
// with its delay, keys as placeholders.
#ifndef PINPAD_TOOLS_RECORDED_PORT_H
#define PINPAD_TOOLS_RECORDED_PORT_H

#include <stdint.h>

#include "dravoskpin.h"
#include "key_text.h"
#include "scenario.h"

namespace pinpad {

class RecordedPort {
 public:
  RecordedPort(scenario::Recorder &recorder, const PortOps &inner, void *innerPort)
      : recorder_(recorder), inner_(inner), innerPort_(innerPort) {}
  ~RecordedPort() { endBurst(); }
  RecordedPort(const RecordedPort &) = delete;
  RecordedPort &operator=(const RecordedPort &) = delete;

  // Store these in Device.port and Device.portOps.
  void *port() { return this; }
  static const PortOps kOps;

  // The line hung up: the recording ends with it.
  void hungUp();

  int32_t open(int32_t mode);
  int32_t close();
  int32_t read(void *destination, int32_t length, int32_t timeout);
  int32_t write(const void *source, int32_t length);
  int32_t flush();

 private:
  void endBurst();

  scenario::Recorder &recorder_;
  const PortOps &inner_;
  void *innerPort_;
  SecretText burst_;  // bytes read that belong together, not yet written
  int64_t burstAtMs_ = 0, lastByteMs_ = 0;
};

}  // namespace pinpad

#endif
