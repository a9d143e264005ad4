#include "simulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace pinpad {
namespace {

constexpr char STX = 0x02, ETX = 0x03, BS = 0x08, LF = 0x0A, CR = 0x0D,
               ESC = 0x1B;
constexpr unsigned char kOpen1 = 0x82, kOpen2Last = 0x81, kClose = 0x83;

// A pad answers a moment after the command: the host drains its output and
// discards stale input first, and would discard a reply that came earlier.
constexpr int kReplyDelayMs = 200;
constexpr int kEntryGapMs = 2;
constexpr int kKeyGapMs = 20;

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The terminal's own settings, put back on every way out, a signal included.
struct termios gKeyboardSaved;
volatile sig_atomic_t gKeyboardRaw = 0;

void restoreKeyboard() {
  if (gKeyboardRaw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gKeyboardSaved);
    gKeyboardRaw = 0;
  }
}

void onSignal(int signal) {
  restoreKeyboard();
  _exit(128 + signal);
}

bool keyboardRaw(std::string &error) {
  if (tcgetattr(STDIN_FILENO, &gKeyboardSaved) != 0) {
    error = std::string("cannot read the keyboard: ") + strerror(errno);
    return false;
  }
  struct termios raw = gKeyboardSaved;
  // Keys are not echoed: the status line shows a star for each.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  gKeyboardRaw = 1;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGHUP, onSignal);
  atexit(restoreKeyboard);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    error = std::string("cannot read the keyboard: ") + strerror(errno);
    restoreKeyboard();
    return false;
  }
  return true;
}

// What a key typed on the keyboard is on the pad: Enter is CR, Backspace
// is BS, digits and letters are themselves; anything else is no pad key.
int padKey(unsigned char typed) {
  if (typed == '\r' || typed == '\n') return CR;
  if (typed == 0x7F || typed == BS) return BS;
  if ((typed >= '0' && typed <= '9') || (typed >= 'a' && typed <= 'z') ||
      (typed >= 'A' && typed <= 'Z') || typed == '*' || typed == '#') {
    return typed;
  }
  return -1;
}

bool endsEntry(char c) { return c == CR || c == LF || c == ETX; }

}  // namespace

bool PadSimulator::start(const std::string &keys, bool keyboard,
                         StatusLine *status, std::string &error) {
  keys_ = keys;
  keyboard_ = keyboard;
  status_ = status;
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = std::string("cannot make a pseudo-terminal: ") + strerror(errno);
    return false;
  }
  // Raw before the host opens its side, so that no byte is ever cooked.
  struct termios raw;
  if (tcgetattr(master_, &raw) != 0) {
    error = std::string("cannot set up the pseudo-terminal: ") + strerror(errno);
    return false;
  }
  cfmakeraw(&raw);
  tcsetattr(master_, TCSANOW, &raw);
  const char *name = ptsname(master_);
  if (name == nullptr) {
    error = "the pseudo-terminal has no name";
    return false;
  }
  device_ = name;
  if (keyboard_ && !keyboardRaw(error)) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void PadSimulator::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (keyboard_) restoreKeyboard();
  if (master_ >= 0) close(master_);
  master_ = -1;
}

bool PadSimulator::send(const std::string &bytes, int gapMs) {
  for (char c : bytes) {
    if (stopping_) return false;
    ssize_t n;
    do {
      n = write(master_, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return false;  // EIO: the host has closed the line
    if (gapMs > 0) pause(gapMs);
  }
  return true;
}

// Sends what the person types until Enter in an entry, or until the host
// says more (a closing byte, a new command) in a key-by-key session.
bool PadSimulator::forwardKeyboard(bool entry, int &stars) {
  while (!stopping_) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master_, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0 && errno != EINTR) return false;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) return true;
    if (!(fds[0].revents & POLLIN)) continue;
    unsigned char typed;
    if (read(STDIN_FILENO, &typed, 1) != 1) return false;
    const int key = padKey(typed);
    if (key < 0) continue;
    if (!send(std::string(1, static_cast<char>(key)), 0)) return false;
    if (key == BS) {
      stars = 0;
    } else if (key != CR) {
      ++stars;
    }
    if (status_) status_->setStars(stars);
    if (entry && key == CR) return true;
  }
  return false;
}

void PadSimulator::run() {
  std::string command;
  bool served = false;
  while (!stopping_) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    unsigned char byte;
    const ssize_t n = read(master_, &byte, 1);
    if (n != 1) {
      if (n < 0 && errno == EINTR) continue;
      // EIO: no one has the line open. Before the first command the host
      // has not opened it yet; after, it has closed it again.
      if (served) return;
      pause(20);
      continue;
    }
    served = true;
    if (byte == kClose) return;
    command += static_cast<char>(byte);
    int stars = 0;
    if (command == std::string{ESC, 'I'}) {
      command.clear();
      pause(kReplyDelayMs);
      if (keyboard_) {
        if (!send(std::string(1, STX), 0) || !forwardKeyboard(true, stars)) return;
      } else {
        std::string framed = std::string(1, STX) + keys_;
        if (keys_.empty() || !endsEntry(keys_.back())) framed += ETX;
        if (!send(framed, kEntryGapMs)) return;
      }
    } else if (command == std::string(1, static_cast<char>(kOpen1)) ||
               command == std::string{ESC, 'E', static_cast<char>(kOpen2Last)}) {
      command.clear();
      pause(kReplyDelayMs);
      if (keyboard_ ? !forwardKeyboard(false, stars) : !send(keys_, kKeyGapMs)) {
        return;
      }
    } else if (command != std::string(1, ESC) &&
               command != std::string{ESC, 'E'}) {
      command.clear();  // nothing the pad knows
    }
  }
}

}  // namespace pinpad
