/* SPDX-License-Identifier: MIT
 * Loads the installed module by the path its package gives (or the one on
 * the command line) and asks a record for its kind. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <dravoskpin.h>

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : MODULE_PATH;
  void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  AddDeviceFn addDevice;
  Device *record;
  if (module == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  *(void **)&addDevice = dlsym(module, "addDevice");
  record = addDevice != NULL ? addDevice() : NULL;
  if (record == NULL || strcmp(record->getDeviceType(), "pin") != 0) {
    fprintf(stderr, "%s gave no PIN pad record\n", path);
    return 1;
  }
  printf("loaded %s: a \"%s\" device\n", path, record->getDeviceType());
  return 0;
}
