// A PIN pad played on the master side of a pseudo-terminal. The host opens
// the slave side as its serial line. The pad answers the entry command with
// the keys framed as a pad frames them, an open command with the keys one at
// a time, and stops at the closing byte or when the host closes the line.
#ifndef PINPAD_HOST_SIMULATOR_H
#define PINPAD_HOST_SIMULATOR_H

#include <atomic>
#include <string>
#include <thread>

#include "status_line.h"

namespace pinpad {

class PadSimulator {
 public:
  PadSimulator() = default;
  ~PadSimulator() { stop(); }
  PadSimulator(const PadSimulator &) = delete;
  PadSimulator &operator=(const PadSimulator &) = delete;

  // Keys from `keys`, or, with `keyboard`, from the person at standard
  // input, which must then be a terminal. `status` shows a star per key.
  bool start(const std::string &keys, bool keyboard, StatusLine *status,
             std::string &error);
  const std::string &device() const { return device_; }
  void stop();

 private:
  void run();
  bool send(const std::string &bytes, int gapMs);
  bool forwardKeyboard(bool entry, int &stars);

  std::string keys_;
  bool keyboard_ = false;
  StatusLine *status_ = nullptr;
  int master_ = -1;
  std::string device_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace pinpad

#endif
