// SPDX-License-Identifier: MIT
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "support/module_loader.h"

namespace platform {

void *loadModule(const char *path) {
  void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::abort();
  }
  return module;
}

void *findSymbol(void *module, const char *name) { return dlsym(module, name); }

void unloadModule(void *module) { dlclose(module); }

// The module takes its records from the process's malloc heap here.
void releaseRecord(Device *record) { std::free(record); }

}  // namespace platform
