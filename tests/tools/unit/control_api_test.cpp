// SPDX-License-Identifier: MIT
// The control server's router alone, with no server around it: which Host
// passes, the state object, and the bodies it refuses.
#include "control_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The router alone, on addresses a test should not listen on: which Host
// passes on a wildcard and on IPv6.
TEST(ControlRouter, HostsOnAWildcardAndOnIpv6) {
  using pinpad::control::Listening;
  const auto status = [](const char *listen, const char *host) {
    Listening l;
    const pinpad::Status parsed = pinpad::control::parseListen(listen, l);
    EXPECT_TRUE(parsed) << parsed.why();
    pinpad::control::Request r;
    r.method = "GET";
    r.path = "/api/v1/state";
    r.hasHost = true;
    r.host = host;
    const pinpad::control::Route route = pinpad::control::route(r, l);
    return route.action == pinpad::control::Action::Answer ? route.status : 200;
  };
  const struct {
    const char *listen, *host;
    int status;
  } cases[] = {
      {"0.0.0.0:8080", "192.168.1.5:8080", 200},  // any address of the machine's
      {"0.0.0.0:8080", "localhost:8080", 200},
      {"0.0.0.0:8080", "pad.example:8080", 403},  // but never a name
      {"0.0.0.0:8080", "192.168.1.5:8081", 403},
      {"[::]:8080", "[fe80::1]:8080", 200},
      {"[::1]:8080", "[::1]:8080", 200},
      {"[::1]:8080", "[0:0::1]:8080", 200},  // the same address written otherwise
      {"[::1]:8080", "[::2]:8080", 403},
      {"[::1]:8080", "::1:8080", 403},
      {"127.0.0.1:80", "127.0.0.1", 200},  // the default port left out
      {"127.0.0.1:8080", "127.0.0.1", 403},
      {"localhost:8080", "127.0.0.1:8080", 200},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(status(c.listen, c.host), c.status) << c.listen << " " << c.host;
  }
}

// The state as JSON, from the status the pad shows: what is unknown or
// not running is null, and a scenario adds its step and line.
TEST(ControlRouter, TheStateObject) {
  pinpad::PadStatus status;
  EXPECT_EQ(pinpad::control::stateJson(status, 1000, false),
            R"({"session":"none","command":null,"stars":0,"msLeft":null,"hosts":null,)"
            R"("exchanges":0})");
  status.session = pinpad::PadSession::Entry;
  status.command = "entry";
  status.stars = 3;
  status.entryEndsAtMs = 61000;
  status.hosts = 2;
  status.exchanges = 7;
  status.step = 4;
  status.line = 9;
  EXPECT_EQ(pinpad::control::stateJson(status, 1000, true),
            R"({"session":"entry","command":"entry","stars":3,"msLeft":60000,"hosts":2,)"
            R"("exchanges":7,"step":4,"line":9})");
  // Past its end an entry has no time left, never less.
  EXPECT_NE(pinpad::control::stateJson(status, 99000, false).find(R"("msLeft":0,)"),
            std::string::npos);
}

// A body past the limit is refused whatever the path, before anything is
// read of it (the server drops a longer one as it comes).
// Bodies the keys are not taken from: refused, and no answer quotes what
// the client may have meant for keys, wherever in the body it put them.
TEST(ControlRouter, RefusedBodiesNameNoneOfTheirKeys) {
  pinpad::control::Listening l;
  ASSERT_TRUE(pinpad::control::parseListen("8080", l));
  const struct {
    const char *body, *says;
  } cases[] = {
      {R"({"97531": ""})", "unknown field"},
      {R"({"97531\r": true})", "unknown field"},
      {R"({"keys": "1", "97531": 1})", "unknown field"},
      {R"({"97531", "keys": "1"})", "malformed JSON"},
      {R"({"keys": "97531\\q"})", "unknown escape"},
      {R"({"keys": "97531\udc00"})", "lone surrogate"},
      {R"({"keys": "\udc0097531"})", "lone surrogate"},
      {R"({"keys": "97531\ud800"})", "malformed JSON"},
  };
  for (const auto &c : cases) {
    pinpad::control::Request r;
    r.method = "POST";
    r.path = "/api/v1/keys";
    r.hasHost = r.hasContentType = true;
    r.host = "127.0.0.1:8080";
    r.contentType = "application/json";
    r.body.assign(c.body, strlen(c.body));
    const pinpad::control::Route route = pinpad::control::route(r, l);
    EXPECT_EQ(route.status, 400) << c.body << route.body;
    EXPECT_NE(route.body.find(c.says), std::string::npos) << c.body << route.body;
    EXPECT_EQ(route.body.find("9753"), std::string::npos) << c.body << route.body;
  }
}

TEST(ControlRouter, ALargeBodyIsRefusedOnEveryPath) {
  pinpad::control::Listening l;
  ASSERT_TRUE(pinpad::control::parseListen("8080", l));
  for (const char *path : {"/api/v1/keys", "/api/v1/state", "/"}) {
    pinpad::control::Request r;
    r.method = "POST";
    r.path = path;
    r.hasHost = r.hasContentType = true;
    r.host = "127.0.0.1:8080";
    r.contentType = "application/json";
    const std::string big = "{\"keys\":\"" + std::string(5000, '1') + "\"}";
    r.body.assign(big.data(), big.size());
    EXPECT_EQ(pinpad::control::route(r, l).status, 413) << path;
  }
}

}  // namespace
