// SPDX-License-Identifier: MIT
#include "spool.h"

#include <chrono>
#include <utility>

namespace pinpad {

// Queues text under a lock for one worker thread, which hands each piece to the writer in order.
// The state is shared by the spool and the worker, so a detached worker can still use it after the
// spool is gone.
Spool::Spool(Writer writer, OnFailure onFailure, size_t mostBytes)
    : state_(std::make_shared<State>()) {
  state_->writer = std::move(writer);
  state_->onFailure = std::move(onFailure);
  state_->most = mostBytes;
  thread_ = std::thread(run, state_);
}

Spool::~Spool() { finish(1000); }

bool Spool::put(std::string text) {
  State &s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  // With a bound of 100 and 60 bytes waiting, 40 more fit and 41 are refused. The piece being
  // written no longer counts.
  if (s.failed || s.ending || s.waitingBytes + text.size() > s.most) return false;
  s.waitingBytes += text.size();
  s.waiting.push_back(std::move(text));
  s.changed.notify_all();
  return true;
}

bool Spool::failed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->failed;
}

std::string Spool::why() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->why;
}

void Spool::run(std::shared_ptr<State> state) {
  State &s = *state;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&s] { return s.ending || !s.waiting.empty(); });
    // Empty here means ending; pieces still queued are written first.
    if (s.waiting.empty()) return;
    std::string text = std::move(s.waiting.front());
    s.waiting.pop_front();
    s.waitingBytes -= text.size();
    s.busy = true;
    lock.unlock();
    // Written without the lock, so that put() does not wait on a slow writer.
    const Status written = s.writer(text);
    lock.lock();
    s.busy = false;
    if (!written) {
      s.failed = true;
      s.why = written.why();
      s.waiting.clear();
      s.waitingBytes = 0;
      lock.unlock();
      // Called unlocked, so the callback may use failed() or why() without deadlock.
      if (s.onFailure) s.onFailure(written.why());
      lock.lock();
    }
    s.changed.notify_all();
  }
}

void Spool::finish(int ms) {
  if (!thread_.joinable()) return;
  State &s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  // An empty queue is not enough: the last piece leaves it before it is written, hence busy.
  const bool drained = s.changed.wait_for(lock, std::chrono::milliseconds(ms),
                                          [&s] { return s.waiting.empty() && !s.busy; });
  s.ending = true;
  s.changed.notify_all();
  lock.unlock();
  if (drained) {
    thread_.join();
  } else {
    thread_.detach();  // its writer is stuck: the program ends without it
  }
}

}  // namespace pinpad
