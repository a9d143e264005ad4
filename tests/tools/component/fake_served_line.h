// SPDX-License-Identifier: MIT
// A served line in memory for the component tests of what serves a host
// (the tap's engine, the pad and the player), with the far end in the
// test's hands.
#ifndef TESTS_TOOLS_COMPONENT_FAKE_SERVED_LINE_H
#define TESTS_TOOLS_COMPONENT_FAKE_SERVED_LINE_H

#include <errno.h>
#include <string.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "served_line.h"

namespace tests {

constexpr size_t kNoLimit = SIZE_MAX;

// Whether `done` comes true within 20 s, looked at every 2 ms.
inline bool eventually(const std::function<bool()> &done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A served line in memory. The tap's side is ServedLine's; the test's
// side is the far end: what it sends, what it reads of what the tap wrote,
// how much the line takes, the hosts that come and go, and failures.
// Polled, as a COM port is, it is looked at every few milliseconds;
// otherwise it is readable while something waits to be read (or its reads
// fail) and, as a pseudo-terminal may, never says when it has room.
class FakeLine : public pinpad::ServedLine {
 public:
  explicit FakeLine(std::string name, bool seesHosts = false, bool polled = true)
      : name_(std::move(name)), polled_(polled) {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    if (seesHosts && pipe(events_) != 0) events_[0] = events_[1] = -1;
  }
  ~FakeLine() override {
    for (int fd : {wake_[0], wake_[1], events_[0], events_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  pinpad::Status open() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return openError_.empty() ? pinpad::Status() : pinpad::Status::failed(openError_);
  }
  // open() fails, saying `why`.
  void failOpen(const std::string &why) {
    locked([&] { openError_ = why; });
  }
  const std::string &device() const override { return name_; }
  bool madeHere() const override { return false; }
  pinpad::WaitItem waitItem(short events) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++rounds_;
    pinpad::WaitItem item;
    item.what = wake_[0];
    item.events = events;
    item.polled = polled_;
    return item;
  }
  pinpad::Status readSome(unsigned char *into, size_t max, size_t &got) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    got = 0;
    if (incoming_.empty() && readErrno_ != 0) return failure("cannot read", readErrno_);
    const size_t n = std::min(max, incoming_.size());
    std::copy(incoming_.begin(), incoming_.begin() + static_cast<long>(n), into);
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<long>(n));
    taken_ += n;
    signal();
    got = n;
    return pinpad::Status();
  }
  pinpad::Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
    taken = 0;
    if (writeErrno_ != 0 && writesBefore_ == 0) return failure("cannot write to", writeErrno_);
    size_t n = std::min({length, room_, perWrite_});
    if (writeErrno_ != 0) writesBefore_ -= n = std::min(n, writesBefore_);
    if (room_ != kNoLimit) room_ -= n;
    unread_.append(reinterpret_cast<const char *>(bytes), n);
    taken = n;
    return pinpad::Status();
  }
  pinpad::Waitable watchFd() const override { return events_[0]; }
  void discardUnread() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++discards_;
    unread_.clear();
  }
  int unread() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(unread_.size());
  }
  void hangUp() override {
    locked([&] { ++hangUps_; });
  }
  long hostSpeed() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostSpeed_;
  }
  // The speed the far end's side is set to, as a pseudo-terminal shows it
  // (0: not shown).
  void setHostSpeed(long baud) {
    locked([&] { hostSpeed_ = baud; });
  }

  // The far end.
  void send(const std::string &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    signal();
  }
  // Reads all the tap wrote that is still unread.
  std::string read() {
    std::lock_guard<std::mutex> lock(mutex_);
    got_ += unread_;
    unread_.clear();
    return got_;
  }
  void setRoom(size_t room) {
    locked([&] { room_ = room; });
  }
  void setPerWrite(size_t most) {
    locked([&] { perWrite_ = most; });
  }
  // Once what was sent is read, reads fail with `e`.
  void failReads(int e) {
    locked([&] {
      readErrno_ = e;
      signal();
    });
  }
  // Writes fail with `e` once `after` more bytes are taken.
  void failWrites(int e, size_t after = 0) {
    locked([&] {
      writeErrno_ = e;
      writesBefore_ = after;
    });
  }
  // No host holds the far end (not polled): the line wakes gone, and a
  // read brings nothing, as on a pseudo-terminal no host has open.
  void noHost() {
    locked([&] {
      if (wake_[1] >= 0) close(wake_[1]);
      wake_[1] = -1;
    });
  }
  void hostOpens() { event(true); }
  void hostCloses() { event(false); }

  size_t taken() {
    return locked([&] { return taken_; });
  }
  size_t written() {
    return locked([&] { return got_.size() + unread_.size(); });
  }
  long writes() {
    return locked([&] { return writes_; });
  }
  long reads() {
    return locked([&] { return reads_; });
  }
  long discards() {
    return locked([&] { return discards_; });
  }
  long hangUps() {
    return locked([&] { return hangUps_; });
  }
  // The opens and closes, for a line that passes this one's on.
  std::vector<bool> events() { return takeEvents(); }
  // How often the line was handed to a wait.
  long rounds() {
    return locked([&] { return rounds_; });
  }

 protected:
  std::vector<bool> takeEvents() override {
    std::lock_guard<std::mutex> lock(mutex_);
    char drain[64];
    while (events_[0] >= 0 && pendingEvents_ > 0) {
      const ssize_t n = ::read(events_[0], drain, std::min(sizeof drain, pendingEvents_));
      if (n <= 0) break;
      pendingEvents_ -= static_cast<size_t>(n);
    }
    std::vector<bool> events(events_queue_.begin(), events_queue_.end());
    events_queue_.clear();
    return events;
  }

 private:
  // A failure with errno `e` as a served line says it: EIO is a hang-up.
  pinpad::Status failure(const char *what, int e) const {
    if (e == EIO) return pinpad::Status::hungUp("the line " + name_ + " hung up");
    return pinpad::Status::failed(std::string(what) + " " + name_ + ": " + strerror(e));
  }
  // Keeps the wake pipe readable while a read would bring something.
  void signal() {
    const bool ready = !incoming_.empty() || readErrno_ != 0;
    char byte = 0;
    if (ready && !signalled_ && wake_[1] >= 0) signalled_ = write(wake_[1], "w", 1) == 1;
    if (!ready && signalled_) signalled_ = ::read(wake_[0], &byte, 1) != 1;
  }
  template <typename F>
  auto locked(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }
  void event(bool opened) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_queue_.push_back(opened);
    ++pendingEvents_;
    ASSERT_EQ(write(events_[1], "e", 1), 1);
  }

  std::string name_, openError_;
  bool polled_;
  bool signalled_ = false;
  int wake_[2] = {-1, -1}, events_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::deque<unsigned char> incoming_;
  std::string unread_, got_;
  std::deque<bool> events_queue_;
  size_t pendingEvents_ = 0;
  size_t room_ = kNoLimit, perWrite_ = kNoLimit, taken_ = 0;
  long reads_ = 0, writes_ = 0, discards_ = 0, hangUps_ = 0;
  mutable long rounds_ = 0;
  int readErrno_ = 0, writeErrno_ = 0;
  size_t writesBefore_ = 0;
  long hostSpeed_ = 0;
};

// What a pad or a player owns as its line: the test keeps the one it
// drives, and this passes each call on to it.
class Forwarding : public pinpad::ServedLine {
 public:
  explicit Forwarding(FakeLine &to) : to_(to) {}
  pinpad::Status open() override { return to_.open(); }
  const std::string &device() const override { return to_.device(); }
  bool madeHere() const override { return false; }
  pinpad::WaitItem waitItem(short events) const override { return to_.waitItem(events); }
  pinpad::Status readSome(unsigned char *into, size_t max, size_t &got) override {
    return to_.readSome(into, max, got);
  }
  pinpad::Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) override {
    return to_.writeSome(bytes, length, taken);
  }
  pinpad::Waitable watchFd() const override { return to_.watchFd(); }
  void discardUnread() override { to_.discardUnread(); }
  int unread() const override { return to_.unread(); }
  void hangUp() override { to_.hangUp(); }
  long hostSpeed() const override { return to_.hostSpeed(); }

 protected:
  std::vector<bool> takeEvents() override { return to_.events(); }

 private:
  FakeLine &to_;
};

}  // namespace tests

#endif
