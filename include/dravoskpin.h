/* SPDX-License-Identifier: MIT
 *
 * dravoskpin: PIN pad driver module.
 *
 * The host loads the module, looks up `addDevice` by name and calls it to get
 * a Device record. The host then stores its port context in `port` and the
 * address of its PortOps table in `portOps`, and drives the pad through the
 * record's operation slots, passing the record itself as the first argument.
 *
 * Error convention, for every slot that returns int32_t: -1 is a failure the
 * module detected, 0 or a count is success. `closeEntry` is the one exception:
 * it passes on whatever the host's `close` returned. `readKey` returns a byte,
 * 0 meaning "no key". `addDevice` returns NULL when no memory could be had.
 *
 * The module keeps no state between calls, starts no thread and takes no lock;
 * every operation runs to completion on the caller's thread. Two operations on
 * one port at the same time are for the host to prevent.
 *
 * This header is plain C99 and C++; its layout is the same for both. Every
 * function here, the host's and the module's, uses the C default calling
 * convention (cdecl on 32-bit Windows, whatever the compiler's default).
 */
#ifndef DRAVOSKPIN_H
#define DRAVOSKPIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define DRAVOSKPIN_CALL __cdecl
#else
#define DRAVOSKPIN_CALL
#endif

#if defined(_WIN32)
#define DRAVOSKPIN_EXPORT /* the module's .def file exports addDevice */
#elif defined(DRAVOSKPIN_BUILDING)
#define DRAVOSKPIN_EXPORT __attribute__((visibility("default")))
#else
#define DRAVOSKPIN_EXPORT
#endif

/* The module's version. The build takes its version from here, so that the
 * header, the packages and the tools cannot disagree. */
#define DRAVOSKPIN_VERSION_MAJOR 0
#define DRAVOSKPIN_VERSION_MINOR 1
#define DRAVOSKPIN_VERSION_PATCH 0

/* Byte protocol constants a host may want to name; the module sends them. */
#define DRAVOSKPIN_PIN_MAX 256      /* characters readPin stores at most */
#define DRAVOSKPIN_PIN_BUFFER 257   /* bytes the readPin buffer must hold */
#define DRAVOSKPIN_POLL_TIMEOUT 5   /* read time-out while a PIN is typed */
#define DRAVOSKPIN_KEY_TIMEOUT 999  /* read time-out of readKey */
#define DRAVOSKPIN_ENTRY_SECONDS 60 /* readPin gives up after this long */

/*
 * PortOps: the host's port, written by the host and only read by the module.
 * `port` is the Device.port value, passed unchanged. The host may append
 * slots of its own after these five; the module uses only these.
 */
/* clang-format off */
typedef struct PortOps {
  /* Starts an exchange; mode is always 0. Negative: the port cannot be used
   * and the module stops at once. Zero or more: write and read may follow. */
  int32_t (DRAVOSKPIN_CALL *open)(void *port, int32_t mode);
  /* Ends the exchange begun by open. closeEntry returns this result. */
  int32_t (DRAVOSKPIN_CALL *close)(void *port);
  /* Waits at most `timeout` (unit is the host's) for `length` bytes, always 1,
   * and stores them at `destination`. Returns the number of bytes stored, or
   * a negative value when none came or the read failed. The module takes only
   * a result of exactly 1 as a byte. */
  int32_t (DRAVOSKPIN_CALL *read)(void *port, void *destination, int32_t length,
                                  int32_t timeout);
  /* Sends exactly `length` bytes (1, 2 or 3). The result is not looked at. */
  int32_t (DRAVOSKPIN_CALL *write)(void *port, const void *source,
                                   int32_t length);
  /* Called right after an entry or open command was written, before any
   * reply is read. The result is not looked at. */
  int32_t (DRAVOSKPIN_CALL *flush)(void *port);
} PortOps;

typedef struct Device Device;

/* Operation slot types; all are written by addDevice and called by the host. */
typedef const char *(DRAVOSKPIN_CALL *DeviceGetTypeFn)(void);
typedef int32_t (DRAVOSKPIN_CALL *DeviceReadPinFn)(Device *record, char *buffer);
typedef int32_t (DRAVOSKPIN_CALL *DeviceOpenEntryFn)(Device *record);
typedef uint8_t (DRAVOSKPIN_CALL *DeviceReadKeyFn)(Device *record);
typedef int32_t (DRAVOSKPIN_CALL *DeviceCloseEntryFn)(Device *record);
/* clang-format on */

/*
 * Device: 18 pointer-width fields in a fixed order, shared with hosts built
 * separately. The module writes the six operation slots once, in addDevice,
 * and reads `port` and `portOps` in every operation; it writes nothing else,
 * ever. The hostFieldN fields are the host's to use as it likes.
 */
struct Device {
  void *hostField0;
  /* Host writes before any operation: opaque context for every PortOps call. */
  void *port;
  void *hostField2;
  void *hostField3;
  void *hostField4;
  void *hostField5;
  void *hostField6;
  /* Returns the constant text "pin"; the same address on every call. */
  DeviceGetTypeFn getDeviceType;
  /* Host writes before any operation: its PortOps table, kept alive by it. */
  const PortOps *portOps;
  void *hostField9;
  void *hostField10;
  void *hostField11;
  void *hostField12;
  /* Whole PIN entry into `buffer` (DRAVOSKPIN_PIN_BUFFER bytes): opens the
   * port, sends ESC 'I', gathers keys until CR, LF or ETX or until
   * DRAVOSKPIN_ENTRY_SECONDS pass, zero-terminates, closes. Returns the count
   * (0 to 256), or -1 when open failed (buffer untouched) or time ran out
   * (the keys since the last clear are left zero-terminated). */
  DeviceReadPinFn readPin;
  /* Opens the port and sends open command 1 (0x82); leaves it open.
   * Returns 0, or -1 when open failed and nothing was sent. */
  DeviceOpenEntryFn openEntry1;
  /* As openEntry1, with open command 2 (ESC 'E' 0x81). */
  DeviceOpenEntryFn openEntry2;
  /* Reads one key byte, unchanged, within DRAVOSKPIN_KEY_TIMEOUT;
   * 0 when no key came. Neither opens nor closes the port. */
  DeviceReadKeyFn readKey;
  /* Sends the close command (0x83), closes the port and returns the result
   * of the host's close, unchanged. */
  DeviceCloseEntryFn closeEntry;
};

/* The module's one export. Returns a new record with its six slots set and
 * every other field as the allocator left it, or NULL when out of memory.
 * The module never frees a record; it lives as long as the module is loaded. */
DRAVOSKPIN_EXPORT Device *DRAVOSKPIN_CALL addDevice(void);

/* The type of addDevice, for a host that finds it with dlsym/GetProcAddress. */
typedef Device *(DRAVOSKPIN_CALL *AddDeviceFn)(void);

/* Layout checks: the record is 18 pointer-width fields, each at its index
 * times the pointer width (72 bytes on a 32-bit build). */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define DRAVOSKPIN_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DRAVOSKPIN_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define DRAVOSKPIN_ASSERT(cond, name) typedef char dravoskpin_assert_##name[(cond) ? 1 : -1]
#endif
#define DRAVOSKPIN_AT(field, index) \
  DRAVOSKPIN_ASSERT(offsetof(Device, field) == (index) * sizeof(void *), field##_at_##index)

DRAVOSKPIN_ASSERT(sizeof(Device) == 18 * sizeof(void *), device_size);
DRAVOSKPIN_AT(hostField0, 0);
DRAVOSKPIN_AT(port, 1);
DRAVOSKPIN_AT(hostField2, 2);
DRAVOSKPIN_AT(hostField6, 6);
DRAVOSKPIN_AT(getDeviceType, 7);
DRAVOSKPIN_AT(portOps, 8);
DRAVOSKPIN_AT(hostField9, 9);
DRAVOSKPIN_AT(hostField12, 12);
DRAVOSKPIN_AT(readPin, 13);
DRAVOSKPIN_AT(openEntry1, 14);
DRAVOSKPIN_AT(openEntry2, 15);
DRAVOSKPIN_AT(readKey, 16);
DRAVOSKPIN_AT(closeEntry, 17);
DRAVOSKPIN_ASSERT(sizeof(PortOps) == 5 * sizeof(void *), portops_size);

#undef DRAVOSKPIN_AT
#undef DRAVOSKPIN_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* DRAVOSKPIN_H */
