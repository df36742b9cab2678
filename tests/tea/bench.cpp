// Cost of a busy screen: the demo program with N running test items (every
// item's spinner ticks every 100 ms and every message reaches every item, as
// in a test run with N test cases), in a pseudo-terminal of 120x50 whose
// output is read as fast as it comes.
//
// Reported per run:
//   cpu_s_per_s   CPU time of the program (all threads) per second of wall
//                 time, over a 5-second window while it animates
//   latency_ms_*  time from writing a key to the terminal until the program
//                 has drawn the view that shows it (20 keys, 100 ms apart)
//   out_kb_per_s  bytes written to the terminal per second
//
//   build/tests/tea/tea_bench [--benchmark_filter=...]
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which is in parentheses).
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Terminal {
 public:
  explicit Terminal(int items) {
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 50;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      const std::string count = std::to_string(items);
      ::execl(TEA_DEMO_BINARY, "tea_demo", "--items", count.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        bytes_ += static_cast<std::size_t>(n);
        tail_.append(buf, static_cast<std::size_t>(n));
        if (tail_.size() > (1u << 20)) tail_.erase(0, tail_.size() - (1u << 16));
      }
    });
  }

  ~Terminal() {
    Type("q");
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reader_.join();  // ends once the program's side of the terminal is gone
    ::close(master_);
  }

  void Type(const std::string& keys) { [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size()); }

  // Waits until the output seen since the last Mark contains text.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (tail_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(200us);
    }
    return false;
  }
  void Mark() {
    std::lock_guard lock(mutex_);
    tail_.clear();
  }
  std::size_t Bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  pid_t Pid() const { return pid_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string tail_;
  std::size_t bytes_ = 0;
};

void BM_AnimatedItems(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Terminal term(items);
    if (!term.WaitFor("Press q to quit.")) {
      state.SkipWithError("the demo did not start");
      return;
    }
    std::this_thread::sleep_for(1s);  // warm up

    const auto wall_start = Clock::now();
    const double cpu_start = ProcessCpuSeconds(term.Pid());
    const std::size_t bytes_start = term.Bytes();
    std::this_thread::sleep_for(5s);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double cpu = ProcessCpuSeconds(term.Pid()) - cpu_start;
    const double out = static_cast<double>(term.Bytes() - bytes_start);

    std::vector<double> latencies;
    for (int i = 1; i <= 20; ++i) {
      const std::string key(1, static_cast<char>('a' + i % 10));
      term.Mark();
      const auto t0 = Clock::now();
      term.Type(key);
      if (!term.WaitFor("last key: " + key + " (" + std::to_string(i) + ")", 10s)) {
        state.SkipWithError("a key never reached the screen");
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(100ms);
    }
    std::sort(latencies.begin(), latencies.end());
    state.SetIterationTime(wall);
    state.counters["cpu_s_per_s"] = cpu / wall;
    state.counters["latency_ms_median"] = latencies[latencies.size() / 2];
    state.counters["latency_ms_max"] = latencies.back();
    state.counters["out_kb_per_s"] = out / wall / 1024;
  }
}
BENCHMARK(BM_AnimatedItems)->Arg(5000)->Arg(500)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
