// What only the module loaded as a host loads it can show.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/device_fixture.h"
#include "support/time_override.h"

namespace {

// Checks the built module from outside: which names dlsym can find in it, and which clock a PIN
// entry reads, told by counters kept in the fake namespace.
TEST(LoadedModule, FindsNothingButTheFactory) {
  void *handle = dlopen(DRAVOSKPIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(handle, "addDevice"), nullptr);
  for (const char *name : {"readPin", "getDeviceType", "openEntry1",
                           "openEntry2", "readKey", "closeEntry"}) {
    EXPECT_EQ(dlsym(handle, name), nullptr) << name << " is exported";
  }
  dlclose(handle);
}

TEST_F(DeviceTest, EntryNeverReadsTheCalendarClock) {
  port.play(fake::Script().keys("12"));
  EXPECT_EQ(readPin(), -1);
  // The entry ends only by running out of time, and the clock is read before every poll, so the
  // readings pile up.
  EXPECT_GT(fake::monotonicReadings(), 60);
  EXPECT_EQ(fake::calendarReadings(), 0);
}

}  // namespace
