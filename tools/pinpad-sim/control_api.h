// SPDX-License-Identifier: MIT
// What pinpad-sim's control server answers, apart from the sockets: each
// request is checked (its Host, its Origin, its body) and routed here, and
// the server only carries out what the route says. The JSON it writes is
// built here too. Nothing here blocks, and no answer holds a key.
#ifndef PINPAD_SIM_CONTROL_API_H
#define PINPAD_SIM_CONTROL_API_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "key_text.h"
#include "panel.h"
#include "status.h"

namespace pinpad {
namespace control {

// A request's body, at most (a keys request is far smaller).
constexpr size_t kMaxBody = 4096;
// A long poll's time-out: the default, and the longest.
constexpr long kDefaultWaitMs = 30000, kMaxWaitMs = 300000;

// The address the server listens on, as the Host of a request must name it.
struct Listening {
  std::string address;    // numeric: "127.0.0.1", "::1", "0.0.0.0"
  bool any = false;       // a wildcard: any address of the machine's
  unsigned port = 0;
};

// Writes "127.0.0.1:8080" or "[::1]:8080".
std::string hostOf(const Listening &listening);

// Whether the address is one of the machine's own loopback ones
// (127.0.0.0/8, ::1), which only its own users reach: there the port is
// served without a secret unless one is given.
bool isLoopback(const Listening &listening);

// A secret of the control port: 22 to 128 characters of A-Z a-z 0-9 - _,
// which a URL carries as they are. 22 such characters hold 128 bits.
constexpr size_t kMinSecret = 22, kMaxSecret = 128;
// Refused, saying why but quoting none of it, when it is none.
Status checkSecret(const SecretText &secret);
// Whether `given` is `secret`, in a time that depends on their lengths
// alone: nothing of how much of it a guess had right is told by the time
// it takes to refuse it.
bool sameSecret(const char *given, size_t length, const SecretText &secret);
// Whether `path` is under `secret`, its first segment ("/SECRET/..."):
// nothing else of a request is looked at before this has held, so that
// every other path, whatever it asks, has the answer of a path not served.
bool underSecret(const char *path, size_t length, const SecretText &secret);

// Reads --control's value, "[ADDRESS:]PORT": ADDRESS numeric (IPv6 in
// brackets) or "localhost", 127.0.0.1 when left out; PORT 0 to 65535.
// Refused, naming the option, when it is none.
Status parseListen(const std::string &text, Listening &into);

struct Request {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> query;
  // The headers that matter; `has...` false when absent.
  bool hasHost = false, hasOrigin = false, hasContentType = false;
  std::string host, origin, contentType;
  SecretText body;
};

enum class Action {
  Answer,     // `status` and `body` as they are
  State,      // the state now
  WaitState,  // the state once its session is `until`, or 408 after `timeoutMs`
  Keys,       // `keys` typed on the pad: {"sent": N}, or 409 with no session
  Events,     // an event stream
  Asset,      // a file of the keypad page
};

struct Asset {
  const char *path;
  const char *type;
  const unsigned char *bytes;
  size_t size;
};
// The page's files, compiled in; nullptr for any other path.
const Asset *findAsset(const std::string &path);

struct Route {
  Action action = Action::Answer;
  int status = 200;
  std::string body;             // for Answer: the error's JSON
  const char *allow = nullptr;  // for 405: the methods the path takes
  PadSession until = PadSession::None;
  long timeoutMs = 0;
  SecretText keys;
  const Asset *asset = nullptr;
};

// With a `secret`, every path is under it ("/SECRET/api/v1/state",
// "/SECRET/" for the page) and any other is 404, before anything else of
// the request is looked at; without one the paths are at the root.
Route route(const Request &request, const Listening &listening,
            const SecretText *secret = nullptr);

// {"error": why}
std::string errorJson(const std::string &why);
// The state object, `msLeft` counted from `nowMs`; with `playing`, the
// scenario's step and line too.
std::string stateJson(const PadStatus &status, int64_t nowMs, bool playing);
// {"received": "ESC I"} or {"sent": "STX * *"}: bytes by byteNames().
std::string burstJson(bool fromHost, const unsigned char *bytes, size_t length);
const char *sessionWord(PadSession session);

}  // namespace control
}  // namespace pinpad

#endif
