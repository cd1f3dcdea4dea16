/*
 * Runs the engine on the loop. The constructor builds the router and web-server client before the
 * acceptor and login that take pointers to them. The destructor takes everything down after
 * closing the connections. Account and offer operations reach the web server through call(), which
 * wraps each answer in a self-owning OneCall kept in `calls` so that the destructor can cancel it;
 * answers become Api events through emit(). Offers are kept in `tickets`, newest first. Incoming
 * peers pass handleAccept's cheap refusals, then report through onNotify and onClose, which keep
 * `served` and `copies` up to date.
 */
#include "net/handlers/Manager.h"

#include <http_parser.h>

#include <cctype>
#include <ctime>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "net/handlers/CopyProgress.h"
#include "net/handlers/GetTicketCb.h"
#include "net/handlers/TicketRequestHandler.h"
#include "net/messages/TicketResponse.h"
#include "p2p/messages/Connect.h"
#include "p2p/processes/Server.h"
#include "p2p/processes/UdpRouter.h"
#include "p2p/requests/ForgotPassword.h"
#include "p2p/requests/Oauth2.h"
#include "p2p/requests/Register.h"
#include "p2p/requests/TicketCreate.h"
#include "p2p/uv/HttpServer.h"
#include "p2p/uv/SelfOwned.h"
#include "p2p/uv/UvLog.h"
#include "p2p/uv/UvLoop.h"
#include "utils/Sha1.h"
#include "utils/Utils.h"

namespace net {

namespace {

// Used both as the error of the create event and in the log line when an offer given with its code
// is dropped.
const char* const kTooManyPaths = "too many paths for one offer";

// The answer to a ticket request carries every path of the offer in one frame.
bool offerFitsOneFrame(const std::vector<std::string>& files) {
  TicketResponse answer;
  answer.ticket = std::string(64, 'c');  // longer than any code
  answer.paths = files;
  return TicketRequestHandler::fitsOneFrame(answer);
}

// Derives the key that is stored and sent in place of the password from both the username and the
// password; only this key is passed on.
std::string userKey(const std::string& username, const std::string& password) {
  std::string key;
  Sha1::getInstance().encodePassword(username, password, key);
  return key;
}

// A code comes from a user or a web page; one with blanks or control characters is a mistake.
bool isPlainCode(const std::string& code) {
  // Bytes are read unsigned, so any byte from 0x80 up passes, while space, the control bytes below
  // it and 0x7f fail: "ab12" passes, "ab 12" fails at the space. An empty code passes here, but
  // answerHttp rejects empty codes before calling this.
  for (unsigned char c : code)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

// One web-server call of the Manager: holds what the answer needs. It owns itself until the
// answer; the Manager's end cancels it.
template <class T, class Answer>
class Manager::OneCall : public Manager::PendingCall,
                         public p2p::Server::ServerCb<T>,
                         public p2p::SelfOwned<OneCall<T, Answer>> {
 public:
  // Keeps the Manager so that it can leave `calls`, and keeps the answer by value together with
  // everything it captured.
  OneCall(Manager* manager, Answer answer) : manager(manager), answer(std::move(answer)) {}
  // Leaves `calls` first, so that a later Manager destructor cannot delete it a second time. The
  // unique_ptr from owned() frees it when this method returns, even if the answer throws.
  void handleServerResponse(const p2p::Server::ServerResponse<T>& response) override {
    manager->calls.erase(this);
    std::unique_ptr<OneCall> self = this->owned();
    answer(response);
  }

 private:
  Manager* manager;
  Answer answer;
};

template <class T, class Answer>
void Manager::call(p2p::Server::ServerRequest<T>* request, Answer answer) {
  // The request is owned before anything else can throw, so every failure path below frees it.
  std::unique_ptr<p2p::Server::ServerRequest<T>> owned(request);  // built first: it checks its input
  auto cb = std::make_unique<OneCall<T, Answer>>(this, std::move(answer));
  // Registered before exec. If exec throws, the entry is removed again and the unique_ptr frees
  // the callback, so `calls` never keeps a pointer to a freed object.
  calls.insert(cb.get());
  try {
    server->exec(owned.release(), cb.get());
  } catch (...) {
    calls.erase(cb.get());
    throw;
  }
  // From here on, only handleServerResponse or the Manager's destructor frees it.
  cb.release();  // owns itself until its answer
}

// ---- construction ----

Manager::Manager(const Properties& properties, p2p::UvLoop* loop)
    : properties(properties),
      loop(loop),
      wallClock([] { return static_cast<int64_t>(std::time(nullptr)); }),
      acceptedHandlerFactory(net::newAcceptedHandler) {
  router = std::make_unique<p2p::UdpRouter>(loop);
  server = std::make_unique<p2p::Server>(properties.serverUrl, properties.serverUdpPort, loop);
  // The acceptor and login hold the raw server and router pointers, so those two must exist first
  // and must outlive both.
  acceptor = std::make_unique<p2p::PeerAcceptor>(properties.uuid, server.get(), router.get(), this);
  httpServer = std::make_unique<p2p::HttpServer>(
      loop, [this](p2p::HttpServerRequest& request, p2p::HttpServerResponse& response) {
        handleHttpServer(request, response);
      });
  // If every attempt fails, httpServer is left null, httpPort() then reports 0, and the rest of
  // the engine still runs.
  listenHttpServer();
  login = std::make_unique<p2p::LoginEcho>(server.get(), router.get(), this);
  restartLogin();
  // Stays false until handleLoginStatus reports OK.
  _isConnected = false;
}

Manager::~Manager() {
  // Receives first, so that the connections closed below start nothing new.
  while (!receives.empty()) receives.begin()->second->abandon();
  // Iterates over a copy of the list, since closing a connection may take it out of `peers`.
  for (PeerManager* pm : std::forward_list<PeerManager*>(peers)) {
    // The listener is dropped first, so that these ends reach neither onClose nor the event
    // listener during teardown.
    pm->setListener(nullptr);
    pm->close(true, "shutting down");
  }
  loop->flushDeletions();  // the connections and holes still point at the router and server
  // Cancels the web calls still waiting for an answer.
  for (PendingCall* pending : std::exchange(calls, {})) delete pending;
  served.clear();
  login.reset();
  acceptor.reset();
  // Frees what login and the acceptor left for deferred deletion while the server and router they
  // point at still exist.
  loop->flushDeletions();
  server.reset();
  router.reset();
  httpServer.reset();
}

void Manager::setListener(Api* api) { apiListener = api; }

// emit always takes ownership: without a listener, the event is freed here.
void Manager::emit(Api::Event* event) {
  if (apiListener) {
    apiListener->notify(event);
  } else {
    delete event;
  }
}

void Manager::restartLogin() {
  // Reads the current properties, so every caller updates them through storeAccount before calling
  // this.
  login->doLogin(properties.uuid, properties.username, properties.userkey, properties.computerName,
                 properties.tcpPort);
}

std::string Manager::storeAccount(const std::string& username, const std::string& userkey) {
  // Changes and saves a copy. The live properties change only after the save succeeds, so a failed
  // save leaves the old account in use, and the exception text becomes the returned failure.
  Properties changed = properties;
  try {
    changed.setUsername(username);
    changed.setUserkey(userkey);
    changed.save();
  } catch (const std::exception& e) {
    UV_LOG("ERROR") << "settings not saved: " << e.what();
    return e.what();
  }
  properties = changed;
  return "";
}

// ---- local HTTP server ----

void Manager::listenHttpServer() {
  std::string failure;
  // Tries the same port up to HTTP_LISTEN_ATTEMPTS times; only the last error is kept for the
  // warning.
  for (int attempt = 0; attempt < HTTP_LISTEN_ATTEMPTS; ++attempt) {
    try {
      httpServer->listen("0.0.0.0", properties.tcpPort);
      UV_LOG("INFO") << "listening http " << properties.tcpPort;
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  UV_LOG("WARN") << "Can't listen http " << failure;
  httpServer.reset();
}

void Manager::handleHttpServer(p2p::HttpServerRequest& request, p2p::HttpServerResponse& response) {
  // Any std::exception thrown while answering becomes a 500 reply and a warning, instead of
  // leaving the server's callback.
  try {
    answerHttp(request, response);
  } catch (const std::exception& e) {
    UV_LOG("WARN") << "local request " << request.url << ": " << e.what();
    response.setStatus(500);
    response << "error" << std::endl;
  }
}

void Manager::answerHttp(const p2p::HttpServerRequest& request, p2p::HttpServerResponse& response) {
  response.setHeader("Connection", "close");
  http_parser_url url;
  http_parser_url_init(&url);
  if (http_parser_parse_url(request.url.data(), request.url.size(), 0, &url) != 0) {
    response.setStatus(400);
    response << "error parsing url" << std::endl;
    return;
  }
  // Returns a URL field only if the parser marked it as present, taken by offset from request.url.
  // For "/RECV?code=ab&callback=f", the path is "/RECV" and the query is "code=ab&callback=f".
  auto part = [&](int field) {
    if (!(url.field_set & (1 << field))) return std::string();
    return request.url.substr(url.field_data[field].off, url.field_data[field].len);
  };
  const std::string path = part(UF_PATH);
  std::map<std::string, std::string> query = Utils::urlQuery(part(UF_QUERY));
  // A missing code reads as empty, so "/RECV" without a code falls through to the 404 branch.
  const std::string code = query["code"];
  if (path == "/RECV" && !code.empty()) {
    if (!isPlainCode(code)) {
      response.setStatus(400);
      response << "bad code" << std::endl;
      return;
    }
    response.setStatus(200);
    // With a callback parameter, the reply is wrapped in a call to a fixed function name so that a
    // page can load it as a script; the parameter's own value is not used.
    if (query["callback"].empty()) {
      response.setHeader("Content-Type", "application/json");
      response << R"({"message":"Ok","status":200})" << std::endl;
    } else {
      response.setHeader("Content-Type", "application/javascript");
      response << R"(__link_callback_({"message":"Ok","status":200}))" << std::endl;
    }
    // The event follows the reply and carries command id 0, since no command asked for it.
    emit(new Api::CommandRecvEvent(0, code));
  } else if (path == "/RAISE") {
    response.setStatus(200);
    response << std::endl;
    emit(new Api::Event(Api::COMMAND_RAISE));
  } else {
    response.setStatus(404);
    response << "not found " << path << std::endl;
  }
}

// ---- accounts ----

void Manager::doLogin(int, const std::string& username, const std::string& password) {
  // A save failure is thrown to the caller rather than sent as an event, and login restarts only
  // after a successful save.
  const std::string failure = storeAccount(username, userKey(username, password));
  if (!failure.empty()) throw std::runtime_error(failure);
  restartLogin();
}

void Manager::newUser(int commandId, const std::string& username, const std::string& password) {
  // The key is computed once and captured, so the key that is registered is the same one that is
  // saved.
  const std::string key = userKey(username, password);
  call(new p2p::Register(properties.uuid, username, key), [this, commandId, username,
                                                          key](const p2p::Server::ServerResponse<long long>& r) {
    if (!r.isOk()) {
      UV_LOG("ERROR") << "Register error " << r.status << " " << r.error;
      emit(new Api::NewUserEvent(commandId, username, 0, r.error));
      return;
    }
    // The server may accept the registration while the local save still fails; the event then
    // reports result 0 with the save error.
    const std::string failure = storeAccount(username, key);
    if (!failure.empty()) {
      emit(new Api::NewUserEvent(commandId, username, 0, failure));
      return;
    }
    restartLogin();
    emit(new Api::NewUserEvent(commandId, username, 1, ""));
  });
}

void Manager::forgotPassword(int commandId, const std::string& username) {
  call(new p2p::ForgotPassword(username), [this, commandId, username](const p2p::Server::ServerResponse<bool>& r) {
    emit(new Api::ForgotPasswordEvent(commandId, username, r.isOk() ? 1 : 0, r.isOk() ? "" : r.error));
  });
}

void Manager::oauth2(int commandId) {
  call(new p2p::Oauth2(properties.uuid), [this, commandId](const p2p::Server::ServerResponse<p2p::Oauth2Response>& r) {
    // An OK answer without a name also counts as a failure; its event's error may then be empty.
    if (!r.isOk() || r.response.name.empty()) {
      if (!r.error.empty()) UV_LOG("ERROR") << "Oauth2 error " << r.error;
      emit(new Api::Oauth2ResponseEvent(commandId, "", r.error));
      return;
    }
    UV_LOG("INFO") << "Oauth2 ok " << r.response.name;
    const std::string failure = storeAccount(r.response.name, r.response.key);
    if (!failure.empty()) {
      emit(new Api::Oauth2ResponseEvent(commandId, "", failure));
      return;
    }
    restartLogin();
    emit(new Api::Oauth2ResponseEvent(commandId, r.response.name, ""));
  });
}

void Manager::handleLoginStatus(p2p::LoginEcho::ResponseStatus status, const std::string& reason) {
  // Every status other than OK counts as disconnected.
  _isConnected = status == p2p::LoginEcho::OK;
  UV_LOG("INFO") << (_isConnected ? "Connected to server." : "Disconnected from server") << " Status=" << status;
  emit(new Api::LoginEvent(0, properties.username, status, reason));
}

// ---- offers ----

void Manager::ticketSend(int commandId, const std::string& toUsername, const std::vector<std::string>& files,
                         const std::string& text, bool sendMail) {
  // Checked before the web-server call, so a path list too large for one answer frame creates no
  // offer on the server at all.
  if (!offerFitsOneFrame(files)) {
    emit(new Api::TicketCreateEvent(commandId, "", kTooManyPaths));
    return;
  }
  call(new p2p::TicketCreateRequest(properties.uuid, properties.username, toUsername, text, sendMail),
       [this, commandId, toUsername, files](const p2p::Server::ServerResponse<std::string>& r) {
         if (!r.isOk()) {
           UV_LOG("ERROR") << "TicketCreate error " << r.status << " " << r.error;
           emit(new Api::TicketCreateEvent(commandId, "", r.error));
           return;
         }
         UV_LOG("INFO") << "Ticket " << r.response;
         // The offer is dated by this side's wall clock. ticketSendCode checks the size again, and
         // here that check always passes.
         ticketSendCode(commandId, toUsername, files, r.response, wallTime());
         emit(new Api::TicketCreateEvent(commandId, r.response, ""));
       });
}

void Manager::ticketSendCode(int, const std::string& toUsername, const std::vector<std::string>& files,
                             const std::string& code, int64_t createdAt) {
  // This public entry point also takes codes made elsewhere; an offer that is too large is only
  // logged, with no event.
  if (!offerFitsOneFrame(files)) {
    UV_LOG("ERROR") << "Ticket " << code << " not offered: " << kTooManyPaths;
    return;
  }
  // Adding at the front keeps `tickets` newest first, so the first match in findTicket is the
  // newest offer.
  tickets.emplace_front(toUsername, std::forward_list<std::string>(files.begin(), files.end()), code, createdAt);
}

IContext::Ticket Manager::findTicket(const std::string& code, const std::string& username) const {
  const int64_t now = wallTime();
  for (const IContext::Ticket& ticket : tickets) {
    // An offer dated in the future (a clock set back) still counts.
    if (ticket.code == code && ticket.toUsername == username && now - ticket.createdAt < IContext::TICKET_LIFETIME)
      return ticket;
  }
  // An empty code is how callers tell that nothing matched.
  return IContext::Ticket();
}

// ---- receives ----

void Manager::ticketRecv(int commandId, const std::string& code) { GetTicketCb::start(this, commandId, code); }

void Manager::ticketPause(int, const std::string& code) {
  // A code with no running receive is ignored.
  auto it = receives.find(code);
  if (it != receives.end()) it->second->pause();
}

// ---- the connections this side serves ----

size_t Manager::pendingAccepts() const {
  size_t pending = 0;
  for (const PeerManager* pm : peers)
    if (pm->isStranger() && !pm->isClosing()) ++pending;
  return pending;
}

bool Manager::knownStream(const p2p::Connect& connect, const p2p::SocketAddress& address) const {
  for (const PeerManager* pm : peers)
    if (pm->carries(connect.channelId, address)) return true;
  return false;
}

void Manager::logStranger(const std::function<void(std::ostream&)>& line, const char* level) {
  uint64_t suppressed = 0;
  // take() decides whether this line fits the shared budget and sets how many lines were held
  // back. `line` runs only when the line goes out, so dropped lines cost no formatting.
  if (!strangerLines.take(suppressed)) return;
  std::ostringstream text;
  line(text);
  // After three held-back lines, the next line that goes out ends with " (suppressed 3)".
  UV_LOG(level) << text.str() << (suppressed ? " (suppressed " + std::to_string(suppressed) + ")" : std::string());
}

void Manager::serveCopy(PeerManager* pm, const IContext::ServedCopy& copy) {
  // A new copy gets an empty slot here, which then holds the newest connection.
  PeerManager*& current = copies[copy];
  PeerManager* older = current;
  current = pm;
  // The same connection registering again is not closed; an older one ends at once, dropping
  // whatever it still had queued.
  if (older && older != pm) older->close(true, "replaced by a newer connection for the same copy");
}

void Manager::removePeer(PeerManager* pm) {
  peers.remove(pm);
  // Erases every copy slot that still points at `pm`, so serveCopy never closes a connection that
  // is already gone.
  for (auto it = copies.begin(); it != copies.end();) it = it->second == pm ? copies.erase(it) : std::next(it);
}

void Manager::handleAccept(p2p::Connect* connect, const p2p::SocketAddress& address) {
  // The checks run cheapest first: the address, a repeat of a known stream, the pending limit,
  // then the gate; only then is a connection built.
  if (!address.isValid()) return;
  // The opening datagram is sent again until answered; its stream already runs.
  if (knownStream(*connect, address)) return;
  // A refusal sends nothing and is decided before any key agreement: it must cost next to nothing.
  if (pendingAccepts() >= MAX_PENDING_ACCEPTS) {
    logStranger([&](std::ostream& log) {
      log << "connect from " << address << " refused: " << MAX_PENDING_ACCEPTS << " connections wait";
    });
    return;
  }
  // The gate sees only connects that pass the pending limit, so a flood refused there is not
  // recorded against its address.
  const AcceptGate::Verdict verdict = gate.admit(address, loop->now());
  if (verdict != AcceptGate::Admitted) {
    logStranger([&](std::ostream& log) {
      log << "connect from " << address << " refused: " << AcceptGate::describe(verdict);
    });
    return;
  }
  PeerManager* pm = PeerManager::accept(this, connect, address);
  if (!pm || pm->isClosing()) {
    // Refused by the stream, or its key agreement failed and it already ended: nobody else will
    // tell the gate.
    gate.onEnd(address, /*excused=*/false, loop->now());
    logStranger([&](std::ostream& log) {
      log << "connect from " << address << " refused: " << (pm ? "no key agreement" : "not a stream this side knows");
    });
    return;
  }
  // The listener is set before the close below, so that close is counted as a stranger's end in
  // onClose.
  pm->setListener(this);
  // Files never travel in clear: a stream without a key agreement is closed at once.
  if (connect->pk.empty() || connect->p.empty() || connect->g.empty()) pm->close(true, "encryption required");
}

void Manager::onNotify(PeerManager* pm, void* data) {
  auto* progress = static_cast<CopyProgress*>(data);
  // The slot is created on the first progress. The progress is copied by value, so that
  // reportServedEnd can reuse its fields after the handler is gone.
  std::unique_ptr<CopyProgress>& last = served[pm];
  if (!last) last = std::make_unique<CopyProgress>();
  *last = *progress;
  pm->log("INFO", [&](std::ostream& log) {
    log << progress->getFileName() << " " << progress->getState() << " " << progress->getOffset() << "/"
        << progress->getSize() << " " << progress->getRate() << " " << progress->getReason();
  });
  emit(new Api::SendRecvEvent(0, progress->getCode(), progress->getFileName(), progress->getLocalPath(),
                              progress->getFromUsername(), progress->getToUsername(), progress->getSize(),
                              progress->getOffset(), progress->getRate(), progress->getReason()));
}

void Manager::onClose(PeerManager* pm, const std::string& reason) {
  // Ends of connections never accepted are logged within the stranger budget and produce no event.
  if (pm->isStranger()) {
    // A connection whose request was never accepted: a stranger's, as far as this side knows.
    gate.onEnd(pm->address(), pm->wasPutOff(), loop->now());
    logStranger([&](std::ostream& log) {
      log << "connection from " << pm->address()
          << (pm->hasHandler() ? " ended, its request not accepted: " : " ended before its request: ") << reason;
    });
    pm->setListener(nullptr);
    served.erase(pm);  // its progress told the refusal already
    return;
  }
  // An empty reason means the handler finished its work.
  if (reason.empty()) {
    UV_LOG("INFO") << pm->handlerName() << " Done";
  } else {
    UV_LOG("ERROR") << reason;
  }
  pm->setListener(nullptr);
  // Runs after the listener is cleared, so no further progress from `pm` can refill `served`.
  reportServedEnd(pm, reason);
}

// A copy that ends without its handler saying so (the stream failed, the peer vanished) is
// still shown as ended, with the reason.
void Manager::reportServedEnd(PeerManager* pm, const std::string& reason) {
  auto it = served.find(pm);
  if (it == served.end()) return;
  std::unique_ptr<CopyProgress> last = std::move(it->second);
  served.erase(it);
  // No event is sent for a normal end, or when the last progress already carried a reason, so a
  // failure is never reported twice: a copy whose stream fails at 40/100 with no reason yet
  // reports 40/100 with the close reason.
  if (reason.empty() || !last->getReason().empty()) return;
  emit(new Api::SendRecvEvent(0, last->getCode(), last->getFileName(), last->getLocalPath(), last->getFromUsername(),
                              last->getToUsername(), last->getSize(), last->getOffset(), last->getRate(), reason));
}

}  // namespace net
