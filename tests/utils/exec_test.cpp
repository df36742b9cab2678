/*
 * Tests Executor, which runs a command with retries, pauses and a deadline, and RunProcess, the
 * single-run primitive that returns output, status and flags. The helper scripts append a
 * nanosecond stamp to a file on every run, so attempt counts and the gaps between attempts are
 * read back from disk. Expected output and error texts are compared exactly, including the log
 * lines Executor writes through the stdout logger.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "support.hpp"
#include "utils/exec.hpp"
#include "utils/log.hpp"

namespace brovik::utils {
namespace {

using namespace std::chrono_literals;

// Reads whitespace-separated integers until the first non-number; one stamp per line the script
// appended.
std::vector<long long> ReadStamps(const std::string& path) {
  std::istringstream in(test::ReadFile(path));
  std::vector<long long> stamps;
  for (long long v; in >> v;) stamps.push_back(v);
  return stamps;
}

// Uses the real-time clock in nanoseconds, the same scale as `date +%s%N`, so it can be subtracted
// from stamps.
long long NowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Alive and not a zombie waiting for its parent to collect it.
bool Running(pid_t pid) {
  // The state letter is the second character after the last ')'. rfind is used because the command
  // name inside the parentheses may itself contain ')'. Text with no ')', such as an empty read,
  // counts as not running.
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A script that stamps the time of every run, fails the first `failures`
// runs with the run number as exit status, and then prints "ok <run>".
std::string CountingScript(const test::TempDir& dir, int failures) {
  // The run number is the line count of the stamps file after this run's append. With failures =
  // 2, runs 1 and 2 exit with status 1 and 2, and run 3 prints "run 3" then "ok 3".
  const std::string path = dir / "tool";
  test::WriteFile(path,
                  "#!/bin/sh\n"
                  "date +%s%N >> " + dir / "stamps" + "\n"
                  "n=$(wc -l < " + dir / "stamps" + ")\n"
                  "echo \"run $n\"\n"
                  "[ \"$n\" -le " + std::to_string(failures) + " ] && exit \"$n\"\n"
                  "echo \"ok $n\"\n",
                  0755);
  return path;
}

TEST(Executor, ZeroValueRunsOnceWithTenSecondLimitAndKeepsTheNormalisedValues) {
  test::TempDir dir;
  Executor executor;
  // A default-constructed Executor is normalised to one attempt, a 10 s deadline and no wait, as
  // checked below.
  auto out = executor.ExecuteCommand({CountingScript(dir, 0)});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "run 1\nok 1\n");
  EXPECT_EQ(executor.MaxRetries, 1);
  EXPECT_EQ(executor.Timeout, 10s);
  EXPECT_EQ(executor.Wait, 0ms);
  EXPECT_EQ(ReadStamps(dir / "stamps").size(), 1u);
}

TEST(Executor, RetriesWithAPauseBeforeEveryAttemptAndReportsTheLastError) {
  struct Case {
    int failures;
    int retries;
    std::size_t runs;
    std::string result;  // output, or the error text
    bool ok;
  };
  // Traces: 5 failures with 3 tries makes all three fail, the last with status 3. 1 failure
  // succeeds on run 2 and stops. A retry count of -4 makes one attempt, which fails with status 1.
  const Case cases[] = {
      {5, 3, 3, "exit status 3", false},
      {1, 3, 2, "run 2\nok 2\n", true},
      {2, -4, 1, "exit status 1", false},  // negative means one attempt
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    Executor executor(c.retries, 150ms, 0ms);
    // Taken before the call, so the first attempt's pause is measured too.
    const long long before = NowNanos();
    auto out = executor.ExecuteCommand({CountingScript(dir, c.failures)});
    ASSERT_EQ(out.has_value(), c.ok) << c.result;
    EXPECT_EQ(c.ok ? *out : out.error().Text(), c.result);
    const auto stamps = ReadStamps(dir / "stamps");
    ASSERT_EQ(stamps.size(), c.runs);
    // Each attempt comes at least one pause after the previous one (the
    // first one after the start).
    long long previous = before;
    for (long long stamp : stamps) {
      // 150 ms written in nanoseconds, compared against stamp differences.
      EXPECT_GE(stamp - previous, 150'000'000LL);
      previous = stamp;
    }
  }
}

TEST(Executor, DeadlineKillsTheWholeProcessGroupAndCountsAsAFailedAttempt) {
  test::TempDir dir;
  const std::string script = dir / "hang";
  // The script's child keeps the output pipe open; only killing the group
  // ends the run.
  test::WriteFile(script, "#!/bin/sh\necho started\nsleep 300 &\necho $! >> " + dir / "pids" + "\nwait\n", 0755);
  Executor executor(2, 0ms, 300ms);
  auto out = executor.ExecuteCommand({script});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "timed out after 300ms");
  std::istringstream pids(test::ReadFile(dir / "pids"));
  int count = 0;
  // A killed process takes a moment to go; one that was not killed stays.
  for (pid_t pid; pids >> pid; ++count) {
    // Polls for up to 5 s for the process to leave or become a zombie.
    for (int i = 0; i < 500 && Running(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Running(pid)) << "sleep " << pid << " survived";
  }
  EXPECT_EQ(count, 2);
}

TEST(Executor, LogsEveryAttemptWithTheOutputOfFailures) {
  test::TempDir dir;
  const std::string script = CountingScript(dir, 1);
  // The logger is enabled inside test::RunInChild so its output can be captured. In the expected
  // text the failing attempt's output follows its failure line, a successful run's output is not
  // logged, and a timeout line carries no output.
  auto child = test::RunInChild([&] {
    EnableStdoutLogger();
    Executor executor(2, 0ms, 0ms);
    (void)executor.ExecuteCommand({script, "a", "b"});
    Executor hanging(1, 0ms, 100ms);
    (void)hanging.ExecuteCommand({"sleep", "5"});
  });
  EXPECT_EQ(child.out,
            "attempting to run command: '" + script + " a b'\n"
            "failed to run '" + script + " a b' attempt (1/2), got exit status 1\nrun 1\n"
            "attempting to run command: '" + script + " a b'\n"
            "successfully ran command: '" + script + " a b'\n"
            "attempting to run command: 'sleep 5'\n"
            "timeout running command attempt (1/1): 'sleep 5'\n");
}

TEST(RunProcess, CollectsBothStreamsInOrder) {
  // With the default mode both streams go into one output in the order written, and a non-zero
  // exit becomes "exit status N".
  auto run = RunProcess({"sh", "-c", "echo one; echo two >&2; echo three; exit 4"});
  EXPECT_EQ(run.output, "one\ntwo\nthree\n");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().Text(), "exit status 4");
  EXPECT_FALSE(run.timed_out);

  // Discard drops standard error, while the status still reflects the exit.
  auto quiet = RunProcess({"sh", "-c", "echo out; echo err >&2"}, {.stderr_mode = StderrMode::Discard});
  EXPECT_TRUE(quiet.status);
  EXPECT_EQ(quiet.output, "out\n");
}

TEST(RunProcess, ReportsWhyAProgramDidNotRun) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  test::TempDir dir;
  test::WriteFile(dir / "plain", "not a program", 0644);
  // Three ways to fail: a name not found on PATH, a file without execute permission (reported with
  // the system error text), and death by signal.
  const Case cases[] = {
      {{"brovik-no-such-tool", "x"}, "executable file \"brovik-no-such-tool\" not found in $PATH"},
      {{dir / "plain"}, "failed to start \"" + dir / "plain" + "\": Permission denied"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto run = RunProcess(c.argv);
    ASSERT_FALSE(run.status) << c.error;
    EXPECT_EQ(run.status.error().Text(), c.error);
  }
}

TEST(RunProcess, ADaemonHoldingThePipeDoesNotHoldUpTheCaller) {
  test::TempDir dir;
  // Without the short drain after the program's end this would wait for the
  // background sleep (the test would hang).
  auto run = RunProcess({"sh", "-c", "sleep 600 & echo $! > " + dir / "pid" + "; echo done"});
  EXPECT_TRUE(run.status);
  EXPECT_EQ(run.output, "done\n");
  // The pid is read back so the test can kill the background sleep it left running.
  const pid_t pid = std::atoi(test::ReadFile(dir / "pid").c_str());
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

TEST(RunProcess, ChildReadsNothingFromTheCallersInput) {
  // cat gets end of input at once instead of the test's own input, so the script finishes; the
  // timeout bounds the test if it did not.
  auto run = RunProcess({"sh", "-c", "cat; echo end"}, {.timeout = 5s});
  EXPECT_TRUE(run.status);
  EXPECT_EQ(run.output, "end\n");
}

TEST(RunProcess, HandsEachStreamToItsCallbackWhileTheProgramRuns) {
  test::TempDir dir;
  std::vector<std::string> seen;
  // The program writes each line only once the one before has reached the
  // caller (the order between two pipes is otherwise not fixed).
  auto wait_for = [&](const char* name) { return "while [ ! -e " + dir / name + " ]; do sleep 0.02; done; "; };
  // Each callback creates the marker file the script waits on, which forces the order out, err,
  // out. Separate mode still builds the combined output in that order.
  auto run = RunProcess({"sh", "-c", "echo one; " + wait_for("one") + "echo two >&2; " + wait_for("two") + "echo three"},
                        {.timeout = 10s,
                         .stderr_mode = StderrMode::Separate,
                         .on_stdout =
                             [&](std::string_view chunk) {
                               seen.push_back("out:" + std::string(chunk));
                               test::WriteFile(dir / "one", "");
                             },
                         .on_stderr =
                             [&](std::string_view chunk) {
                               seen.push_back("err:" + std::string(chunk));
                               test::WriteFile(dir / "two", "");
                             }});
  EXPECT_TRUE(run.status) << run.status.error().Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"out:one\n", "err:two\n", "out:three\n"}));
  EXPECT_EQ(run.output, "one\ntwo\nthree\n");
}

TEST(RunProcess, TellsWhetherTheProgramStarted) {
  // started is false only when the program could not be launched; a program that runs and exits
  // non-zero counts as started.
  auto missing = RunProcess({"brovik-no-such-tool"});
  EXPECT_FALSE(missing.started);
  EXPECT_TRUE(missing.not_found);
  auto failed = RunProcess({"sh", "-c", "exit 3"});
  EXPECT_TRUE(failed.started);
  EXPECT_FALSE(failed.not_found);
  EXPECT_FALSE(failed.status);
}

TEST(RunProcess, StaysInTheCallersProcessGroupOnlyWhenAsked) {
  // Field 5 of /proc/<pid>/stat is the process group id of the shell itself. By default the child
  // gets its own group, so it differs from the test's.
  const std::string ours = std::to_string(::getpgrp()) + "\n";
  const std::vector<std::string> pgrp = {"sh", "-c", "cut -d' ' -f5 /proc/$$/stat"};
  EXPECT_EQ(RunProcess(pgrp, {.own_process_group = false}).output, ours);
  EXPECT_NE(RunProcess(pgrp).output, ours);
}

}  // namespace
}  // namespace brovik::utils
