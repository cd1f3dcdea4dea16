// The copy receiver and the files already in its receive folder: what a sender can learn of
// them, the answers about a held file and their bound, the files this receive made
// itself, links, and the order in which a file reaches the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "net/handlers/CopyRules.h"
#include "net/handlers/CopyScript.h"

using namespace copytest;
using net::Message;

namespace {

const std::string kFinal = "/recv/photos/a.jpg";
const std::string kTemp = "/recv/photos/.tmp.a.jpg";

}  // namespace

// A sender may name any file of the receive folder. Run against two different secrets of the
// same length, the receiver says exactly the same things: the sender learns sizes and the
// resume point, never a value it could test guesses against. Each attack is several
// connections of one receive, as the receiver's own retries would make them.
TEST(CopyRecv, ASenderLearnsNothingOfTheReceiversFilesButSizesAndTheResumePoint) {
  struct Case {
    std::string what;
    std::string where;  // the secret's name
    int64_t secretSize;
    int32_t mode;  // fingerprint mode asked for; -1: the receiver's own comparison
    std::vector<int64_t> announced;
  };
  const std::vector<int64_t> growing = {8, 16, 24, 32, 40, 48, 56, 64, 72};
  const std::vector<Case> cases = {
      {"nine connections, Xor64", kFinal, 58, 0, growing},
      {"nine connections, Fletcher64", kFinal, 58, 1, growing},
      {"nine connections, SHA-256", kFinal, 58, 2, growing},
      {"a temporary file under one step", kTemp, 58, 0, {58, 64}},
      {"a held copy longer than the file", kTemp, MB10 + 58, 0, {MB10}},
      {"the receiver's comparison, a wrong guess", kFinal, 58, -1, {58, 58, 58}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<int8_t>> said[2];
    for (int run = 0; run < 2; ++run) {
      const std::string secret = pattern(static_cast<size_t>(c.secretSize), 7 + run);
      auto memory = std::make_shared<net::ReceiveMemory>();
      for (int64_t size : c.announced) {
        RecvWorld w("/home/alice/photos", memory);
        w.files.addFile(c.where, secret);
        w.accept();
        net::FileCreate file = announce("photos", "a.jpg", size, 0, std::max(c.mode, 0));
        if (c.mode < 0) file = receiverCompares(file);
        w.send(file);
        if (c.mode < 0) w.send(senderStep(pattern(static_cast<size_t>(size), 99), size, size));
        for (const Frame& f : w.take())
          said[run].push_back(std::vector<int8_t>(f.bytes.begin(), f.bytes.end()));
        EXPECT_TRUE(w.files.content(c.where) == secret) << "nothing written";
        connectionGone(w);
      }
    }
    EXPECT_EQ(said[0], said[1]);
  }
}

namespace {

// One engine's receive folder and answer table, met by one connection after another (each of
// its own receive, as retries and other tickets would make them).
struct Engine {
  Engine() { disk.addDir("/recv"); }
  void connection(const std::string& requested, const std::function<void(RecvWorld&)>& play) {
    RecvWorld w(requested);
    w.ctx.answers = &answers;
    w.files = disk;
    w.accept();
    w.take();
    play(w);
    connectionGone(w);
    disk = w.files;
  }

  FakeFiles disk;
  net::HeldAnswers answers;
};

// Announces secrets/NAME with the size of `content` in the receiver's comparison and guesses
// that content: the resume point answered, or -1 when the receiver says it holds nothing.
int64_t guess(RecvWorld& w, const std::string& name, const std::string& content) {
  const int64_t size = static_cast<int64_t>(content.size());
  w.send(receiverCompares(announce("secrets", name, size)));
  const std::vector<Frame> held = w.take();
  if (held.size() != 1u) return -3;
  EXPECT_EQ(held[0].as<net::FileAck>().fingerprintLength, 0);
  const int64_t length = held[0].as<net::FileAck>().bytesWritten;
  if (length == 0) return -1;
  w.send(senderStep(content, length, length, "secrets", name));  // one step: these files are small
  const std::vector<Frame> out = w.take();
  return out.empty() ? -2 : out.back().as<net::FileAck>().bytesWritten;
}

// A file (not) written first on the same connection: the sender sends something, it does not
// only ask.
void writeDummy(RecvWorld& w, const std::string& name) {
  const net::FileCreate dummy = receiverCompares(announce("secrets", name, 1, 1));
  w.send(dummy);
  w.send(decide(dummy, 0));
  w.sendData("d", 0);
  w.take();
}

const std::string kPin = "/recv/secrets/pin.txt", kPinTemp = "/recv/secrets/.tmp.pin.txt";
const std::string kSecret = "PIN=4821\n";

}  // namespace

// The receiver's comparison answers whether a guess of a held file is right at most twice per
// file, counted against the file itself across connections, receives and requested paths, until
// this side writes into it or completes it. A final-name file of another size than announced,
// and any held file once the table is full, get the same answer as a file that is not there.
TEST(CopyRecv, TheReceiversComparisonAnswersAboutAHeldFileTwiceUntilItIsWritten) {
  enum class After { Leave, Decide };  // after the answer: go, or take the resume point and go
  struct Guess {
    std::string content;
    After after;
    int64_t answer;  // -1: nothing held, as for a file that is not there
    bool renamed = false, dummyFirst = false;
  };
  struct Case {
    std::string what, where;
    std::vector<Guess> guesses;
    bool tableFull = false;
  };
  const std::string wrong = "PIN=0000\n";
  const std::vector<Case> cases = {
      {"a final-name file", kPin, {{wrong, After::Leave, 0}, {wrong, After::Leave, 0}, {kSecret, After::Leave, -1}}},
      {"renamed path and a dummy file between guesses",
       kPin,
       {{wrong, After::Leave, 0, true, true},
        {wrong, After::Leave, 0, false, true},
        {kSecret, After::Leave, -1, true, true}}},
      {"a temporary file, cut at the resume point",
       kPinTemp,
       {{kSecret, After::Decide, 9}, {wrong, After::Leave, 0}, {wrong, After::Leave, 0}, {wrong, After::Leave, -1}}},
      {"a whole final-name file that matches is complete",
       kPin,
       {{kSecret, After::Decide, 9}, {wrong, After::Leave, 0}, {wrong, After::Leave, 0}, {wrong, After::Leave, -1}}},
      {"a final-name file of another size", kPin, {{"PIN=482", After::Leave, -1}, {kSecret + "x", After::Leave, -1}}},
      {"no room in the table", kPin, {{kSecret, After::Leave, -1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine engine;
    engine.disk.addFile(c.where, kSecret);
    for (uint64_t i = 0; c.tableFull && i < net::HeldAnswers::MAX_FILES; ++i) {
      uv_stat_t other{};
      other.st_dev = 99;
      other.st_ino = i;
      ASSERT_TRUE(engine.answers.take(other));
    }
    for (size_t i = 0; i < c.guesses.size(); ++i) {
      const Guess& g = c.guesses[i];
      SCOPED_TRACE(i);
      engine.connection(g.renamed ? "/home/mallory/other/secrets" : "/home/mallory/secrets", [&](RecvWorld& w) {
        if (g.dummyFirst) writeDummy(w, "dummy" + std::to_string(i));
        const int64_t answer = guess(w, "pin.txt", g.content);
        EXPECT_EQ(answer, g.answer);
        if (g.after == After::Decide) w.send(decide(receiverCompares(announce("secrets", "pin.txt", 9)), answer));
        EXPECT_EQ(w.ctx.closeReason, "");
      });
    }
    // A temporary file that is not held is received again from its start.
    if (c.where == kPin) {
      EXPECT_TRUE(engine.disk.content(kPin) == kSecret) << "what was guessed at is as it was";
    }
  }
}

// A hostile sender guesses a held PIN over 12 connections, renaming the requested path and
// writing a dummy file before each guess: at most two answers, and nothing learnt of it.
TEST(CopyRecv, AGuessingSenderLearnsNothingOfAHeldFile) {
  Engine engine;
  engine.disk.addFile(kPin, kSecret);
  int answers = 0;
  int64_t learnt = 0;
  for (int i = 0; i < 12; ++i) {
    char attempt[24];
    std::snprintf(attempt, sizeof attempt, "PIN=%04d\n", i == 5 ? 4821 : 1000 + i);
    engine.connection("/home/mallory/try" + std::to_string(i) + "/secrets", [&](RecvWorld& w) {
      writeDummy(w, "dummy" + std::to_string(i));
      const int64_t answer = guess(w, "pin.txt", attempt);
      if (answer >= 0) ++answers;
      learnt = std::max(learnt, answer);
    });
  }
  std::printf("guessing run: 12 connections, %d answers, %lld bytes learnt\n", answers,
              static_cast<long long>(learnt));
  EXPECT_LE(answers, net::HeldAnswers::MAX_ANSWERS);
  EXPECT_EQ(learnt, 0) << "the sixth guess was right";
  EXPECT_TRUE(engine.disk.content(kPin) == kSecret);
}

// Of a final-name file, only one this receive completed itself, unchanged since, is compared in
// the plain exchange: a retry after it finds it whole and writes nothing.
TEST(CopyRecv, AFileThisReceiveCompletedIsComparedUnderItsFinalNameNextTime) {
  const std::string source = pattern(3 * CHUNK);
  const net::FileCreate file = announce("photos", "a.jpg", 3 * CHUNK, 0, 2);
  struct Case {
    std::string what;
    bool sameReceive, touched;
    int64_t held;
  };
  for (const Case& c : {Case{"completed by this receive", true, false, 3 * CHUNK},
                        Case{"by another receive", false, false, 0}, Case{"changed since", true, true, 0}}) {
    SCOPED_TRACE(c.what);
    auto memory = std::make_shared<net::ReceiveMemory>();
    RecvWorld first("/home/alice/photos", memory);
    first.accept();
    first.send(file);
    first.send(decide(file, 0));
    first.sendData(source, 0);
    ASSERT_TRUE(first.files.content(kFinal) == source);

    RecvWorld again("/home/alice/photos", c.sameReceive ? memory : nullptr);
    again.files = first.files;
    if (c.touched) again.files.touch(kFinal);
    again.accept();
    again.take();
    again.send(file);
    const std::vector<Frame> out = again.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].as<net::FileAck>().bytesWritten, c.held);
    if (c.held == 0) continue;
    again.files.changed.clear();
    again.send(decide(file, c.held));
    EXPECT_TRUE(again.files.changed.empty()) << "whole already: nothing written";
    EXPECT_EQ(again.ctx.closeReason, "");
  }
}

// A link under the temporary name would carry the data outside the receive folder: it is
// removed. A link under the final name is no copy of the file, in either exchange; the rename
// replaces the link itself. What the links point to is never touched.
TEST(CopyRecv, LinksAreNeitherComparedNorWrittenThrough) {
  const std::string source = pattern(2 * CHUNK), outside = "/elsewhere/secret", secret = pattern(2 * CHUNK, 5);
  struct Case {
    std::string what, link;
    bool ours;
  };
  for (const Case& c : {Case{"temporary name, plain exchange", kTemp, false},
                        Case{"temporary name, receiver's comparison", kTemp, true},
                        Case{"final name, plain exchange", kFinal, false},
                        Case{"final name, receiver's comparison", kFinal, true}}) {
    SCOPED_TRACE(c.what);
    RecvWorld w;
    w.files.addFile(outside, secret);
    w.files.addDir("/recv/photos");
    w.files.addLink(c.link, outside);
    w.accept();
    w.take();
    net::FileCreate file = announce("photos", "a.jpg", 2 * CHUNK, 0, 2);
    if (c.ours) file = receiverCompares(file);
    w.send(file);
    const std::vector<Frame> out = w.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].as<net::FileAck>().bytesWritten, 0) << "nothing held";
    w.send(decide(file, 0));
    w.sendData(source, 0);
    EXPECT_EQ(w.ctx.closeReason, "");
    EXPECT_TRUE(w.files.content(outside) == secret);
    EXPECT_FALSE(w.files.isLink(kFinal));
    EXPECT_TRUE(w.files.content(kFinal) == source);
  }
}

// The data reaches the disk before the final name, and the rename before the final ack; the
// folder made for the file is in its parent on the disk before that too.
TEST(CopyRecv, DataAndRenameReachTheDiskBeforeTheFileIsAcknowledged) {
  RecvWorld w;
  const std::string source = pattern(CHUNK);
  const net::FileCreate file = announce("photos", "a.jpg", CHUNK);
  w.accept();
  w.send(file);
  w.send(decide(file, 0));
  w.take();
  w.ctx.deliverFrame(writeFrame(0, source));
  size_t journalAtAck = 0;
  for (int i = 0; i < 100 && journalAtAck == 0; ++i) {
    w.files.completeOne();
    w.ctx.drain();
    if (!w.take().empty()) journalAtAck = w.files.journal.size();
  }
  EXPECT_EQ(w.files.journal, (std::vector<std::string>{"flushFolder /recv", "flush " + kTemp,
                                                       "rename " + kTemp + " " + kFinal, "flushFolder /recv/photos"}));
  EXPECT_EQ(journalAtAck, 4u);
}

// What the receiver compared may change before it writes after it: a temporary file that went or
// was replaced, one that shrank below the resume point, a final-name file that changed before or
// while its prefix is copied, or before a whole one is acknowledged. Each ends the copy to be
// tried again, with nothing acknowledged and no file lengthened with zeros. Unchanged, each is
// resumed; a whole final-name file this receive did not make is on the disk before its ack.
TEST(CopyRecv, AHeldCopyThatChangedAfterTheComparisonIsNeverWrittenAfter) {
  // A final-name file is compared only whole; its prefix is copied when a later step differs.
  const std::string small = pattern(3 * CHUNK);
  const std::string large = pattern(2 * MB10 + CHUNK);
  std::string largeHeld = large;
  largeHeld.back() ^= 1;
  struct Case {
    std::string what, held;
    int64_t heldLength;
    int64_t resume;
    std::function<void(FakeFiles&)> change;
    int requestsBefore;  // of the resume point's, completed before the change
    std::string reason;  // "" when the file arrives
  };
  const std::vector<Case> cases = {
      {"temporary file unchanged", kTemp, 2 * CHUNK, 2 * CHUNK, nullptr, 0, ""},
      {"temporary file gone", kTemp, 2 * CHUNK, 2 * CHUNK, [](FakeFiles& f) { f.erase(kTemp); }, 0,
       "photos/.tmp.a.jpg"},
      {"temporary file replaced", kTemp, 2 * CHUNK, 2 * CHUNK,
       [&](FakeFiles& f) { f.addFile(kTemp, small.substr(0, 2 * CHUNK)); }, 0, "photos/.tmp.a.jpg"},
      {"temporary file shorter than the resume point", kTemp, 2 * CHUNK, 2 * CHUNK,
       [](FakeFiles& f) { f.resize(kTemp, CHUNK); }, 0, "photos/.tmp.a.jpg"},
      {"final-name prefix unchanged", kFinal, 2 * MB10 + CHUNK, 2 * MB10, nullptr, 0, ""},
      {"final-name file changed before its prefix is copied", kFinal, 2 * MB10 + CHUNK, 2 * MB10,
       [](FakeFiles& f) { f.touch(kFinal); }, 0, "photos/a.jpg"},
      {"final-name file changed while its prefix is copied", kFinal, 2 * MB10 + CHUNK, 2 * MB10,
       [](FakeFiles& f) { f.touch(kFinal); }, 4, "photos/a.jpg"},
      {"whole final-name file unchanged", kFinal, 3 * CHUNK, 3 * CHUNK, nullptr, 0, ""},
      {"whole final-name file changed", kFinal, 3 * CHUNK, 3 * CHUNK, [](FakeFiles& f) { f.touch(kFinal); }, 0,
       "photos/a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool isLarge = c.heldLength > MB10;
    const std::string& source = isLarge ? large : small;
    const net::FileCreate file = receiverCompares(announce("photos", "a.jpg", static_cast<int64_t>(source.size())));
    RecvWorld w;
    w.files.addFile(c.held, (isLarge ? largeHeld : source).substr(0, static_cast<size_t>(c.heldLength)));
    w.accept();
    w.send(file);
    for (int64_t end = std::min(MB10, c.heldLength);; end = std::min(end + MB10, c.heldLength)) {
      w.send(senderStep(source, end, c.heldLength));
      if (end == c.heldLength) break;
    }
    ASSERT_EQ(w.take().back().as<net::FileAck>().bytesWritten, c.resume) << "the answer";
    w.ctx.deliver(decide(file, c.resume));
    for (int i = 0; i < c.requestsBefore; ++i) w.files.completeOne();
    if (c.change) c.change(w.files);
    const std::string before = w.files.has(c.held) ? w.files.content(c.held) : "";
    w.files.journal.clear();
    w.settle();
    if (c.reason.empty()) {
      w.sendData(source, c.resume);
      EXPECT_EQ(w.ctx.closeReason, "");
      EXPECT_TRUE(w.files.content(kFinal) == source);
      if (c.resume == 3 * CHUNK && c.held == kFinal) {
        EXPECT_EQ(w.files.journal, (std::vector<std::string>{"flush " + kFinal, "flushFolder /recv/photos"}));
      }
      continue;
    }
    EXPECT_TRUE(w.take().empty()) << "nothing acknowledged";
    EXPECT_EQ(w.ctx.closeReason, "the held file changed: " + c.reason);
    EXPECT_FALSE(w.handler->failedForGood());
    EXPECT_TRUE((w.files.has(c.held) ? w.files.content(c.held) : "") == before) << "the held copy is left as it is";
    EXPECT_TRUE(c.held == kTemp || !w.files.has(kTemp) || w.files.sizeOf(kTemp) <= c.resume);
  }
}

// What a receive remembers of its files costs a bounded amount whatever the sender announces:
// past the bound a file counts as not held, and is received again whole.
TEST(CopyRecv, WhatAReceiveRemembersIsBounded) {
  std::string folder = "photos";
  for (int i = 0; i < 15; ++i) folder += "/" + std::string(250, static_cast<char>('a' + i));
  const std::string dir = "/recv/" + folder;
  auto name = [](int i) { return std::string(240, 'n') + std::to_string(i); };
  const size_t entry = dir.size() + 1 + name(0).size() + 2;

  // The files this receive completed, by their final names.
  net::ReceiveMemory memory;
  uv_stat_t stats{};
  stats.st_ino = 7;
  const size_t kept = net::ReceiveMemory::MAX_COMPLETED_BYTES / (entry + net::ReceiveMemory::ENTRY_BYTES);
  for (size_t i = 0; i <= kept; ++i) memory.complete(dir + "/" + name(static_cast<int>(i)), stats);
  EXPECT_LE(memory.completedBytes, net::ReceiveMemory::MAX_COMPLETED_BYTES);
  EXPECT_TRUE(memory.completedHere(dir + "/" + name(0), stats));
  EXPECT_FALSE(memory.completedHere(dir + "/" + name(static_cast<int>(kept)), stats)) << "past the bound";

  // The names announced on one connection: empty files, then one whose temporary copy is held.
  RecvWorld w("/home/alice/photos");
  const std::string held = pattern(100);
  w.files.addFile(dir + "/.tmp.last", held);
  w.accept(100000, 0);
  int i = 0;
  for (size_t cost = 0; cost <= 4u << 20; cost += entry + 64, ++i) {
    const net::FileCreate empty = receiverCompares(announce(folder, name(i), 0, 1));
    w.send(empty);
    w.send(decide(empty, 0));
  }
  ASSERT_FALSE(w.ctx.closed) << w.ctx.closeReason;
  w.take();
  w.send(receiverCompares(announce(folder, "last", 200)));
  const std::vector<Frame> out = w.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].as<net::FileAck>().bytesWritten, 0) << "past the bound, nothing is held";
  EXPECT_EQ(w.ctx.closeReason, "");
}
