// SPDX-License-Identifier: MIT
// One line on standard error, redrawn in place, that shows the seconds left
// of an entry and, for a simulated pad typed on the keyboard, a star for
// each key: never the keys themselves.
#ifndef PINPAD_TOOLS_STATUS_LINE_H
#define PINPAD_TOOLS_STATUS_LINE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pinpad {

class StatusLine {
 public:
  explicit StatusLine(bool enabled) : enabled_(enabled) {}
  ~StatusLine() { stopCountdown(); }
  StatusLine(const StatusLine &) = delete;
  StatusLine &operator=(const StatusLine &) = delete;

  // Shows the line and counts down from `seconds` on its own thread until
  // stopCountdown(), which clears it. May be started again after a stop.
  void startCountdown(int seconds);
  void stopCountdown();
  // Between start and stop only; a late call after the stop draws nothing.
  void setStars(int stars);
  // Writes whole lines of text to standard error above the status line:
  // the line is ended first and drawn again after, so that the two never
  // run into each other. Writes them as they are when the line is off.
  void printAbove(const std::string &text);

 private:
  void render();  // with lock_ held
  void clear();   // with lock_ held

  const bool enabled_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  bool active_ = false;
  bool shown_ = false;
  int secondsLeft_ = -1;
  int stars_ = 0;
};

}  // namespace pinpad

#endif
