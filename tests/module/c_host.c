/* SPDX-License-Identifier: MIT
 * A host written in C99 against the public header alone: it loads the module
 * with dlopen, as a separately built host does, and drives a whole PIN entry
 * and a key-by-key session on a scripted port of its own. */
#include "dravoskpin.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
/* Loads the module, takes one record from addDevice and points it at a ScriptedPort that plays the
   pad. The port functions count opens and closes and collect what the module writes, and main
   compares these with the expected exchange. A whole PIN entry runs first, then a key session on
   the same record and port structure, zeroed in between. */
static void *openModule(const char *path) { return (void *)LoadLibraryA(path); }
static AddDeviceFn findFactory(void *module) {
  /* The step through void (*)(void) keeps GCC from warning about a cast between unlike function
     types. */
  return (AddDeviceFn)(void (*)(void))GetProcAddress((HMODULE)module, "addDevice");
}
static const char *loadError(void) { return "LoadLibrary failed"; }
#else
#include <dlfcn.h>
static void *openModule(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static AddDeviceFn findFactory(void *module) {
  AddDeviceFn factory;
  /* The usual POSIX way from object pointer to function pointer. */
  *(void **)&factory = dlsym(module, "addDevice");
  return factory;
}
static const char *loadError(void) { return dlerror(); }
#endif

/* The script in bytes is borrowed, not copied. portRead keeps next from passing length, and
   portWrite keeps writtenLength within the 16 bytes of written. */
typedef struct ScriptedPort {
  const unsigned char *bytes;
  size_t length;
  size_t next;
  int opens;
  int closes;
  unsigned char written[16];
  size_t writtenLength;
} ScriptedPort;

static int32_t portOpen(void *port, int32_t mode) {
  ((ScriptedPort *)port)->opens++;
  return mode == 0 ? 0 : -1;
}

static int32_t portClose(void *port) {
  ((ScriptedPort *)port)->closes++;
  return 0;
}

static int32_t portRead(void *port, void *destination, int32_t length, int32_t timeout) {
  ScriptedPort *p = (ScriptedPort *)port;
  (void)timeout;
  /* A used-up script fails at once instead of waiting, which the module takes as no byte. */
  if (length != 1 || p->next == p->length) return -1;
  *(unsigned char *)destination = p->bytes[p->next++];
  return 1;
}

static int32_t portWrite(void *port, const void *source, int32_t length) {
  ScriptedPort *p = (ScriptedPort *)port;
  /* The negative test must come first, since the cast would turn such a length into a huge one.
     With 2 bytes written, up to 14 more fit. */
  if (length < 0 || (size_t)length > sizeof p->written - p->writtenLength) {
    return -1;
  }
  memcpy(p->written + p->writtenLength, source, (size_t)length);
  p->writtenLength += (size_t)length;
  return length;
}

static int32_t portFlush(void *port) {
  (void)port;
  return 0;
}

static int checks = 0;
static int failures = 0;
/* The host holds its record for as long as the module is loaded. */
static Device *record;

/* Counts a failure and carries on, so one run reports every check. */
static void check(int ok, const char *what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  checks++;
  if (!ok) failures++;
}

int main(void) {
  /* STX is skipped, four digits are stored and ETX ends the entry with a count of 4. Without an
     end byte, readPin would poll for its full 60 seconds and return -1. */
  static const unsigned char pin[] = {0x02, '1', '2', '3', '4', 0x03};
  static const unsigned char keys[] = {'5', 0x0D};
  static const unsigned char entryCommand[] = {0x1B, 0x49};
  static const unsigned char keySession[] = {0x82, 0x83};
  PortOps ops = {portOpen, portClose, portRead, portWrite, portFlush};
  ScriptedPort port;
  char buffer[DRAVOSKPIN_PIN_BUFFER];
  AddDeviceFn factory;
  void *module;
  int32_t count;
  uint8_t first, second;

  module = openModule(DRAVOSKPIN_MODULE_PATH);
  if (module == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", DRAVOSKPIN_MODULE_PATH, loadError());
    return 1;
  }
  factory = findFactory(module);
  /* The left side is tested first, so factory is called only when it was found. */
  if (factory == NULL || (record = factory()) == NULL) {
    fprintf(stderr, "no record from %s\n", DRAVOSKPIN_MODULE_PATH);
    return 1;
  }
  check(strcmp(record->getDeviceType(), "pin") == 0, "device kind is \"pin\"");

  memset(&port, 0, sizeof port);
  port.bytes = pin;
  port.length = sizeof pin;
  record->port = &port;
  record->portOps = &ops;
  count = record->readPin(record, buffer);
  printf("readPin: %d characters\n", (int)count);
  check(count == 4 && strcmp(buffer, "1234") == 0, "whole PIN entry");
  check(port.opens == 1 && port.closes == 1, "one open, one close");
  check(port.writtenLength == sizeof entryCommand &&
            memcmp(port.written, entryCommand, sizeof entryCommand) == 0,
        "entry command ESC I");

  /* Clears the first session's bytes, which would otherwise stand before 0x82 in written. The
     record still points at this structure, so port and portOps need no new assignment. */
  memset(&port, 0, sizeof port);
  port.bytes = keys;
  port.length = sizeof keys;
  check(record->openEntry1(record) == 0, "openEntry1");
  first = record->readKey(record);
  second = record->readKey(record);
  check(first == '5' && second == 0x0D, "two keys, unchanged");
  check(record->readKey(record) == 0, "no third key");
  check(record->closeEntry(record) == 0, "closeEntry");
  /* Only the open and close commands may appear here, as readKey writes nothing. */
  check(port.writtenLength == sizeof keySession &&
            memcmp(port.written, keySession, sizeof keySession) == 0,
        "open and close commands");

  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
