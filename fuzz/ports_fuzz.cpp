// SPDX-License-Identifier: MIT
// What the system says of a port, as any adapter may make it say: the
// texts a device and the machine hand the ports library (its name, stable
// names, ids, maker, product, serial number, driver, group, user, holders)
// and the facts beside them, through advise, describe and udevRule. The
// first bytes give the facts, the rest the texts, separated by a 0 byte.
// What must hold whatever comes: the listing is printable lines, each fact
// indented; a note is printable; a rule is comments and one line of
// KEY OP "VALUE" pairs, the keys those the library writes, each value
// free of a quote, a backslash, a glob's or a substitution's character,
// anything but printable ASCII, and the ids, serial and name the port's;
// a refusal says why in printable text, and leaves no rule.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ports.h"

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool printable(const std::string &text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::vector<std::string> linesOf(const std::string &text) {
  require(!text.empty() && text.back() == '\n', "text ends its last line");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

void checkRuleLine(const std::string &line, const pinpad::ports::Port &port,
                   const std::string &name) {
  struct Pair {
    std::string key, op, value;
  };
  std::vector<Pair> pairs;
  size_t at = 0;
  while (at < line.size()) {
    Pair p;
    while (at < line.size() && line[at] != '=' && line[at] != '+') p.key += line[at++];
    while (at < line.size() && (line[at] == '=' || line[at] == '+')) p.op += line[at++];
    require(at < line.size() && line[at] == '"', "a value opens with a quote");
    const size_t close = line.find('"', ++at);
    require(close != std::string::npos, "a value closes with a quote");
    p.value = line.substr(at, close - at);
    at = close + 1;
    if (at < line.size()) {
      require(line.compare(at, 2, ", ") == 0, "pairs are separated by a comma");
      at += 2;
    }
    for (char c : p.value) {
      require(c >= 0x20 && c <= 0x7e, "a value is printable ASCII");
      require(std::string("\"\\*?[]|$%").find(c) == std::string::npos,
              "a value holds no quote, backslash, glob or substitution");
    }
    pairs.push_back(p);
  }
  std::vector<std::string> want = {"SUBSYSTEM==tty", "ATTRS{idVendor}==" + port.vid,
                                   "ATTRS{idProduct}==" + port.pid};
  if (!port.serial.empty()) want.push_back("ATTRS{serial}==" + port.serial);
  for (const char *rest :
       {"SYMLINK+=", "GROUP=dialout", "MODE=0660", "ENV{ID_MM_DEVICE_IGNORE}=1"}) {
    want.push_back(rest);
  }
  want[want.size() - 4] += name;
  const bool ftdi = port.vid == "0403" || port.driver == "ftdi_sio";
  if (ftdi) want.push_back("ATTR{device/latency_timer}=1");
  require(pairs.size() == want.size(), "the rule has the pairs the library writes");
  for (size_t i = 0; i < pairs.size(); ++i) {
    require(pairs[i].key + pairs[i].op + pairs[i].value == want[i], "each pair as written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  pinpad::ports::Port port;
  const uint8_t facts = data[0];
  port.kind = static_cast<pinpad::ports::Kind>(facts & 3);
  port.access.known = facts & 4;
  port.access.mayOpen = facts & 8;
  port.access.inGroup = facts & 16;
  port.access.memberAfterLogin = facts & 32;
  port.modemManagerIgnores = facts & 64;
  port.latencyTimerMs = static_cast<int>(data[1]) - 1;
  pinpad::ports::Services services;
  services.modemManagerPid = data[2] & 1 ? 812 : 0;
  services.brlttyPid = data[2] & 2 ? 640 : 0;
  const int holders = data[2] >> 5;

  std::vector<std::string> texts(14);
  size_t field = 0;
  for (size_t i = 3; i < size && field < texts.size(); ++i) {
    if (data[i] == 0) {
      ++field;
    } else {
      texts[field] += static_cast<char>(data[i]);
    }
  }
  port.device = texts[0];
  if (!texts[1].empty()) port.stableNames = {texts[1], texts[2]};
  port.vid = texts[3];
  port.pid = texts[4];
  port.maker = texts[5];
  port.product = texts[6];
  port.serial = texts[7];
  port.driver = texts[8];
  port.description = texts[9];
  port.access.group = texts[10];
  port.access.user = texts[11];
  for (int i = 0; i < holders; ++i) port.holders.push_back({100 + i, texts[12]});
  const std::string name = texts[13].empty() ? "pinpad" : texts[13];

  pinpad::ports::advise(port, services);
  for (const std::string &note : port.notes) require(printable(note), "a note is printable");

  const std::vector<std::string> block = linesOf(pinpad::ports::describe(port));
  for (size_t i = 0; i < block.size(); ++i) {
    require(printable(block[i]), "a line of the listing is printable");
    if (i > 0) require(block[i].compare(0, 2, "  ") == 0, "a fact is indented");
  }

  std::string rule = "stale";
  const pinpad::Status made = pinpad::ports::udevRule(port, name, rule);
  if (!made) {
    require(rule.empty(), "a refusal leaves no rule");
    require(!made.why().empty() && printable(made.why()), "a refusal says why, printably");
    return 0;
  }
  require(pinpad::ports::validRuleName(name), "a rule gives only a valid name");
  int ruleLines = 0;
  for (const std::string &line : linesOf(rule)) {
    require(printable(line), "a line of the rule is printable");
    if (!line.empty() && line[0] == '#') continue;
    ++ruleLines;
    checkRuleLine(line, port, name);
  }
  require(ruleLines == 1, "a rule is one line");
  return 0;
}
