// SPDX-License-Identifier: MIT
// A serial line served to a host, on Windows: the COM port of line/ (no
// sharing, 8N1, its DCB and time-outs put back by its close and on the
// console's events), read and written without waiting. A COM port signals
// nothing a loop can wait on, so the loop looks at it every few ms
// (wait.h). Nothing here reads the modem lines: not every driver has them.
#include <errno.h>
#include <windows.h>

#include "clock.h"
#include "network_line.h"
#include "served_line.h"
#include "serial_line.h"

namespace pinpad {
namespace {

class ServedSerial : public ServedLine {
 public:
  ServedSerial(const std::string &device, long baud)
      : device_(device), line_(serialLine(device, baud)) {}
  ~ServedSerial() override { hangUp(); }

  bool open(std::string &error) override {
    if (line_->ops().open(line_->port(), 0) < 0) {
      error = line_->openFailure();
      return false;
    }
    port_ = static_cast<HANDLE>(line_->comHandle());
    // Reads take what is there and come back at once; a write gives up
    // on what the line has not taken after a moment, as a full line does.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutConstant = 20;
    if (port_ == nullptr || !SetCommTimeouts(port_, &t)) {
      error = "cannot set the time-outs of " + device_;
      hangUp();
      return false;
    }
    return true;
  }
  const std::string &device() const override { return device_; }
  bool madeHere() const override { return false; }
  Waitable waitable() const override { return port_; }
  bool polled() const override { return true; }

  long readSome(unsigned char *into, size_t max) override {
    if (port_ == nullptr) return errno = EIO, -1;
    DWORD got = 0;
    if (!ReadFile(port_, into, static_cast<DWORD>(max), &got, nullptr)) return gone();
    if (got > 0) return static_cast<long>(got);
    // A line that is gone may still answer reads, with nothing; it no
    // longer answers for its state.
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port_, &errors, &status)) return gone();
    return 0;
  }

  long writeSome(const unsigned char *bytes, size_t length) override {
    if (port_ == nullptr) return errno = EIO, -1;
    DWORD sent = 0;
    if (!WriteFile(port_, bytes, static_cast<DWORD>(length), &sent, nullptr)) {
      return GetLastError() == ERROR_TIMEOUT ? 0 : gone();
    }
    return static_cast<long>(sent);
  }

  void discardUnread() override {
    if (port_ != nullptr) PurgeComm(port_, PURGE_TXCLEAR);
  }

  int unread() const override {
    DWORD errors = 0;
    COMSTAT status{};
    if (port_ == nullptr || !ClearCommError(port_, &errors, &status)) return 0;
    return static_cast<int>(status.cbOutQue);
  }

  void hangUp() override {
    if (port_ != nullptr) line_->ops().close(line_->port());
    port_ = nullptr;
  }

 private:
  long gone() {
    errno = EIO;
    return -1;
  }

  std::string device_;
  std::unique_ptr<Line> line_;
  HANDLE port_ = nullptr;
};

}  // namespace

std::unique_ptr<ServedLine> servedSerialLine(const std::string &device, long baud) {
  return std::unique_ptr<ServedLine>(new ServedSerial(device, baud));
}

std::unique_ptr<ServedLine> servedLineFor(const std::string &port, long baud) {
  return servedSerialLine(port, baud);
}

bool servedPortUsable(const std::string &port, bool, std::string &why) {
  if (!isNetworkPort(port)) return true;
  why = "on Windows a network line is pinpad-host.exe's; the pad and the tap take COM ports";
  return false;
}

}  // namespace pinpad
