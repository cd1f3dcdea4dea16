// A request is a stranger's until its handler accepts it: what each kind of request leaves of the
// connection's hold, its source's waiting count and strikes, how soon a refused one ends and how
// much a flood of them writes to the log; the read-ahead that copies share, and a newer copy of
// the same offer, path and peer that replaces the older one.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/handlers/ReadAhead.h"
#include "net/messages/CopyRequest.h"
#include "net/messages/CopyResponse.h"
#include "net/messages/TicketRequest.h"
#include "net/handlers/Stranger.h"
#include "p2p/uv/UvLog.h"
#include "support/EngineFixture.h"

using namespace enginetest;
using net::IContext;
using net::Message;
using Request = net::IContext::Request;

namespace {

// Stands in for the web server's answer: decides at once (or, `late`, when told) and, unless it
// accepted, refuses.
struct Decides : net::IHandler {
  Decides(IContext* c, Request outcome, bool late = false) : IHandler(c), outcome(outcome), late(late) {}
  void handleRecv(const Message*) override {}
  void handleSend() override {
    if (!late) decide();
  }
  void decide() {
    if (std::exchange(started, true)) return;
    context->decided(outcome);
    if (outcome == Request::Accepted) return;  // it serves on
    net::CopyResponse refusal;
    refusal.status = Message::NOT_FOUND;
    context->send(&refusal);
    context->close(false, "Ticket not found");
  }
  Request outcome;
  bool late;
  bool started = false;
};

// An accepted connection from `source` (nobody there answers) that has been handed `first`.
net::PeerManager* askFrom(net::Manager& m, const p2p::SocketAddress& source, const Message& first, int32_t channel) {
  p2p::Connect connect = keyedConnect(channel);
  m.handleAccept(&connect, source);
  net::PeerManager* pm = m.livePeers().empty() ? nullptr : m.livePeers().front();
  if (!pm || !pm->address().sameEndpoint(source)) return nullptr;
  std::vector<int8_t> bytes = frameOf(first);
  ByteBuffer chunk(bytes.data(), static_cast<int32_t>(bytes.size()));
  pm->handle_recv(&chunk);
  return pm;
}

// The peer sends a frame length no frame may have: the connection begins closing.
void sendsABadLength(net::PeerManager* pm) {
  int8_t length[4] = {0, 0, 0, 3};
  ByteBuffer chunk(length, 4);
  pm->handle_recv(&chunk);
  ASSERT_TRUE(pm->isClosing());
}

bool gone(const net::Manager& m, const net::PeerManager* pm) {
  for (const net::PeerManager* live : m.livePeers())
    if (live == pm) return false;
  return true;
}

}  // namespace

TEST(StrangerRequest, OnlyAnAcceptedRequestLiftsTheHoldAndLeavesTheWaitingAndARefusalEndsSoon) {
  LocalEngine engine;  // its web server cannot be reached
  net::Manager& m = *engine.manager;
  m.ticketSendCode(0, "bob@example.com", {"/srv/a"}, "REAL", std::time(nullptr));
  net::CopyRequest madeUp, real;
  madeUp.ticket = "MADE-UP";
  madeUp.fromPath = "/etc/passwd";
  madeUp.uuid = real.uuid = "22222222-2222-1333-8444-555555555555";
  madeUp.myUserName = real.myUserName = "bob@example.com";
  real.ticket = "REAL";
  real.fromPath = "/srv/a";
  net::TicketRequest madeUpTicket;
  madeUpTicket.ticket = "MADE-UP";
  madeUpTicket.uuid = madeUp.uuid;
  madeUpTicket.username = madeUp.myUserName;

  struct Case {
    const char* kind;
    const Message& first;
    std::optional<Request> stands;  // in for the web server's answer; none: the real handler
    int32_t hold;                   // after the request
    int waiting;                    // of its source, after the request (a refusal ends it at once)
    bool ends;                      // by itself
    int strikes;                    // of its source, once it ended
    // The web server's word comes only once the peer's bad frame has begun closing the
    // connection, while another connection from the same source waits (counted above).
    bool verdictAfterBadFrame = false;
  };
  const int32_t small = net::PeerManager::HELD_BEFORE_REQUEST, pool = p2p::PeerStream::RecvPoolSize;
  const std::vector<Case> cases = {
      {"copy under a made-up code", madeUp, std::nullopt, small, 0, true, 1},
      {"ticket under a made-up code", madeUpTicket, std::nullopt, small, 0, true, 1},
      {"real offer, web server unreachable", real, std::nullopt, small, 1, true, 0},  // waits for its verdict
      {"real offer, the web server refuses the peer", real, Request::Refused, small, 0, true, 1},
      {"real offer, the peer verified", real, Request::Accepted, pool, 0, false, 0},
      // Its bad frame and the neighbour the test ends are the two strikes.
      {"real offer, the peer verified after its bad frame", real, Request::Accepted, small, 1, true, 2, true},
  };
  int32_t channel = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Decides* standing = nullptr;
    m.setAcceptedHandlerFactory([&](IContext* context, const Message* first) -> std::unique_ptr<net::IHandler> {
      if (!c.stands) return net::newAcceptedHandler(context, first);
      auto made = std::make_unique<Decides>(context, *c.stands, c.verdictAfterBadFrame);
      standing = made.get();
      return made;
    });
    const p2p::SocketAddress source("127.0.1." + std::to_string(channel), 9);
    net::PeerManager* neighbour = nullptr;
    if (c.verdictAfterBadFrame) {
      p2p::Connect connect = keyedConnect(++channel);
      m.handleAccept(&connect, source);  // it says nothing
      neighbour = m.livePeers().front();
    }
    net::PeerManager* pm = askFrom(m, source, c.first, ++channel);
    ASSERT_NE(pm, nullptr);
    ASSERT_TRUE(pm->hasHandler());
    if (c.verdictAfterBadFrame) {
      sendsABadLength(pm);
      standing->decide();
    }
    EXPECT_EQ(pm->heldAtMost(), c.hold);
    EXPECT_EQ(m.acceptGate().waiting(source), c.waiting);
    // Nobody at the source takes the refusal: the connection does not wait on it for long.
    const bool ended = engine.runUntil([&] { return gone(m, pm); }, net::PeerManager::STRANGER_DRAIN_MS + 1500);
    EXPECT_EQ(ended, c.ends);
    if (!ended) pm->close(true, "test over");
    engine.runUntil([&] { return gone(m, pm); });
    if (neighbour) {
      neighbour->close(true, "test over");
      engine.runUntil([&] { return gone(m, neighbour); });
    }
    EXPECT_EQ(m.acceptGate().waiting(source), 0);
    EXPECT_EQ(m.acceptGate().strikes(source, engine.loop.now()), c.strikes);
  }
}

// Everything a flood of refused requests writes goes through one budget, whatever its level.
TEST(StrangerRequest, AFloodOfRefusedRequestsWritesNoMoreThanTheBudget) {
  testsupport::TempDir dir;
  const std::string logPath = dir.file("engine.log");
  size_t lines = 0;
  {
    LocalEngine engine;
    net::Manager& m = *engine.manager;
    engine.runUntil([] { return false; }, 200);  // the engine's own start is told first
    p2p::UvLog::init(&engine.loop, -9999, 1, logPath);
    net::CopyRequest madeUp;
    madeUp.ticket = "MADE-UP";
    madeUp.uuid = "22222222-2222-1333-8444-555555555555";
    madeUp.myUserName = "bob@example.com";
    for (int i = 0; i < 40; ++i)
      ASSERT_NE(askFrom(m, p2p::SocketAddress("127.0.2." + std::to_string(i), 9), madeUp, i + 1), nullptr);
    ASSERT_TRUE(engine.runUntil([&] { return m.livePeers().empty(); }, net::PeerManager::STRANGER_DRAIN_MS + 1500));
  }
  const std::string log = testsupport::readFile(logPath);
  for (char c : log) lines += c == '\n';
  p2p::UvLog::reset();
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, static_cast<size_t>(net::Manager::STRANGER_LOG_LINES)) << log;
}

// The read-ahead copies share: alone a copy takes its full part, once others are in each takes no
// more than an equal part of the pool, nobody takes past the pool but for the pieces of the file
// whose chunks go out, and what a copy held is given back when it goes.
TEST(ReadAheadPool, EachCopyTakesItsPartOfThePoolAndTheSendingFileAlwaysItsPieces) {
  enum Action { Join, Take, TakeAlways, Give, Leave };
  struct Step {
    int copy;
    Action action;
    int64_t mib;
    bool granted;  // of a take
  };
  const int64_t MiB = 1 << 20;
  net::ReadAhead::Pool pool(8 * MiB);
  const std::vector<Step> steps = {
      {0, Join, 0, true},       {0, Take, 6, true},       {0, Take, 2, true},
      {0, Take, 1, false},  // its part: the whole pool
      {1, Join, 0, true},       {1, Take, 1, false},  // the pool is spent
      {1, TakeAlways, 2, true},  // the sending file's two pieces
      {0, Give, 8, true},       {1, Take, 2, true},       {1, Take, 1, false},  // its equal part: 4
      {0, Take, 4, true},       {0, Take, 1, false},      {1, Leave, 0, true},  // gives its 4 back
      {0, Take, 4, true},  // alone again: the whole pool
  };
  std::unique_ptr<net::ReadAhead> copies[2];
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::unique_ptr<net::ReadAhead>& copy = copies[s.copy];
    switch (s.action) {
      case Join:
        copy = std::make_unique<net::ReadAhead>(pool);
        break;
      case Take:
      case TakeAlways:
        EXPECT_EQ(copy->take(s.mib * MiB, s.action == TakeAlways), s.granted) << "step " << i;
        break;
      case Give:
        copy->give(s.mib * MiB);
        break;
      case Leave:
        copy.reset();
        break;
    }
  }
  EXPECT_EQ(pool.held(), 8 * MiB);
  copies[0].reset();
  EXPECT_EQ(pool.held(), 0);
  EXPECT_EQ(pool.members(), 0);
}

// A newer accepted copy of the same offer, path and peer ends the older one; another path of
// the same offer (a receiver that copies two at once), a stranger's claim and a claim made once
// the newer connection began closing change nothing.
TEST(StrangerRequest, ANewerCopyOfTheSameOfferPathAndPeerReplacesTheOlder) {
  LocalEngine engine;
  net::Manager& m = *engine.manager;
  m.setAcceptedHandlerFactory([](IContext* context, const Message*) -> std::unique_ptr<net::IHandler> {
    return std::make_unique<Decides>(context, Request::Accepted);
  });
  net::CopyRequest request;
  struct Case {
    const char* kind;
    IContext::ServedCopy older, newer;
    bool newerAccepted;
    bool olderEnds;
    bool newerClosing = false;  // its peer's bad frame came before the claim
  };
  const std::vector<Case> cases = {
      {"the same copy", {"CODE", "/a", "uuid", "bob"}, {"CODE", "/a", "uuid", "bob"}, true, true},
      {"another path", {"CODE", "/a", "uuid", "bob"}, {"CODE", "/b", "uuid", "bob"}, true, false},
      {"another peer", {"CODE", "/a", "uuid", "bob"}, {"CODE", "/a", "uuid", "carol"}, true, false},
      {"the same copy, claimed by a stranger", {"CODE", "/a", "uuid", "bob"}, {"CODE", "/a", "uuid", "bob"}, false, false},
      {"the same copy, claimed while closing", {"CODE", "/a", "uuid", "bob"}, {"CODE", "/a", "uuid", "bob"}, true, false,
       true},
  };
  int32_t channel = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const p2p::SocketAddress source("127.0.3." + std::to_string(channel), 9);
    net::PeerManager* older = askFrom(m, source, request, ++channel);
    ASSERT_NE(older, nullptr);
    older->serves(c.older);
    net::PeerManager* newer = nullptr;
    if (c.newerAccepted) {
      newer = askFrom(m, source, request, ++channel);
    } else {
      p2p::Connect connect = keyedConnect(++channel);
      m.handleAccept(&connect, source);  // it says nothing
      newer = m.livePeers().front();
    }
    ASSERT_NE(newer, nullptr);
    if (c.newerClosing) sendsABadLength(newer);
    newer->serves(c.newer);
    EXPECT_EQ(older->isClosing(), c.olderEnds);
    EXPECT_EQ(newer->isClosing(), c.newerClosing);
    for (net::PeerManager* pm : {older, newer})
      if (!pm->isClosing()) pm->close(true, "test over");
    engine.runUntil([&] { return m.livePeers().empty(); });
  }
}
