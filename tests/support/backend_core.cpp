// SPDX-License-Identifier: MIT
// The module's objects linked into the test program; the entry's clock is
// handed to the core routine directly.
#include <cstdlib>

#include "device/factory.h"
#include "pinpad/operations.h"
#include "support/backend.h"

namespace backend {
namespace {

int64_t fakeMillis(void *context) { return static_cast<fake::Time *>(context)->monotonicMs; }

}  // namespace

Device *newRecord() { return dravoskpin::addDeviceWith(std::malloc); }

void release(Device *record) { std::free(record); }

int32_t readPin(Device *record, char *buffer, fake::Time *time) {
  return dravoskpin::readPinWith(record, buffer, dravoskpin::Clock{fakeMillis, time});
}

}  // namespace backend
