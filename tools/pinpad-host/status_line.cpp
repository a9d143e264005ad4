/*
 * Redraws one terminal line on standard error for both a countdown thread and setStars(), which
 * share its state under one mutex.
 */
#include "status_line.h"

#include <cstdio>
#include <string>

namespace pinpad {

void StatusLine::startCountdown(int seconds) {
  if (!enabled_) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  thread_ = std::thread([this, end] {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      // Rounds up: 4001 ms shows 5, and 1 ms still shows 1.
      const int seconds = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
      if (seconds != secondsLeft_) {
        secondsLeft_ = seconds;
        render();
      }
      // Releases the lock while it waits, so setStars() can draw between ticks.
      wake_.wait_for(hold, std::chrono::milliseconds(200));
    }
  });
}

void StatusLine::stopCountdown() {
  if (!thread_.joinable()) return;
  {
    // Set under the lock, so the thread cannot miss the wake-up between testing stopping_ and
    // waiting.
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (shown_) std::fputs("\r\033[K", stderr);
}

void StatusLine::setStars(int stars) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> hold(lock_);
  stars_ = stars;
  render();
}

void StatusLine::render() {
  std::string line = "\rPIN: " + std::string(static_cast<size_t>(stars_), '*');
  if (secondsLeft_ >= 0) line += "   (" + std::to_string(secondsLeft_) + " s left)";
  // Erases the tail of a longer earlier line, as when 10 becomes 9.
  line += "\033[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace pinpad
