// brovik logs.
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "service_support.hpp"

namespace brovik::test {
namespace {

// The writer appends about 0.7 s into the run, splits "new line two" across two flushes 0.3 s
// apart and ends on a fragment with no newline; the output must hold just the two completed new
// lines, not the old ones or the fragment.
TEST(Logs, FollowsOnlyNewCompleteLines) {
  TempDir home;
  const std::string log = home / ".brovik/logs/brovik.log";
  WriteFile(log, "old line one\nold line two\n");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::FILE* f = std::fopen(log.c_str(), "a");
    std::fputs("new line one\nnew ", f);
    std::fflush(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fputs("line two\nunfinished", f);
    std::fclose(f);
  });
  RunOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  auto r = Brovik(home, {"logs"}, options);
  writer.join();
  EXPECT_TRUE(r.timed_out) << "follows until interrupted";
  EXPECT_EQ(r.out, "Following the logs. Press Ctrl+C to stop.\nnew line one\nnew line two\n");
}

TEST(Logs, FailsWhenTheLogIsMissing) {
  TempDir home;
  RunOptions options;
  // Logging to standard output keeps the program from creating brovik.log itself, so the file
  // stays missing.
  options.env["BROVIK_LOGGING"] = "stdout";
  auto r = Brovik(home, {"logs"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(BoxText(r.out).find("open " + home.Path() + "/.brovik/logs/brovik.log: No such file or directory"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace brovik::test
