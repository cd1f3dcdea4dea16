// How a stopped program ends while a file operation is blocked for good: it must end all the
// same, by itself within the bound or at once on a second signal. Only a real process shows
// whether it ended by _exit or hung in the destructors that exit runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const GIVING_UP = "file operations still running after 5 s; exiting anyway\n";
const double BOUND_SECONDS = 5;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(StopWatchdog, AProgramStoppedWithAPoolJobBlockedForGoodEnds) {
  struct Row {
    const char* what;
    int secondSignalAfterMs;  // -1: none
    double endsWithinSeconds;  // after the last signal
    bool givesUp;              // the bound ran out and said so
  };
  const Row rows[] = {
      {"one SIGTERM: the bound ends it", -1, BOUND_SECONDS + 2.0, true},
      // The second comes while the program tears its engine down, its signal handles still open.
      {"a second SIGTERM ends it at once", 1000, 1.0, false},
  };
  testsupport::TempDir temp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string out = temp.file(std::string("out") + std::to_string(&row - rows));
    testsupport::Spawn spawn({STOP_WATCHDOG_PATH});
    spawn.out = out;
    testsupport::ChildProcess program(spawn);
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::readFile(out).find("ready\n") != std::string::npos; }, 10000));
    program.signal(SIGTERM);
    if (row.secondSignalAfterMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(row.secondSignalAfterMs));
      ASSERT_TRUE(program.running()) << testsupport::readFile(out);
      program.signal(SIGTERM);
    }
    const Clock::time_point lastSignal = Clock::now();
    const int status = program.waitExit(static_cast<int>(row.endsWithinSeconds * 1000));
    const double took = secondsSince(lastSignal);
    EXPECT_EQ(status, 128 + SIGTERM) << "after " << took << " s";
    const std::string printed = testsupport::readFile(out);
    EXPECT_EQ(printed.find(GIVING_UP) != std::string::npos, row.givesUp) << printed;
    if (row.givesUp) {
      EXPECT_GE(took, BOUND_SECONDS - 0.5) << "the bound is not cut short";
    }
  }
}

}  // namespace
