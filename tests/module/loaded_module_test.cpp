// SPDX-License-Identifier: MIT
// What only the module loaded as a host loads it can show.
#include <gtest/gtest.h>

#include "support/device_fixture.h"
#include "support/module_loader.h"
#include "support/time_override.h"

namespace {

// Loads the module by its path and looks up names: addDevice must be found, while the record's
// functions and two decorated spellings must not.
TEST(LoadedModule, FindsNothingButTheFactory) {
  void *module = platform::loadModule(DRAVOSKPIN_MODULE_PATH);
  EXPECT_NE(platform::findSymbol(module, "addDevice"), nullptr);
  for (const char *name : {"readPin", "getDeviceType", "openEntry1", "openEntry2", "readKey",
                           "closeEntry", "_addDevice", "addDevice@0"}) {
    EXPECT_EQ(platform::findSymbol(module, name), nullptr) << name << " is exported";
  }
  platform::unloadModule(module);
}

TEST_F(DeviceTest, EntryNeverReadsTheCalendarClock) {
  port.play(fake::Script().keys("12"));
  EXPECT_EQ(readPin(), -1);
  // After two keys the silent pad uses up the window one second per read, and the clock is tested
  // before each read.
  EXPECT_GT(fake::monotonicReadings(), 60);
  EXPECT_EQ(fake::calendarReadings(), 0);
}

}  // namespace
