// SPDX-License-Identifier: MIT
#include "status_line.h"

#include <cstdio>
#include <string>

#include "restore.h"

namespace pinpad {

// Draws a one-line countdown with stars on stderr from a worker thread, while callers set stars or
// print text above it. The lock guards the shared state and the drawing, so output from different
// threads never interleaves. Starting first stops any earlier countdown, because assigning to a
// joinable std::thread would terminate the program.
void StatusLine::startCountdown(int seconds) {
  if (!enabled_) return;
  stopCountdown();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  {
    std::lock_guard<std::mutex> hold(lock_);
    active_ = true;
    stars_ = 0;
    secondsLeft_ = -1;
  }
  thread_ = std::thread([this, end] {
    std::unique_lock<std::mutex> hold(lock_);
    while (active_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      // Rounds up, so 4001 ms shows 5, 4000 ms shows 4, and 0 appears only once the time is up.
      const int shown = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
      // After a stop (Ctrl-Z) and `fg` the line was ended: draw it again.
      if (shown != secondsLeft_ || restore::takeRedraw()) {
        secondsLeft_ = shown;
        render();
      }
      wake_.wait_for(hold, std::chrono::milliseconds(200));
    }
  });
}

void StatusLine::stopCountdown() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    active_ = false;
    clear();
  }
  wake_.notify_all();
  // Joined after the lock is released: the worker must retake it to leave its wait and see active_
  // false.
  if (thread_.joinable()) thread_.join();
}

void StatusLine::setStars(int stars) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (!active_) return;
  stars_ = stars;
  render();
}

void StatusLine::printAbove(const std::string &text) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool shown = shown_;
  if (shown) {
    std::fputs("\r\033[K", stderr);
    restore::lineOpen(2, false);
  }
  // One write, so that a trace line is never split.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (shown) render();
}

void StatusLine::render() {
  std::string line = "\rPIN: " + std::string(static_cast<size_t>(stars_), '*');
  if (secondsLeft_ >= 0) line += "   (" + std::to_string(secondsLeft_) + " s left)";
  line += "\033[K";
  // Marked open before the write, so that a signal arriving in between still ends the line.
  restore::lineOpen(2, true);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void StatusLine::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  restore::lineOpen(2, false);
  shown_ = false;
}

}  // namespace pinpad
