// stop-watchdog: a program stopped by SIGINT or SIGTERM while a file operation is blocked for
// good. It stops the way mainMirel does: the signals stop the loop, an engine teardown takes a
// while (2 s here) before the signal handles close, then the loop's teardown waits for the pool
// job, which reads a pipe that nobody writes. Prints "ready" once the signals are watched.
// Exit status: 128 + the signal, from the bound, or the death by a second signal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "StopSignals.h"
#include "StopWatchdog.h"
#include "p2p/uv/UvLoop.h"

namespace {

void readForever(int fd) {
  char byte;
  while (read(fd, &byte, 1) != 0) {
  }
}

int run() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;  // both ends stay open: the read never ends
  p2p::UvLoop loop;
  auto signals = std::make_unique<StopSignals>(&loop);
  loop.executeAsync(new std::function<void()>([fd = pipeFds[0]] { readForever(fd); }));
  std::printf("ready\n");
  std::fflush(stdout);
  loop.run();
  const int status = 128 + signals->received();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  signals.reset();
  return status;
}

}  // namespace

int main() {
  const int status = run();
  StopWatchdog::disarm();
  return status;
}
