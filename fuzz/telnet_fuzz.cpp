// SPDX-License-Identifier: MIT
// What a server sends a network line, and the addresses a command line
// gives it. The first byte chooses: even, the rest is the server's bytes,
// fed to the telnet codec in pieces whose sizes the next bytes give; odd,
// the rest is HOST:PORT. What must hold whatever comes: no more data comes
// out than went in, the answers stay within their budget however the
// server asks, a subnegotiation body is never longer than the codec keeps,
// a short write of the data escaped is counted in whole bytes (a 0xFF cut
// from its double among them),
// and an address is taken only with a host and a port from 1 to 65535.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "socket.h"
#include "telnet.h"

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void address(const std::string &text) {
  pinpad::net::Address a;
  const pinpad::Status parsed = pinpad::net::parseAddress(text, a);
  if (!parsed) {
    require(!parsed.why().empty(), "a refusal says why");
    return;
  }
  require(parsed.why().empty(), "no reason for an address taken");
  require(!a.host.empty(), "an address has a host");
  const long port = std::strtol(a.port.c_str(), nullptr, 10);
  require(port >= 1 && port <= 65535, "a port from 1 to 65535");
}

void server(const uint8_t *data, size_t size) {
  using pinpad::telnet::Codec;
  Codec codec([](unsigned char, const std::string &body, bool) {
    require(body.size() <= Codec::kMostBody, "a body is bounded");
  });
  for (unsigned char option : {0, 3, 44}) {
    codec.askOurs(option);
    codec.askTheirs(option);
  }
  const size_t asked = codec.answers().size();
  size_t at = 0, in = 0, out = 0;
  std::vector<unsigned char> piece;
  while (at < size) {
    const size_t length = 1 + data[at++] % 64;
    piece.assign(data + at, data + (at + length < size ? at + length : size));
    at += piece.size();
    in += piece.size();
    const size_t data = codec.take(piece.data(), piece.size(), piece.data());
    out += data;
    require(out <= in, "no more data than came in");
    // That data going out escaped, cut short anywhere: what counts as sent
    // is what went whole, and a 0xFF is cut from its double at most.
    std::string escaped;
    pinpad::telnet::escape(piece.data(), data, escaped);
    const size_t sent = escaped.empty() ? 0 : piece.size() % (escaped.size() + 1);
    bool cut = false;
    const size_t taken = pinpad::telnet::escapedSent(piece.data(), data, sent, cut);
    std::string whole;
    pinpad::telnet::escape(piece.data(), taken, whole);
    require(taken <= data && whole.size() == sent + (cut ? 1 : 0),
            "a short write is counted whole");
    require(!cut || piece[taken - 1] == pinpad::telnet::kIac, "only a 0xFF is cut");
  }
  // Each option, each side: its budget of three-byte answers at most.
  require(codec.answers().size() <= asked + 256 * 2 * 3 * Codec::kAnswers, "answers are bounded");
  require(codec.answers().size() % 3 == 0, "answers are whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 1) {
    address(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
  } else {
    server(data + 1, size - 1);
  }
  return 0;
}
