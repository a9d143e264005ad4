// SPDX-License-Identifier: MIT
// Telnet as the tests of the network line write it: bytes by their
// values, shown in hex, and the command bytes by name.
#ifndef TESTS_TOOLS_TELNET_BYTES_H
#define TESTS_TOOLS_TELNET_BYTES_H

#include <cstdio>
#include <initializer_list>
#include <string>

namespace telnet_bytes {

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string hex(const std::string &raw) {
  std::string out;
  for (unsigned char c : raw) {
    char cell[4];
    std::snprintf(cell, sizeof cell, "%02X ", c);
    out += cell;
  }
  return out;
}

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254,
              NOP = 241;

}  // namespace telnet_bytes

#endif
