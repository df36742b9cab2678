// Tunnel benchmark: `brovik tunnel` against the OpenSSH client doing the same
// work over the same two hops in one run
//   ssh -N -J dev@localhost:2222 -L <port>:<device>:5555 tunnel@127.0.0.2
// Both carry local connections through the lab's jump host and sidecar (real
// sshd) to a device service of this program at 127.0.0.9:5555. Measured per
// client: time until the forwarded port answers, 1 GiB up and 1 GiB down
// through it, 200 concurrent connections x 50 round trips of 1 KiB (with the
// CPU time the client and the lab's sshd processes spent on them; also the
// median of the rounds in which no connection request had to be retried),
// and the peak resident memory of the client's processes. Prints a table and
// the brovik/OpenSSH ratios.
//
// Needs root and a network namespace of its own (see bench/tunnel.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ssh_lab.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Address the device service binds to and both clients forward to; the lab is started with it as
// its only device.
constexpr const char* kDevice = "127.0.0.9";
constexpr std::uint16_t kDevicePort = 5555;
// Bytes carried in each direction of a bulk run; rates divide by 1e6, so 1 GiB in 2 s reports
// 536.9 MB/s.
constexpr std::uint64_t kBulk = 1ull << 30;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Blocking connect that returns -1 if the connection is refused or fails; TCP_NODELAY stops the
// one-byte probes and replies from waiting on Nagle.
int Connect(const char* host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // After 30 s without data, recv fails with EAGAIN, which SendAll, RecvAll and BulkDown treat
  // like a closed peer, so a stuck tunnel ends a run instead of hanging it.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Loops over partial writes and stops with false at the first send returning 0 or less;
// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// False on error, timeout or an orderly close before all n bytes arrived.
bool RecvAll(int fd, char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The device: the first byte picks the work. 'U': take the 8-byte count of
// bytes that follow, swallow them, answer one byte. 'D': send the 8-byte
// count of bytes, then close. 'E': echo until the end.
void ServeBulk(int fd, char op) {
  // Each bulk connection runs on its own detached thread, so each gets its own 1 MiB buffer: the
  // payload for 'D' and scratch space for 'U'.
  static thread_local std::vector<char> buffer(1 << 20, 'x');
  std::uint64_t count = 0;
  // The count arrives in host byte order, as BulkUp and BulkDown send their native uint64 on the
  // same machine; if it cannot be read, the socket is just closed.
  if (RecvAll(fd, reinterpret_cast<char*>(&count), sizeof(count))) {
    if (op == 'U') {
      std::uint64_t got = 0;
      while (got < count) {
        // Each read is capped at the bytes still due, so nothing past the announced count is
        // consumed.
        const ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), count - got), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      // The one-byte answer lets BulkUp stop its clock only once every byte reached the device,
      // not when it was buffered locally; it is sent even after an early break.
      SendAll(fd, "k", 1);
    } else if (op == 'D') {
      // Closing after the last byte is the only end marker: BulkDown reads until end of stream.
      std::uint64_t sent = 0;
      while (sent < count) {
        const std::size_t n = std::min<std::uint64_t>(buffer.size(), count - sent);
        if (!SendAll(fd, buffer.data(), n)) break;
        sent += n;
      }
    }
  }
  ::close(fd);
}

// Echo connections share one thread (an epoll loop) and bulk transfers get
// a thread each: a thread per echo connection made the stand-in device's
// scheduling, not the tunnel, a large and noisy part of the many-connections
// run.
void RunDevice() {
  // Non-blocking, so the accept loop below can drain the backlog until EAGAIN.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kDevicePort);
  ::inet_pton(AF_INET, kDevice, &a.sin_addr);
  // Backlog 1024, the same figure Stalled's comment relates to connect retries; a failed bind or
  // listen ends the whole benchmark.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1024) != 0) {
    std::perror("device listen");
    std::exit(1);
  }
  // The loop thread is detached and runs until the process exits.
  std::thread([listener] {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    auto watch = [ep](int op, int fd, std::uint32_t events) {
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = fd;
      ::epoll_ctl(ep, op, fd, &ev);
    };
    // Level-triggered (no EPOLLET): work left undone on a socket raises the event again at the
    // next wait.
    watch(EPOLL_CTL_ADD, listener, EPOLLIN);
    struct Connection {
      bool echoing = false;  // its 'E' has arrived
      std::string unsent;    // echo bytes the socket did not take yet
    };
    // Keyed by fd; a reused fd number gets a fresh entry when accepted, since the old one was
    // erased on drop or hand-over.
    std::map<int, Connection> connections;
    auto drop = [&](int fd) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      connections.erase(fd);
    };
    char buffer[16384];
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(ep, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener) {
          // Accepts until accept4 fails (EAGAIN once the backlog is empty); every new connection
          // starts waiting for its op byte.
          for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            const int yes = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
            connections[c] = {};
            watch(EPOLL_CTL_ADD, c, EPOLLIN);
          }
          continue;
        }
        // Skips events collected in this same batch for an fd that an earlier event already
        // dropped or handed to a bulk thread.
        auto found = connections.find(fd);
        if (found == connections.end()) continue;
        Connection& conn = found->second;
        // Pending echo bytes are flushed first, and while any remain only EPOLLOUT is watched and
        // nothing more is read, so unsent never exceeds one buffer; once it empties, watching
        // returns to EPOLLIN and the same pass goes on to read.
        if (std::string& rest = conn.unsent; !rest.empty()) {
          const ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w < 0 && errno != EAGAIN) {
            drop(fd);
            continue;
          }
          if (w > 0) rest.erase(0, static_cast<std::size_t>(w));
          if (!rest.empty()) continue;
          watch(EPOLL_CTL_MOD, fd, EPOLLIN);
        }
        if (!conn.echoing) {
          char op = 0;
          // Only the op byte is read, leaving the rest of the stream in the socket for ServeBulk
          // or the echo.
          const ssize_t got = ::recv(fd, &op, 1, MSG_DONTWAIT);
          if (got < 0 && errno == EAGAIN) continue;
          if (got <= 0) {
            drop(fd);
            continue;
          }
          // Any byte but 'E' goes to ServeBulk: the fd leaves epoll and the map without being
          // closed and is made blocking again, because ServeBulk uses blocking recv and send.
          if (op != 'E') {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            connections.erase(found);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            std::thread(ServeBulk, fd, op).detach();
            continue;
          }
          // The same pass then goes on to echo whatever followed the 'E'.
          conn.echoing = true;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) {
          drop(fd);
          continue;
        }
        // A short or refused (EAGAIN) send keeps the rest for later: got 16384 and w 10000 saves
        // the last 6384 bytes; w -1 with EAGAIN saves all of them.
        ssize_t w = ::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN) {
          drop(fd);
          continue;
        }
        if (w < got) {
          conn.unsent.assign(buffer + std::max<ssize_t>(w, 0), static_cast<std::size_t>(got - std::max<ssize_t>(w, 0)));
          watch(EPOLL_CTL_MOD, fd, EPOLLOUT);
        }
      }
    }
  }).detach();
}

// pid of the spawned client and the read end of the pipe holding its stdout.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Runs args[0] by path (execv does not search PATH) with env added to the inherited environment,
// stdin on /dev/null and stdout into the pipe; dup2 drops close-on-exec from fd 1, so only the
// pipe's own ends close at exec. Status 127 means the exec failed.
Child Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int pipefd[2];
  ::pipe2(pipefd, O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  return {pid, pipefd[0]};
}

struct ProcessInfo {
  pid_t parent = 0;
  std::string name;
  double cpu_seconds = 0;  // user and system time of all its threads
};

// Reads one snapshot of /proc; numeric entries are pids, and a process that exits before its stat
// is read yields an empty line and is skipped.
std::map<pid_t, ProcessInfo> Processes() {
  std::map<pid_t, ProcessInfo> all;
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    // The name spans the first '(' to the last ')', since a process name may itself hold spaces or
    // parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessInfo info;
    info.name = line.substr(open + 1, close - open - 1);
    // After ") " come state (field 3) and parent (4); fields 5 to 13 are skipped so utime and
    // stime (14, 15) are read, in clock ticks converted with _SC_CLK_TCK.
    std::istringstream rest(line.substr(close + 2));
    char state;
    long skip, utime, stime;
    rest >> state >> info.parent;
    for (int field = 5; field <= 13; ++field) rest >> skip;
    rest >> utime >> stime;
    info.cpu_seconds = static_cast<double>(utime + stime) / ticks;
    all[pid] = info;
  }
  ::closedir(proc);
  return all;
}

// Walks parent links upward; true when root is reached, pid itself included. The walk stops at pid
// 1 or at a parent missing from the snapshot, e.g. 300 → 200 → 100 descends from 100.
bool Descends(const std::map<pid_t, ProcessInfo>& all, pid_t pid, pid_t root) {
  for (pid_t p = pid; p > 1;) {
    if (p == root) return true;
    auto it = all.find(p);
    p = it == all.end() ? 0 : it->second.parent;
  }
  return false;
}

// Peak resident memory (VmHWM) of a process and all its descendants, in KiB.
long PeakRss(pid_t root) {
  // VmHWM is each process's own peak, so the total adds peaks that may have come at different
  // times; Measure calls this before killing the client, while its /proc entries still exist.
  const auto all = Processes();
  long total = 0;
  for (const auto& [pid, info] : all) {
    if (!Descends(all, pid, root)) continue;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) total += std::atol(line.c_str() + 6);
  }
  return total;
}

// CPU time spent by the client (a process and its descendants) and by the
// lab's sshd processes between two snapshots; processes that came or went in
// between are left out (sshd workers of an earlier client may be exiting).
struct CpuUse {
  double client = 0, servers = 0;
};

// A pid counts only if both snapshots show it under the same name, which excludes pid reuse;
// ancestry is judged in the later snapshot, and sshd processes outside the client's tree count as
// the lab's servers.
CpuUse CpuBetween(const std::map<pid_t, ProcessInfo>& before, const std::map<pid_t, ProcessInfo>& after,
                  pid_t client) {
  CpuUse use;
  for (const auto& [pid, info] : after) {
    auto then = before.find(pid);
    if (then == before.end() || then->second.name != info.name) continue;
    const double spent = info.cpu_seconds - then->second.cpu_seconds;
    if (Descends(after, pid, client))
      use.client += spent;
    else if (info.name == "sshd")
      use.servers += spent;
  }
  return use;
}

// Readiness probe: one 'E' connection echoing a single byte through the forwarded port.
bool EchoOnce(std::uint16_t port) {
  const int fd = Connect("127.0.0.1", port);
  if (fd < 0) return false;
  char c = 'E', back = 0;
  const bool ok = SendAll(fd, &c, 1) && SendAll(fd, "!", 1) && RecvAll(fd, &back, 1) && back == '!';
  ::close(fd);
  return ok;
}

// The clock starts before the op byte and stops at the device's answer; 1024 chunks of 1 MiB cover
// kBulk exactly. A failed send or a missing answer gives 0.
double BulkUp(std::uint16_t port) {
  const int fd = Connect("127.0.0.1", port);
  std::vector<char> chunk(1 << 20, 'u');
  const auto start = Clock::now();
  const char op = 'U';
  SendAll(fd, &op, 1);
  SendAll(fd, reinterpret_cast<const char*>(&kBulk), sizeof(kBulk));
  for (std::uint64_t sent = 0; sent < kBulk; sent += chunk.size())
    if (!SendAll(fd, chunk.data(), chunk.size())) return 0;
  char done = 0;
  const bool ok = RecvAll(fd, &done, 1);
  const double s = Seconds(Clock::now() - start);
  ::close(fd);
  return ok ? kBulk / s / 1e6 : 0;
}

// Reads until the device closes or the 30 s timeout hits; the rate counts only if exactly kBulk
// bytes arrived, otherwise 0.
double BulkDown(std::uint16_t port) {
  const int fd = Connect("127.0.0.1", port);
  std::vector<char> chunk(1 << 20);
  const auto start = Clock::now();
  const char op = 'D';
  SendAll(fd, &op, 1);
  SendAll(fd, reinterpret_cast<const char*>(&kBulk), sizeof(kBulk));
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const double s = Seconds(Clock::now() - start);
  ::close(fd);
  return got == kBulk ? kBulk / s / 1e6 : 0;
}

struct Concurrency {
  double seconds = 0;
  // Compared against kConnectStall by Stalled.
  double first_echo = 0;  // until every connection had its first answer
  int failures = 0;
  CpuUse cpu;  // spent during the run
};

// One thread drives every connection through an epoll loop: connects all
// of them at once, then keeps one 1 KiB round trip in flight on each.
Concurrency ManyConnections(std::uint16_t port, int connections, int trips) {
  // sent counts bytes of the current request, the leading 'E' on trip 0 included, so 1025 then
  // 1024; received counts echoed bytes only, up to 1024.
  struct Connection {
    int fd = -1;
    int trips = 0;
    std::size_t sent = 0, received = 0;  // of the current round trip ('E' counts as sent)
    bool connected = false;
  };
  // The echoed bytes are compared against this request.
  static const std::string request = [] { return std::string(1024, 'r'); }();
  Concurrency result;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Connection> all(static_cast<std::size_t>(connections));
  int open = 0, answered = 0;
  const auto start = Clock::now();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // Every connect is started non-blocking at once; EINPROGRESS is the normal answer, and any other
  // error counts as a failure at once. EPOLLOUT fires when the connect completes or fails, and
  // data.u32 carries the index into all.
  for (int i = 0; i < connections; ++i) {
    Connection& c = all[static_cast<std::size_t>(i)];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
      ::close(c.fd);
      c.fd = -1;
      ++result.failures;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    ++open;
  }
  auto fail = [&](Connection& c) {
    ::close(c.fd);
    c.fd = -1;
    --open;
    ++result.failures;
  };
  // Sends what is left of the current request ('E' first on a new connection).
  static const std::string first_request = "E" + request;
  // Writes until the request is out or the socket is full, then watches EPOLLOUT to finish it or
  // EPOLLIN for the echo; false only on a hard send error.
  auto push = [&](Connection& c, std::uint32_t index) {
    const std::string& first = c.trips == 0 ? first_request : request;
    while (c.sent < first.size()) {
      const ssize_t w = ::send(c.fd, first.data() + c.sent, first.size() - c.sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno != EAGAIN) return false;
        break;
      }
      c.sent += static_cast<std::size_t>(w);
    }
    epoll_event ev{};
    ev.events = c.sent < first.size() ? EPOLLOUT : EPOLLIN;
    ev.data.u32 = index;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    return true;
  };
  char in[16384];
  epoll_event events[256];
  while (open > 0) {
    // When no event comes for 30 s, the loop ends and the cleanup below counts every connection
    // still open as failed.
    const int n = ::epoll_wait(ep, events, 256, 30000);
    if (n <= 0) break;  // nothing for 30 s: the rest count as failed
    for (int e = 0; e < n; ++e) {
      const std::uint32_t index = events[e].data.u32;
      Connection& c = all[index];
      if (c.fd < 0) continue;
      // The first event after a non-blocking connect tells its outcome only through SO_ERROR.
      if (!c.connected) {
        int err = 0;
        socklen_t length = sizeof(err);
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &length);
        if (err != 0) {
          fail(c);
          continue;
        }
        c.connected = true;
      }
      // Must match the request push picked: 1025 bytes on trip 0, 1024 after.
      const std::size_t request_size = (c.trips == 0 ? 1 : 0) + request.size();
      if (c.sent < request_size) {
        if (!push(c, index)) fail(c);
        continue;
      }
      // Reads no more than the rest of the current echo; any mismatch with the request or an early
      // close counts the connection as failed.
      const ssize_t got = ::recv(c.fd, in, std::min(sizeof(in), request.size() - c.received), 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0 || std::memcmp(in, request.data() + c.received, static_cast<std::size_t>(got)) != 0) {
        fail(c);
        continue;
      }
      c.received += static_cast<std::size_t>(got);
      if (c.received < request.size()) continue;
      // Set when the last of all connections gets its first full echo, so one slow connect sets
      // the figure for the whole run.
      if (c.trips == 0 && ++answered == connections) result.first_echo = Seconds(Clock::now() - start);
      c.received = c.sent = 0;
      // With 200 connections and 50 trips that is 10000 round trips; a connection that completes
      // them all closes without counting as a failure.
      if (++c.trips == trips) {
        ::close(c.fd);
        c.fd = -1;
        --open;
        continue;
      }
      if (!push(c, index)) fail(c);
    }
  }
  for (auto& c : all)
    if (c.fd >= 0) fail(c);
  ::close(ep);
  // Covers the connect phase as well as the round trips.
  result.seconds = Seconds(Clock::now() - start);
  return result;
}

struct Figures {
  double ready = 0;
  double up = 0, down = 0;
  Concurrency many;
  long rss_kib = 0;
};

// Which parts to measure: "all", or one of "up", "down", "many" (for profiling).
std::string g_only = "all";
bool Wanted(const char* part) { return g_only == "all" || g_only == part; }

// Readiness counts from fork until an echo passes the port, probing every 0.5 ms and exiting after
// 30 s; the parts then run in a fixed order on the same client process.
Figures Measure(const std::string& name, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, std::uint16_t port) {
  Figures f;
  const auto start = Clock::now();
  Child child = Spawn(args, env);
  while (!EchoOnce(port)) {
    if (Seconds(Clock::now() - start) > 30) {
      std::fprintf(stderr, "%s did not come up\n", name.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  f.ready = Seconds(Clock::now() - start);
  if (Wanted("up")) f.up = BulkUp(port);
  if (Wanted("down")) f.down = BulkDown(port);
  if (Wanted("many")) {
    const auto before = Processes();
    f.many = ManyConnections(port, 200, 50);
    // The snapshots bracket only the many-connections run, so bulk transfers do not enter its CPU
    // figures.
    f.many.cpu = CpuBetween(before, Processes(), child.pid);
  }
  // Memory is read while the client still runs; after SIGINT and SIGTERM only the direct child is
  // reaped, and a short gap follows before the next client starts.
  f.rss_kib = PeakRss(child.pid);
  ::kill(child.pid, SIGINT);
  ::kill(child.pid, SIGTERM);
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.out);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return f;
}

// Picks the upper middle for even counts, e.g. {1, 2, 3, 4} gives 3; NaN when empty, e.g. when
// every round stalled and only unstalled rounds are asked for.
double Median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A round whose last connection was first answered this late lost time to
// a full listen backlog (dropped connection requests are retried after a
// second), not to carrying data.
constexpr double kConnectStall = 0.5;
bool Stalled(const Figures& f) { return f.many.first_echo > kConnectStall; }

}  // namespace

// Arguments: brovik binary, number of rounds (default 3), part to measure; SIGPIPE is ignored so a
// write to a closed socket anywhere returns EPIPE instead of ending the benchmark.
int main(int argc, char** argv) {
  const std::string brovik = argc > 1 ? argv[1] : "build/brovik";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (argc > 3) g_only = argv[3];
  ::signal(SIGPIPE, SIG_IGN);

  // device_services is off and RunDevice supplies the service on kDevice:kDevicePort.
  labsim::SshLabOptions options;
  options.devices = {kDevice};
  options.device_services = false;
  std::string error;
  auto lab = labsim::SshLab::Start(options, error);
  if (!lab) {
    std::fprintf(stderr, "lab: %s\n", error.c_str());
    return 1;
  }
  RunDevice();

  // A fresh temporary directory serves as HOME for both clients; the key file under it is also
  // named in the OpenSSH config.
  char dir_pattern[] = "/tmp/brovik-bench-XXXXXX";
  const std::string home = ::mkdtemp(dir_pattern);
  std::filesystem::create_directories(home + "/.brovik");
  const std::string key = home + "/.brovik/id_rsa";
  {
    // The temporary stream is flushed and closed at the end of this statement, before chmod;
    // OpenSSH refuses private keys that others can read.
    std::ofstream(key) << lab->ClientPrivateKey();
    ::chmod(key.c_str(), 0600);
    std::ofstream config(home + "/ssh_config");
    config << "Host *\n  IdentityFile " << key << "\n  UserKnownHostsFile /dev/null\n  StrictHostKeyChecking no\n"
           << "  LogLevel ERROR\n  BatchMode yes\n";
  }
  const std::map<std::string, std::string> env = {{"HOME", home}, {"BROVIK_LOGGING", ""}};
  const std::vector<std::string> brovik_args = {
      std::filesystem::absolute(brovik).string(), "tunnel", "--platform=android_tv", "--target=127.0.0.2",
      fmt::format("--tvIP={}", kDevice)};
  const std::vector<std::string> ssh_args = {"/usr/bin/ssh", "-F", home + "/ssh_config", "-N", "-o",
                                             "ExitOnForwardFailure=yes", "-J", "dev@localhost:2222", "-L",
                                             fmt::format("127.0.0.1:15555:{}:{}", kDevice, kDevicePort),
                                             "tunnel@127.0.0.2"};

  // b holds brovik's figures, o OpenSSH's, one per round.
  std::vector<Figures> b, o;
  for (int r = 0; r < rounds; ++r) {
    // The clients take turns going first, so neither gains from the order.
    if (r % 2 == 0) {
      b.push_back(Measure("brovik", brovik_args, env, 5555));
      o.push_back(Measure("ssh", ssh_args, env, 15555));
    } else {
      o.push_back(Measure("ssh", ssh_args, env, 15555));
      b.push_back(Measure("brovik", brovik_args, env, 5555));
    }
    std::fprintf(stderr,
                 "round %d: brovik up %.0f down %.0f MB/s, many %.2f s (all answered at %.2f s, cpu %.2f + sshd %.2f); "
                 "ssh up %.0f down %.0f MB/s, many %.2f s (all answered at %.2f s, cpu %.2f + sshd %.2f)\n",
                 r + 1, b.back().up, b.back().down, b.back().many.seconds, b.back().many.first_echo,
                 b.back().many.cpu.client, b.back().many.cpu.servers, o.back().up, o.back().down,
                 o.back().many.seconds, o.back().many.first_echo, o.back().many.cpu.client, o.back().many.cpu.servers);
  }
  // Median of one field over the rounds, optionally leaving out rounds whose connects stalled.
  auto pick = [](const std::vector<Figures>& v, auto field, bool unstalled_only = false) {
    std::vector<double> x;
    for (const auto& f : v)
      if (!unstalled_only || !Stalled(f)) x.push_back(field(f));
    return Median(x);
  };
  struct Row {
    const char* what;
    double brovik, ssh;
    const char* unit;
    bool higher_is_better;
  };
  // The ratio column is brovik over OpenSSH; seconds are shown in ms and KiB in MiB.
  const std::vector<Row> rows = {
      {"time to ready", pick(b, [](auto& f) { return f.ready * 1e3; }), pick(o, [](auto& f) { return f.ready * 1e3; }),
       "ms", false},
      {"1 GiB up (local -> device)", pick(b, [](auto& f) { return f.up; }), pick(o, [](auto& f) { return f.up; }),
       "MB/s", true},
      {"1 GiB down (device -> local)", pick(b, [](auto& f) { return f.down; }), pick(o, [](auto& f) { return f.down; }),
       "MB/s", true},
      {"200 conns x 50 x 1 KiB round trips", pick(b, [](auto& f) { return f.many.seconds * 1e3; }),
       pick(o, [](auto& f) { return f.many.seconds * 1e3; }), "ms", false},
      {"  the same, rounds without a stall", pick(b, [](auto& f) { return f.many.seconds * 1e3; }, true),
       pick(o, [](auto& f) { return f.many.seconds * 1e3; }, true), "ms", false},
      {"client CPU, many connections", pick(b, [](auto& f) { return f.many.cpu.client * 1e3; }),
       pick(o, [](auto& f) { return f.many.cpu.client * 1e3; }), "ms", false},
      {"lab sshd CPU, many connections", pick(b, [](auto& f) { return f.many.cpu.servers * 1e3; }),
       pick(o, [](auto& f) { return f.many.cpu.servers * 1e3; }), "ms", false},
      {"peak RSS of the client", pick(b, [](auto& f) { return f.rss_kib / 1024.0; }),
       pick(o, [](auto& f) { return f.rss_kib / 1024.0; }), "MiB", false},
  };
  int failures = 0;
  for (const auto& f : b) failures += f.many.failures;
  int ssh_failures = 0;
  for (const auto& f : o) ssh_failures += f.many.failures;
  std::printf("%-36s %14s %14s %6s\n", "median of rounds", "brovik", "OpenSSH", "ratio");
  for (const auto& r : rows)
    std::printf("%-36s %9.1f %-4s %9.1f %-4s %6.2f%s\n", r.what, r.brovik, r.unit, r.ssh, r.unit, r.brovik / r.ssh,
                r.higher_is_better ? " (higher is better)" : " (lower is better)");
  const auto stalls = [](const std::vector<Figures>& v) { return std::count_if(v.begin(), v.end(), Stalled); };
  if (Wanted("many"))
    std::printf("rounds with a connect stall (last first answer after %.1f s): brovik %ld, OpenSSH %ld (of %d)\n",
                kConnectStall, stalls(b), stalls(o), rounds);
  // The total is out of 200 connections per round for each client.
  std::printf("failed connections: brovik %d, OpenSSH %d (of %d)\n", failures, ssh_failures, rounds * 200);
  // The lab is destroyed before the temporary home is removed.
  lab.reset();
  std::filesystem::remove_all(home);
  // Only brovik's failed connections decide the exit status.
  return failures == 0 ? 0 : 1;
}
