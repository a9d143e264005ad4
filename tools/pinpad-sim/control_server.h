// SPDX-License-Identifier: MIT
// pinpad-sim --control: the pad served on a local HTTP port (libmicrohttpd,
// its own polling thread over epoll). It is the pad's panel: the pad shows
// it each change and burst, and takes from it the keys posted to
// /api/v1/keys, on the pad's own thread.
//
// No request that waits holds a thread: a long poll, a keys request that
// waits for the pad and an event stream with nothing to send are suspended
// connections, and one watcher thread wakes them when the pad changes, when
// their time is up, or when their client has gone. The watcher also drops
// a connection whose request is not whole in time, however it trickles.
//
// Bounded everywhere: connections (past the limit a request is answered
// 503, never dropped unsaid), event streams, a request's headers and body,
// what an event stream whose reader does not read may hold, and how long
// an idle or half-sent request is kept.
#ifndef PINPAD_SIM_CONTROL_SERVER_H
#define PINPAD_SIM_CONTROL_SERVER_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control_api.h"
#include "panel.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace pinpad {
namespace control {

// Connections served at once; a request on any past them is answered 503.
constexpr unsigned kMaxConnections = 1024;
// Past those, room to say 503; further clients wait in the system's queue.
constexpr unsigned kSpareConnections = 128;
constexpr unsigned kMaxStreams = 128;
// A connection with nothing coming or going for this long is closed.
constexpr unsigned kIdleSeconds = 5;
// A request must be whole (headers and body) this long after its
// connection opened or the previous answer went.
constexpr int kRequestMs = 5000;
// A request's header block, at most: past it 431.
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxStreamBacklog = 64 * 1024;
// How long a keys request waits for the pad to take its keys.
constexpr int kKeysWaitMs = 3000;
// An event stream with nothing to say sends a comment this often, and
// tells its reader to come back after kRetryMs once it is cut.
constexpr int kKeepAliveMs = 15000;
constexpr int kRetryMs = 1000;

class Server : public Panel {
 public:
  struct Settings {
    Listening listening;
    // Why keys posted are refused (409) whatever the session: the pad
    // sends keys of its own, or none; "" when they are typed.
    std::string noTyping;
    bool playing = false;  // the state shows the scenario's step and line
  };

  Server() = default;
  ~Server() override { stop(); }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Failed, saying where it could not listen and why. With a `secret`,
  // it serves under it alone (route()); it is kept until stop(), and
  // wiped then.
  Status start(const Settings &settings, SecretText secret = SecretText());
  // "http://127.0.0.1:PORT/", the port the system gave for 0, or
  // "http://0.0.0.0:PORT/SECRET/": to be printed, and nowhere else.
  SecretText url() const;
  // The URL without its secret, "(under a secret)" after it: what a trace
  // may say.
  std::string where() const;
  // Ends every stream and wait and closes the port; the pad's keys
  // requests are answered first.
  void stop();

  void show(const PadStatus &status) override;
  void passed(bool fromHost, const unsigned char *bytes, size_t length) override;
  int keysFd() const override { return wake_[0]; }
  void takeKeys(const Taker &take) override;

 private:
  struct Slot;
  struct Waiter;
  struct Pending;
  struct Stream;

  friend struct Glue;

  int respond(MHD_Connection *connection, Pending &pending, const char *url, const char *method);
  int answerWaited(MHD_Connection *connection, Pending &pending);
  int events(MHD_Connection *connection, bool head);
  // Under mutex_, once its connection is suspended: `waiter` waits to be
  // woken, at `deadline` (nowMs(); 0 never) at the latest.
  void park(Waiter &waiter, int64_t deadline);
  // Under mutex_: takes `waiter` out of the suspended, for `resume`.
  void wake(Waiter &waiter, std::vector<MHD_Connection *> &resume);
  static void resumeAll(const std::vector<MHD_Connection *> &resume);
  void watch();
  void nudgeWatcher();
  std::string stateNow() const;  // under mutex_
  void broadcast(const std::string &json, std::vector<MHD_Connection *> &resume);  // under mutex_

  Settings settings_;
  SecretText secret_;  // empty: none
  MHD_Daemon *daemon_ = nullptr;
  int listen_ = -1;
  int wake_[2] = {-1, -1};     // keys wait for the pad
  int watcher_[2] = {-1, -1};  // the watcher has more to watch
  std::thread watcherThread_;
  unsigned maxConnections_ = kMaxConnections;

  mutable std::mutex mutex_;
  PadStatus status_;
  bool shown_ = false;  // the pad has shown its state
  bool stopping_ = false;
  uint64_t eventId_ = 0;
  unsigned open_ = 0;
  uint64_t nextId_ = 0;
  std::set<Slot *> slots_;
  std::set<Stream *> streams_;
  std::map<uint64_t, Waiter *> suspended_;
  std::vector<Pending *> requests_;  // keys the pad has yet to take
};

}  // namespace control
}  // namespace pinpad

#endif
