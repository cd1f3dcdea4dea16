// The copy receiver while files are announced ahead of the data: what it makes on the disk
// before a file's resume point, and files whose names a folder that ignores case takes for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "net/handlers/CopyScript.h"

using namespace copytest;
using net::Message;

// A temporary file is made only once its resume point comes: a connection that ends before it,
// however it ends, leaves no ".tmp." file behind. A file of 0 bytes is still made.
TEST(CopyRecvWindow, NoTemporaryFileBeforeItsResumePoint) {
  const net::FileCreate a = receiverCompares(announce("photos", "a.jpg", 10, 2)),
                        b = receiverCompares(announce("photos/sub", "b.jpg", 10, 1)),
                        empty = receiverCompares(announce("photos", "empty", 0, 0));
  struct Case {
    std::string what;
    std::function<void(RecvWorld&)> end;
  };
  const std::vector<Case> cases = {
      {"the connection goes", [](RecvWorld& w) { connectionGone(w); }},
      {"a refused frame", [](RecvWorld& w) { w.sendData(pattern(10), 0); }},
      {"the sender cannot read the file", [](RecvWorld& w) { w.send(ackOf(Message::FILE_READ_ERROR)); }},
      {"a pause", [](RecvWorld& w) { w.handler->pause(), w.settle(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecvWorld w;
    w.accept(3, 20);
    w.take();
    w.send(a), w.send(b), w.send(empty);
    ASSERT_EQ(w.take().size(), 3u) << "each answered: nothing held";
    c.end(w);
    for (const auto& [path, node] : w.files.tree()) EXPECT_EQ(path.find(".tmp."), std::string::npos) << path;
  }
  RecvWorld w;
  w.accept(1, 0);
  w.send(empty), w.send(decide(empty, 0));
  EXPECT_EQ(w.ctx.closeReason, "");
  EXPECT_TRUE(w.files.has("/recv/photos/empty"));
}

// Names that differ only in case: the later file is looked at, answered and written only once
// the earlier one is whole, so that in a folder that ignores case they never share a temporary
// file. Both arrive; other names run ahead as ever.
TEST(CopyRecvWindow, FilesWhoseNamesDifferOnlyInCaseTakeTurns) {
  struct Case {
    std::string firstPath, firstName, secondPath, secondName;
    bool takeTurns;
  };
  const std::vector<Case> cases = {
      {"photos", "a.jpg", "photos", "A.jpg", true},
      {"photos/sub", "a.jpg", "photos/SUB", "a.jpg", true},
      {"photos/Sub", "ä.jpg", "photos/sub", "Ä.jpg", false},  // only ASCII is folded
      {"photos", "a.jpg", "photos", "b.jpg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondPath + "/" + c.secondName);
    const std::string one = pattern(CHUNK, 1), two = pattern(CHUNK, 2);
    const net::FileCreate first = receiverCompares(announce(c.firstPath, c.firstName, CHUNK, 1)),
                          second = receiverCompares(announce(c.secondPath, c.secondName, CHUNK, 0));
    RecvWorld w;
    w.accept(2, 2 * CHUNK);
    w.take();
    w.send(first), w.send(second);
    EXPECT_EQ(w.take().size(), c.takeTurns ? 1u : 2u) << "answered at once unless it waits";
    w.send(decide(first, 0));
    w.sendData(one, 0);
    std::vector<Frame> out = w.take();
    ASSERT_EQ(out.size(), c.takeTurns ? 2u : 1u);
    EXPECT_EQ(out[0].as<net::FileAck>().bytesWritten, CHUNK) << "the first file's final ack";
    if (c.takeTurns) {
      EXPECT_EQ(out[1].as<net::FileAck>().fileName, c.secondName) << "then the second's answer";
    }
    w.send(decide(second, 0));
    w.sendData(two, 0);
    EXPECT_EQ(w.ctx.closeReason, "");
    EXPECT_TRUE(w.files.content("/recv/" + c.firstPath + "/" + c.firstName) == one);
    EXPECT_TRUE(w.files.content("/recv/" + c.secondPath + "/" + c.secondName) == two);
  }
}

// Two files renamed in one folder while its flush runs: the second waits for the next flush,
// which the connection going does not cancel.
TEST(CopyRecvWindow, AFolderFlushStillWaitingWhenTheConnectionGoesIsIssuedAnyway) {
  const std::string one = pattern(CHUNK, 1), two = pattern(CHUNK, 2);
  const net::FileCreate a = receiverCompares(announce("photos", "a.jpg", CHUNK, 1)),
                        b = receiverCompares(announce("photos", "b.jpg", CHUNK, 0));
  RecvWorld w;
  w.accept(2, 2 * CHUNK);
  w.send(a), w.send(b);
  w.ctx.deliver(decide(a, 0)), w.ctx.deliverFrame(writeFrame(0, one));
  w.ctx.deliver(decide(b, 0)), w.ctx.deliverFrame(writeFrame(0, two));
  const std::string renamedB = "rename /recv/photos/.tmp.b.jpg /recv/photos/b.jpg";
  auto flushes = [&] { return std::count(w.files.journal.begin(), w.files.journal.end(), "flushFolder /recv/photos"); };
  while (std::find(w.files.journal.begin(), w.files.journal.end(), renamedB) == w.files.journal.end())
    ASSERT_TRUE(w.files.completeOne());
  ASSERT_EQ(flushes(), 0) << "the first file's flush is still in flight";
  connectionGone(w);
  EXPECT_EQ(flushes(), 2);
}
