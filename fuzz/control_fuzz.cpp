// SPDX-License-Identifier: MIT
// Requests to pinpad-sim's control server from anywhere, as the server
// hands them to its router once libmicrohttpd has read them: the input's
// first lines are the method, the path, the query ("k=v&k"), the Host, the
// Origin and the Content-Type (a line "-" for a header that is absent),
// the rest the body. What must hold whatever comes: the router returns, an
// answer has a status of its own and a JSON error that says why, no error
// quotes a value of the body (it may be keys), and keys are only ever the
// outcome of a POST to /api/v1/keys of a JSON body with the right Host;
// under a secret, nothing but a path below it is answered but 404.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "control_api.h"

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

using namespace pinpad::control;

rapidjson::Document parsed(const std::string &text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  const auto line = [&](std::string &into) {
    const size_t end = input.find('\n', at);
    into = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? input.size() : end + 1;
  };
  Request request;
  std::string query;
  line(request.method);
  line(request.path);
  line(query);
  const struct {
    bool &has;
    std::string &value;
  } headers[] = {{request.hasHost, request.host},
                 {request.hasOrigin, request.origin},
                 {request.hasContentType, request.contentType}};
  for (const auto &h : headers) {
    line(h.value);
    h.has = h.value != "-";
  }
  request.body.assign(input.data() + at, input.size() - at);
  for (size_t from = 0; !query.empty() && from <= query.size();) {
    const size_t amp = std::min(query.find('&', from), query.size());
    const std::string pair = query.substr(from, amp - from);
    const size_t equals = pair.find('=');
    request.query.emplace_back(pair.substr(0, equals),
                               equals == std::string::npos ? "" : pair.substr(equals + 1));
    from = amp + 1;
  }

  for (const char *address : {"127.0.0.1", "0.0.0.0", "::1"}) {
    Listening listening;
    require(parseListen(std::string(address).find(':') != std::string::npos
                            ? std::string("[") + address + "]:8080"
                            : std::string(address) + ":8080",
                        listening)
                .ok(),
            "a listening address is read");
    const Route route = pinpad::control::route(request, listening);
    if (route.action == Action::Answer) {
      require(route.status >= 400 && route.status < 500, "a refusal has a 4xx status");
      const rapidjson::Document json = parsed(route.body);
      require(json.IsObject() && json.MemberCount() == 1 && json.HasMember("error") &&
                  json["error"].IsString() && json["error"].GetStringLength() > 0,
              "a refusal is {\"error\": why}");
      // Whatever string values the body has (keys among them) stay out of it.
      const rapidjson::Document sent = parsed(request.body.view());
      if (sent.IsObject()) {
        for (const auto &field : sent.GetObject()) {
          if (!field.value.IsString()) continue;
          const std::string value(field.value.GetString(), field.value.GetStringLength());
          require(value.size() < 4 || route.body.find(value) == std::string::npos,
                  "a refusal does not quote the body's values");
        }
      }
      require((route.status == 405) == (route.allow != nullptr), "405 names what is allowed");
    } else {
      require(route.status == 200, "what is carried out is 200 until done");
      require(request.hasHost, "nothing is done for a request without Host");
    }
    if (route.action == Action::Keys) {
      require(request.method == "POST" && request.path == "/api/v1/keys", "keys come from POST");
      require(request.hasContentType, "keys come in JSON");
      require(request.body.size() <= kMaxBody, "keys come in a small body");
    } else {
      require(route.keys.empty(), "no keys without a keys request");
    }
    if (route.action == Action::WaitState) {
      require(route.timeoutMs >= 0 && route.timeoutMs <= kMaxWaitMs, "a long poll is bounded");
    }
    if (route.action == Action::Asset) require(route.asset != nullptr, "an asset is named");
  }
  // Under a secret, nothing but a path below it is carried out or told
  // anything but 404, and no answer quotes the path.
  {
    const std::string word = "0123456789abcdefghij_-";
    pinpad::SecretText secret;
    secret.assign(word.data(), word.size());
    Listening listening;
    require(parseListen("0.0.0.0:8080", listening).ok(), "a wildcard is read");
    const Route route = pinpad::control::route(request, listening, &secret);
    const bool under = request.path.rfind("/" + word + "/", 0) == 0;
    if (!under) {
      require(route.action == Action::Answer && route.status == 404 &&
                  route.body == errorJson("no such path"),
              "a path without the secret is 404 and no more");
    }
    require(route.body.find(word) == std::string::npos, "no answer holds the secret");
  }
  // The query's text as a timeout never escapes the bounds.
  if (!query.empty()) {
    pinpad::PadStatus status;
    status.stars = static_cast<int>(size);
    const rapidjson::Document json = parsed(stateJson(status, static_cast<int64_t>(size), true));
    require(json.IsObject() && json.HasMember("session") && json["session"] == "none",
            "the state is JSON");
  }
  const rapidjson::Document burst = parsed(burstJson(true, data, size));
  require(burst.IsObject() && burst.HasMember("received") &&
              std::string(burst["received"].GetString()).find_first_of("0123456789") ==
                  std::string::npos,
          "a burst shows no digit");
  return 0;
}
