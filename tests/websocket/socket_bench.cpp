// The service socket's push-to-reply round trip and push throughput against
// the lab simulator's "echo" event; the same workload as the Phoenix
// JavaScript client in tests/js/phoenix_client.js (bench/socket.sh runs both).
//   websocket_socket_bench <endpoint> <round trips> <pushes> <window>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/socket.hpp"

using namespace brovik::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// Replies counted; the waiter is woken only once its count is reached.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long done = 0;
  long failed = 0;
  long wanted = 0;
  void Add(bool ok) {
    std::lock_guard lock(mu);
    ++done;
    failed += !ok;
    if (done >= wanted) cv.notify_all();
  }
  void WaitFor(long n) {
    std::unique_lock lock(mu);
    wanted = n;
    cv.wait(lock, [&] { return done >= n; });
  }
};

// Pushes "echo"; `then` runs after the reply (or its failure) has been
// counted, so a failed push does not stall a pipeline.
void PushEcho(const Channel& channel, const Json& payload, Counter& counter,
              std::function<void()> then = nullptr) {
  auto push = channel.Push("echo", payload);
  if (!push) {
    std::fprintf(stderr, "push failed: %s\n", push.error().Text().c_str());
    std::exit(1);
  }
  for (const char* status : {"ok", "error", "timeout"})
    push->Receive(status, [&counter, then, ok = std::string_view(status) == "ok"](const Json&) {
      counter.Add(ok);
      if (then) then();
    });
}

// Keeps `window` pushes in flight: each reply sends the next push, as an
// event-driven client does.
struct Pipeline {
  const Channel& channel;
  const Json& payload;
  Counter& counter;
  const long total;
  std::atomic<long> sent{0};
  void Next() {
    if (sent.fetch_add(1) >= total) return;
    PushEcho(channel, payload, counter, [this] { Next(); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <endpoint> [round trips] [pushes] [window]\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  const long round_trips = argc > 2 ? std::atol(argv[2]) : 2000;
  const long pushes = argc > 3 ? std::atol(argv[3]) : 20000;
  const long window = argc > 4 ? std::atol(argv[4]) : 100;

  SocketSettings settings;
  settings.reply_timeout = std::chrono::seconds(60);
  auto socket = ConnectWebsocketTo(endpoint, "bk-brovik-bench", settings);
  if (!socket) {
    std::fprintf(stderr, "%s\n", socket.error().Text().c_str());
    return 1;
  }
  Channel channel = socket->GetChannel("sessions:lobby");
  Counter joined;
  auto join = channel.Join();
  join->Receive("ok", [&](const Json&) { joined.Add(true); });
  joined.WaitFor(1);

  const Json payload = {{"n", 1}, {"text", "round trip"}};
  {
    Counter warm;
    for (int i = 0; i < 200; ++i) {
      PushEcho(channel, payload, warm);
      warm.WaitFor(i + 1);
    }
  }

  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(round_trips));
  Counter rt;
  for (long i = 0; i < round_trips; ++i) {
    const auto t0 = Clock::now();
    PushEcho(channel, payload, rt);
    rt.WaitFor(i + 1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());

  Counter tp;
  Pipeline pipeline{channel, payload, tp, pushes};
  const auto t0 = Clock::now();
  for (long i = 0; i < window; ++i) pipeline.Next();
  tp.WaitFor(pushes);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (tp.failed || rt.failed) {
    std::fprintf(stderr, "%ld pushes failed\n", tp.failed + rt.failed);
    return 1;
  }
  const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  std::printf(
      "{\"client\":\"brovik\",\"latency_us_p50\":%.1f,\"latency_us_p99\":%.1f,\"latency_us_mean\":%.1f,"
      "\"pushes_per_s\":%.1f}\n",
      samples[samples.size() / 2], samples[samples.size() * 99 / 100], mean, static_cast<double>(pushes) / seconds);
  socket->Disconnect();
  return 0;
}
