// SPDX-License-Identifier: MIT
// Record creation, with the allocator as a parameter so that tests can see
// which fields creation writes and what happens when memory runs out.
#ifndef DRAVOSKPIN_DEVICE_FACTORY_H
#define DRAVOSKPIN_DEVICE_FACTORY_H

#include <stddef.h>

#include "dravoskpin.h"

namespace dravoskpin {

Device *addDeviceWith(void *(*allocate)(size_t));

}  // namespace dravoskpin

#endif
