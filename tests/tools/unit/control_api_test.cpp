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

// Under a secret every path is below it, and the rest is 404 before the
// request is looked at any further (a Host that would be 403 among them);
// with it, the rules of the root hold as they are.
TEST(ControlRouter, PathsUnderASecret) {
  pinpad::control::Listening l;
  ASSERT_TRUE(pinpad::control::parseListen("0.0.0.0:8080", l));
  const std::string word = "0123456789abcdefABCDEF-_";  // 24 characters
  pinpad::SecretText secret;
  secret.assign(word.data(), word.size());
  using pinpad::control::Action;
  const struct {
    std::string method, path, host;
    Action action;
    int status;
  } cases[] = {
      {"GET", "/" + word + "/api/v1/state", "10.0.0.2:8080", Action::State, 200},
      {"HEAD", "/" + word + "/api/v1/events", "10.0.0.2:8080", Action::Events, 200},
      {"GET", "/" + word + "/", "10.0.0.2:8080", Action::Asset, 200},
      {"GET", "/" + word + "/keypad.js", "10.0.0.2:8080", Action::Asset, 200},
      {"GET", "/" + word + "/api/v1/state", "pad.example:8080", Action::Answer, 403},
      {"PUT", "/" + word + "/api/v1/state", "10.0.0.2:8080", Action::Answer, 405},
      {"GET", "/" + word + "/nothing", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/" + word + "//api/v1/state", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/" + word, "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/api/v1/state", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "//" + word + "/api/v1/state", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/" + word.substr(0, 23) + "/api/v1/state", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/" + word + "x/api/v1/state", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/" + word.substr(0, 23) + "x/api/v1/state", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/x" + word.substr(1) + "/api/v1/state", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/api/v1/state/" + word + "/", "10.0.0.2:8080", Action::Answer, 404},
      {"GET", "/" + word + "/", "pad.example:8080", Action::Answer, 403},
      // Without the secret, not even the Host is looked at.
      {"GET", "/api/v1/state", "pad.example:8080", Action::Answer, 404},
  };
  for (const auto &c : cases) {
    pinpad::control::Request r;
    r.method = c.method;
    r.path = c.path;
    r.hasHost = true;
    r.host = c.host;
    const pinpad::control::Route route = pinpad::control::route(r, l, &secret);
    EXPECT_EQ(route.action, c.action) << c.path;
    if (route.action == Action::Answer) {
      EXPECT_EQ(route.status, c.status) << c.path << " " << route.body;
      EXPECT_EQ(route.body.find(word.substr(0, 8)), std::string::npos) << c.path;
    }
  }
  // A keys request without the secret is not read at all.
  pinpad::control::Request keys;
  keys.method = "POST";
  keys.path = "/api/v1/keys";
  keys.hasHost = keys.hasContentType = true;
  keys.host = "10.0.0.2:8080";
  keys.contentType = "application/json";
  keys.body.assign("{\"keys\":\"12\"}", 13);
  EXPECT_EQ(pinpad::control::route(keys, l, &secret).status, 404);
  keys.path = "/" + word + "/api/v1/keys";
  EXPECT_EQ(pinpad::control::route(keys, l, &secret).action, Action::Keys);
  // With it, another site's page may not type, as at the root.
  keys.hasOrigin = true;
  keys.origin = "http://pad.example";
  EXPECT_EQ(pinpad::control::route(keys, l, &secret).status, 403);
  keys.origin = "http://10.0.0.2:8080";
  EXPECT_EQ(pinpad::control::route(keys, l, &secret).action, Action::Keys);
}

TEST(ControlRouter, SecretsAndLoopback) {
  const auto text = [](const std::string &s) {
    pinpad::SecretText t;
    t.assign(s.data(), s.size());
    return t;
  };
  std::string longest;
  for (int i = 0; i < 128; ++i) longest += "aZ9-_"[i % 5];
  for (const std::string &good : {std::string(22, 'a'), longest}) {
    EXPECT_TRUE(pinpad::control::checkSecret(text(good))) << good;
  }
  for (const std::string &bad :
       {std::string(21, 'a'), longest + "a", std::string(21, 'a') + "=",
        std::string(21, 'a') + ".", std::string(21, 'a') + "/", std::string(21, 'a') + "~",
        std::string(21, 'a') + "\xb2", std::string(21, 'a') + std::string(1, '\0'),
        std::string(21, 'a') + "\n"}) {
    EXPECT_FALSE(pinpad::control::checkSecret(text(bad))) << bad;
  }
  const pinpad::SecretText secret = text("abcdefghijklmnopqrstuvwxyz");
  const struct {
    std::string given;
    bool same;
  } guesses[] = {{"abcdefghijklmnopqrstuvwxyz", true},
                 {"abcdefghijklmnopqrstuvwxy", false},
                 {"abcdefghijklmnopqrstuvwxyza", false},
                 {"bbcdefghijklmnopqrstuvwxyz", false},
                 {"abcdefghijklmnopqrstuvwxyZ", false},
                 {std::string("abcdefghijklmnopqrstuvwxy") + '\0', false},
                 {"", false}};
  for (const auto &g : guesses) {
    EXPECT_EQ(pinpad::control::sameSecret(g.given.data(), g.given.size(), secret), g.same)
        << g.given;
  }
  const struct {
    const char *listen;
    bool loopback;
  } addresses[] = {{"8080", true},          {"127.0.0.1:8080", true},  {"127.255.3.4:8080", true},
                   {"[::1]:8080", true},    {"0.0.0.0:8080", false},   {"[::]:8080", false},
                   {"128.0.0.1:8080", false}, {"10.1.2.3:8080", false}, {"[::2]:8080", false},
                   {"[::ffff:127.0.0.1]:8080", false}, {"[fe80::1]:8080", false}};
  for (const auto &a : addresses) {
    pinpad::control::Listening l;
    ASSERT_TRUE(pinpad::control::parseListen(a.listen, l)) << a.listen;
    EXPECT_EQ(pinpad::control::isLoopback(l), a.loopback) << a.listen;
  }
}

}  // namespace
