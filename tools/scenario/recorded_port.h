// SPDX-License-Identifier: MIT
// A PortOps table that records the exchange as a scenario (scenario.h) and
// passes every call on to the host's own port: each command the module
// writes is an expect step, each burst of bytes the pad sent a send step
// with its delay, keys as placeholders. The recording begins (its file is
// emptied) when the line first opens.
#ifndef PINPAD_TOOLS_RECORDED_PORT_H
#define PINPAD_TOOLS_RECORDED_PORT_H

#include <stdint.h>

#include "dravoskpin.h"
#include "key_text.h"
#include "port_filter.h"
#include "recorder.h"

namespace pinpad {

class RecordedPort : public PortFilter {
 public:
  // `by` names the tool in the recording.
  RecordedPort(scenario::Recorder &recorder, const char *by, const PortOps &inner,
               void *innerPort)
      : PortFilter(inner, innerPort), recorder_(recorder), by_(by) {}
  ~RecordedPort() override { endBurst(); }

  // The line hung up: the recording ends with it.
  void hungUp();

  int32_t open(int32_t mode) override;
  int32_t close() override;
  int32_t read(void *destination, int32_t length, int32_t timeout) override;
  int32_t write(const void *source, int32_t length) override;

 private:
  void endBurst();

  scenario::Recorder &recorder_;
  const char *by_;
  bool begun_ = false;
  SecretText burst_;  // bytes read that belong together, not yet written
  int64_t burstAtMs_ = 0, lastByteMs_ = 0;
};

}  // namespace pinpad

#endif
