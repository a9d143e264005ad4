// SPDX-License-Identifier: MIT
#include "control_api.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace pinpad {
namespace control {
namespace {

constexpr const char *kSessionWords[] = {"none", "entry", "keys"};

bool numericAddress(const std::string &text, bool &v6) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return v6 = false, true;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return v6 = true, true;
  return false;
}

bool isAny(const std::string &address) { return address == "0.0.0.0" || address == "::"; }

// A port from "0" to "65535", digits only.
bool portOf(const std::string &text, unsigned &port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  port = static_cast<unsigned>(value);
  return true;
}

// "name", "name:port", "[v6]" or "[v6]:port", split; false when malformed.
bool splitHost(const std::string &text, std::string &name, std::string &port, bool &bracketed) {
  bracketed = !text.empty() && text[0] == '[';
  if (bracketed) {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    name = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (rest.empty()) return port.clear(), true;
    if (rest[0] != ':') return false;
    port = rest.substr(1);
    return true;
  }
  const size_t colon = text.find(':');
  if (colon != text.rfind(':')) return false;  // IPv6 must be in brackets
  name = text.substr(0, colon);
  port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  return colon == std::string::npos || !port.empty();
}

// Whether a request's Host names this server: its own address, or
// localhost, at its port. A name that rebinds to 127.0.0.1 never passes.
// On a wildcard any address literal of the machine's passes, but still no
// name.
bool ourHost(const std::string &host, const Listening &l) {
  std::string name, port;
  bool bracketed = false;
  if (!splitHost(host, name, port, bracketed)) return false;
  unsigned number = 80;
  if (!port.empty() && !portOf(port, number)) return false;
  if (number != l.port) return false;
  if (!bracketed && strcasecmp(name.c_str(), "localhost") == 0) return true;
  bool v6 = false;
  if (!numericAddress(name, v6) || v6 != bracketed) return false;
  if (l.any) return true;
  // The same address however it is written ("::1" and "0::1").
  unsigned char a[16], b[16];
  const int family = v6 ? AF_INET6 : AF_INET;
  return inet_pton(family, name.c_str(), a) == 1 && inet_pton(family, l.address.c_str(), b) == 1 &&
         memcmp(a, b, v6 ? 16 : 4) == 0;
}

Route answer(int status, const std::string &why) {
  Route r;
  r.status = status;
  r.body = errorJson(why);
  return r;
}

Route notAllowed(const char *allow) {
  Route r = answer(405, std::string("this path takes ") + allow + " only");
  r.allow = allow;
  return r;
}

// {"keys": "..."} and nothing else, read as it is parsed, in the body's
// own buffer: no tree is made and no copy of a string, and the one string
// is moved out and wiped where it was.
class KeysReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, KeysReader> {
 public:
  SecretText keys;
  Status refused;  // the first thing refused of the body

  // Whatever is not named below: a number, true, false, null, an array.
  bool Default() { return wrongType(); }
  bool String(const char *value, rapidjson::SizeType length, bool) {
    char *text = const_cast<char *>(value);
    if (depth_ != 1 || !inKeys_) {
      wipeBytes(text, length);
      return wrongType();
    }
    // RapidJSON takes a lone low surrogate ("\udc00") for a character of
    // its own, and writes it as bytes no UTF-8 text holds; a lone high one
    // it refuses. Both are refused.
    for (rapidjson::SizeType i = 0; i + 1 < length; ++i) {
      if (static_cast<unsigned char>(text[i]) == 0xed &&
          (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0xa0) {
        wipeBytes(text, length);
        return fail("\"keys\" holds a lone surrogate");
      }
    }
    keys.assign(text, length);
    wipeBytes(text, length);
    inKeys_ = false;
    seen_ = true;
    return true;
  }
  bool StartObject() {
    if (depth_ != 0) return wrongType();
    ++depth_;
    return true;
  }
  bool Key(const char *name, rapidjson::SizeType length, bool) {
    // The field is not named back: a client that mixed up the name and the
    // value ({"1234": ""}) would see its keys in the answer.
    // Compared where it lies, with no copy of it left in freed memory.
    if (length != 4 || memcmp(name, "keys", 4) != 0) {
      return fail("an unknown field: it takes \"keys\" only");
    }
    if (seen_) return fail("\"keys\" is given more than once");
    inKeys_ = true;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (!seen_) return fail("no \"keys\" in the object");
    return true;
  }

 private:
  bool fail(const std::string &why) {
    if (refused) refused = Status::refused(why);
    return false;
  }
  bool wrongType() {
    return fail(depth_ == 0 ? "the body must be an object {\"keys\": \"...\"}"
                            : "\"keys\" must be a string");
  }

  int depth_ = 0;
  bool inKeys_ = false, seen_ = false;
};

bool jsonType(const std::string &type) {
  const std::string media = type.substr(0, type.find(';'));
  size_t end = media.find_last_not_of(" \t");
  return end != std::string::npos && strncasecmp(media.c_str(), "application/json", end + 1) == 0 &&
         end + 1 == sizeof "application/json" - 1;
}

// Parsed in place, in a copy of the body's own that is wiped as it goes:
// the library makes no copy of a string of its own.
template <typename Handler>
rapidjson::ParseResult parseInPlace(const SecretText &text, Handler &handler) {
  SecretText body;
  body.append(text);
  // RapidJSON 1.1 checks a UTF-8 sequence by taking all the bytes its
  // first byte announces, past the end of the text if it ends there: the
  // end is NUL for as long as the longest sequence.
  for (int i = 0; i < 3; ++i) body.append('\0');
  rapidjson::Reader parser;
  rapidjson::InsituStringStream stream(body.edit());
  return parser.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                      rapidjson::kParseValidateEncodingFlag>(stream, handler);
}

Route keysRoute(const Request &request) {
  if (!request.hasContentType || !jsonType(request.contentType)) {
    return answer(415, "the body must be JSON (Content-Type: application/json)");
  }
  if (request.body.view().find('\0') != std::string::npos) {
    return answer(400, "malformed JSON: the body holds a NUL byte");
  }
  // Whether it is JSON at all comes first, whatever it holds: a body cut
  // short is malformed, even where what came of it is of a wrong type.
  rapidjson::BaseReaderHandler<> anything;
  const rapidjson::ParseResult wellFormed = parseInPlace(request.body, anything);
  if (wellFormed.IsError()) {
    // The library's words, which quote nothing of the body.
    return answer(400, std::string("malformed JSON at byte ") +
                           std::to_string(wellFormed.Offset()) + ": " +
                           rapidjson::GetParseError_En(wellFormed.Code()));
  }
  KeysReader reader;
  parseInPlace(request.body, reader);
  if (!reader.refused) return answer(400, reader.refused.why());
  Route r;
  const Status keys = parseKeyText(reader.keys, r.keys);
  if (!keys) return answer(400, "\"keys\": " + keys.why());
  r.action = Action::Keys;
  return r;
}

Route stateRoute(const Request &request) {
  Route r;
  r.action = Action::State;
  bool until = false, timeout = false;
  r.timeoutMs = kDefaultWaitMs;
  for (const auto &arg : request.query) {
    if (arg.first == "until" && !until) {
      until = true;
      bool known = false;
      for (size_t s = 0; s < 3; ++s) {
        if (arg.second == kSessionWords[s]) {
          r.until = static_cast<PadSession>(s);
          known = true;
        }
      }
      if (!known) return answer(400, "until takes none, entry or keys");
    } else if (arg.first == "timeout" && !timeout) {
      timeout = true;
      char *end = nullptr;
      errno = 0;
      const long ms = std::strtol(arg.second.c_str(), &end, 10);
      if (arg.second.empty() || arg.second[0] == '-' || arg.second[0] == '+' || *end != '\0' ||
          errno != 0 || ms > kMaxWaitMs) {
        return answer(400, "timeout takes a whole number of ms from 0 to " +
                               std::to_string(kMaxWaitMs));
      }
      r.timeoutMs = ms;
    } else {
      return answer(400, "the state takes until and timeout, each once");
    }
  }
  if (timeout && !until) return answer(400, "timeout is for until");
  if (until) r.action = Action::WaitState;
  return r;
}

}  // namespace

std::string hostOf(const Listening &l) {
  const bool v6 = l.address.find(':') != std::string::npos;
  return (v6 ? "[" + l.address + "]" : l.address) + ":" + std::to_string(l.port);
}

bool isLoopback(const Listening &l) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, l.address.c_str(), bytes) == 1) return bytes[0] == 127;
  static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, l.address.c_str(), bytes) == 1 &&
         memcmp(bytes, loopback6, sizeof bytes) == 0;
}

Status checkSecret(const SecretText &secret) {
  const Status refused =
      Status::refused("a secret is one line of " + std::to_string(kMinSecret) + " to " +
                      std::to_string(kMaxSecret) + " characters of A-Z, a-z, 0-9, - and _");
  if (secret.size() < kMinSecret || secret.size() > kMaxSecret) return refused;
  for (size_t i = 0; i < secret.size(); ++i) {
    const unsigned char c = secret[i];
    if (!(isalnum(c) && c < 0x80) && c != '-' && c != '_') return refused;
  }
  return Status();
}

bool sameSecret(const char *given, size_t length, const SecretText &secret) {
  // Every byte of the secret is looked at, whatever came before; a guess
  // shorter than it is compared with NULs past its end.
  unsigned char differ = length == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    const unsigned char g = i < length ? static_cast<unsigned char>(given[i]) : 0;
    differ |= static_cast<unsigned char>(g ^ secret[i]);
  }
  return differ == 0;
}

Status parseListen(const std::string &text, Listening &into) {
  std::string name, port;
  bool bracketed = false;
  const Status none = Status::refused(
      "--control takes [ADDRESS:]PORT: a port from 0 to 65535, after a numeric address "
      "(an IPv6 one in brackets) or localhost");
  if (!splitHost(text, name, port, bracketed)) return none;
  if (port.empty() && !bracketed) {
    std::swap(name, port);  // a port alone
    name = "127.0.0.1";
  }
  if (!portOf(port, into.port)) return none;
  if (!bracketed && strcasecmp(name.c_str(), "localhost") == 0) name = "127.0.0.1";
  bool v6 = false;
  if (!numericAddress(name, v6) || v6 != bracketed) return none;
  into.address = name;
  into.any = isAny(name);
  return Status();
}

bool underSecret(const char *path, size_t length, const SecretText &secret) {
  // No copy of it is made: it may hold the secret.
  const void *slash = length > 1 ? memchr(path + 1, '/', length - 1) : nullptr;
  if (length == 0 || path[0] != '/' || slash == nullptr) return false;
  return sameSecret(path + 1, static_cast<size_t>(static_cast<const char *>(slash) - path) - 1,
                    secret);
}

Route route(const Request &request, const Listening &listening, const SecretText *secret) {
  std::string under;
  if (secret != nullptr) {
    // The secret is the path's first segment, or the path names nothing:
    // the answer is the one any path not served has, which neither echoes
    // the path nor tells a guess from a path that never was.
    if (!underSecret(request.path.data(), request.path.size(), *secret))
      return answer(404, "no such path");
    under = request.path.substr(request.path.find('/', 1));
  }
  if (!request.hasHost) return answer(400, "the request has no Host");
  if (!ourHost(request.host, listening)) {
    return answer(403, "the Host is not this server's address or localhost");
  }
  if (request.body.size() > kMaxBody) {
    return answer(413, "the body is larger than " + std::to_string(kMaxBody) + " bytes");
  }
  const std::string &path = secret != nullptr ? under : request.path;
  // What a GET reads, a HEAD reads too, but for the body.
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (path == "/api/v1/state") {
    if (!get) return notAllowed("GET, HEAD");
    return stateRoute(request);
  }
  if (path == "/api/v1/events") {
    if (!get) return notAllowed("GET, HEAD");
    if (!request.query.empty()) return answer(400, "the events take no query");
    Route r;
    r.action = Action::Events;
    return r;
  }
  if (path == "/api/v1/keys") {
    if (request.method != "POST") return notAllowed("POST");
    // A page of another site in the same browser must not type.
    if (request.hasOrigin && strcasecmp(request.origin.c_str(),
                                        ("http://" + request.host).c_str()) != 0) {
      return answer(403, "a request from another site's page");
    }
    if (!request.query.empty()) return answer(400, "the keys take no query");
    return keysRoute(request);
  }
  if (const Asset *asset = findAsset(path)) {
    if (!get) return notAllowed("GET, HEAD");
    Route r;
    r.action = Action::Asset;
    r.asset = asset;
    return r;
  }
  return answer(404, "no such path");
}

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void put(JsonWriter &w, const char *key, const std::string &value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string text(const rapidjson::StringBuffer &buffer) {
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string errorJson(const std::string &why) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  put(w, "error", why);
  w.EndObject();
  return text(buffer);
}

const char *sessionWord(PadSession session) {
  return kSessionWords[static_cast<size_t>(session)];
}

std::string stateJson(const PadStatus &s, int64_t nowMs, bool playing) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  put(w, "session", sessionWord(s.session));
  w.Key("command");
  s.command != nullptr ? w.String(s.command) : w.Null();
  w.Key("stars");
  w.Int(s.stars);
  w.Key("msLeft");
  s.entryEndsAtMs != 0 ? w.Int64(std::max<int64_t>(0, s.entryEndsAtMs - nowMs)) : w.Null();
  w.Key("hosts");
  s.hosts >= 0 ? w.Int(s.hosts) : w.Null();
  w.Key("exchanges");
  w.Uint64(s.exchanges);
  if (playing) {
    w.Key("step");
    w.Int64(s.step);
    w.Key("line");
    w.Int64(s.line);
  }
  w.EndObject();
  return text(buffer);
}

std::string burstJson(bool fromHost, const unsigned char *bytes, size_t length) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  put(w, fromHost ? "received" : "sent", byteNames(bytes, length));
  w.EndObject();
  return text(buffer);
}

}  // namespace control
}  // namespace pinpad
