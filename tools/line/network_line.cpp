// SPDX-License-Identifier: MIT
// The line on the network: the client's part of RFC 2217 (or plain bytes
// for tcp://) over socket.h's connection and telnet.h's codec, inside
// tls.h's session for the +tls schemes: every byte of the connection then
// goes through the session, telnet's and the server's words too.
#include "network_line.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "clock.h"
#include "key_text.h"
#include "port_ops.h"
#include "socket.h"
#include "telnet.h"
#include "tls.h"
#include "wait.h"

namespace pinpad {
namespace {

// COM-PORT-OPTION's commands from the client; the server answers each with
// its code plus kAnswer.
enum : unsigned char {
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,  // 1 none, 2 odd, 3 even
  kSetStopSize = 4,
  kSetControl = 5,  // 1 no flow control, 3 hardware
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kPurgeData = 12,  // 1: what the server received from the line
  kAnswer = 100,
};

struct Setting {
  Setting(unsigned char c, const char *n, std::string v)
      : command(c), name(n), value(std::move(v)) {}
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

// A server's words as a message shows them: the first line, when it reads
// as words (printable, with a letter pair and a space), cut to a length;
// otherwise nothing. What a pad sends is keys, which are never shown, and
// no server's refusal looks like them.
std::string quote(const std::string &said) {
  constexpr size_t kMost = 80;
  size_t start = said.find_first_not_of("\r\n");
  if (start == std::string::npos) return "";
  size_t end = said.find_first_of("\r\n", start);
  if (end == std::string::npos) end = said.size();
  while (end > start && said[end - 1] == ' ') --end;
  const auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  bool pair = false, space = false;
  for (size_t i = start; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(said[i]);
    if (c < 0x20 || c > 0x7E) return "";
    pair = pair || (i > start && letter(c) && letter(static_cast<unsigned char>(said[i - 1])));
    space = space || c == ' ';
  }
  if (!pair || !space) return "";
  return end - start > kMost ? said.substr(start, kMost) + "..." : said.substr(start, end - start);
}

class Net : public Line {
 public:
  explicit Net(const LineName &lineName)
      : text_(lineName.name),
        rfc2217_(lineName.kind == LineName::Kind::Rfc2217),
        address_(lineName.address),
        lineSettings_(lineName.settings),
        tls_(lineName.tls) {
    // Room for all they keep, so that no growth hands bytes of the pad's
    // back to the heap unwiped.
    said_.reserve(kSaidMost);
    early_.reserve(kSaidMost);
  }
  ~Net() override { close(); }

  const PortOps &ops() const override { return PortOpsOf<Net>::kOps; }
  void *port() override { return this; }
  const std::string &name() const override { return text_; }
  // Each open connects and sets the line up, whatever the mode: the
  // server's telnet commands are answered as they come either way.
  Status open(Mode) override { return connect(); }
  Status openStatus() const override { return failure_.within("cannot open " + text_ + ": "); }
  bool hungUp() const override { return hungUp_; }
  void noteTo(Notes notes) override { notes_ = std::move(notes); }

  WaitItem waitItem(short events) const override {
    WaitItem item;
#if !defined(_WIN32)
    item.what = socket_.fd();  // -1, kNothing, while closed
#endif
    item.events = events;
    item.held = session_ != nullptr && session_->held();
    return item;
  }

  Status connect() {
    if (socket_.isOpen()) return Status();  // an exchange is under way
    hungUp_ = false;
    replied_ = false;
    commanded_ = false;
    forget(said_);
    failure_ = Status();
    session_.reset();
    // The files first: a certificate that cannot be used is known before
    // anything goes to the server.
    if (tls_.on) {
      const Status made = net::makeTlsSession(tls_, session_);
      if (!made) return failed(Status::failed(made.why()));
    }
    const int64_t start = nowUs();
    const int64_t startMs = nowMs();
    const Status reached = socket_.connect(address_, kConnectMs);
    if (!reached) return failed(Status::failed(reached.why()));
    std::string secured;
    if (session_) {
      // Within what is left of the connect's time: a server that takes the
      // connection and never finishes the handshake ends the open as one
      // that never answers does.
      const Status started = session_->start(socket_, address_.host, startMs + kConnectMs);
      if (!started) {
        session_.reset();
        socket_.close();
        return failed(Status::failed(started.why()));
      }
      secured = session_->agreed() + "; ";
    }
    const int64_t connected = nowUs() - start;
    std::string agreed;
    const Status set = rfc2217_ ? agree(agreed) : settle(connected, agreed);
    if (!set) {
      dropConnection();
      return failed(set);
    }
    // What the pad sent before the exchange is no reply to it; on an RFC
    // 2217 line the server has purged what it held, and what was already on
    // its way was read with the answers.
    if (!dropWaiting()) {
      dropConnection();
      return openStatus();  // lost() said why
    }
    if (notes_) {
      char took[32];
      std::snprintf(took, sizeof took, "%.1f ms", static_cast<double>(nowUs() - start) / 1000);
      notes_(text_ + ": connected to " + socket_.peer() + "; " + secured + agreed + " (" + took +
             ")");
    }
    return Status();
  }

  Status readSome(unsigned char *into, size_t max, size_t &got) override {
    got = 0;
    if (!socket_.isOpen() || hungUp_) return lineHungUp(text_);
    if (max == 0) return Status();
    // Never more bytes off the connection than fit in `into`: what the
    // codec gives out is never more than it took, so nothing is left over
    // for a later read that the connection's readiness would not tell of.
    const long n = receive(into, max);
    if (n < 0) return lost();
    if (n == 0 || !rfc2217_) return got = static_cast<size_t>(n), Status();
    const size_t data = codec_.take(into, static_cast<size_t>(n), into);
    // What is past the data may still hold some of it, from before it moved.
    wipeBytes(into + data, static_cast<size_t>(n) - data);
    if (!sendAnswers()) return lost();
    got = data;
    return Status();
  }

  Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) override {
    taken = 0;
    if (!socket_.isOpen() || hungUp_) return lineHungUp(text_);
    if (!rfc2217_) {
      const long n = send(bytes, length);
      if (n < 0) return lost();
      taken = static_cast<size_t>(n);
      return Status();
    }
    // Escaped, a byte may take two: a piece at a time, and a doubled 0xFF
    // is never left half sent.
    const size_t piece = length < kPiece ? length : kPiece;
    std::string out;
    out.reserve(2 * kPiece);
    telnet::escape(bytes, piece, out);
    const long sent = send(reinterpret_cast<const unsigned char *>(out.data()), out.size());
    wipeBytes(&out[0], out.size());
    if (sent < 0) return lost();
    bool cut = false;
    const size_t done = telnet::escapedSent(bytes, piece, static_cast<size_t>(sent), cut);
    if (cut && !sendAll(std::string(1, static_cast<char>(telnet::kIac)))) {
      return lost();
    }
    taken = done;
    return Status();
  }

  int unsent() const override { return socket_.isOpen() ? socket_.unsent() : 0; }
  // What is on its way cannot be called back.
  void discardUnsent() override {}

  void close() override {
    // The server is told the session is over before the connection ends:
    // a close without it reads, to the server, as a cut.
    if (session_) session_->end();
    socket_.closeInOrder(kCloseMs);
    session_.reset();
    codec_ = telnet::Codec();
    forgetEarly();
    forget(said_);
  }

  // PortOps, as the module calls them.
  int32_t portOpen(int32_t) { return connect() ? 0 : -1; }

  int32_t portClose() {
    if (!socket_.isOpen()) return -1;
    close();
    return 0;
  }

  int32_t portRead(void *destination, int32_t length, int32_t timeout) {
    if (destination == nullptr || length < 1 || !socket_.isOpen()) return -1;
    unsigned char *into = static_cast<unsigned char *>(destination);
    const int64_t deadline = nowMs() + (timeout < 0 ? 0 : timeout);
    for (;;) {
      if (!replied_ && !hold()) return hungUpAfter(deadline);
      if (replied_ && held_ < early_.size()) {
        *into = static_cast<unsigned char>(early_[held_++]);
        if (held_ == early_.size()) forgetEarly();
        return 1;
      }
      if (replied_) {
        size_t got = 0;
        if (!readSome(into, 1, got)) return hungUpAfter(deadline);
        if (got == 1) return 1;
      }
      const int64_t now = nowMs();
      if (now >= deadline) return -1;
      int64_t until = deadline;
      if (!replied_ && !early_.empty()) until = std::min(until, earlyAt_ + kHoldMs);
      if (until > now) waitReadable(static_cast<int>(until - now));
    }
  }

  int32_t portWrite(const void *source, int32_t length) {
    if (source == nullptr || length < 0) return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(source);
    // Once the host has sent a command, what comes may be the keys of a
    // person typing, which no message may show, however much they read as
    // words: only what the server said before it can be its refusal.
    if (!commanded_ && length > 0) {
      if (!replied_) hold();
      commanded_ = true;
      wordsHeld_ = early_.size();
    }
    const int64_t deadline = nowMs() + kWriteMs;
    int32_t sent = 0;
    while (sent < length) {
      size_t taken = 0;
      if (!writeSome(bytes + sent, static_cast<size_t>(length - sent), taken)) return -1;
      sent += static_cast<int32_t>(taken);
      const int64_t left = deadline - nowMs();
      if (sent < length && (left <= 0 || !socket_.waitWritable(static_cast<int>(left)))) {
        return -1;
      }
    }
    return sent;
  }

  // What was written is with the system already, and a server's line is
  // not ours to drain.
  int32_t portFlush() { return socket_.isOpen() ? 0 : -1; }

 private:
  static constexpr size_t kPiece = 2048;
  static constexpr int kWriteMs = 1000;
  static constexpr int kCloseMs = 1000;

  // The connection's bytes, through the session when there is one.
  long receive(unsigned char *into, size_t max) {
    return session_ ? session_->receive(into, max) : socket_.receive(into, max);
  }
  long send(const unsigned char *bytes, size_t length) {
    return session_ ? session_->send(bytes, length, kWriteMs) : socket_.send(bytes, length);
  }
  bool sendAll(const std::string &bytes) {
    if (!session_) return socket_.sendAll(bytes, kWriteMs);
    const int64_t deadline = nowMs() + kWriteMs;
    const unsigned char *next = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t left = bytes.size(); left > 0;) {
      const int64_t wait = deadline - nowMs();
      const long n = wait > 0 ? session_->send(next, left, static_cast<int>(wait)) : -1;
      if (n <= 0) return false;
      next += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }
  // Bytes the session holds already are there at once; no wait on the
  // socket would tell of them.
  bool waitReadable(int timeoutMs) const {
    return (session_ && session_->held()) || socket_.waitReadable(timeoutMs);
  }
  // An open that failed after the connect: no close_notify, as the session
  // may not be up, and nothing awaited.
  void dropConnection() {
    session_.reset();
    socket_.close();
  }
  // What is kept of the server's words, and of the bytes held back before
  // the first reply: a refusal is a line of text.
  static constexpr size_t kSaidMost = 256;

  // Closed or reset before `when`: the server's refusal, with the words it
  // gave for it.
  static std::string ended(const char *when, const std::string &said) {
    const std::string words = quote(said);
    return std::string("the server ended the connection before ") + when +
           (words.empty() ? "" : ", saying \"" + words + "\"") +
           " (a device server does so when another client has the line, or when it cannot open "
           "it)";
  }

  // The connection ended before `when`: a TLS session that failed (the
  // server's alert, as when it refused the client's certificate, or a
  // record that is none) says why; a plain close is the server's refusal.
  std::string endedBefore(const char *when) const {
    const Status broken = sessionFailure();
    return broken.ok() ? ended(when, said_) : broken.why();
  }

  // Why the session failed (a record that is none, an alert, a storm of
  // messages); ok in the clear, and for a session the server ended or
  // closed, which is a hang-up as in the clear.
  Status sessionFailure() const {
    return session_ && session_->failure().code() == Status::Code::Failed ? session_->failure()
                                                                           : Status();
  }

  // The scheme of the same port without telnet: inside TLS when this line is.
  std::string plainPort() const {
    return std::string("a plain TCP port is ") + (tls_.on ? "tcp+tls://" : "tcp://");
  }

  std::string telnetPort() const {
    return "the server opened with telnet's option requests: a telnet port: use " +
           std::string(tls_.on ? "rfc2217+tls://" : "rfc2217://") +
           text_.substr(text_.find("://") + 3);
  }

  // Whether bytes from a tcp:// server begin as a telnet server's do.
  static bool opensWithTelnet(const std::string &bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == telnet::kIac &&
           static_cast<unsigned char>(bytes[1]) >= telnet::kWill;
  }

  // Keeps the first kSaidMost bytes of `bytes` in `into`.
  static void keep(std::string &into, const unsigned char *bytes, size_t length) {
    const size_t room = kSaidMost - std::min(kSaidMost, into.size());
    into.append(reinterpret_cast<const char *>(bytes), std::min(room, length));
  }

  static void forget(std::string &bytes) {
    wipeBytes(&bytes[0], bytes.size());
    bytes.clear();
  }
  void forgetEarly() {
    forget(early_);
    held_ = 0;
  }

  // tcp://: a device server that refuses a client says why and closes at
  // once, and one that takes it says nothing; so the open waits a moment
  // for either, longer for a server far away, whose refusal comes a round
  // trip (about what the connect took) after the connect.
  Status settle(int64_t connectedUs, std::string &agreed) {
    agreed = "plain bytes; the speed is the server's";
    const int64_t window = std::min<int64_t>(kSettleMs + 3 * connectedUs / 1000, kAgreeMs);
    const int64_t deadline = nowMs() + window;
    for (int64_t left; (left = deadline - nowMs()) > 0;) {
      if (!waitReadable(static_cast<int>(left))) break;
      unsigned char raw[512];
      const long n = receive(raw, sizeof raw);
      if (n < 0) return Status::failed(endedBefore("the first reply"));
      keep(said_, raw, static_cast<size_t>(n));
      wipeBytes(raw, static_cast<size_t>(n));  // bytes from before the exchange
      if (opensWithTelnet(said_)) return Status::failed(telnetPort());
    }
    return Status();
  }

  // The open failed: `why` is kept for openStatus(), which it returns.
  Status failed(const Status &why) {
    failure_ = why;
    return openStatus();
  }

  // Before the first reply, what comes is held back until it has stayed
  // kHoldMs with the connection open: a server that ends the connection
  // right after its words must not have them taken for the pad's. False,
  // with failure_ saying why, when the connection ended (or, over tcp://,
  // the server turned out to speak telnet): the open failed after all.
  bool hold() {
    while (early_.size() < kSaidMost) {
      unsigned char raw[kSaidMost];
      size_t n = 0;
      if (!readSome(raw, kSaidMost - early_.size(), n)) {  // lost() said why
        forgetEarly();
        return false;
      }
      if (n == 0) break;
      if (early_.empty()) earlyAt_ = nowMs();
      keep(early_, raw, n);
      wipeBytes(raw, n);
      if (!rfc2217_ && opensWithTelnet(early_)) {
        failure_ = Status::failed(telnetPort());
        forgetEarly();
        (void)lost();
        return false;
      }
    }
    // A line of text is all a refusal says: more is the pad's.
    if (!early_.empty() && (early_.size() >= kSaidMost || nowMs() >= earlyAt_ + kHoldMs)) {
      replied_ = true;
      forget(said_);
    }
    return true;
  }

  Status lost() {
    hungUp_ = true;
    // Before the first reply, the end of the connection is the server's
    // refusal, wherever it is found: the open failed after all.
    if (!replied_ && failure_.ok()) {
      keep(said_, reinterpret_cast<const unsigned char *>(early_.data()),
           commanded_ ? std::min(wordsHeld_, early_.size()) : early_.size());
      failure_ = Status::failed(endedBefore("the first reply"));
    }
    const Status broken = sessionFailure();
    const Status hungUp = lineHungUp(text_);
    return broken.ok() ? hungUp : Status::hungUp(hungUp.why() + ": " + broken.why());
  }

  bool sendAnswers() {
    std::string &answers = codec_.answers();
    if (answers.empty()) return true;
    const bool sent = sendAll(answers);
    answers.clear();
    return sent;
  }

  // Reads and drops what waits on the connection now; false when the
  // server ended it.
  bool dropWaiting() {
    unsigned char drop[512];
    for (size_t n = 0;;) {
      if (!readSome(drop, sizeof drop, n)) return false;  // lost() said why
      if (n == 0) return true;
      keep(said_, drop, n);
      wipeBytes(drop, n);
    }
  }

  // Telnet's options, then the serial settings once the server takes
  // COM-PORT-OPTION: every request of a kind goes at once, and the answers
  // are awaited together, in rounds of three steps: what is due is sent,
  // what is still pending is named, and the server's next bytes are
  // awaited. What was agreed goes into `agreed`.
  Status agree(std::string &agreed) {
    settings_ = comPortSettings(lineSettings_);
    codec_ = telnet::Codec([this](unsigned char option, const std::string &body, bool) {
      if (option == telnet::kComPortOption) fromComPort(body);
    });
    for (unsigned char option : {telnet::kBinary, telnet::kSuppressGoAhead}) {
      codec_.askOurs(option);
      codec_.askTheirs(option);
    }
    codec_.askOurs(telnet::kComPortOption);
    const int64_t deadline = nowMs() + kAgreeMs;
    bool settingsSent = false;
    bool heard = false;  // anything at all came from the server
    for (std::string unanswered;;) {
      Status step = sendDue(settingsSent);
      if (step) step = pending(settingsSent, unanswered);
      if (!step) return step;
      if (unanswered.empty()) break;
      if (!(step = await(deadline, unanswered, heard))) return step;
    }
    agreed = agreement();
    return Status();
  }

  // The settings as COM-PORT-OPTION asks for them.
  static std::vector<Setting> comPortSettings(const LineSettings &line) {
    const char parity = line.parity == Parity::Odd ? 2 : line.parity == Parity::Even ? 3 : 1;
    return {
        {kSetBaudRate, "SET-BAUDRATE", bigEndian(static_cast<uint32_t>(line.baud))},
        {kSetDataSize, "SET-DATASIZE", std::string(1, static_cast<char>(line.dataBits))},
        {kSetParity, "SET-PARITY", std::string(1, parity)},
        {kSetStopSize, "SET-STOPSIZE", std::string(1, static_cast<char>(line.stopBits))},
        {kSetControl, "SET-CONTROL", std::string(1, line.flowControl ? 3 : 1)},
        {kPurgeData, "PURGE-DATA", std::string(1, 1)},
    };
  }

  // Sends what is due: the codec's requests and answers, then the settings
  // once the server takes COM-PORT-OPTION; fails when the server refused
  // an option or ended the connection.
  Status sendDue(bool &settingsSent) {
    using telnet::kBinary;
    using telnet::kComPortOption;
    if (!sendAnswers()) return endedInSetUp();
    if (codec_.refusedOurs(kComPortOption)) {
      return Status::failed(
          "the server refused COM-PORT-OPTION: it is no RFC 2217 server (" + plainPort() + ")");
    }
    if (codec_.refusedOurs(kBinary) || codec_.refusedTheirs(kBinary)) {
      return Status::failed("the server refused BINARY");
    }
    if (!settingsSent && codec_.ours(kComPortOption) == telnet::Codec::kOn) {
      std::string requests;
      for (const Setting &s : settings_) {
        requests += telnet::subnegotiation(kComPortOption, std::string(1, s.command) + s.value);
      }
      if (!sendAll(requests)) return endedInSetUp();
      settingsSent = true;
    }
    return Status();
  }

  // What is pending: the answers still awaited, by name, into `unanswered`
  // ("" when none is); fails when a setting was answered with other than
  // what was asked.
  Status pending(bool settingsSent, std::string &unanswered) const {
    unanswered.clear();
    const auto awaiting = [&unanswered](const std::string &name) {
      unanswered += (unanswered.empty() ? "" : ", ") + name;
    };
    for (unsigned char option : {telnet::kBinary, telnet::kSuppressGoAhead}) {
      if (codec_.ours(option) == telnet::Codec::kAsked ||
          codec_.theirs(option) == telnet::Codec::kAsked) {
        awaiting(telnet::optionName(option));
      }
    }
    if (!settingsSent) awaiting(telnet::optionName(telnet::kComPortOption));
    for (const Setting &s : settings_) {
      if (settingsSent && !s.answered) awaiting(s.name);
    }
    for (const Setting &s : settings_) {
      if (s.answered && s.answer != s.value) return Status::failed(refusal(s));
    }
    return Status();
  }

  // Awaits the server's next bytes, until `deadline`, and takes them; fails
  // when the time is up with `unanswered` still awaited, or the server
  // ended the connection.
  Status await(int64_t deadline, const std::string &unanswered, bool &heard) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) {
      return Status::failed(
          heard ? "the server did not answer " + unanswered + " within " +
                      std::to_string(kAgreeMs / 1000) + " s"
                : "the server said nothing within " + std::to_string(kAgreeMs / 1000) +
                      " s: is it an RFC 2217 server? (" + plainPort() + ")");
    }
    if (!waitReadable(static_cast<int>(left))) return Status();
    unsigned char raw[512];
    const long n = receive(raw, sizeof raw);
    if (n < 0) return endedInSetUp();
    heard = true;
    const int before = progress();
    keep(said_, raw, codec_.take(raw, static_cast<size_t>(n), raw));
    wipeBytes(raw, static_cast<size_t>(n));  // bytes from before the exchange
    // A server that holds its next answer until this one is acknowledged
    // (Nagle's rule) would otherwise wait for the system's delayed
    // acknowledgement, some 40 ms: a NOP carries it at once. Only for an
    // answer awaited, so that a server that answers everything gets a
    // few, not an exchange of them.
    if (codec_.answers().empty() && progress() > before) {
      codec_.answers() += {static_cast<char>(telnet::kIac), static_cast<char>(telnet::kNop)};
    }
    return Status();
  }

  // What was agreed, for the trace.
  std::string agreement() const {
    const bool goAhead = codec_.ours(telnet::kSuppressGoAhead) == telnet::Codec::kOn &&
                         codec_.theirs(telnet::kSuppressGoAhead) == telnet::Codec::kOn;
    std::string agreed =
        "BINARY both ways, " +
        std::string(goAhead ? "SUPPRESS-GO-AHEAD both ways" : "SUPPRESS-GO-AHEAD refused") +
        ", COM-PORT-OPTION; " + lineSettings_.text() +
        (lineSettings_.flowControl ? ", RTS/CTS flow control" : ", no flow control") +
        "; its input purged";
    if (!codec_.declined().empty()) agreed += "; declined " + codec_.declined();
    return agreed;
  }

  // The connection ended while the line was set up. What the server said
  // before it closed may still wait unread: a send that failed on the
  // close comes before the read that would have had it.
  Status endedInSetUp() {
    unsigned char raw[512];
    for (long n; said_.size() < kSaidMost && (n = receive(raw, sizeof raw)) > 0;) {
      keep(said_, raw, codec_.take(raw, static_cast<size_t>(n), raw));
      wipeBytes(raw, static_cast<size_t>(n));
    }
    return Status::failed(endedBefore("the line was set up"));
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
    if (s.answer.size() != s.value.size()) {
      return std::string("the server sent a malformed answer to ") + s.name + " (" +
             std::to_string(s.answer.size()) + " bytes of value, not " +
             std::to_string(s.value.size()) + ")";
    }
    if (s.command == kSetBaudRate) {
      return "the server set its line to " + std::to_string(fromBigEndian(s.answer)) +
             " baud, not " + std::to_string(lineSettings_.baud);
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
  LineSettings lineSettings_;
  net::TlsSettings tls_;
  net::Socket socket_;
  // The TLS session of this open, over socket_; none for a line in the clear.
  std::unique_ptr<net::TlsSession> session_;
  telnet::Codec codec_;
  std::vector<Setting> settings_;
  Notes notes_;
  Status failure_;  // why the last open failed, as openStatus() says it
  bool hungUp_ = false;
  // Whether the first reply has been handed on since the open; until then,
  // what came (early_, from earlyAt_) is held back, and once it is handed
  // on, it goes first, from held_.
  bool replied_ = false;
  // What the server sent during the open (its words, should it end the
  // connection before the first reply), and after it, held back.
  std::string said_;
  std::string early_;
  size_t held_ = 0;
  int64_t earlyAt_ = 0;
  // Whether the host has sent anything since the open, and how much of
  // early_ had come before it did.
  bool commanded_ = false;
  size_t wordsHeld_ = 0;
};

}  // namespace

std::unique_ptr<Line> networkLine(const LineName &lineName) {
  return std::unique_ptr<Line>(new Net(lineName));
}

}  // namespace pinpad
