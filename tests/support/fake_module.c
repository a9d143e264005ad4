/* SPDX-License-Identifier: MIT
 * A module that is not dravoskpin, for testing hosts against records a
 * module may hand out. FAKE_MODULE_NULL_SLOT names one operation slot the
 * record leaves null (getDeviceType, readPin, openEntry1, openEntry2,
 * readKey, closeEntry); every other slot does as little as it can. */
#include <stdlib.h>
#include <string.h>

#include "dravoskpin.h"

static const char *DRAVOSKPIN_CALL kind(void) { return "pin"; }
static int32_t DRAVOSKPIN_CALL readPin(Device *d, char *buffer) {
  (void)d;
  buffer[0] = '\0';
  return 0;
}
static int32_t DRAVOSKPIN_CALL openEntry(Device *d) {
  (void)d;
  return 0;
}
static uint8_t DRAVOSKPIN_CALL readKey(Device *d) {
  (void)d;
  return 0x0D;
}
static int32_t DRAVOSKPIN_CALL closeEntry(Device *d) {
  (void)d;
  return 0;
}

DRAVOSKPIN_EXPORT Device *addDevice(void) {
  static Device record;
  const char *null = getenv("FAKE_MODULE_NULL_SLOT");
  if (null == NULL) null = "";
  record.getDeviceType = strcmp(null, "getDeviceType") == 0 ? NULL : kind;
  record.readPin = strcmp(null, "readPin") == 0 ? NULL : readPin;
  record.openEntry1 = strcmp(null, "openEntry1") == 0 ? NULL : openEntry;
  record.openEntry2 = strcmp(null, "openEntry2") == 0 ? NULL : openEntry;
  record.readKey = strcmp(null, "readKey") == 0 ? NULL : readKey;
  record.closeEntry = strcmp(null, "closeEntry") == 0 ? NULL : closeEntry;
  return &record;
}
