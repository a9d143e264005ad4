// SPDX-License-Identifier: MIT
#include "line_name.h"

#include <memory>

namespace pinpad {
namespace {

// The scheme of an address such as rfc2217://HOST:PORT, or "" when `text`
// has none: a letter and then at least one more letter, digit, + - or .,
// before "://". One letter is a Windows drive, not a scheme.
std::string schemeOf(const std::string &text) {
  const size_t mark = text.find("://");
  if (mark == std::string::npos || mark < 2) return "";
  for (size_t i = 0; i < mark; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && (i == 0 || (!digit && c != '+' && c != '-' && c != '.'))) return "";
  }
  return text.substr(0, mark);
}

// The address after the scheme; the reason alone when it is none.
Status addressOf(const std::string &scheme, const std::string &rest, net::Address &address) {
  // Past an IPv6 address's brackets, which have their own check: a path, a
  // query or a fragment, as a URL would have them.
  const size_t bracket = !rest.empty() && rest[0] == '[' ? rest.find(']') : 0;
  if (rest.find_first_of("/?#", bracket == std::string::npos ? 0 : bracket) != std::string::npos) {
    return Status::refused("no options in a network line's address: give " + scheme +
                           "://HOST:PORT");
  }
  const Status parsed = net::parseAddress(rest, address);
  return parsed ? parsed : Status::refused(parsed.why());
}

}  // namespace

Status noTlsFiles(const LineRules &rules);

namespace {

// --ca, --cert and --key, which only a +tls line can use: refused on
// another, where they would be ignored while the person believes the line
// is checked against them.
Status tlsSettingsOf(const LineRules &rules, bool tls, net::TlsSettings &settings) {
  if (!tls) return noTlsFiles(rules);
  if (rules.cert.empty() != rules.key.empty()) {
    return Status::refused("--cert and --key go together: the certificate and its private key");
  }
  settings.on = true;
  settings.ca = rules.ca;
  settings.cert = rules.cert;
  settings.key = rules.key;
  return Status();
}

}  // namespace

Status noTlsFiles(const LineRules &rules) {
  if (rules.ca.empty() && rules.cert.empty() && rules.key.empty()) return Status();
  return Status::refused(
      "--ca, --cert and --key are for the TLS lines, rfc2217+tls:// and tcp+tls://");
}

int serialSpeedIndex(long baud) {
  for (int i = 0; i < kSerialSpeedCount; ++i) {
    if (kSerialSpeeds[i] == baud) return i;
  }
  return -1;
}

std::string LineSettings::text() const {
  return std::to_string(baud) + " baud " + std::to_string(dataBits) + static_cast<char>(parity) +
         std::to_string(stopBits);
}

LineName serialLineName(const std::string &device, long baud) {
  LineName lineName;
  lineName.name = device;
  lineName.settings.baud = baud;
  return lineName;
}

Status parseLine(const std::string &text, const LineRules &rules, LineName &lineName) {
  const std::string scheme = schemeOf(text);
  if (scheme.empty()) {
    net::TlsSettings none;
    const Status settings = tlsSettingsOf(rules, false, none);
    if (!settings) return settings;
    lineName = serialLineName(text, rules.baud);
    return Status();
  }
  if (rules.noNetwork != nullptr) return Status::refused(rules.noNetwork);
  LineName network = serialLineName(text, rules.baud);
  const bool tls = scheme == "rfc2217+tls" || scheme == "tcp+tls";
  if (scheme == "rfc2217" || scheme == "rfc2217+tls") {
    network.kind = LineName::Kind::Rfc2217;
  } else if (scheme == "tcp" || scheme == "tcp+tls") {
    network.kind = LineName::Kind::Tcp;
  } else {
    return Status::refused("--port " + text +
                           ": only rfc2217:// and tcp:// reach a line on the network, or "
                           "rfc2217+tls:// and tcp+tls:// inside TLS");
  }
  const Status address = addressOf(scheme, text.substr(scheme.size() + 3), network.address);
  if (!address) return address.within("--port " + text + ": ");
  if (network.kind == LineName::Kind::Tcp && rules.baudGiven) {
    return Status::refused("--baud goes with a serial line or rfc2217://: over " + scheme +
                           ":// the speed is the server's");
  }
  if (tls && !net::tlsAvailable()) {
    // The build's own words for it, where how to get TLS is known.
    std::unique_ptr<net::TlsSession> none;
    return Status::refused("--port " + text + ": " +
                           net::makeTlsSession(net::TlsSettings(), none).why());
  }
  const Status settings = tlsSettingsOf(rules, tls, network.tls);
  if (!settings) return settings;
  lineName = std::move(network);
  return Status();
}

}  // namespace pinpad
