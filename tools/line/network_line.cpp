// SPDX-License-Identifier: MIT
// The line on the network: the client's part of RFC 2217 (or plain bytes
// for tcp://) over socket.h's connection and telnet.h's codec.
#include "network_line.h"

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "clock.h"
#include "key_text.h"
#include "socket.h"
#include "telnet.h"
#include "wait.h"

namespace pinpad {
namespace {

const char kRfc2217[] = "rfc2217://";
const char kTcp[] = "tcp://";

bool startsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// COM-PORT-OPTION's commands from the client; the server answers each with
// its code plus kAnswer.
enum : unsigned char {
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kPurgeData = 12,
  kAnswer = 100,
};

struct Setting {
  Setting(unsigned char c, const char *n, std::string v) : command(c), name(n), value(std::move(v)) {}
  unsigned char command;
  const char *name;
  std::string value;      // what is asked for
  bool answered = false;  // the server answered
  std::string answer;     // with this value
};

std::string bigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

uint32_t fromBigEndian(const std::string &bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t DRAVOSKPIN_CALL netOpen(void *port, int32_t);
int32_t DRAVOSKPIN_CALL netClose(void *port);
int32_t DRAVOSKPIN_CALL netRead(void *port, void *destination, int32_t length, int32_t timeout);
int32_t DRAVOSKPIN_CALL netWrite(void *port, const void *source, int32_t length);
int32_t DRAVOSKPIN_CALL netFlush(void *port);
const PortOps kNetOps = {netOpen, netClose, netRead, netWrite, netFlush};

class Net : public NetworkLine {
 public:
  Net(const std::string &text, bool rfc2217, net::Address address, long baud)
      : text_(text), rfc2217_(rfc2217), address_(std::move(address)), baud_(baud) {}
  ~Net() override { disconnect(); }

  const PortOps &ops() const override { return kNetOps; }
  void *port() override { return this; }
  std::string openFailure() const override {
    return failure_.empty() ? "" : "cannot open " + text_ + ": " + failure_;
  }
  bool hungUp() const override { return hungUp_; }
  int waitFd() const override { return socket_.fd(); }
  void noteTo(Notes notes) override { notes_ = std::move(notes); }

  bool connect() override {
    if (socket_.isOpen()) return true;  // an exchange is under way
    hungUp_ = false;
    failure_.clear();
    const int64_t start = nowUs();
    if (!socket_.connect(address_, kConnectMs, failure_)) return false;
    const std::string agreed = rfc2217_ ? agree() : "plain bytes; the speed is the server's";
    if (!failure_.empty()) {
      socket_.close();
      return false;
    }
    // What the pad sent before the exchange is no reply to it; on an RFC
    // 2217 line the server has purged what it held, and what was already on
    // its way was read with the answers.
    dropWaiting();
    if (notes_) {
      char took[32];
      std::snprintf(took, sizeof took, "%.1f ms", static_cast<double>(nowUs() - start) / 1000);
      notes_(text_ + ": connected to " + socket_.peer() + "; " + agreed + " (" + took + ")");
    }
    return true;
  }

  long readSome(unsigned char *into, size_t max) override {
    if (!socket_.isOpen() || hungUp_) return errno = EIO, -1;
    if (max == 0) return 0;
    // Never more bytes off the connection than fit in `into`: what the
    // codec gives out is never more than it took, so nothing is left over
    // for a later read that the connection's readiness would not tell of.
    const long n = socket_.receive(into, max);
    if (n < 0) return lost();
    if (n == 0 || !rfc2217_) return n;
    const size_t data = codec_.take(into, static_cast<size_t>(n), into);
    // What is past the data may still hold some of it, from before it moved.
    wipeBytes(into + data, static_cast<size_t>(n) - data);
    if (!sendAnswers()) return lost();
    return static_cast<long>(data);
  }

  long writeSome(const unsigned char *bytes, size_t length) override {
    if (!socket_.isOpen() || hungUp_) return errno = EIO, -1;
    if (!rfc2217_) {
      const long n = socket_.send(bytes, length);
      return n < 0 ? lost() : n;
    }
    // Escaped, a byte may take two: a piece at a time, and a doubled 0xFF
    // is never left half sent.
    const size_t piece = length < kPiece ? length : kPiece;
    std::string out;
    out.reserve(2 * kPiece);
    telnet::escape(bytes, piece, out);
    const long sent = socket_.send(reinterpret_cast<const unsigned char *>(out.data()), out.size());
    wipeBytes(&out[0], out.size());
    if (sent < 0) return lost();
    size_t taken = 0, at = 0;
    while (taken < piece) {
      const size_t width = bytes[taken] == telnet::kIac ? 2 : 1;
      if (at + width > static_cast<size_t>(sent)) break;
      at += width;
      ++taken;
    }
    if (at < static_cast<size_t>(sent)) {
      if (!socket_.sendAll(std::string(1, static_cast<char>(telnet::kIac)), kWriteMs)) {
        return lost();
      }
      ++taken;
    }
    return static_cast<long>(taken);
  }

  int unsent() const override { return socket_.unsent(); }

  void disconnect() override {
    socket_.closeInOrder(kCloseMs);
    codec_ = telnet::Codec();
  }

  // PortOps, as the module calls them.
  int32_t read(unsigned char *into, int32_t timeout) {
    if (!socket_.isOpen()) return -1;
    const int64_t deadline = nowMs() + (timeout < 0 ? 0 : timeout);
    for (;;) {
      const long n = readSome(into, 1);
      if (n == 1) return 1;
      if (n < 0) return waitOut(deadline);
      const int64_t left = deadline - nowMs();
      if (left <= 0 || !socket_.waitReadable(static_cast<int>(left))) return -1;
    }
  }

  int32_t write(const unsigned char *bytes, int32_t length) {
    const int64_t deadline = nowMs() + kWriteMs;
    int32_t sent = 0;
    while (sent < length) {
      const long n = writeSome(bytes + sent, static_cast<size_t>(length - sent));
      if (n < 0) return -1;
      sent += static_cast<int32_t>(n);
      const int64_t left = deadline - nowMs();
      if (sent < length && (left <= 0 || !socket_.waitWritable(static_cast<int>(left)))) {
        return -1;
      }
    }
    return sent;
  }

  bool isOpen() const { return socket_.isOpen(); }

 private:
  static constexpr size_t kPiece = 2048;
  // Closed or reset while the line is set up: the server's refusal.
  static constexpr const char *kEnded =
      "the server ended the connection before the line was set up (a device server does so "
      "when another client has the line, or when it cannot open it)";
  static constexpr int kWriteMs = 1000;
  static constexpr int kCloseMs = 1000;

  long lost() {
    hungUp_ = true;
    errno = EIO;
    return -1;
  }

  // A line that hung up answers at once; waiting out the time-out keeps a
  // caller that reads in a loop from spinning on it, as on a serial line.
  int32_t waitOut(int64_t deadline) {
    for (int64_t left; (left = deadline - nowMs()) > 0;) sleepMs(static_cast<int>(left));
    return -2;
  }

  bool sendAnswers() {
    std::string &answers = codec_.answers();
    if (answers.empty()) return true;
    const bool sent = socket_.sendAll(answers, kWriteMs);
    answers.clear();
    return sent;
  }

  // Reads and drops what waits on the connection now.
  void dropWaiting() {
    unsigned char drop[512];
    long n;
    while ((n = readSome(drop, sizeof drop)) > 0) wipeBytes(drop, static_cast<size_t>(n));
  }

  // Telnet's options, then the serial settings once the server takes
  // COM-PORT-OPTION: every request of a kind goes at once, and the answers
  // are awaited together. Returns what was agreed; failure_ says why not.
  std::string agree() {
    settings_ = {
        {kSetBaudRate, "SET-BAUDRATE", bigEndian(static_cast<uint32_t>(baud_))},
        {kSetDataSize, "SET-DATASIZE", std::string(1, 8)},
        {kSetParity, "SET-PARITY", std::string(1, 1)},      // none
        {kSetStopSize, "SET-STOPSIZE", std::string(1, 1)},  // 1
        {kSetControl, "SET-CONTROL", std::string(1, 1)},    // no flow control
        {kPurgeData, "PURGE-DATA", std::string(1, 1)},      // what it received from the line
    };
    codec_ = telnet::Codec([this](unsigned char option, const std::string &body, bool) {
      if (option == telnet::kComPortOption) fromComPort(body);
    });
    using telnet::kBinary;
    using telnet::kComPortOption;
    using telnet::kSuppressGoAhead;
    codec_.askOurs(kBinary);
    codec_.askTheirs(kBinary);
    codec_.askOurs(kSuppressGoAhead);
    codec_.askTheirs(kSuppressGoAhead);
    codec_.askOurs(kComPortOption);
    const int64_t deadline = nowMs() + kAgreeMs;
    bool settingsSent = false;
    bool heard = false;  // anything at all came from the server
    for (;;) {
      if (!sendAnswers()) return failure_ = kEnded, "";
      if (codec_.refusedOurs(kComPortOption)) {
        return failure_ = "the server refused COM-PORT-OPTION: it is no RFC 2217 server (a plain "
                          "TCP port is tcp://)",
               "";
      }
      if (codec_.refusedOurs(kBinary) || codec_.refusedTheirs(kBinary)) {
        return failure_ = "the server refused BINARY", "";
      }
      if (!settingsSent && codec_.ours(kComPortOption) == telnet::Codec::kOn) {
        std::string requests;
        for (const Setting &s : settings_) {
          requests += telnet::subnegotiation(kComPortOption, std::string(1, s.command) + s.value);
        }
        if (!socket_.sendAll(requests, kWriteMs)) return failure_ = kEnded, "";
        settingsSent = true;
      }
      std::string unanswered;
      const auto awaiting = [&unanswered](const std::string &name) {
        unanswered += (unanswered.empty() ? "" : ", ") + name;
      };
      for (unsigned char option : {kBinary, kSuppressGoAhead}) {
        if (codec_.ours(option) == telnet::Codec::kAsked ||
            codec_.theirs(option) == telnet::Codec::kAsked) {
          awaiting(telnet::optionName(option));
        }
      }
      if (!settingsSent) awaiting(telnet::optionName(kComPortOption));
      for (const Setting &s : settings_) {
        if (settingsSent && !s.answered) awaiting(s.name);
      }
      for (const Setting &s : settings_) {
        if (s.answered && s.answer != s.value) return failure_ = refusal(s), "";
      }
      if (unanswered.empty()) break;
      const int64_t left = deadline - nowMs();
      if (left <= 0) {
        failure_ = heard ? "the server did not answer " + unanswered + " within " +
                                std::to_string(kAgreeMs / 1000) + " s"
                          : "the server said nothing within " + std::to_string(kAgreeMs / 1000) +
                                " s: is it an RFC 2217 server? (a plain TCP port is tcp://)";
        return "";
      }
      if (!socket_.waitReadable(static_cast<int>(left))) continue;
      unsigned char raw[512];
      const long n = socket_.receive(raw, sizeof raw);
      if (n < 0) return failure_ = kEnded, "";
      heard = true;
      const int before = progress();
      codec_.take(raw, static_cast<size_t>(n), raw);
      wipeBytes(raw, static_cast<size_t>(n));  // bytes from before the exchange
      // A server that holds its next answer until this one is acknowledged
      // (Nagle's rule) would otherwise wait for the system's delayed
      // acknowledgement, some 40 ms: a NOP carries it at once. Only for an
      // answer awaited, so that a server that answers everything gets a
      // few, not an exchange of them.
      if (codec_.answers().empty() && progress() > before) {
        codec_.answers() += {static_cast<char>(telnet::kIac), static_cast<char>(telnet::kNop)};
      }
    }
    const bool goAhead = codec_.ours(kSuppressGoAhead) == telnet::Codec::kOn &&
                         codec_.theirs(kSuppressGoAhead) == telnet::Codec::kOn;
    std::string agreed = "BINARY both ways, " +
                         std::string(goAhead ? "SUPPRESS-GO-AHEAD both ways"
                                             : "SUPPRESS-GO-AHEAD refused") +
                         ", COM-PORT-OPTION; " + std::to_string(baud_) +
                         " baud 8N1, no flow control; its input purged";
    if (!codec_.declined().empty()) agreed += "; declined " + codec_.declined();
    return agreed;
  }

  // How many of the answers awaited have come.
  int progress() const {
    int answered = 0;
    for (unsigned char option : {telnet::kBinary, telnet::kSuppressGoAhead}) {
      answered += codec_.ours(option) != telnet::Codec::kAsked;
      answered += codec_.theirs(option) != telnet::Codec::kAsked;
    }
    answered += codec_.ours(telnet::kComPortOption) != telnet::Codec::kAsked;
    for (const Setting &s : settings_) answered += s.answered;
    return answered;
  }

  std::string refusal(const Setting &s) const {
    if (s.command == kSetBaudRate) {
      return "the server set its line to " + std::to_string(fromBigEndian(s.answer)) +
             " baud, not " + std::to_string(baud_);
    }
    return std::string("the server did not take ") + s.name + " as asked";
  }

  void fromComPort(const std::string &body) {
    if (body.empty()) return;
    const unsigned char code = static_cast<unsigned char>(body[0]);
    if (code <= kAnswer) return;
    // NOTIFY-LINESTATE and NOTIFY-MODEMSTATE are taken here and go no
    // further; answers that come after the open change nothing.
    for (Setting &s : settings_) {
      if (s.command + kAnswer == code && !s.answered) {
        s.answered = true;
        s.answer = body.substr(1);
      }
    }
  }

  std::string text_;
  bool rfc2217_;
  net::Address address_;
  long baud_;
  net::Socket socket_;
  telnet::Codec codec_;
  std::vector<Setting> settings_;
  Notes notes_;
  std::string failure_;
  bool hungUp_ = false;
};

Net &net(void *port) { return *static_cast<Net *>(port); }

int32_t DRAVOSKPIN_CALL netOpen(void *port, int32_t) { return net(port).connect() ? 0 : -1; }

int32_t DRAVOSKPIN_CALL netClose(void *port) {
  if (!net(port).isOpen()) return -1;
  net(port).disconnect();
  return 0;
}

int32_t DRAVOSKPIN_CALL netRead(void *port, void *destination, int32_t length, int32_t timeout) {
  if (destination == nullptr || length < 1) return -1;
  return net(port).read(static_cast<unsigned char *>(destination), timeout);
}

int32_t DRAVOSKPIN_CALL netWrite(void *port, const void *source, int32_t length) {
  if (source == nullptr || length < 0) return -1;
  return net(port).write(static_cast<const unsigned char *>(source), length);
}

// What was written is with the system already, and a server's line is not
// ours to drain.
int32_t DRAVOSKPIN_CALL netFlush(void *port) { return net(port).isOpen() ? 0 : -1; }

}  // namespace

bool isNetworkPort(const std::string &port) {
  return startsWith(port, kRfc2217) || startsWith(port, kTcp);
}

bool checkNetworkPort(const std::string &port, bool baudGiven, std::string &why) {
  const bool rfc2217 = startsWith(port, kRfc2217);
  const size_t scheme = std::char_traits<char>::length(rfc2217 ? kRfc2217 : kTcp);
  net::Address address;
  if (!net::parseAddress(port.substr(scheme), address, why)) {
    why = "--port " + port + ": " + why;
    return false;
  }
  if (!rfc2217 && baudGiven) {
    why = "--baud goes with a serial line or rfc2217://: over tcp:// the speed is the server's";
    return false;
  }
  return true;
}

std::unique_ptr<NetworkLine> networkLine(const std::string &port, long baud) {
  const bool rfc2217 = startsWith(port, kRfc2217);
  const size_t scheme = std::char_traits<char>::length(rfc2217 ? kRfc2217 : kTcp);
  net::Address address;
  std::string why;
  net::parseAddress(port.substr(scheme), address, why);
  return std::unique_ptr<NetworkLine>(new Net(port, rfc2217, address, baud));
}

std::unique_ptr<Line> lineFor(const std::string &port, long baud) {
  if (isNetworkPort(port)) return networkLine(port, baud);
  return serialLine(port, baud);
}

}  // namespace pinpad
