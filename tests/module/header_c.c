/* SPDX-License-Identifier: MIT
 * The public header as a C99 host sees it: it must compile on its own with
 * every warning, and describe the same layout. */
#include "dravoskpin.h"

#include <stdio.h>

static int32_t openPort(void *port, int32_t mode) {
  (void)port;
  return mode;
}

int main(void) {
  PortOps ops = {0};
  Device record;
  AddDeviceFn factory = NULL;
  ops.open = openPort;
  record.port = NULL;
  record.portOps = &ops;
  if (sizeof(Device) != 18 * sizeof(void *) ||
      offsetof(Device, closeEntry) != 17 * sizeof(void *) ||
      record.portOps->open(record.port, 0) != 0) {
    puts("layout differs");
    return 1;
  }
  /* The offsets hosts built for 32-bit x86 were written against. */
  if (sizeof(void *) == 4 &&
      (sizeof(Device) != 72 || offsetof(Device, port) != 4 ||
       offsetof(Device, getDeviceType) != 28 || offsetof(Device, portOps) != 32 ||
       offsetof(Device, readPin) != 52 || offsetof(Device, closeEntry) != 68 ||
       offsetof(PortOps, flush) != 16)) {
    puts("layout differs");
    return 1;
  }
  (void)factory;
  printf("Device is %u bytes\n", (unsigned)sizeof(Device));
  return 0;
}
