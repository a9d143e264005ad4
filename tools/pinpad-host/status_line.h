// One line on standard error, redrawn in place, that shows the seconds left
// of an entry and, for a simulated pad typed on the keyboard, a star for
// each key: never the keys themselves.
#ifndef PINPAD_HOST_STATUS_LINE_H
#define PINPAD_HOST_STATUS_LINE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pinpad {

class StatusLine {
 public:
  explicit StatusLine(bool enabled) : enabled_(enabled) {}
  ~StatusLine() { stopCountdown(); }

  // Counts down from `seconds` on its own thread until stopCountdown().
  void startCountdown(int seconds);
  void stopCountdown();
  void setStars(int stars);

 private:
  void render();  // with lock_ held

  const bool enabled_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stopping_ = false;
  bool shown_ = false;
  int secondsLeft_ = -1;
  int stars_ = 0;
};

}  // namespace pinpad

#endif
