// SPDX-License-Identifier: MIT
// The device operations that addDevice stores in a record's slots.
#ifndef DRAVOSKPIN_PINPAD_OPERATIONS_H
#define DRAVOSKPIN_PINPAD_OPERATIONS_H

#include "dravoskpin.h"
#include "pinpad/clock.h"

extern "C" {
int32_t readPin(Device *record, char *buffer);
int32_t openEntry1(Device *record);
int32_t openEntry2(Device *record);
uint8_t readKey(Device *record);
int32_t closeEntry(Device *record);
}

namespace dravoskpin {

// readPin with its clock given, for the platform-independent tests.
int32_t readPinWith(Device *record, char *buffer, Clock clock);

}  // namespace dravoskpin

#endif
