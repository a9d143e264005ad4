// SPDX-License-Identifier: MIT
// pinpad-sim --control: the pad served on a local HTTP port (libmicrohttpd),
// a thread per connection. It is the pad's panel: the pad shows it each
// change and burst, and takes from it the keys posted to /api/v1/keys, on
// the pad's own thread; every HTTP thread only waits on the server's lock.
//
// Bounded everywhere: connections, event streams, a request's headers and
// body, what an event stream whose reader does not read may hold, and how
// long an idle or half-sent request is kept.
#ifndef PINPAD_SIM_CONTROL_SERVER_H
#define PINPAD_SIM_CONTROL_SERVER_H

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "control_api.h"
#include "panel.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace pinpad {
namespace control {

constexpr unsigned kMaxConnections = 192;
constexpr unsigned kMaxStreams = 128;
constexpr unsigned kIdleSeconds = 5;
constexpr size_t kMaxStreamBacklog = 64 * 1024;
// How long a keys request waits for the pad to take its keys.
constexpr int kKeysWaitMs = 3000;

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

  bool start(const Settings &settings, std::string &error);
  // "http://127.0.0.1:PORT/", the port the system gave for 0.
  std::string url() const;
  // Ends every stream and wait and closes the port; the pad's keys
  // requests are answered first.
  void stop();

  void show(const PadStatus &status) override;
  void passed(bool fromHost, const unsigned char *bytes, size_t length) override;
  int keysFd() const override { return wake_[0]; }
  void takeKeys(const Taker &take) override;

 private:
  struct Stream;
  struct KeysRequest;
  struct Pending;

  friend struct Glue;

  int respond(MHD_Connection *connection, Pending &pending, const char *url, const char *method);
  int events(MHD_Connection *connection);
  int keys(MHD_Connection *connection, Route &route);
  int waitState(MHD_Connection *connection, const Route &route);
  std::string stateNow() const;  // under mutex_
  void broadcast(const std::string &event);  // under mutex_

  Settings settings_;
  MHD_Daemon *daemon_ = nullptr;
  int listen_ = -1;
  int wake_[2] = {-1, -1};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PadStatus status_;
  bool stopping_ = false;
  std::list<Stream *> streams_;
  std::deque<KeysRequest *> requests_;
};

}  // namespace control
}  // namespace pinpad

#endif
