// SPDX-License-Identifier: MIT
#include "restore_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace pinpad {
namespace restore {
namespace {

// Fixed storage: the handler may run at any moment and must not allocate.
constexpr int kSlots = 4;
// Lock-free atomics: safe in a handler, and ordered across threads.
struct Slot {
  TerminalSlot terminal;
  std::atomic<int> used{0};
};
Slot gSlots[kSlots];

char gLink[PATH_MAX];
std::atomic<int> gLinkMade{0};

constexpr int kLineFds = 3;  // stdin, stdout, stderr
std::atomic<int> gLineOpen[kLineFds];

std::atomic<bool> gRedraw{false};
std::atomic<int> gHold{0};
std::atomic<int> gHeld{0};
int gStopPipe[2] = {-1, -1};
sigset_t gOrderly;

bool putBack(const TerminalSlot &t) {
  if (t.keyboard) tcflush(t.fd, TCIFLUSH);  // type-ahead is not the shell's
  if (t.exclusive) ioctl(t.fd, TIOCNXCL);
  return tcsetattr(t.fd, t.when, &t.saved) == 0;
}

void endLines() {
  for (int fd = 0; fd < kLineFds; ++fd) {
    if (gLineOpen[fd].exchange(0) != 0) {
      ssize_t ignored = write(fd, "\n", 1);
      (void)ignored;
    }
  }
}

// Everything registered, put back and forgotten; or, for a stop, only the
// keyboards, which are kept to be taken again. Async-signal-safe: the normal
// way out takes the same road as a signal.
void restoreFromHandler(bool keyboardsOnly) {
  for (Slot &s : gSlots) {
    if (!s.used || (keyboardsOnly && !s.terminal.keyboard)) continue;
    // Put back first, then forgotten: a signal in between puts back twice,
    // which is harmless, where the other order could put back nothing.
    putBack(s.terminal);
    if (!keyboardsOnly) s.used = 0;
  }
  endLines();
  if (keyboardsOnly) return;
  if (gLinkMade.exchange(0) != 0) unlink(gLink);
}

bool inForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

void takeKeyboardsAgain() {
  for (Slot &s : gSlots) {
    if (s.used && s.terminal.keyboard && inForeground(s.terminal.fd)) {
      tcsetattr(s.terminal.fd, TCSANOW, &s.terminal.active);
    }
  }
  gRedraw = true;
}

void unblock(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool holdable(int signal) {
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGPIPE;
}

void wakeStopFd() {
  if (gStopPipe[1] >= 0) {
    ssize_t ignored = write(gStopPipe[1], "", 1);
    (void)ignored;
  }
}

[[noreturn]] void die(int signal) {
  restoreFromHandler(false);
  ::signal(signal, SIG_DFL);
  unblock(signal);
  raise(signal);
  _exit(128 + signal);  // only if the default action did not end us
}

void onFatal(int signal) {
  const int saved = errno;
  int none = 0;
  if (gHold.load() != 0 && holdable(signal) && gHeld.compare_exchange_strong(none, signal)) {
    wakeStopFd();
    errno = saved;
    return;
  }
  die(signal);
}

void onOrderly(int) {
  const int saved = errno;
  wakeStopFd();
  errno = saved;
}

void install(int signal, void (*handler)(int));

void onStop(int signal) {
  const int saved = errno;
  restoreFromHandler(true);
  ::signal(signal, SIG_DFL);
  unblock(signal);
  raise(signal);  // stops here until SIGCONT
  install(signal, onStop);
  takeKeyboardsAgain();
  errno = saved;
}

void onContinue(int) {
  const int saved = errno;
  takeKeyboardsAgain();
  errno = saved;
}

// Signals whose default action ends the program and that can be caught.
const int kEnding[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEnding) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return set;
}

void install(int signal, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  // No other handler may run while one puts things back; SIGCONT must still
  // reach a stopped handler.
  action.sa_mask = handledSet();
  sigdelset(&action.sa_mask, SIGCONT);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void installHandlers(std::initializer_list<int> orderly) {
  sigemptyset(&gOrderly);
  if (orderly.size() > 0 && gStopPipe[0] < 0 && pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gStopPipe[0] = gStopPipe[1] = -1;
  }
  for (int s : orderly) sigaddset(&gOrderly, s);
  auto handlerFor = [](int s) { return sigismember(&gOrderly, s) ? onOrderly : onFatal; };
  for (int s : kEnding) {
    // A signal ignored when we started (nohup, a background job's SIGINT)
    // stays ignored.
    struct sigaction current;
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    install(s, handlerFor(s));
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install(s, handlerFor(s));
  install(SIGTSTP, onStop);
  install(SIGCONT, onContinue);
}

void installHandlers() { installHandlers({}); }

int stopFd() { return gStopPipe[0]; }

Waitable whenStopped() { return stopFd(); }

int saveTerminal(const TerminalSlot &slot) {
  for (Slot &s : gSlots) {
    if (s.used) continue;
    s.terminal = slot;
    s.used = 1;
    return static_cast<int>(&s - gSlots);
  }
  return -1;
}

Status restoreTerminal(int handle) {
  if (handle < 0 || handle >= kSlots || !gSlots[handle].used) return Status();
  const bool restored = putBack(gSlots[handle].terminal);
  const int why = errno;
  gSlots[handle].used = 0;
  if (restored) return Status();
  return Status::failed(std::string("cannot put back a terminal's settings: ") + strerror(why));
}

void linkMade(const char *path) {
  strncpy(gLink, path, sizeof gLink - 1);
  gLink[sizeof gLink - 1] = '\0';
  gLinkMade = 1;
}

void linkRemoved() { gLinkMade = 0; }

void lineOpen(int fd, bool open) {
  if (fd >= 0 && fd < kLineFds) gLineOpen[fd] = open ? 1 : 0;
}

bool takeRedraw() { return gRedraw.exchange(false); }

void restoreAll() { restoreFromHandler(false); }

void holdEndingSignals(bool hold) {
  // A held signal wakes stopFd(): made here for a program whose signals
  // are otherwise all fatal.
  if (hold && gStopPipe[0] < 0 && pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gStopPipe[0] = gStopPipe[1] = -1;
  }
  gHold = hold ? 1 : 0;
}

int heldSignal() { return gHeld.load(); }

void endBySignal(int signal) {
  // What the handler would have done: nothing may interrupt the way out.
  sigset_t all = handledSet();
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  die(signal);
}

}  // namespace restore
}  // namespace pinpad
