// The receiving side of one copy connection: fetches one offered path (a file or a folder tree)
// into the receive folder, resuming what an earlier attempt left.
//
// Per file the sender announces it, this side looks for a copy it holds (the temporary name
// ".tmp.<name>" first, then the final name), the two sides agree on how much of it is the
// file's own prefix, and the sender sends the rest. What a sender learns of the files here is
// bounded, since it may name any file of the receive folder:
//  - In the plain exchange (FILE_CREATE sync 1) this side reports fingerprints, one FILE_ACK per
//    step of 10,000,000 bytes, and the sender answers with the resume point. Only whole steps
//    of a temporary file are reported (a file under one step gives nothing), and a final-name
//    file only when this receive completed it itself; anything else counts as not held.
//  - In the receiver's comparison (sync 2, for a sender that saw PRINT_RECEIVER_COMPARES) this
//    side says how much it holds, the sender sends its own fingerprints of that prefix and this
//    side answers with the resume point alone. A final-name file is compared only when it has
//    the announced size (a whole file this sender may have sent before), and any held file only
//    while it has answers left (HeldAnswers); otherwise it counts as not held.
// The sender hears of a local file only by its path under the receive folder; the full path
// goes to the local log and the listener.
// A held copy longer than the announced file, or anything but a regular file, is not held; no
// open waits for a pipe or a device. Data always goes to the temporary name (opened without
// following a link: a link, pipe or device there is removed), under this receive's lock of it
// until the rename (another receive that reaches the same file finds it busy), is
// flushed to the disk and then replaces the final name by a rename, whose folder is flushed
// before the file is acknowledged: a final-name file is never half-written, also not after a
// power loss (a matching prefix of a final-name file is copied to the temporary name first). A
// folder made for a file is flushed in its parent first; a whole final-name file this receive
// did not complete is flushed with its folder before its ack. The temporary file is made only
// when the resume point comes; before anything is written after a held copy, it must still be
// the file compared (a temporary file that went is not made again), or the copy ends to be
// tried again.
//
// Pipeline (PRINT_PIPELINE): a sender in the receiver's comparison may announce up to
// PIPELINE_FILES files ahead of the one whose data flows. Each announced file is a File of its
// own, from its announcement to its final ack: it looks for its held copy, answers and gets
// ready while earlier files are still written. Resume points come in the order of the
// announcements, the data of one file after its resume point; data is copied out of the
// frames and written behind (at most RECEIVE_BUFFERED_BYTES waiting for the disk), so the
// stream never waits for a write. Final acks go out in the order of the announcements. A file
// whose path differs from an earlier one's only in case starts once that one is whole: a folder
// that ignores case would take both into one file. A sender in the plain exchange announces
// the next file only after the final ack of the last.
//
// Everything from the sender is checked before use: names must stay under the receive folder
// and below the requested path's own name, numbers must be sane, the pipeline's order and
// bounds kept. A refusal is final (failedForGood), as are the sender's refusals (NOT_FOUND,
// END before any file, permission) and a receive folder that cannot be written. A copy that
// waits for the sender and hears nothing for 60 s (plus 10 s per fingerprint step while the
// sender compares) ends with "transfer stalled". Ending waits for every file request in
// flight: data already in is written, and a whole file still gets its final name.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/handlers/CopyProgress.h"
#include "net/handlers/FilePort.h"
#include "net/handlers/IHandler.h"
#include "net/handlers/ReceiveMemory.h"
#include "net/messages/FileCreate.h"
#include "net/messages/Message.h"
#include "p2p/uv/UvTimer.h"

namespace net {

class CopyResponse;
class FileAck;
class FileWrite;

class CopyRecvHandler : public IHandler, public p2p::UvTimer::Cb {
 public:
  // What the connection does; while files are under way, what the oldest of them does.
  enum class State {
    Created,         // waiting for the connection
    Requesting,      // COPY_REQUEST sent; waiting for COPY_RESPONSE
    AwaitingFile,    // waiting for the next FILE_CREATE
    Locating,        // looking for a copy held under the temporary or the final name
    Fingerprinting,  // reading the held copy step by step, one ack per step
    Comparing,       // reading the held copy against the sender's fingerprints of its steps
    AwaitingData,    // waiting for the sender's resume point (FILE_CREATE sync 0)
    Preparing,       // the temporary file is made ready at the resume point
    Receiving,       // FILE_WRITE data is written at the next offset
    Finishing,       // the whole file gets its final name
    Closing,         // ending: waits for the file requests in flight and for what is queued
    Done,
  };

  static constexpr int64_t STALL_MS = 60000;
  static constexpr int64_t STALL_PER_STEP_MS = 10000;  // the sender reads each step before it answers
  static constexpr int64_t ACK_PERIOD_MS = 2000;
  static constexpr int STALL_CHECK_MS = 1000;

  // `memory` is the receive's, shared by the connections of its paths (a fresh one when null).
  CopyRecvHandler(IContext* context, const std::string& ticket, const std::string& username, const std::string& uuid,
                  const std::string& path, std::shared_ptr<ReceiveMemory> memory = nullptr);
  ~CopyRecvHandler() override;

  bool recvReady() const override;
  void handleRecv(const Message* m) override;
  void handleSend() override;
  void pause() override;
  // The stall check, every STALL_CHECK_MS while the copy runs.
  void handleTimer() override;

  State getState() const;
  // Files announced and not yet acknowledged whole.
  size_t filesUnderWay() const { return window.size(); }

 private:
  class File;
  class FolderFlush;
  // Memory of whole pieces given back, so that a big file does not fault in fresh pages for
  // every piece. Shared with the pieces, which may outlive the handler in a request's hold.
  struct PieceStore {
    static constexpr size_t KEPT = 24;
    std::vector<std::unique_ptr<char[]>> free;
  };
  enum class Phase { Created, Requesting, Copying, Closing, Done };
  // What the outbox holds: a fingerprint ack is dropped when its file's resume point comes.
  struct Outgoing {
    std::unique_ptr<Message> message;
    const File* fingerprintOf = nullptr;
  };

  template <class F>
  void guarded(F&& step);
  void advance();
  void finishCompleteFiles();

  void sendRequest();
  void takeCopyResponse(const CopyResponse& response);
  void takeSenderAck(const FileAck& ack);
  void takeStepOrAck(const FileAck& ack);
  void takeAnnouncement(const FileCreate& create);
  void takeDecision(const FileCreate& decision);
  void takeData(const FileWrite& write);
  std::string checkNames(const FileCreate& create, std::string& finalPath, std::string& tempPath) const;
  File* fileNamed(const std::string& path, const std::string& name) const;
  bool caseTwinAhead(const File* file) const;
  void startWaitingFiles();

  // For the files.
  void queue(std::unique_ptr<Message> m, const File* fingerprintOf = nullptr);
  void dropFingerprintsOf(const File* file);
  bool sendIfIdle(const Message& m);
  void flushOutbox();
  void flushFolder(const std::string& dir, File* file);
  void letGoOfIdleFlushes();
  void knowFolder(const std::string& dir);
  bool takeCompareBudget(int64_t bytes);
  void returnCompareBudget(int64_t bytes);
  // `reason` goes to the sender; `local`, when given, is the same with local paths in full.
  void refuse(const std::string& reason, const std::string& local = {});
  void fail(const std::string& reason, const std::string& local = {});
  void close(const std::string& reason, bool ok, const std::string& local = {});
  // A local path as the sender may see it: under the receive folder.
  std::string shownPath(const std::string& local) const;
  void closeWhenIdle();
  bool anyFileBusy() const;
  void waitForPeer();
  bool waitingForPeer() const;
  int64_t now() const;

  // Who and what.
  std::string ticket;
  std::string username;  // the sender's user name
  std::string uuid;      // the sender's computer
  std::string path;      // the path on the sending computer
  std::string requestedName;
  std::string receiveFolder;
  std::shared_ptr<ReceiveMemory> memory;
  int32_t totalFiles = 0;
  int64_t totalSize = 0;

  Phase phase = Phase::Created;
  std::unique_ptr<p2p::UvTimer> stallTimer;
  int64_t waitSince = 0;

  std::deque<std::unique_ptr<File>> window;  // announced and not yet acknowledged whole, in order
  File* dataFile = nullptr;                  // the last file whose resume point came
  size_t waitingFiles = 0;                   // announced, waiting for a file of the same name in another case
  // Final names announced on this connection, while they cost at most MAX_ANNOUNCED_BYTES (a
  // file announced beyond that counts as not held).
  static constexpr size_t MAX_ANNOUNCED_BYTES = 4 << 20;
  static constexpr size_t ANNOUNCED_ENTRY_BYTES = 64;  // a set node beside the name
  std::set<std::string> announcedHere;
  size_t announcedBytes = 0;
  bool lastAnnounced = false;                // the file with no more to come was announced
  // Folders made or seen on this connection, which need no mkdirs; a cache, let go of as a whole
  // when it would cost more than MAX_KNOWN_FOLDER_BYTES.
  static constexpr size_t MAX_KNOWN_FOLDER_BYTES = 1 << 20;
  std::set<std::string> knownFolders;
  size_t knownFolderBytes = 0;
  std::map<std::string, std::unique_ptr<FolderFlush>> folderFlushes;
  int64_t buffered = 0;      // bytes received and not yet written
  std::shared_ptr<PieceStore> pieceStore = std::make_shared<PieceStore>();
  int64_t compareBytes = 0;  // buffers of the comparisons under way

  std::deque<Outgoing> outbox;  // in order, each when the send buffer is free
  bool pauseAsked = false;
  std::string endReason;  // as the sender hears it
  std::string endLocal;   // as this side tells it
  bool endOk = false;
};

}  // namespace net
