// SPDX-License-Identifier: MIT
// Loading the module the way a host on this platform does. The one place in
// the tests that knows the platform's loader.
#ifndef DRAVOSKPIN_TESTS_MODULE_LOADER_H
#define DRAVOSKPIN_TESTS_MODULE_LOADER_H

#include "dravoskpin.h"

namespace platform {

// The module at `path`; the test program stops at once if it cannot load.
void *loadModule(const char *path);
// A symbol the module exports, or null.
void *findSymbol(void *module, const char *name);
void unloadModule(void *module);
// Gives a record back to the heap it came from, where the host can.
void releaseRecord(Device *record);

}  // namespace platform

#endif
