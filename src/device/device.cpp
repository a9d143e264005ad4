// SPDX-License-Identifier: MIT
#include "device/factory.h"

#include <cstdlib>

#include "pinpad/operations.h"

namespace dravoskpin {
namespace {

constexpr char kDeviceType[] = "pin";

const char *getDeviceType() { return kDeviceType; }

}  // namespace

Device *addDeviceWith(void *(*allocate)(size_t)) {
  // The block is left as the allocator gave it: every field but the six
  // slots belongs to the host, which fills what it needs.
  Device *record = static_cast<Device *>(allocate(sizeof(Device)));
  if (record == nullptr) {
    return nullptr;
  }
  record->getDeviceType = getDeviceType;
  record->readPin = readPin;
  record->openEntry1 = openEntry1;
  record->openEntry2 = openEntry2;
  record->readKey = readKey;
  record->closeEntry = closeEntry;
  return record;
}

}  // namespace dravoskpin

extern "C" Device *addDevice(void) { return dravoskpin::addDeviceWith(std::malloc); }
