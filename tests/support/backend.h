// SPDX-License-Identifier: MIT
// Where the cases get their records and how a PIN entry sees time. The suite
// is built twice: against the loaded module, as a host uses it, and against
// the module's objects linked in, with the entry's clock passed directly.
#ifndef DRAVOSKPIN_TESTS_BACKEND_H
#define DRAVOSKPIN_TESTS_BACKEND_H

#include "dravoskpin.h"
#include "support/fake_port.h"

namespace backend {

Device *newRecord();
// Gives a record back to the heap it came from.
void release(Device *record);
// Runs the record's PIN entry with `time` as every clock the entry sees.
int32_t readPin(Device *record, char *buffer, fake::Time *time);

}  // namespace backend

#endif
