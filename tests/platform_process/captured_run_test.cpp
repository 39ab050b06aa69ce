/*
 * These tests run real shell commands through RunAndCapture and check what it reports: output,
 * exit, timeout, truncation or a failed start. They need /bin/sh and its usual tools.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Platform/process/captured_run.h"

namespace brenmoor::platform {
namespace {

using namespace std::chrono_literals;

TEST(CapturedRunTest, ReturnsOutputAndExitCode) {
  CapturedRunOptions options;
  options.arguments = {"-c", "printf 'out'; printf 'err' >&2; exit 3"};
  const CapturedRun run = RunAndCapture("/bin/sh", options);
  ASSERT_TRUE(run.started);
  // Only standard output is captured; the "err" written to standard error must not show up here.
  EXPECT_EQ(run.output, "out");
  ASSERT_TRUE(run.exit);
  EXPECT_TRUE(run.exit->exited);
  EXPECT_EQ(run.exit->code, 3);
  EXPECT_FALSE(run.timed_out);
}

// A tool that hangs with its output open, or that closes its output and
// lingers, is killed at the deadline and reaped.
TEST(CapturedRunTest, KillsAndReapsAtTheDeadline) {
  // The second script closes its output at once, so the end of output must not be taken for the
  // end of the process.
  for (const char* script : {"sleep 30", "exec >/dev/null; sleep 30"}) {
    SCOPED_TRACE(script);
    CapturedRunOptions options;
    options.arguments = {"-c", script};
    options.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const CapturedRun run = RunAndCapture("/bin/sh", options);
    // Far above the 300 ms limit for slow machines, yet well below the scripts' 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(run.timed_out);
    ASSERT_TRUE(run.exit);
    // Ended by a signal, not by an exit of its own.
    EXPECT_FALSE(run.exit->exited);
  }
}

TEST(CapturedRunTest, StopsAFloodAtTheCap) {
  CapturedRunOptions options;
  options.arguments = {"-c", "yes"};
  options.max_output_bytes = 100000;
  const CapturedRun run = RunAndCapture("/bin/sh", options);
  EXPECT_TRUE(run.output_truncated);
  // `yes` never stops by itself, so the run ends only because of the cap, and exactly that many
  // bytes are kept.
  EXPECT_EQ(run.output.size(), 100000u);
  ASSERT_TRUE(run.exit);
}

TEST(CapturedRunTest, AMissingProgramIsAStartFailure) {
  const CapturedRun run = RunAndCapture("/nonexistent/smartctl", {});
  EXPECT_FALSE(run.started);
  EXPECT_NE(run.error, 0);
}

}  // namespace
}  // namespace brenmoor::platform
