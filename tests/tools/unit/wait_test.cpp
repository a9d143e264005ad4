// SPDX-License-Identifier: MIT
// tools/system/wait*.cpp: an item due after a time, beside descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include "wait.h"

namespace {

using pinpad::kNothing;
using pinpad::kReadable;
using pinpad::kWritable;
using pinpad::WaitItem;

WaitItem due(int ms, short events = kReadable) {
  WaitItem item;
  item.events = events;
  item.dueMs = ms;
  return item;
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  void fill() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

// The wait ends when the first item is due, however long it would have
// lasted: that item is ready for all it asked, a later one is not.
TEST(Wait, AnItemIsReadyOnceItIsDue) {
  WaitItem items[3] = {due(30, kReadable | kWritable), due(5000), due(0, 0)};
  EXPECT_EQ(pinpad::waitAny(items, 3, -1), 1);
  EXPECT_EQ(items[0].ready, kReadable | kWritable);
  EXPECT_EQ(items[1].ready, 0);
  EXPECT_EQ(items[2].ready, 0) << "an item that asks for nothing is never ready";
  // Due now: no wait at all, even with none asked for.
  WaitItem now = due(0);
  EXPECT_EQ(pinpad::waitAny(&now, 1, 0), 1);
  EXPECT_EQ(now.ready, kReadable);
}

// A wait that ends first (its time-out, or another item ready) leaves the
// item not ready: it is due only once its time has passed.
TEST(Wait, AWaitThatEndsFirstLeavesItNotDue) {
  WaitItem late = due(5000);
  EXPECT_EQ(pinpad::waitAny(&late, 1, 10), 0);
  EXPECT_EQ(late.ready, 0);
  Pipe ready;
  ready.fill();
  WaitItem items[2] = {due(5000), {ready.reader(), kReadable}};
  EXPECT_EQ(pinpad::waitAny(items, 2, -1), 1);
  EXPECT_EQ(items[0].ready, 0);
  EXPECT_EQ(items[1].ready, kReadable);
  // An item with nothing to wait on and no time is left out, as before.
  WaitItem nothing;
  nothing.what = kNothing;
  nothing.events = kReadable;
  EXPECT_EQ(pinpad::waitAny(&nothing, 1, 10), 0);
}

}  // namespace
