// SPDX-License-Identifier: MIT
// Many pads and many hosts at once, as at a site with a row of terminals:
// simulators with keys of their own, each driven by a host through many
// exchanges in a row, whole PINs and both key-by-key sessions. Every result
// must be what the keys give, and no simulator may grow in open files or
// memory after its first exchange. LOAD_PADS and LOAD_EXCHANGES make a
// larger run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/tools.h"

namespace {

int setting(const char *name, int otherwise) {
  const char *value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : otherwise;
}

struct PadUnderLoad {
  std::string keyText;  // as --keys takes it
  std::string pinOut, keysOut;
  std::unique_ptr<tests::Sim> sim;
  int filesAfterFirst = -1, filesAtEnd = -1;
  long memoryAfterFirst = -1, memoryAtEnd = -1;
  std::vector<std::string> wrong;
};

// Digits with the clear keys (comma, caret, BS) among them, and what the
// host must say of them.
void makeKeys(std::mt19937 &random, PadUnderLoad &pad) {
  const int length = 4 + static_cast<int>(random() % 9);
  int sinceClear = 0;
  std::string names;
  for (int i = 0; i < length; ++i) {
    const unsigned roll = random() % 10;
    const char *name = "*";
    if (roll == 0) {
      pad.keyText += ",", name = "comma", sinceClear = 0;
    } else if (roll == 1) {
      pad.keyText += "^", name = "caret", sinceClear = 0;
    } else if (roll == 2) {
      pad.keyText += "\\b", name = "BS", sinceClear = 0;
    } else {
      pad.keyText += static_cast<char>('0' + random() % 10);
      ++sinceClear;
    }
    names += std::string(names.empty() ? "" : " ") + name;
  }
  pad.pinOut = "PIN entered: " + std::to_string(sinceClear) + " character" +
               (sinceClear == 1 ? "" : "s") + " " + std::string(sinceClear, '*') + "\n";
  pad.keysOut = names + " CR\n";
}

void drive(PadUnderLoad &pad, int exchanges) {
  const pid_t simPid = pad.sim->process->pid();
  for (int i = 0; i < exchanges; ++i) {
    std::vector<std::string> args = {"--port", pad.sim->device};
    std::string want = pad.pinOut;
    if (i % 3 == 1) args.push_back("keys");
    if (i % 3 == 2) args.insert(args.end(), {"keys", "--open", "2"});
    if (i % 3 != 0) want = pad.keysOut;
    const tests::Finished run = tests::runHost(args);
    if (run.status != 0 || run.out != want) {
      pad.wrong.push_back("exchange " + std::to_string(i) + ": exit " + std::to_string(run.status) +
                          ", " + run.out + run.err);
    }
    if (i == 0) {
      pad.filesAfterFirst = tests::openFiles(simPid);
      pad.memoryAfterFirst = tests::residentKb(simPid);
    }
  }
  pad.filesAtEnd = tests::openFiles(simPid);
  pad.memoryAtEnd = tests::residentKb(simPid);
}

TEST(Load, ManyPadsAndHostsAtOnce) {
  if (tests::emulated()) GTEST_SKIP() << "hundreds of programs under an emulator";
  const int pads = setting("LOAD_PADS", 16);
  const int exchanges = setting("LOAD_EXCHANGES", 100);
  std::mt19937 random(20261223);
  std::vector<PadUnderLoad> all(static_cast<size_t>(pads));
  for (PadUnderLoad &pad : all) {
    makeKeys(random, pad);
    pad.sim = std::make_unique<tests::Sim>(
        std::vector<std::string>{"--keys", pad.keyText, "--delay", "0"});
    ASSERT_FALSE(pad.sim->device.empty()) << pad.sim->process->err();
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> hosts;
  for (PadUnderLoad &pad : all) hosts.emplace_back(drive, std::ref(pad), exchanges);
  for (std::thread &h : hosts) h.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d pads x %d exchanges in %.1f s (%.0f exchanges a second)\n", pads, exchanges,
              seconds, pads * exchanges / seconds);
  for (const PadUnderLoad &pad : all) {
    EXPECT_TRUE(pad.wrong.empty())
        << pad.keyText << ": " << pad.wrong.size() << " wrong, first " << pad.wrong.front();
    EXPECT_EQ(pad.filesAtEnd, pad.filesAfterFirst) << pad.keyText;
#ifndef TOOLS_SANITIZED
    // A sanitizer's allocator keeps what was freed for a while.
    EXPECT_EQ(pad.memoryAtEnd, pad.memoryAfterFirst) << pad.keyText;
#endif
  }
  std::printf("simulator memory after the first exchange and at the end (kB):");
  for (const PadUnderLoad &pad : all) {
    std::printf(" %ld/%ld", pad.memoryAfterFirst, pad.memoryAtEnd);
  }
  std::printf("\n");
  for (PadUnderLoad &pad : all) {
    pad.sim->process->signal(SIGTERM);
    EXPECT_TRUE(pad.sim->process->finish(5000));
    EXPECT_EQ(pad.sim->process->exitCode(), 0);
  }
}

}  // namespace
