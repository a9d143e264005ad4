// SPDX-License-Identifier: MIT
// A line of line/ served to a host, on a pseudo-terminal standing in for a
// serial line: taken, read and written without waiting, what is unsent
// dropped, and let go; a line that is gone says so by its name.
#include "served_line.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "support/network.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

// What the line reads, once `want` bytes came or 5 s passed.
std::string readFrom(pinpad::ServedLine &line, size_t want) {
  std::string got;
  for (int i = 0; i < 50 && got.size() < want; ++i) {
    const pinpad::WaitItem item = line.waitItem(pinpad::kReadable);
    struct pollfd p = {item.what, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    unsigned char bytes[16];
    size_t n = 99;
    const pinpad::Status read = line.readSome(bytes, sizeof bytes, n);
    EXPECT_TRUE(read.ok()) << read.why();
    got.append(reinterpret_cast<const char *>(bytes), n);
  }
  return got;
}

TEST(ServedLine, ASerialLineIsReadAndWrittenWithoutWaiting) {
  tests::PtyPair pair;
  ASSERT_GE(pair.slave, 0);
  auto line = pinpad::servedLine(pinpad::serialLineName(pair.device, 19200));
  EXPECT_EQ(line->device(), pair.device);
  EXPECT_FALSE(line->madeHere());
  EXPECT_FALSE(line->seesHosts());

  // Before the open, the line is gone, by its name.
  unsigned char cell = 0;
  size_t n = 1;
  pinpad::Status before = line->readSome(&cell, 1, n);
  EXPECT_TRUE(before.isHangUp());
  EXPECT_EQ(before.why(), "the line " + pair.device + " hung up");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(line->writeSome(&cell, 1, n).isHangUp());
  EXPECT_EQ(line->waitItem(pinpad::kReadable).what, pinpad::kNothing);

  ASSERT_TRUE(line->open().ok());
  struct termios during;
  ASSERT_EQ(tcgetattr(pair.slave, &during), 0);
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B19200));

  // Nothing there: no bytes, no failure.
  n = 1;
  EXPECT_TRUE(line->readSome(&cell, 1, n).ok());
  EXPECT_EQ(n, 0u);

  ASSERT_EQ(write(pair.master,
                  "\x02"
                  "1\xff",
                  3),
            3);
  EXPECT_EQ(readFrom(*line, 3),
            "\x02"
            "1\xff");

  const unsigned char command[] = {0x1B, 0x49};
  size_t taken = 0;
  ASSERT_TRUE(line->writeSome(command, 2, taken).ok());
  EXPECT_EQ(taken, 2u);
  char got[2] = {};
  ASSERT_EQ(read(pair.master, got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "\x1bI");
  EXPECT_EQ(line->unread(), 0);
  EXPECT_TRUE(line->takeNotes().empty());

  // What is dropped is what no host read (a pseudo-terminal drops it, or
  // has handed it on already), never what came from the host.
  ASSERT_TRUE(line->writeSome(command, 2, taken).ok());
  ASSERT_EQ(write(pair.master, "\x15", 1), 1);
  line->discardUnread();
  EXPECT_EQ(readFrom(*line, 1), "\x15");

  line->hangUp();
  EXPECT_TRUE(line->readSome(&cell, 1, n).isHangUp());
  EXPECT_EQ(line->waitItem(pinpad::kReadable).what, pinpad::kNothing);
}

// A device server's line that takes nothing more: what waits on this side
// is unread, and said so, and what the server said at the open is a note.
TEST(ServedLine, ALineOnTheNetworkSaysWhatItHasNotSent) {
  std::atomic<bool> done{false};
  tests::StandIn server(
      [&](int, const std::atomic<bool> &stopping) {
        while (!done && !stopping) usleep(5'000);
      },
      4096);
  ASSERT_TRUE(server.ok());
  pinpad::LineName lineName;
  ASSERT_TRUE(pinpad::parseLine(server.address("tcp"), pinpad::LineRules(), lineName).ok());
  auto line = pinpad::servedLine(lineName);
  const pinpad::Status opened = line->open();
  ASSERT_TRUE(opened.ok()) << opened.why();
  EXPECT_EQ(line->device(), server.address("tcp"));
  const std::vector<std::string> notes = line->takeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("plain bytes"), std::string::npos) << notes[0];
  const std::string block(4096, 'x');
  size_t taken = 1;
  for (int i = 0; i < 10000 && taken > 0; ++i) {
    ASSERT_TRUE(
        line->writeSome(reinterpret_cast<const unsigned char *>(block.data()), block.size(), taken)
            .ok());
  }
  EXPECT_EQ(taken, 0u) << "the connection filled";
  EXPECT_GT(line->unread(), 0);
  done = true;
  line->hangUp();
  EXPECT_EQ(line->unread(), 0);
}

// A file of its own, not /dev/null, which another program may hold locked.
TEST(ServedLine, AFailedOpenNamesTheLine) {
  const std::string file = tests::scratchFolder() + "/not-a-line";
  std::ofstream(file) << "x";
  auto line = pinpad::servedLine(pinpad::serialLineName(file));
  const pinpad::Status opened = line->open();
  EXPECT_EQ(opened.code(), pinpad::Status::Code::Failed);
  EXPECT_EQ(opened.why(), "cannot open " + file + ": not a serial line");
}

// On POSIX a served line may be on the network.
TEST(ServedLine, TheRulesOfAServedLine) {
  const pinpad::LineRules rules = pinpad::servedLineRules(19200, true);
  EXPECT_EQ(rules.baud, 19200);
  EXPECT_TRUE(rules.baudGiven);
  EXPECT_EQ(rules.noNetwork, nullptr);
}

}  // namespace
