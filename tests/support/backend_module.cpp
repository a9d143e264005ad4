// The module loaded with dlopen, its clocks driven through the program's own
// clock_gettime (time_override.cpp).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "support/backend.h"
#include "support/time_override.h"

namespace backend {
namespace {

AddDeviceFn loadFactory() {
  void *handle = dlopen(DRAVOSKPIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", DRAVOSKPIN_MODULE_PATH,
                 dlerror());
    std::abort();
  }
  void *symbol = dlsym(handle, "addDevice");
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

// The module takes its records from the process's malloc heap here.
void release(Device *record) { std::free(record); }

int32_t readPin(Device *record, char *buffer, fake::Time *time) {
  fake::installTime(time);
  const int32_t result = record->readPin(record, buffer);
  fake::installTime(nullptr);
  return result;
}

}  // namespace backend
