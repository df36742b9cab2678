/*
 * Tests the logger: the local date and time prefix, the file logger under $HOME/.brovik/logs, the
 * unprefixed stdout logger, and what happens when the log directory cannot be made. Tests that
 * change the logger or the environment run their body in a forked child through InChild. Captured
 * output, exit status and the log file are checked afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support.hpp"
#include "utils/log.hpp"

namespace brovik::utils {
namespace {

// Runs body in a child process with standard output and error captured.
struct ChildResult {
  // -1 when the child did not exit normally, for instance when it was killed by a signal.
  int status = -1;
  std::string out;
  std::string err;
};

// Forks, points the child's standard output and error at pipes, runs body and leaves with
// _exit(0). _exit does not flush stdio buffers, so a body printing through stdio must flush
// itself. The parent reads standard output to its end, then standard error, then reaps the child.
template <typename Body>
ChildResult InChild(Body body) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    body();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildResult r;
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  };
  r.out = slurp(out[0]);
  r.err = slurp(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Log, PrefixIsLocalDateAndTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The prefix is "YYYY/MM/DD HH:MM:SS " in the zone set by TZ, so the same instant shifts by the
  // zone's offset.
  EXPECT_EQ(LogPrefixFor(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(LogPrefixFor(1700000000), "2023/11/14 22:13:20 ");
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_EQ(LogPrefixFor(0), "1970/01/01 09:00:00 ");
}

TEST(Log, FileLoggerCreatesDirectoriesAndAppendsWholeLines) {
  test::TempDir home;
  auto r = InChild([&] {
    ::umask(022);
    ::setenv("HOME", home.Path().c_str(), 1);
    EnableFileLogger();
    Log("first");
    Log("second\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        // 8 threads each log 500 long lines at once; every line must come out whole, which the
        // regex check below confirms.
        for (int i = 0; i < 500; ++i) Logf("thread {} line {} {}", t, i, std::string(200, 'x'));
      });
    for (auto& th : threads) th.join();
    ReleaseFileLogger();
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::FileMode(home / ".brovik"), 0755);
  EXPECT_EQ(test::FileMode(home / ".brovik/logs"), 0755);
  EXPECT_EQ(test::FileMode(home / ".brovik/logs/brovik.log"), 0644);

  // A second run appends after the first.
  auto again = InChild([&] {
    ::setenv("HOME", home.Path().c_str(), 1);
    EnableFileLogger();
    Log("third");
  });
  ASSERT_EQ(again.status, 0);

  std::istringstream lines(test::ReadFile(home / ".brovik/logs/brovik.log"));
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::regex threaded(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{200}$)");
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // Two single lines, 8 × 500 thread lines and one line from the second run: 4003 in all.
  ASSERT_EQ(all.size(), 2u + 8 * 500 + 1);
  EXPECT_TRUE(std::regex_search(all[0], prefix));
  EXPECT_TRUE(all[0].ends_with(" first"));
  EXPECT_TRUE(all[1].ends_with(" second")) << "no extra line break after a message that has one";
  for (std::size_t i = 2; i < all.size() - 1; ++i) ASSERT_TRUE(std::regex_match(all[i], threaded)) << all[i];
  EXPECT_TRUE(all.back().ends_with(" third"));
}

TEST(Log, StdoutLoggerHasNoPrefix) {
  auto r = InChild([] {
    EnableStdoutLogger();
    Log("plain");
    Logf("value {}", 42);
  });
  EXPECT_EQ(r.out, "plain\nvalue 42\n");
}

TEST(Log, AnUncreatableLogDirectoryIsAnErrorAndTheDestinationStays) {
  test::TempDir dir;
  test::WriteFile(dir / "file", "");
  auto r = InChild([&] {
    ::setenv("HOME", (dir / "file").c_str(), 1);
    auto enabled = EnableFileLogger();
    if (enabled) std::_Exit(3);
    // Flushed by hand because InChild leaves through _exit.
    std::fprintf(stdout, "%s\n", enabled.error().Text().c_str());
    std::fflush(stdout);
    Log("still on standard error");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "failed to create log directory: mkdir " + dir / "file" + ": not a directory\n");
  EXPECT_TRUE(r.err.ends_with(" still on standard error\n")) << r.err;
}

}  // namespace
}  // namespace brovik::utils
