// SPDX-License-Identifier: MIT
// The module loaded as a host loads it, its clocks driven by the test
// (time_override.h).
#include <cstdio>
#include <cstdlib>

#include "support/backend.h"
#include "support/module_loader.h"
#include "support/time_override.h"

namespace backend {
namespace {

AddDeviceFn loadFactory() {
  void *module = platform::loadModule(DRAVOSKPIN_MODULE_PATH);
  void *symbol = platform::findSymbol(module, "addDevice");
  if (symbol == nullptr) {
    std::fprintf(stderr, "no addDevice in %s\n", DRAVOSKPIN_MODULE_PATH);
    std::abort();
  }
  return reinterpret_cast<AddDeviceFn>(symbol);
}

}  // namespace

Device *newRecord() {
  static const AddDeviceFn factory = loadFactory();
  return factory();
}

void release(Device *record) { platform::releaseRecord(record); }

int32_t readPin(Device *record, char *buffer, fake::Time *time) {
  fake::installTime(time);
  const int32_t result = record->readPin(record, buffer);
  fake::installTime(nullptr);
  return result;
}

}  // namespace backend
