// SPDX-License-Identifier: MIT
// A line on the network served as a ServedLine (POSIX): the network line of
// line/, connected once and read and written without waiting.
#include "network_line.h"
#include "served_line.h"

namespace pinpad {
namespace {

class ServedNetwork : public ServedLine {
 public:
  ServedNetwork(const std::string &port, long baud) : device_(port), line_(networkLine(port, baud)) {
    line_->noteTo([this](const std::string &note) { notes_.push_back(note); });
  }
  ~ServedNetwork() override { hangUp(); }

  bool open(std::string &error) override {
    if (!line_->connect()) {
      error = line_->openFailure();
      return false;
    }
    open_ = true;
    return true;
  }
  const std::string &device() const override { return device_; }
  bool madeHere() const override { return false; }
  Waitable waitable() const override { return open_ ? line_->waitFd() : kNothing; }
  // Before the open and after hangUp() the line has no connection, and
  // says EIO.
  long readSome(unsigned char *into, size_t max) override { return line_->readSome(into, max); }
  long writeSome(const unsigned char *bytes, size_t length) override {
    return line_->writeSome(bytes, length);
  }
  // What is on its way cannot be called back.
  void discardUnread() override {}
  int unread() const override { return open_ ? line_->unsent() : 0; }
  void hangUp() override {
    if (open_) line_->disconnect();
    open_ = false;
  }
  std::vector<std::string> takeNotes() override { return std::move(notes_); }

 private:
  std::string device_;
  std::unique_ptr<NetworkLine> line_;
  std::vector<std::string> notes_;
  bool open_ = false;
};

}  // namespace

bool servedPortUsable(const std::string &port, bool baudGiven, std::string &why) {
  return !isNetworkPort(port) || checkNetworkPort(port, baudGiven, why);
}

std::unique_ptr<ServedLine> servedLineFor(const std::string &port, long baud) {
  if (isNetworkPort(port)) return std::unique_ptr<ServedLine>(new ServedNetwork(port, baud));
  return servedSerialLine(port, baud);
}

}  // namespace pinpad
