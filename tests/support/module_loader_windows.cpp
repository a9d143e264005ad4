// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "support/module_loader.h"
#include "support/time_override.h"

namespace platform {

void *loadModule(const char *path) {
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: error %lu\n", path, GetLastError());
    std::abort();
  }
  fake::attachClocks(module);
  return module;
}

void *findSymbol(void *module, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void unloadModule(void *module) { FreeLibrary(static_cast<HMODULE>(module)); }

// The DLL's heap need not be the program's: records stay until it unloads.
void releaseRecord(Device *) {}

}  // namespace platform
