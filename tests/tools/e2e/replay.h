// SPDX-License-Identifier: MIT
// A recording played again, as the tap and pinpad-host --record make one:
// the bytes of one entry with the time each came, and a fresh simulator
// playing the recording to give the same bytes in the same time.
#ifndef TESTS_TOOLS_E2E_REPLAY_H
#define TESTS_TOOLS_E2E_REPLAY_H

#include <cstddef>
#include <string>
#include <vector>

#include "support/tools.h"

namespace tests {

// The bytes of one entry, read by a client of the test's own, with the time
// each came after the command went out.
std::vector<LineClient::Byte> oneEntry(const std::string &device, size_t count);

// A recording of one entry of the keys 12345, played by a fresh simulator
// with the same keys: the same bytes, each within 40 ms of when it came at
// first, counted from the first byte (that one within 100 ms); with
// --speed 0, at once. The keys are nowhere in it. Three measurements that a
// loaded machine may each make late meet here: less slack would fail for
// the machine's sake.
void playsAsRecorded(const std::string &record, const std::vector<LineClient::Byte> &first);

}  // namespace tests

#endif
