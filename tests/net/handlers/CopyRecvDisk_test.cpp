// The copy receiver on the real disk, through the real file port, against a scripted sender:
// what it finds in the receive folder that is not a plain file, and two receives that reach one
// temporary file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/handlers/CopyScript.h"
#include "support/TestSupport.h"

using namespace copytest;
using net::Message;

namespace {

// One loop, one real file port and one receive folder, shared by the receives of a test.
struct Disk {
  testsupport::TempDir folder;
  p2p::UvLoop loop;
  std::unique_ptr<net::FilePort> port = net::newUvFilePort(&loop);
  std::vector<std::function<void()>> pumps;  // each receive's connection, moved on

  // Runs the loop, moving every connection on, until `done` or 5 s have passed.
  bool waitFor(const std::function<bool()>& done, int limitMs = 5000) {
    return testsupport::runUntil(loop, [&] {
      for (auto& pump : pumps) pump();
      return done();
    }, limitMs);
  }
  std::string at(const std::string& below) const { return folder.file(below); }
};

// One receive of the folder "photos" (or "sample"): its handler with a connection whose frames
// the test plays. What lies under a file's final name is taken as its final ack leaves.
struct Receive {
  Receive(Disk& disk, const std::string& folderName) : disk(disk), ctx(&disk.loop, disk.port.get(), disk.folder.path()) {
    handler = std::make_unique<net::CopyRecvHandler>(&ctx, "CODE", "alice@example.com", "alice-uuid",
                                                     "/home/alice/" + folderName);
    ctx.handler = handler.get();
    ctx.onSent = [this](const std::vector<int8_t>& frame) {
      const Frame f = decodeFrame(frame);
      if (f.opcode() != Message::FILE_ACK) return;
      acks.push_back(f.as<net::FileAck>());
      const net::FileAck& ack = acks.back();
      if (ack.status == Message::END) atFinalAck = testsupport::readFile(this->disk.at(ack.filePath + "/" + ack.fileName));
    };
    disk.pumps.push_back([this] {
      while (ctx.drain() || ctx.deliverReady()) continue;
    });
    handler->handleSend();
    ctx.drain();  // the request
    ctx.deliver(copyContinue(1, 0));
  }
  ~Receive() { disk.pumps.pop_back(); }  // receives end in the reverse order of their start

  bool ended() const { return ctx.closed; }

  // Our sender's side of one file: the announcement, the answer to the receiver's comparison
  // and the resume point, which it returns (-1: the receiver ended first).
  int64_t offer(const net::FileCreate& file, const std::string& content) {
    const size_t before = acks.size();
    ctx.deliver(file);
    if (!disk.waitFor([&] { return acks.size() > before || ended(); }) || ended()) return -1;
    const int64_t held = acks[before].bytesWritten;
    int64_t resume = 0;
    if (held > 0) {
      for (int64_t end = std::min(MB10, held);; end = std::min(end + MB10, held)) {
        ctx.deliver(senderStep(content, end, held, file.path, file.fileName));
        if (end == held) break;
      }
      if (!disk.waitFor([&] { return acks.size() > before + 1 || ended(); }) || ended()) return -1;
      resume = acks[before + 1].fingerprintLength;
    }
    ctx.deliver(decide(file, resume));
    return resume;
  }
  void sendData(const std::string& content, int64_t from, int64_t to) {
    for (int64_t at = from; at < to; at += CHUNK)
      ctx.deliverFrame(writeFrame(at, content.substr(static_cast<size_t>(at),
                                                     static_cast<size_t>(std::min<int64_t>(CHUNK, to - at)))));
  }
  // A whole receive of one file; says whether it ended in order.
  bool receive(const net::FileCreate& file, const std::string& content) {
    const int64_t resume = offer(file, content);
    if (resume < 0) return false;
    sendData(content, resume, file.size);
    return disk.waitFor([&] { return ended(); }) && ctx.closeReason.empty();
  }

  Disk& disk;
  FakeContext ctx;
  std::unique_ptr<net::CopyRecvHandler> handler;
  std::vector<net::FileAck> acks;
  std::string atFinalAck = "(no final ack)";
};

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class Kind { Fifo, Socket, Device };

// Makes a `kind` at `path`; says why not when it cannot.
std::string make(Kind kind, const std::string& path) {
  switch (kind) {
    case Kind::Fifo:
      return ::mkfifo(path.c_str(), 0644) == 0 ? "" : std::strerror(errno);
    case Kind::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.size() >= sizeof(address.sun_path)) return "path too long for a socket";
      std::memcpy(address.sun_path, path.c_str(), path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      const std::string why = bound ? "" : std::strerror(errno);
      ::close(fd);  // the socket file stays
      return why;
    }
    case Kind::Device:  // /dev/null's numbers: needs the right to make devices (root in CI)
      return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0 ? "" : std::strerror(errno);
  }
  return "unknown kind";
}

}  // namespace

// A pipe, a socket or a device where a received file goes, under its final or its temporary
// name, is never opened as a copy of it: the receive ends on its first attempt, with a regular
// file of the sender's bytes under the final name, and no request of the port stays blocked.
TEST(CopyRecvDisk, WhatIsNotAPlainFileNeverStopsAReceive) {
  struct Kinds {
    Kind kind;
    const char* name;
  };
  const std::vector<Kinds> kinds = {{Kind::Fifo, "a pipe"}, {Kind::Socket, "a socket"}, {Kind::Device, "a device"}};
  for (const Kinds& k : kinds) {
    for (const bool temporary : {false, true}) {
      for (const int64_t size : {0, 1}) {
        SCOPED_TRACE(std::string(k.name) + (temporary ? " under the temporary name" : " under the final name") +
                     ", " + std::to_string(size) + " bytes");
        auto disk = std::make_unique<Disk>();
        ASSERT_EQ(::mkdir(disk->at("sample").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(disk->at("sample/sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(disk->at("kept").c_str(), 0755), 0);
        const std::string special = disk->at(temporary ? "sample/sub/.tmp.empty.txt" : "sample/sub/empty.txt");
        if (const std::string why = make(k.kind, special); !why.empty()) {
          std::cout << "[ SKIPPED  ] " << k.name << ": " << why << "\n";
          continue;
        }
        // A second name of the pipe, so that a receive stuck in its open can be let go below.
        const std::string kept = disk->at("kept/pipe");
        ASSERT_EQ(::link(special.c_str(), kept.c_str()), 0);

        const std::string content = size == 0 ? "" : "x";
        const net::FileCreate file = receiverCompares(announce("sample/sub", "empty.txt", size));
        {
          Receive r(*disk, "sample");
          EXPECT_TRUE(r.receive(file, content)) << "ended: " << r.ended() << " with \"" << r.ctx.closeReason << "\"";
          EXPECT_EQ(r.atFinalAck, content);
          EXPECT_TRUE(isRegularFile(disk->at("sample/sub/empty.txt")));
          EXPECT_FALSE(testsupport::fileExists(disk->at("sample/sub/.tmp.empty.txt")));
        }
        std::weak_ptr<void> requests = disk->port->requestsWatch();
        disk->port.reset();
        EXPECT_TRUE(disk->waitFor([&] { return requests.expired(); }, 2000)) << "a file request is still blocked";
        if (k.kind == Kind::Fifo) ::close(::open(kept.c_str(), O_RDWR | O_NONBLOCK));  // lets a stuck open go
      }
    }
  }
}

// Two receives reach one temporary file. The later one finds it busy, writes nothing in it and
// gets its own file when it tries again; the earlier one's final ack always stands over
// exactly its own sender's bytes: never a mix, never a cut that leaves zeros.
TEST(CopyRecvDisk, ATemporaryFileHasOneWriterAtATime) {
  struct Case {
    std::string what;
    std::string secondName;
    size_t secondSize;
    bool sameBytes;
    bool hardLink;  // the second name is another name of the first's temporary file
  };
  const size_t big = 3 << 20;
  const std::vector<Case> cases = {
      {"at least as long: it takes the first's temporary file as its held copy", "a.bin", big, false, false},
      {"shorter: it opens a new temporary file", "a.bin", 100000, false, false},
      {"the same ticket twice: its comparison would match", "a.bin", big, true, false},
      {"one file under two names, as a folder that ignores case has it", "A.bin", big, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disk disk;
    const std::string first = pattern(big, 1), second = c.sameBytes ? first : pattern(c.secondSize, 2);
    const net::FileCreate firstFile = receiverCompares(announce("photos", "a.bin", big)),
                          secondFile = receiverCompares(announce("photos", c.secondName, c.secondSize));
    Receive earlier(disk, "photos");
    ASSERT_EQ(earlier.offer(firstFile, first), 0);
    earlier.sendData(first, 0, 2 << 20);
    const std::string temp = disk.at("photos/.tmp.a.bin");
    ASSERT_TRUE(disk.waitFor([&] { return testsupport::readFile(temp).size() >= (1u << 20); }));
    if (c.hardLink) {
      ASSERT_EQ(::link(temp.c_str(), disk.at("photos/.tmp." + c.secondName).c_str()), 0);
    }

    {
      Receive later(disk, "photos");
      const int64_t resume = later.offer(secondFile, second);
      if (resume >= 0) later.sendData(second, resume, static_cast<int64_t>(c.secondSize));  // its sender goes on
      ASSERT_TRUE(disk.waitFor([&] { return later.ended(); }));
      EXPECT_EQ(later.ctx.closeReason, "busy: photos/.tmp." + c.secondName + ", another receive is writing it");
      EXPECT_TRUE(testsupport::readFile(temp).substr(0, 1 << 20) == first.substr(0, 1 << 20)) << "the later wrote in it";
    }
    earlier.sendData(first, 2 << 20, big);
    ASSERT_TRUE(disk.waitFor([&] { return earlier.ended(); }));
    EXPECT_EQ(earlier.ctx.closeReason, "");
    EXPECT_TRUE(earlier.atFinalAck == first) << "the earlier receive's file is not its sender's";

    Receive retry(disk, "photos");
    EXPECT_TRUE(retry.receive(secondFile, second)) << retry.ctx.closeReason;
    EXPECT_TRUE(retry.atFinalAck == second) << "the later receive's file is not its sender's";
  }
}
