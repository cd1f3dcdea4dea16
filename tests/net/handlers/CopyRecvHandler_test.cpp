// The copy receiver against a scripted sender: what it writes where, the fingerprints it
// proves its copy with, the rhythm of its acks, and every hostile frame it must refuse.
#include <gtest/gtest.h>

#include <functional>

#include "net/handlers/CopyRules.h"
#include "net/handlers/CopyScript.h"
#include "support/TestSupport.h"

using namespace copytest;
using net::CopyRecvHandler;
using net::Message;
using State = net::CopyRecvHandler::State;

namespace {

// The final name and the temporary name of the announced photos/a.jpg under the receive folder;
// the tests expect the temporary name to be gone once the file is whole.
const std::string kFinal = "/recv/photos/a.jpg";
const std::string kTemp = "/recv/photos/.tmp.a.jpg";

}  // namespace

// Two files: a new one, written under its temporary name in pieces, with acks in their rhythm,
// then one whose final name holds a stale copy: not shown to the sender, untouched until the
// whole file replaces it.
TEST(CopyRecv, FilesAreWrittenUnderTheTemporaryNameWithAcksInTheirRhythm) {
  RecvWorld w;
  // The size is three whole disk pieces plus one chunk, so the file can complete only with a short
  // fourth write after three piece-sized writes.
  const int64_t piece = net::DISK_PIECE, size = 3 * piece + CHUNK;
  const std::string first = pattern(static_cast<size_t>(size)), second = pattern(3 * CHUNK, 2);
  const std::string stale = second.substr(0, 2 * CHUNK) + "stale", kSecond = "/recv/photos/b.jpg";
  // Settling first lets the opening copy request go out, so the first take holds exactly that one
  // frame.
  w.settle();
  std::vector<Frame> out = w.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].as<net::CopyRequest>().fromPath, "/home/alice/photos");
  EXPECT_EQ(out[0].as<net::CopyRequest>().print, 14) << "SHA-256, the receiver's comparison, the pipeline";
  // Two files are announced, and the total is this file's size plus 3 * CHUNK for the second file,
  // b.jpg, below.
  w.accept(2, size + 3 * CHUNK);
  const net::FileCreate file = announce("photos", "a.jpg", size, 1);
  w.send(file);
  out = w.take();
  ASSERT_EQ(out.size(), 1u);
  // A new file with nothing held is answered with zero held bytes and no fingerprint; only the
  // status and the announced size are filled.
  EXPECT_EQ(figures(out[0].as<net::FileAck>()), (std::vector<int64_t>{Message::CONTINUE, 0, 0, 0, size}));
  w.send(decide(file, 0));
  // Keeps only bytesWritten, so the rhythm checks below compare write ends and ignore the other
  // fields.
  auto acked = [&] {  // bytesWritten of each ack since the last call
    std::vector<int64_t> written;
    for (const Frame& f : w.take()) written.push_back(f.as<net::FileAck>().bytesWritten);
    return written;
  };
  // Offsets 0 to piece - 1 are one byte short of a whole piece, so nothing reaches the disk and
  // nothing is acknowledged.
  w.sendData(first, 0, piece - 1);
  EXPECT_TRUE(acked().empty()) << "no piece whole yet: nothing written";
  EXPECT_EQ(w.files.sizeOf(kTemp), 0);
  // The single byte at piece - 1 completes the first piece; its write is acknowledged at offset
  // piece because the file is still incomplete.
  w.sendData(first, piece - 1, piece);
  EXPECT_EQ(acked(), std::vector<int64_t>{piece}) << "the first write that leaves the file incomplete";
  EXPECT_FALSE(w.files.has(kFinal)) << "no final name before the file is whole";
  // Progress reports an offset below the size while the final byte is still outstanding.
  EXPECT_LT(w.lastProgress().getOffset(), size);
  // Exactly 2000 ms after the last ack, the second piece's write still gets no ack; one more
  // millisecond, on the third piece, does.
  w.clock += 2000;
  w.sendData(first, piece, 2 * piece);
  EXPECT_TRUE(acked().empty()) << "2000 ms since the last one: not yet";
  w.clock += 1;
  w.sendData(first, 2 * piece, 3 * piece);
  EXPECT_EQ(acked(), std::vector<int64_t>{3 * piece});
  // Even with 5000 ms gone, the completing write gets no progress ack of its own, only the final
  // one.
  w.clock += 5000;
  w.sendData(first, 3 * piece);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << "the last piece completes the file: only the final ack";
  // The status stays CONTINUE because this file was announced with one more file to follow.
  EXPECT_EQ(figures(out[0].as<net::FileAck>()), (std::vector<int64_t>{Message::CONTINUE, size, 0, size, size}))
      << "final, and more files follow";
  EXPECT_TRUE(w.files.content(kFinal) == first);
  EXPECT_FALSE(w.files.has(kTemp));

  // The stale copy shares its first two chunks with the new content, so a prefix comparison would
  // match; a final-name file this receive did not make must still count as nothing held.
  w.files.addFile(kSecond, stale);
  const net::FileCreate held = announce("photos", "b.jpg", 3 * CHUNK);
  w.send(held);
  out = w.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(figures(out[0].as<net::FileAck>()), (std::vector<int64_t>{Message::CONTINUE, 0, 0, 0, 3 * CHUNK}))
      << "a final-name file this receive did not make is not held";
  w.send(decide(held, 0));
  // The first two chunks go to the temporary name, leaving the stale final-name file as it was.
  w.sendData(second, 0, 2 * CHUNK);
  EXPECT_TRUE(w.files.content(kSecond) == stale) << "untouched while the rest comes";
  // Discards the progress acks of the partial write before the final one is counted.
  w.take();
  w.sendData(second, 2 * CHUNK);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << "data of one chunk gets only the final ack";
  // END rather than CONTINUE marks the last announced file of the receive.
  EXPECT_EQ(figures(out[0].as<net::FileAck>()),
            (std::vector<int64_t>{Message::END, 3 * CHUNK, 0, 3 * CHUNK, 3 * CHUNK}));
  EXPECT_TRUE(w.files.content(kSecond) == second);
  EXPECT_FALSE(w.files.has("/recv/photos/.tmp.b.jpg"));
  // An empty close reason together with a closed connection is how a successful receive ends here.
  EXPECT_EQ(w.ctx.closeReason, "");
  EXPECT_TRUE(w.ctx.closed);
  EXPECT_EQ(w.lastProgress().getState(), "Recv");
  EXPECT_EQ(w.lastProgress().getOffset(), 3 * CHUNK);
  // rfind with a start of 0 is a prefix test: every path written must lie under the receive
  // folder.
  for (const std::string& p : w.files.changed) EXPECT_EQ(p.rfind("/recv/photos", 0), 0u) << p;
}

// The receiver proves what it holds in whole steps, in the mode the sender asks for, and resumes
// where the sender says; a temporary file longer than the source is not held.
TEST(CopyRecv, FingerprintStepsInTheModeAskedThenResumeAtTheSendersPoint) {
  // Each case gives the fingerprint mode, the length of the held temporary file, the step ends the
  // receiver must acknowledge, and the resume point the sender then chooses.
  const std::string source = pattern(30000000);
  struct Case {
    int32_t mode;
    int64_t held;
    std::vector<int64_t> steps;
    int64_t resume;
  };
  // 25,000,000 held bytes cover two whole steps, at MB10 and 2 * MB10. In mode 0 the held copy, at
  // 40,000,000 bytes, is longer than the 30,000,000-byte source, so one ack at 0 is expected and
  // the copy resumes from the start.
  for (const Case& c : {Case{1, 25000000, {MB10, 2 * MB10}, MB10}, Case{2, 25000000, {MB10, 2 * MB10}, MB10},
                        Case{0, 40000000, {0}, 0}}) {
    SCOPED_TRACE(c.mode);
    RecvWorld w;
    // Copies the source as far as it goes and pads with 'x' past its end, which only the
    // 40,000,000-byte case needs.
    std::string held = source.substr(0, static_cast<size_t>(std::min<int64_t>(c.held, 30000000)));
    held.resize(static_cast<size_t>(c.held), 'x');
    // A flipped bit at MB10 + 5 makes the second step differ, so the sender resumes at MB10 even
    // though both fingerprints are sent.
    held[MB10 + 5] ^= 1;  // one bad byte in the second step
    w.files.addFile(kTemp, held);
    w.accept(1, 30000000);
    w.take();
    const net::FileCreate file = announce("photos", "a.jpg", 30000000, 0, c.mode);
    w.send(file);
    const std::vector<Frame> acks = w.take();
    // One ack per whole step, each proving the prefix up to its own step end.
    ASSERT_EQ(acks.size(), c.steps.size());
    for (size_t i = 0; i < acks.size(); ++i) {
      const auto& ack = acks[i].as<net::FileAck>();
      const int64_t fingerprint = fingerprintOf(held.substr(0, static_cast<size_t>(c.steps[i])), c.mode);
      // Every ack repeats the last step end as the held length and carries the fingerprint of the
      // prefix up to its own step, in the requested mode.
      EXPECT_EQ(figures(ack), (std::vector<int64_t>{Message::CONTINUE, c.steps.back(), fingerprint, c.steps[i], 30000000}))
          << "bytesWritten is the end of the last whole step";
      EXPECT_EQ(ack.fingerprintMode, c.mode);
    }
    w.send(decide(file, c.resume));  // the sender found the second step different
    // The temporary file is truncated to the resume point; the 40,000,000-byte copy drops to 0.
    EXPECT_EQ(w.files.sizeOf(kTemp), c.resume) << "cut at the resume point";
    w.sendData(source, c.resume);
    EXPECT_TRUE(w.files.content(kFinal) == source);
    EXPECT_FALSE(w.files.has(kTemp));
  }
}

// A held temporary file that shrinks after its first step was read ends the fingerprinting at that
// step instead of failing the copy.
TEST(CopyRecv, HeldCopyThatShrinksEndsAtTheShortRead) {
  RecvWorld w;
  const std::string held = pattern(25000000);
  w.files.addFile(kTemp, held);
  w.accept(1, 30000000);
  w.take();
  w.ctx.deliver(announce("photos", "a.jpg", 30000000));
  // Each round drains the loop and then completes one file request, stopping once the first step's
  // ack has gone out.
  for (w.ctx.drain(); w.take().empty(); w.ctx.drain()) w.files.completeOne();  // up to the first ack
  // 15,000,000 bytes is short of the second step's end, so the read under way comes back short.
  w.files.resize(kTemp, 15000000);
  w.settle();
  const std::vector<Frame> acks = w.take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(figures(acks[0].as<net::FileAck>()),
            (std::vector<int64_t>{Message::CONTINUE, MB10, fingerprintOf(held.substr(0, MB10), 1), MB10, 30000000}))
      << "the copy ends with the last whole step: no more acks";
  // With only one step proven the receiver waits for the decision, and a resume at MB10 moves it
  // on to receiving.
  EXPECT_EQ(w.handler->getState(), State::AwaitingData);
  w.send(decide(announce("photos", "a.jpg", 30000000), MB10));
  EXPECT_EQ(w.handler->getState(), State::Receiving);
}

TEST(CopyRecv, HostileNamesAreRefusedForGoodAndNothingIsWritten) {
  struct Case {
    std::string requested, path, name;
    // Cases are refusals unless marked allowed.
    bool allowed = false;
  };
  // Covers parent references, absolute paths, backslash and slash separators, newlines and NUL
  // inside names, the temporary prefix in any letter case in a name or a folder, a folder other
  // than the requested one, doubled slashes, empty and "." parts, and a 251-character name.
  const std::vector<Case> cases = {
      {"/a/photos", "photos", ".."},      {"/a/photos", "photos/..", "x"},      {"/a/photos", "photos/../..", "x"},
      {"/a/photos", "/etc", "passwd"},    {"/a/photos", "photos\\..\\..", "x"}, {"/a/photos", "photos", "a\\b"},
      {"/a/photos", "photos", "a/b"},     {"/a/photos", "photos", "a\nb"},     {"/a/photos", "photos", ".tmp.a"},
      {"/a/photos", "photos", ".TMP.a"},    {"/a/photos", "photos/.Tmp.d", "a"},
      {"/a/photos", "photos/.tmp.d", "a"}, {"/a/photos", "other", "a"},         {"/a/file.txt", "", "other.txt"},
      {"/a/photos/", "photos/", "x"},     {"/a/photos", "photos//x", "a"},      {"/a/photos", "photos", ""},
      {"/a/photos", "photos", "."},       {"/a/photos", ".", "a"},
      {"/a/photos", "photos", std::string(251, 'n')},  {"/a/photos", "photos", std::string("a\0b", 3)},
      {"/a/photos", "", "photos", true},    // a single file named as the requested path
      {"/a/photos/", "photos", "x", true},  // the requested path is named without its trailing "/"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested + " | " + c.path + " | " + c.name);
    // Each case runs against its own requested path, so the trailing-slash and single-file cases
    // see the path they test.
    RecvWorld w(c.requested);
    w.accept();
    w.send(announce(c.path, c.name, 3));
    // An allowed announcement keeps the connection open; any other closes it.
    EXPECT_EQ(w.ctx.closed, !c.allowed);
    if (c.allowed) continue;
    EXPECT_NE(w.ctx.closeReason, "");
    // A hostile name is refused for good, and nothing at all has been written.
    EXPECT_TRUE(w.handler->failedForGood());
    EXPECT_TRUE(w.files.changed.empty());
  }
}

// Every way a copy ends early: the sender's refusals and our own checks of its numbers are final,
// trouble that may pass is retried, and no failure reads as success. The sender hears of a local
// file only by its path under the receive folder; this side's listener gets the full path.
TEST(CopyRecv, FailuresAreFinalOrRetriedAndNoneReadsAsSuccess) {
  const net::FileCreate file = announce("photos", "a.jpg", 1000);
  // Builds the sender's answer to the copy request with a given status and reason.
  auto answer = [](int32_t status, const std::string& reason) {
    net::CopyResponse r;
    r.status = status;
    r.reason = reason;
    return r;
  };
  // Accepts one file of 1000 bytes and announces it.
  auto announced = [&](RecvWorld& w) { w.accept(1, 1000), w.send(file); };
  // Continues from the announcement with a decision to start at offset 0.
  auto deciding = [&](RecvWorld& w) { announced(w), w.send(decide(file, 0)); };
  struct Case {
    std::string what;
    std::function<void(RecvWorld&)> play;
    // Whether the receiver gives up for good; false means the copy may be retried.
    bool final;
    std::string reason;  // part of the close reason
  };
  // Each case drives the receiver to one early end and gives a piece of text the close reason must
  // contain.
  const std::vector<Case> cases = {
      {"not found", [&](RecvWorld& w) { w.send(answer(Message::NOT_FOUND, "Ticket not found")); }, true,
       "Ticket not found"},
      {"no files", [&](RecvWorld& w) { w.send(answer(Message::END, "No Files Found")); }, true, "No Files Found"},
      {"unreadable", [&](RecvWorld& w) { w.send(answer(Message::PERMISSION_DENIED_READ, "")); }, true,
       "refused by the sender (status " + std::to_string(Message::PERMISSION_DENIED_READ) + ")"},
      {"sender's error", [&](RecvWorld& w) { w.send(answer(Message::UNEXPECTED_ERROR, "io")); }, false, "io"},
      {"OK is no answer", [&](RecvWorld& w) { w.send(answer(Message::OK, "")); }, false,
       "refused by the sender (status 0)"},
      {"sender stopped", [&](RecvWorld& w) { announced(w), w.send(ackOf(Message::FILE_READ_ERROR)); }, false,
       "sender stopped (status 5)"},
      {"negative totals", [&](RecvWorld& w) { w.send(copyContinue(-1, 5)); }, true, "negative size in COPY_RESPONSE"},
      {"negative size", [&](RecvWorld& w) { w.accept(1, 1000), w.send(announce("photos", "a.jpg", -1)); }, true,
       "negative number in FILE_CREATE"},
      {"negative remaining files", [&](RecvWorld& w) { w.accept(1, 1000), w.send(announce("photos", "a.jpg", 1, -1)); },
       true, "negative number in FILE_CREATE"},
      {"sync 0 without sync 1", [&](RecvWorld& w) { w.accept(1, 1000), w.send(decide(file, 0)); }, true,
       "sync 0 without sync 1"},
      {"resume beyond what is held", [&](RecvWorld& w) { announced(w), w.send(decide(file, 10)); }, true,
       "resume point beyond what is held"},
      {"negative resume point", [&](RecvWorld& w) { announced(w), w.send(decide(file, -5)); }, true,
       "negative resume point"},
      {"decision for another file",
       [&](RecvWorld& w) { announced(w), w.send(decide(announce("photos", "b", 1000), 0)); }, true,
       "sync 0 for another file"},
      {"zero-length write", [&](RecvWorld& w) { deciding(w), w.sendData("", 0, 1); }, true, "empty FILE_WRITE"},
      {"wrong offset", [&](RecvWorld& w) { deciding(w), w.sendData("xx", 1); }, true, "wrong offset"},
      {"write past the size", [&](RecvWorld& w) { deciding(w), w.sendData(pattern(1002), 0); }, true,
       "past the file's size"},
      {"a file where the folder goes", [&](RecvWorld& w) { w.files.addFile("/recv/photos", "file"), announced(w); },
       true, "not a directory"},
      {"a folder where the file goes",
       [&](RecvWorld& w) { w.files.addDir("/recv/photos"), w.files.addDir(kFinal), announced(w); }, true,
       "a folder stands where the file goes: photos/a.jpg"},
      {"disk full",
       [&](RecvWorld& w) {
         // The fault hook returns an error code for one kind of file operation and 0, success, for
         // every other.
         w.files.fault = [](FakeFiles::Op op, const std::string&) {
           return op == FakeFiles::Op::Write ? UV_ENOSPC : 0;
         };
         // Running out of space is not final: the same copy may succeed later.
         deciding(w), w.sendData(pattern(1000), 0);
       },
       false, "no space left on device: photos/a.jpg"},
      {"a receive folder nobody may write in",
       [&](RecvWorld& w) {
         w.files.fault = [](FakeFiles::Op op, const std::string&) { return op == FakeFiles::Op::Mkdirs ? UV_EACCES : 0; };
         deciding(w);
       },
       true, "permission denied: photos/a.jpg"},
      {"a read-only file system",
       [&](RecvWorld& w) {
         w.files.fault = [](FakeFiles::Op op, const std::string&) { return op == FakeFiles::Op::Open ? UV_EROFS : 0; };
         deciding(w);
       },
       true, "read-only file system"},
      {"a name too long for the file system",
       [&](RecvWorld& w) {
         w.files.fault = [](FakeFiles::Op op, const std::string&) {
           return op == FakeFiles::Op::Open ? UV_ENAMETOOLONG : 0;
         };
         deciding(w);
       },
       true, "name too long: photos/a.jpg"},
      {"the same file announced twice",
       [&](RecvWorld& w) {
         const net::FileCreate first = announce("photos", "b.jpg", 0, 1);
         // An empty file announced, decided and then announced again on the same connection.
         w.accept(2, 0), w.send(first), w.send(decide(first, 0)), w.send(first);
       },
       true, "the same file announced twice: photos/b.jpg"},
      {"a resume point before the comparison is answered",
       [&](RecvWorld& w) {
         // The decision comes before any fingerprint step of the held four bytes has been
         // answered.
         w.files.addFile(kTemp, "held");
         const net::FileCreate ours = receiverCompares(file);
         w.accept(1, 1000), w.send(ours), w.send(decide(ours, 0));
       },
       true, "before the comparison was answered"},
      {"a resume point other than the one answered",
       [&](RecvWorld& w) {
         // Nothing is held, so the answered resume point cannot be 4.
         const net::FileCreate ours = receiverCompares(file);
         w.accept(1, 1000), w.send(ours), w.send(decide(ours, 4));
       },
       true, "other than the one answered"},
      {"more files announced than the pipeline holds",
       [&](RecvWorld& w) {
         // Announces one file more than PIPELINE_FILES, each through the receiver's comparison,
         // counting the remaining files down from 199.
         w.accept(200, 0);
         for (int i = 0; i <= static_cast<int>(net::PIPELINE_FILES); ++i)
           w.send(receiverCompares(announce("photos", "f" + std::to_string(i), 0, 199 - i)));
       },
       true, "more files announced than the pipeline holds"},
      {"resume points out of the order of the files",
       [&](RecvWorld& w) {
         // The decision for b arrives while a's comparison is still ahead of it.
         const net::FileCreate a = receiverCompares(announce("photos", "a.jpg", 10, 1)),
                               b = receiverCompares(announce("photos", "b.jpg", 10, 0));
         w.accept(2, 20), w.send(a), w.send(b), w.send(decide(b, 0));
       },
       true, "sync 0 for another file"},
      {"the next resume point before the data of the file before",
       [&](RecvWorld& w) {
         // a is decided, but b's decision arrives before a's data.
         const net::FileCreate a = receiverCompares(announce("photos", "a.jpg", 10, 1)),
                               b = receiverCompares(announce("photos", "b.jpg", 10, 0));
         w.accept(2, 20), w.send(a), w.send(b), w.send(decide(a, 0)), w.send(decide(b, 0));
       },
       true, "before the data of the file before it"},
      {"data for a file not yet announced",
       [&](RecvWorld& w) {
         // a is compared but not decided, so a data frame has no file to go to.
         const net::FileCreate a = receiverCompares(announce("photos", "a.jpg", 10, 1));
         w.accept(2, 20), w.send(a), w.sendData(pattern(10), 0);
       },
       true, "FILE_WRITE for no file"},
      {"a file announced after the last one",
       [&](RecvWorld& w) {
         // a is announced as the last file, so b has no place.
         w.accept(2, 20), w.send(receiverCompares(announce("photos", "a.jpg", 10, 0)));
         w.send(receiverCompares(announce("photos", "b.jpg", 10, 0)));
       },
       true, "after the last one"},
      {"an announcement of the plain exchange ahead of the last file",
       [&](RecvWorld& w) {
         // In the plain exchange, b is announced while a still waits for its data.
         w.accept(2, 20), w.send(announce("photos", "a.jpg", 10, 1)), w.send(announce("photos", "b.jpg", 10, 0));
       },
       true, "before the last one was received"},
      {"a fingerprint for a file not announced",
       [&](RecvWorld& w) { w.accept(1, 1000), w.send(senderStep("held", 4, 4, "photos", "b.jpg")); },
       true, "fingerprint for a file not announced"},
      {"a fingerprint for another step",
       [&](RecvWorld& w) {
         // The held file is four bytes long, so a step ending at 3 is not the step being compared.
         w.files.addFile(kTemp, "held");
         const net::FileCreate ours = receiverCompares(file);
         w.accept(1, 1000), w.send(ours), w.send(senderStep("held", 3, 4));
       },
       true, "fingerprint for another step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecvWorld w;
    // Settling first gets each case past the opening copy request.
    w.settle();
    c.play(w);
    EXPECT_TRUE(w.ctx.closed);
    EXPECT_NE(w.ctx.closeReason, "");
    EXPECT_NE(w.ctx.closeReason.find(c.reason), std::string::npos) << w.ctx.closeReason;
    // What the sender is told never includes the local receive folder.
    EXPECT_EQ(w.ctx.closeReason.find("/recv"), std::string::npos) << w.ctx.closeReason;
    // When the reason names a file, the local listener's reason must name it under /recv.
    const size_t named = c.reason.find("photos/");
    if (named != std::string::npos) {
      EXPECT_NE(w.ctx.localReason.find("/recv/" + c.reason.substr(named)), std::string::npos) << w.ctx.localReason;
    }
    EXPECT_EQ(w.handler->failedForGood(), c.final);
    // The final name may exist only as a folder, as in the case that puts one there.
    EXPECT_FALSE(w.files.has(kFinal) && !w.files.isDir(kFinal)) << "nothing under the final name";
    // No file, temporary or not, grows past the 1000 announced bytes; the 1002-byte write must be
    // refused.
    for (const auto& [p, node] : w.files.tree()) EXPECT_LE(node.size, 1000) << p;
  }
}

// A pause is acted on whatever the receiver is doing; one that comes while a file request is
// in flight waits for it. Every phase ends the same way: COPY_PAUSE, then "Paused". And the
// connection can go in any phase: a request in flight keeps the buffer it uses until it is done
// (the sanitizer build would see it freed otherwise).
TEST(CopyRecv, PauseOrTheConnectionGoingInEveryPhase) {
  const std::string source = pattern(2 * CHUNK), step = pattern(MB10);
  const net::FileCreate file = announce("photos", "a.jpg", 2 * CHUNK), more = announce("photos", "a.jpg", 2 * CHUNK, 1);
  const net::FileCreate big = announce("photos", "a.jpg", MB10), ours = receiverCompares(file);
  // At most 1000 rounds; a request is completed only while the target state and a pending request
  // are not yet both reached, so the loop stops with one left in flight.
  auto inFlight = [](RecvWorld& w, State state) {  // steps on until a request of that state is in flight
    for (int i = 0; i < 1000 && !(w.handler->getState() == state && w.files.pending() > 0); ++i) {
      w.ctx.drain();
      w.ctx.deliverReady();
      if (!(w.handler->getState() == state && w.files.pending() > 0)) w.files.completeOne();
    }
    ASSERT_EQ(w.handler->getState(), state);
  };
  const std::vector<std::pair<std::string, std::function<void(RecvWorld&)>>> phases = {
      {"requesting", [](RecvWorld& w) { w.settle(); }},
      {"awaiting file", [](RecvWorld& w) { w.accept(); }},
      {"locating", [&](RecvWorld& w) { w.accept(), w.ctx.deliver(file), inFlight(w, State::Locating); }},
      {"fingerprinting",
       [&](RecvWorld& w) {
         // A temporary file of one whole step under a file of MB10 bytes starts a fingerprint
         // read.
         w.files.addFile(kTemp, step), w.accept(), w.ctx.deliver(big);
         inFlight(w, State::Fingerprinting);
       }},
      {"comparing",
       [&](RecvWorld& w) {
         // One held chunk under the receiver's comparison starts a compare request.
         w.files.addFile(kTemp, source.substr(0, CHUNK)), w.accept(), w.ctx.deliver(ours);
         inFlight(w, State::Comparing);
       }},
      {"awaiting data", [&](RecvWorld& w) { w.accept(), w.send(file); }},
      {"preparing",
       [&](RecvWorld& w) { w.accept(), w.send(file), w.ctx.deliver(decide(file, 0)), inFlight(w, State::Preparing); }},
      {"copying a held prefix",
       [&](RecvWorld& w) {
         // A whole final-name file whose first step is the sender's.
         const std::string whole = step + source;
         // The held final-name file matches the sender's first MB10 bytes and differs after them,
         // so the decision at MB10 copies that prefix.
         const int64_t size = static_cast<int64_t>(whole.size());
         const net::FileCreate longer = receiverCompares(announce("photos", "a.jpg", size));
         w.files.addFile(kFinal, step + pattern(2 * CHUNK, 9));
         w.accept(), w.send(longer), w.send(senderStep(whole, MB10, size)), w.send(senderStep(whole, size, size));
         w.ctx.deliver(decide(longer, MB10));
         // Completing three requests leaves the prefix copy's write outstanding.
         for (int i = 0; i < 3; ++i) w.files.completeOne();  // both opens and a read: a write is in flight
       }},
      {"receiving",
       [&](RecvWorld& w) {
         const std::string data = pattern(net::DISK_PIECE);
         // One byte longer than a piece, so the piece is written without completing the file.
         const net::FileCreate large = announce("photos", "a.jpg", net::DISK_PIECE + 1);
         w.accept(), w.send(large), w.send(decide(large, 0));
         // Delivers one whole piece in chunk-sized frames, which starts its write.
         for (int64_t at = 0; at < net::DISK_PIECE; at += CHUNK)
           w.ctx.deliverFrame(writeFrame(at, data.substr(static_cast<size_t>(at), CHUNK)));
         ASSERT_EQ(w.files.pending(), 1u) << "a piece is being written";
       }},
      {"finishing, more files to come",
       [&](RecvWorld& w) {
         // The first chunk is sent and settled; the second is only delivered, so the finishing
         // steps are still running.
         w.accept(), w.send(more), w.send(decide(more, 0)), w.sendData(source, 0, CHUNK);
         w.ctx.deliverFrame(writeFrame(CHUNK, source.substr(CHUNK)));
         inFlight(w, State::Finishing);
       }},
  };
  // Every phase is run twice: once paused, once with the connection dropped.
  for (const bool gone : {false, true})
    for (const auto& [name, reach] : phases) {
      SCOPED_TRACE(name);
      RecvWorld w;
      reach(w);
      ASSERT_FALSE(w.ctx.closed);
      if (gone) {
        connectionGone(w);
        continue;
      }
      w.take();
      w.handler->pause();
      // If a request is still in flight, the pause must not have closed the connection yet.
      EXPECT_TRUE(w.files.pending() == 0 || !w.ctx.closed) << "a pause waits for the request in flight";
      w.settle();
      const std::vector<Frame> out = w.take();
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back().opcode(), Message::COPY_PAUSE);
      EXPECT_EQ(w.ctx.closeReason, "Paused");
      EXPECT_FALSE(w.handler->failedForGood());
      EXPECT_EQ(w.files.pending(), 0u);
    }
}

// A sender faster than the disk: every write that completes finds the next piece in, so a write
// is always in flight. The pause must not wait for a moment without one.
TEST(CopyRecv, APauseTakesEffectWhileIncomingDataKeepsTheDiskBusy) {
  // Sixteen pieces, far more than the pause lets arrive.
  const std::string data = pattern(16 * net::DISK_PIECE);
  const net::FileCreate large = announce("photos", "a.jpg", static_cast<int64_t>(data.size()));
  RecvWorld w;
  w.accept(), w.send(large), w.send(decide(large, 0));
  int64_t at = 0;
  // Delivers the next whole piece as chunk-sized frames and advances at.
  const auto nextPiece = [&] {
    for (const int64_t end = at + net::DISK_PIECE; at < end; at += CHUNK)
      w.ctx.deliverFrame(writeFrame(at, data.substr(static_cast<size_t>(at), CHUNK)));
  };
  // Two pieces: one is being written and the next is already queued.
  nextPiece(), nextPiece();
  ASSERT_EQ(w.files.pending(), 1u) << "a piece is being written";
  w.take();
  w.handler->pause();
  // Each round brings in a new piece before the pending write completes, so the disk never falls
  // idle; the pause must still close within eight rounds.
  for (int i = 0; i < 8 && !w.ctx.closed; ++i) {
    nextPiece();
    w.ctx.drain();
    w.files.completeOne();
  }
  EXPECT_TRUE(w.ctx.closed) << "the pause waited for the disk to fall idle";
  w.settle();
  const std::vector<Frame> out = w.take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().opcode(), Message::COPY_PAUSE);
  EXPECT_EQ(w.ctx.closeReason, "Paused");
  // The copy stopped before all sixteen pieces were delivered.
  EXPECT_LT(at, static_cast<int64_t>(data.size()));
}

TEST(CopyRecv, ASenderThatGoesQuietStallsTheCopyButOurOwnWorkDoesNot) {
  // Stalled exactly when the sender has been quiet for longer than `allowed`.
  auto stallsAfter = [](RecvWorld& w, int64_t allowed, bool byLoop = false) {
    // Exactly the allowed quiet time does not stall; one millisecond more does, and a stall is not
    // final.
    w.clock += static_cast<uint64_t>(allowed);
    w.handler->handleTimer();
    EXPECT_FALSE(w.ctx.closed);
    w.clock += 1;
    // With byLoop set, the loop's own timer must fire the stall check, within 5000 ms of the
    // loop's run.
    if (byLoop)
      testsupport::runUntil(w.loop, [&] { return w.ctx.closed; }, 5000);
    else
      w.handler->handleTimer();
    EXPECT_EQ(w.ctx.closeReason, "transfer stalled");
    EXPECT_FALSE(w.handler->failedForGood());
  };
  RecvWorld quiet;
  quiet.settle();
  stallsAfter(quiet, CopyRecvHandler::STALL_MS);

  // After two fingerprint steps the sender may take 10 s more for each.
  RecvWorld comparing;
  // 25,000,000 held bytes give two fingerprint steps, so the allowance becomes STALL_MS plus two
  // STALL_PER_STEP_MS.
  comparing.files.addFile(kTemp, pattern(25000000));
  comparing.accept();
  comparing.send(announce("photos", "a.jpg", 30000000));
  ASSERT_EQ(comparing.handler->getState(), State::AwaitingData);
  stallsAfter(comparing, CopyRecvHandler::STALL_MS + 2 * CopyRecvHandler::STALL_PER_STEP_MS);

  // A slow write of ours is not the sender's silence; and the loop's own timer does the checking.
  RecvWorld writing;
  const net::FileCreate file = announce("photos", "a.jpg", CHUNK, 1);
  writing.accept(), writing.send(file), writing.send(decide(file, 0));
  // A write of ours is pending, so ten times the stall time passes without a stall.
  writing.ctx.deliverFrame(writeFrame(0, pattern(CHUNK)));
  writing.clock += 10 * CopyRecvHandler::STALL_MS;
  writing.handler->handleTimer();
  EXPECT_FALSE(writing.ctx.closed);
  // Once the write completes, the sender's silence counts again, checked by the loop's timer.
  writing.files.completeAll();
  stallsAfter(writing, CopyRecvHandler::STALL_MS, true);
}

// The sender decides while a fingerprint step is still being read (it compares one step behind
// the receiver); the step is dropped, and the next file, which has nothing held, starts clean.
TEST(CopyRecv, ADecisionDuringAStepReadLeavesNothingForTheNextFile) {
  RecvWorld w;
  const std::string first = pattern(25000000);
  w.files.addFile(kTemp, first);
  w.accept(2, 25000000);
  w.take();
  const net::FileCreate file = announce("photos", "a.jpg", 25000000, 1);
  w.ctx.deliver(file);
  bool acked = false;
  // Runs until the first step's ack has been taken and a read of the second step is pending.
  for (int i = 0; i < 100 && !(acked && w.files.pending() > 0); ++i) {
    w.ctx.drain();  // the first step's ack goes out, and the second step starts being read
    acked = acked || !w.take().empty();
    if (!acked) w.files.completeOne();
  }
  ASSERT_GT(w.files.pending(), 0u) << "the second step is being read";
  // The decision at MB10 arrives while the second step is still being read; that read must be
  // dropped.
  w.ctx.deliver(decide(file, MB10));
  w.settle();
  w.sendData(first, MB10);
  EXPECT_TRUE(w.files.content(kFinal) == first);
  // An empty file with nothing held is created cleanly, with no trace of the dropped step.
  const net::FileCreate empty = announce("photos", "b.jpg", 0);
  w.send(empty);
  w.send(decide(empty, 0));
  EXPECT_EQ(w.ctx.closeReason, "");
  EXPECT_TRUE(w.files.has("/recv/photos/b.jpg"));
}
