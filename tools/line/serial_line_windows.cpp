// SPDX-License-Identifier: MIT
// The line on Windows: a COM port through the Win32 serial API, opened
// without sharing, its own DCB and time-outs put back after the exchange
// and on the console's events.
#include <windows.h>

#include <string>

#include "clock.h"
#include "port_ops.h"
#include "restore_windows.h"
#include "serial_line.h"
#include "windows_text.h"

namespace pinpad {
namespace {

// "COM3" is the port; so is "\\.\COM12", the form that names above COM9
// need. The short form gets the prefix; any other name is used as it is.
std::wstring portPath(const std::string &device) {
  const bool shortName = device.size() > 3 && (device[0] == 'C' || device[0] == 'c') &&
                         (device[1] == 'O' || device[1] == 'o') &&
                         (device[2] == 'M' || device[2] == 'm') &&
                         device.find_first_not_of("0123456789", 3) == std::string::npos;
  return widen(shortName ? "\\\\.\\" + device : device);
}

// The flags of kSerialSpeeds, in their order; 230400 has none, and is
// taken only by a driver that takes any speed (BAUD_USER).
const DWORD kSpeedFlags[] = {BAUD_1200,  BAUD_2400,  BAUD_4800,   BAUD_9600, BAUD_19200,
                             BAUD_38400, BAUD_57600, BAUD_115200, 0};
static_assert(sizeof kSpeedFlags / sizeof kSpeedFlags[0] == kSerialSpeedCount,
              "a flag for every speed");

DWORD baudFlag(long baud) {
  const int speed = serialSpeedIndex(baud);
  return speed < 0 ? 0 : kSpeedFlags[speed];
}

BYTE parityOf(Parity parity) {
  switch (parity) {
    case Parity::Odd:
      return ODDPARITY;
    case Parity::Even:
      return EVENPARITY;
    default:
      return NOPARITY;
  }
}

class ComLine : public Line {
 public:
  ComLine(const std::string &device, const LineSettings &settings)
      : device_(device),
        path_(portPath(device)),
        settings_(settings),
        baud_(static_cast<DWORD>(settings.baud)) {}
  ~ComLine() override { close(); }
  const PortOps &ops() const override { return PortOpsOf<ComLine>::kOps; }
  void *port() override { return this; }
  const std::string &name() const override { return device_; }

  Status open(Mode mode) override {
    opened_ = take();
    if (!opened_) return opened_;
    if (mode == Mode::NonBlocking) {
      // Reads take what is there and come back at once; a write gives up
      // on what the line has not taken after a moment, as a full line does.
      COMMTIMEOUTS t{};
      t.ReadIntervalTimeout = MAXDWORD;
      t.WriteTotalTimeoutConstant = 20;
      if (!SetCommTimeouts(handle_, &t)) {
        close();
        opened_ = Status::failed("cannot set the time-outs of " + device_);
        return opened_;
      }
    }
    return Status();
  }
  void close() override {
    if (handle_ != INVALID_HANDLE_VALUE) portClose();
  }
  Status openStatus() const override { return opened_; }
  bool hungUp() const override { return hungUp_; }

  // A COM port signals nothing a loop can wait on: the loop looks at it
  // every few ms (wait.h).
  WaitItem waitItem(short events) const override {
    WaitItem item;
    item.what = handle_ != INVALID_HANDLE_VALUE ? handle_ : kNothing;
    item.events = events;
    item.polled = true;
    return item;
  }

  Status readSome(unsigned char *into, size_t max, size_t &got) override {
    got = 0;
    if (handle_ == INVALID_HANDLE_VALUE) return lineHungUp(device_);
    DWORD n = 0;
    if (!ReadFile(handle_, into, static_cast<DWORD>(max), &n, nullptr)) return lineHungUp(device_);
    if (n > 0) return got = n, Status();
    // A line that is gone may still answer reads, with nothing; it no
    // longer answers for its state.
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) return lineHungUp(device_);
    return Status();
  }

  Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) override {
    taken = 0;
    if (handle_ == INVALID_HANDLE_VALUE) return lineHungUp(device_);
    DWORD sent = 0;
    if (!WriteFile(handle_, bytes, static_cast<DWORD>(length), &sent, nullptr)) {
      return GetLastError() == ERROR_TIMEOUT ? Status() : lineHungUp(device_);
    }
    taken = sent;
    return Status();
  }

  int unsent() const override {
    DWORD errors = 0;
    COMSTAT status{};
    if (handle_ == INVALID_HANDLE_VALUE || !ClearCommError(handle_, &errors, &status)) return 0;
    return static_cast<int>(status.cbOutQue);
  }

  void discardUnsent() override {
    if (handle_ != INVALID_HANDLE_VALUE) PurgeComm(handle_, PURGE_TXCLEAR);
  }

 private:
  friend struct PortOpsOf<ComLine>;
  int32_t portOpen(int32_t) { return open(Mode::Waiting) ? 0 : -1; }

  Status fail(const std::string &why) {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return Status::failed("cannot open " + device_ + ": " + why);
  }

  // Takes the port and sets it up as settings_ says.
  Status take() {
    if (handle_ != INVALID_HANDLE_VALUE) return Status();  // an entry is under way
    hungUp_ = false;
    // No sharing: the port is this program's alone while it is open.
    handle_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      const bool inUse = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
      return fail(systemMessage(code) +
                  (inUse ? " (the line may be in use by another program)" : ""));
    }
    DCB saved{};
    saved.DCBlength = sizeof saved;
    COMMTIMEOUTS savedTimeouts{};
    if (!GetCommState(handle_, &saved) || !GetCommTimeouts(handle_, &savedTimeouts)) {
      return fail("it is no serial line (" + systemMessage(GetLastError()) + ")");
    }
    COMMPROP properties{};
    if (GetCommProperties(handle_, &properties) && !(properties.dwSettableBaud & BAUD_USER) &&
        !(properties.dwSettableBaud & baudFlag(static_cast<long>(baud_)))) {
      return fail("its driver does not take " + std::to_string(baud_) + " baud");
    }
    slot_ = restore::saveLine(handle_, saved, savedTimeouts);
    DCB line = saved;
    line.BaudRate = baud_;
    line.ByteSize = static_cast<BYTE>(settings_.dataBits);
    line.Parity = parityOf(settings_.parity);
    line.StopBits = settings_.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    line.fBinary = TRUE;
    line.fParity = settings_.parity != Parity::None;
    line.fOutxCtsFlow = settings_.flowControl;
    line.fOutxDsrFlow = FALSE;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fRtsControl = settings_.flowControl ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    line.fDsrSensitivity = FALSE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fErrorChar = FALSE;
    line.fNull = FALSE;
    line.fAbortOnError = FALSE;
    if (!SetCommState(handle_, &line)) {
      const std::string why = systemMessage(GetLastError());
      putBack();
      return fail("cannot set it to " + settings_.text() + " (" + why + ")");
    }
    timeoutInEffect_ = 0;  // none of ours yet
    // What the pad sent before the exchange is no reply to it. Discarded
    // here, before any command goes out: a reply may come while a command
    // is still leaving.
    PurgeComm(handle_, PURGE_RXCLEAR);
    return Status();
  }

  // The settings the line had, back; false when they could not be.
  bool putBack() {
    const bool restored = restore::restoreLine(slot_).ok();
    slot_ = -1;
    return restored;
  }

  int32_t portClose() {
    if (handle_ == INVALID_HANDLE_VALUE) return -1;
    int32_t result = putBack() || hungUp_ ? 0 : -1;
    if (!CloseHandle(handle_)) result = -1;
    handle_ = INVALID_HANDLE_VALUE;
    return result;
  }

  int32_t portRead(void *destination, int32_t length, int32_t timeout) {
    if (handle_ == INVALID_HANDLE_VALUE || destination == nullptr || length < 1) return -1;
    const DWORD wait = timeout > 0 ? static_cast<DWORD>(timeout) : 1;
    const ULONGLONG start = GetTickCount64();
    const int64_t deadline = nowMs() + wait;
    if (hungUp_) return gone(deadline);
    // Back as soon as one byte is there, or after `wait` ms with none. Set
    // only when the time-out changes, not before every read.
    if (wait != timeoutInEffect_) {
      COMMTIMEOUTS t{};
      t.ReadIntervalTimeout = MAXDWORD;
      t.ReadTotalTimeoutMultiplier = MAXDWORD;
      t.ReadTotalTimeoutConstant = wait;
      t.WriteTotalTimeoutConstant = 1000;
      if (!SetCommTimeouts(handle_, &t)) return gone(deadline);
      timeoutInEffect_ = wait;
    }
    DWORD got = 0;
    if (!ReadFile(handle_, destination, 1, &got, nullptr)) return gone(deadline);
    if (got == 1) return 1;
    // No byte. A line that is gone may still answer reads, with nothing; it
    // no longer answers for its state.
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) return gone(deadline);
    // A read that gave up long before its time is waited out, so that the
    // module does not spin.
    const ULONGLONG spent = GetTickCount64() - start;
    if (spent + 50 < wait) Sleep(static_cast<DWORD>(wait - spent));
    return -1;
  }

  int32_t gone(int64_t deadline) {
    hungUp_ = true;
    return hungUpAfter(deadline);
  }

  int32_t portWrite(const void *source, int32_t length) {
    if (handle_ == INVALID_HANDLE_VALUE || source == nullptr || length < 0) return -1;
    const char *bytes = static_cast<const char *>(source);
    int32_t sent = 0;
    while (sent < length) {
      DWORD n = 0;
      if (!WriteFile(handle_, bytes + sent, static_cast<DWORD>(length - sent), &n, nullptr) ||
          n == 0) {
        return -1;
      }
      sent += static_cast<int32_t>(n);
    }
    return sent;
  }

  int32_t portFlush() {
    if (handle_ == INVALID_HANDLE_VALUE) return -1;
    // The command is out on the line; the input is left alone, since the
    // pad may have answered already.
    return FlushFileBuffers(handle_) != 0 ? 0 : -1;
  }

  std::string device_;
  std::wstring path_;
  LineSettings settings_;
  DWORD baud_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  int slot_ = -1;
  DWORD timeoutInEffect_ = 0;
  Status opened_;  // the last open's
  bool hungUp_ = false;
};

}  // namespace

std::unique_ptr<Line> serialLine(const std::string &device, const LineSettings &settings) {
  return std::unique_ptr<Line>(new ComLine(device, settings));
}

}  // namespace pinpad
