// SPDX-License-Identifier: MIT
// Text written out by a thread of its own, so that whoever produces it never
// waits on a reader: a trace into a pipe nobody reads, a recording on a slow
// or full disk. What waits is bounded; past the bound a piece is dropped
// and `put` says so.
#ifndef PINPAD_TOOLS_SPOOL_H
#define PINPAD_TOOLS_SPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "status.h"

namespace pinpad {

class Spool {
 public:
  // Writes one piece; when it fails, so does the spool: the rest is
  // dropped.
  using Writer = std::function<Status(const std::string &text)>;
  // Called once, on the spool's thread, when the writer fails.
  using OnFailure = std::function<void(const std::string &why)>;

  Spool(Writer writer, OnFailure onFailure, size_t mostBytes);
  // Writes out what waits, for at most a second.
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  // False when `text` was dropped: too much waits, or the spool failed.
  bool put(std::string text);
  // Waits at most `ms` for what waits to be written, then lets the thread
  // go (a writer stuck for good is left behind, not waited on).
  void finish(int ms);
  bool failed() const;
  std::string why() const;  // once failed()

 private:
  // Shared with the thread, which may outlive the spool when its writer is
  // stuck for good.
  struct State {
    Writer writer;
    OnFailure onFailure;
    size_t most;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> waiting;
    size_t waitingBytes = 0;
    bool busy = false, failed = false, ending = false;
    std::string why;
  };
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace pinpad

#endif
