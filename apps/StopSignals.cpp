#include "StopSignals.h"

#include <atomic>
#include <cassert>
#include <csignal>
#include <cstdlib>

#include "StopWatchdog.h"
#include "p2p/uv/UvLog.h"

// Only the first signal goes through libuv, whose pipe and handles would swallow a later one
// (one that comes while they close, or once the loop no longer runs). The decision is taken in
// the signal handler itself, in front of libuv's: any number of threads may be taking a signal at
// once, and only one of them is first.
namespace {

std::atomic<bool> stopSignalTaken{false};
void (*libuvHandlers[NSIG])(int) = {};  // set before the handler that reads them is in place

// From here on another stop signal takes its default action and ends the process at once.
void restoreDefaultActions() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

extern "C" void onStopSignal(int signum) {
  restoreDefaultActions();
  if (stopSignalTaken.exchange(true)) {
    raise(signum);  // blocked while this handler runs: it ends the process once we return
    return;
  }
  libuvHandlers[signum](signum);
}

// Puts onStopSignal in front of the handler libuv has just installed for `signum`. One stop per
// process: the signal taken is never forgotten.
void interpose(int signum) {
  struct sigaction action {};
  sigaction(signum, nullptr, &action);
  if (action.sa_handler == onStopSignal) return;  // another of us watches it too
  assert(!(action.sa_flags & SA_SIGINFO) && action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
  libuvHandlers[signum] = action.sa_handler;
  action.sa_handler = onStopSignal;
  sigaction(signum, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals(p2p::UvLoop* loop) : Resident(loop), _loop(loop) {
  try {
    _interrupt = watch(SIGINT);
    _terminate = watch(SIGTERM);
    interpose(SIGINT);
    interpose(SIGTERM);
  } catch (...) {
    closeHandles();
    throw;
  }
}

StopSignals::~StopSignals() { closeHandles(); }

void StopSignals::onLoopClosing() {
  closeHandles();
  _loop = nullptr;
}

void StopSignals::closeHandles() {
  p2p::closeAndFree(reinterpret_cast<uv_handle_t*>(_interrupt));
  p2p::closeAndFree(reinterpret_cast<uv_handle_t*>(_terminate));
  _interrupt = _terminate = nullptr;
}

uv_signal_t* StopSignals::watch(int signum) {
  auto* handle = p2p::allocUv<uv_signal_t>();
  const int status = uv_signal_init(_loop->uvLoop(), handle);
  if (status != 0) {
    std::free(handle);
    p2p::checkStatus("uv_signal_init", status);
  }
  handle->data = this;
  // Unreferenced: a program whose engine has nothing left to do ends as it would without us.
  uv_unref(reinterpret_cast<uv_handle_t*>(handle));
  const int started = uv_signal_start(handle, onSignal, signum);
  if (started != 0) {
    p2p::closeAndFree(reinterpret_cast<uv_handle_t*>(handle));
    p2p::checkStatus("uv_signal_start", started);
  }
  return handle;
}

void StopSignals::onSignal(uv_signal_t* handle, int signum) {
  auto* self = static_cast<StopSignals*>(handle->data);
  p2p::UvLoop::guard(handle->loop, [self, signum] {
    if (self->_received != 0) return;  // already stopping
    self->_received = signum;
    StopWatchdog::arm(128 + signum);
    UV_LOG("INFO") << "stopping on " << (signum == SIGINT ? "SIGINT" : "SIGTERM");
    self->_loop->stop();
  });
}
