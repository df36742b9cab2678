// The tunnel against real OpenSSH servers: the lab's jump host and sidecar,
// with echo services standing in for the device.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "lab_fixture.hpp"
#include "ssh/ssh.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/net.hpp"

namespace brovik::test {
namespace {

using namespace std::chrono_literals;

// RunTunnelForPlatform on a thread of its own with a stop of its own, as
// its callers run it.
class TunnelRun {
 public:
  TunnelRun(std::string platform, std::string key = "", std::uint16_t inspector = 9222) {
    result_ = std::async(std::launch::async, [this, platform, key, inspector] {
      return tunnel::RunTunnelForPlatform(platform, kSidecar, kDevice, key, inspector, ready_, stop_);
    });
  }
  ~TunnelRun() {
    stop_.Request();
    if (result_.valid()) result_.wait();
  }
  void RequestStop() { stop_.Request(); }
  // Takes the ready hand-over; false when the tunnel failed instead.
  bool WaitReady() {
    for (;;) {
      if (auto t = ready_.RecvFor(50ms)) {
        tunnel_ = *t;
        return true;
      }
      if (result_.wait_for(0s) == std::future_status::ready) return false;
    }
  }
  base::Status Result() { return result_.get(); }
  bool Finished() { return result_.wait_for(0s) == std::future_status::ready; }
  const tunnel::Tunnel& Handles() const { return *tunnel_; }
  void Forget() { tunnel_.reset(); }

 private:
  base::Chan<tunnel::Tunnel> ready_{0};
  tunnel::Stop stop_;
  std::optional<tunnel::Tunnel> tunnel_;
  std::future<base::Status> result_;
};

// Stops the tunnel and waits for RunTunnelForPlatform to return.
base::Status Stop(TunnelRun& run) {
  run.RequestStop();
  run.Forget();
  return run.Result();
}

int CountEntries(const char* dir) {
  int n = 0;
  DIR* d = ::opendir(dir);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

TEST_F(LabTest, StreamThroughBothHopsRecordsHostKeys) {
  const int fds = CountEntries("/proc/self/fd");
  auto jump = ssh::Connect("dev", "localhost", 2222, lab_->ClientPrivateKey());
  ASSERT_TRUE(jump) << jump.error().Text();
  auto sidecar = ssh::Jump(*jump, "tunnel", kSidecar, 22, lab_->ClientPrivateKey());
  ASSERT_TRUE(sidecar) << sidecar.error().Text();
  auto stream = (*sidecar)->OpenStream(kDevice, 5555);
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_EQ(::write(*stream, "hello\n", 6), 6);
  char buffer[16] = {};
  ASSERT_EQ(::read(*stream, buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "hello\n");
  ::close(*stream);

  auto refused = (*sidecar)->OpenStream(kDevice, 1);
  ASSERT_FALSE(refused);
  (*sidecar)->Close();
  (*jump)->Close();
  EXPECT_FALSE((*jump)->Alive());
  EXPECT_FALSE((*sidecar)->OpenStream(kDevice, 5555)) << "a closed connection opens nothing";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") == fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before: both hops must give back every one";

  const std::string known = KnownHosts();
  EXPECT_NE(known.find("[localhost]:2222 ssh-ed25519 "), std::string::npos) << known;
  EXPECT_NE(known.find("\n127.0.0.2 ssh-ed25519 "), std::string::npos) << known;
  EXPECT_EQ(FileMode(home_ / ".brovik/known_hosts"), 0600);

  // A second connection trusts the recorded keys and adds nothing.
  auto again = ssh::Connect("dev", "localhost", 2222, lab_->ClientPrivateKey());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(KnownHosts(), known);
}

TEST_F(LabTest, AndroidTvForwardsEachPortBothWaysAndStopsCleanly) {
  InstallKeyFile();
  TunnelRun run("android_tv");
  ASSERT_TRUE(run.WaitReady()) << run.Result().error().Text();
  for (std::uint16_t port : {5555, 6466, 6467}) {
    const std::string text = "ping " + std::to_string(port) + "\n";
    EXPECT_EQ(EchoThrough(port, text), text);
  }
  {
    // The device closing its end closes the local connection too.
    Conn c(5555);
    ASSERT_TRUE(c.Send("QUIT\n"));
    EXPECT_EQ(c.Recv(5), "QUIT\n");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  auto stopped = Stop(run);
  EXPECT_TRUE(stopped) << stopped.error().Text();
  for (std::uint16_t port : {5555, 6466, 6467}) EXPECT_FALSE(utils::IsPortInUse(port)) << port;

  const std::string log = Log();
  for (const char* line : {"Setting up tunnel for platform 'android_tv' to '127.0.0.3' through sidecar '127.0.0.2'\n",
                           "GetPlatformConfigs android_tv\n", "Port 5555 is available.\n",
                           "Forwarding local port 5555 to 127.0.0.3:5555\n", "SSH tunnel is ready.\n",
                           "Closing port listener\n",
                           "Shut down tunnel and forwarded ports\n", "Closing remote connection\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The device closing is an orderly end: no error line for either direction.
  EXPECT_EQ(log.find("error during data transfer"), std::string::npos) << log;
  EXPECT_LT(log.find("Closing remote connection"), log.find("Closing local connection"));
}

// Far more than a channel window each way, so the relays pause and resume on
// closed windows and on output the connection has not taken yet, many times.
TEST_F(LabTest, LargeTransferArrivesIntactThroughBothHops) {
  InstallKeyFile();
  TunnelRun run("android_tv");
  ASSERT_TRUE(run.WaitReady()) << run.Result().error().Text();
  std::string data(24u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  Conn c(5555);
  ASSERT_TRUE(c.ok());
  auto sent = std::async(std::launch::async, [&] { return c.Send(data); });
  const std::string back = c.Recv(data.size());
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echo differs from what was sent";
  EXPECT_TRUE(Stop(run));
}

// A device service that only takes: it counts what one connection sends
// and answers with the count once it has the expected amount (a relay ends
// both directions together, so the sender cannot half-close).
class DeviceSink {
 public:
  explicit DeviceSink(std::size_t expected) {
    fd_ = *utils::ListenTCP(kDevice, 0);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, expected] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connection_ = c;
      std::vector<char> buffer(1 << 16);
      std::size_t total = 0;
      ssize_t n;
      while (total < expected && (n = ::read(c, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(n);
      const std::string count = std::to_string(total);
      ::write(c, count.data(), count.size());
      ::close(c);
    });
  }
  ~DeviceSink() {
    Abort();
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Ends a pending accept or read.
  void Abort() {
    ::shutdown(fd_, SHUT_RDWR);
    if (const int c = connection_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
  }

 private:
  int fd_;
  std::uint16_t port_;
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

// Data going only towards the device: the relay pauses on the channel's
// window and on libssh's output many times, and nothing but the window
// adjustments coming back through the jump host may wake it up again.
TEST_F(LabTest, OneWayUploadThroughBothHopsNeverStalls) {
  constexpr std::size_t kTotal = 48u << 20;
  DeviceSink sink(kTotal);  // outlives the connections, whose end lets it finish
  auto jump = ssh::Connect("dev", "localhost", 2222, lab_->ClientPrivateKey());
  ASSERT_TRUE(jump) << jump.error().Text();
  auto sidecar = ssh::Jump(*jump, "tunnel", kSidecar, 22, lab_->ClientPrivateKey());
  ASSERT_TRUE(sidecar) << sidecar.error().Text();
  auto stream = (*sidecar)->OpenStream(kDevice, sink.port());
  ASSERT_TRUE(stream) << stream.error().Text();
  auto sent = std::async(std::launch::async, [fd = *stream] {
    const std::vector<char> chunk(1 << 20, 'u');
    for (std::size_t done = 0; done < kTotal; done += chunk.size())
      for (std::size_t at = 0; at < chunk.size();) {
        const ssize_t n = ::write(fd, chunk.data() + at, chunk.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
    return true;
  });
  const bool finished = sent.wait_for(60s) == std::future_status::ready;
  if (!finished) {  // frees the writer and the sink
    ::shutdown(*stream, SHUT_RDWR);
    sink.Abort();
  }
  ASSERT_TRUE(finished) << "the upload stalled";
  EXPECT_TRUE(sent.get());
  char count[32] = {};
  ASSERT_GT(::read(*stream, count, sizeof(count) - 1), 0);
  EXPECT_EQ(std::string(count), std::to_string(kTotal));
  ::close(*stream);
  (*sidecar)->Close();
  (*jump)->Close();
}

TEST_F(LabTest, PlatformWithoutPortsIsReadyWithNoForwards) {
  InstallKeyFile();
  TunnelRun run("tv_os");
  ASSERT_TRUE(run.WaitReady()) << run.Result().error().Text();
  EXPECT_TRUE(run.Handles().JumpHost->Alive());
  EXPECT_TRUE(run.Handles().TargetHost->Alive());
  EXPECT_FALSE(utils::IsPortInUse(5555));
  EXPECT_TRUE(Stop(run));
  EXPECT_EQ(Log().find("Forwarding local port"), std::string::npos);
}

TEST_F(LabTest, SetUpFailuresCarryTheirNestedMessages) {
  const std::string id_rsa = home_ / ".brovik/id_rsa";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string platform;
    std::uint16_t inspector;
    std::string expected;  // exact text, or a prefix when it ends with "..."
  };
  // Holders of local ports for the in-use cases.
  std::optional<int> held;
  auto hold = [&](std::uint16_t port) { held = *utils::ListenTCP("127.0.0.1", port); };
  const std::vector<Case> cases = {
      {"missing key file", [&] { std::filesystem::remove(id_rsa); }, "android_tv", 9222,
       "failed to connect to jump host: failed to load SSH config: unable to read private key: open " + id_rsa +
           ": No such file or directory"},
      {"unparsable key", [&] { WriteFile(id_rsa, "not a key", 0600); }, "android_tv", 9222,
       "failed to connect to jump host: failed to load SSH config: unable to parse private key: no PEM or OpenSSH "
       "private key found"},
      {"unknown platform", [&] { InstallKeyFile(); }, "nope", 9222, "unknown platform: nope"},
      {"local port in use", [&] { hold(6466); }, "android_tv", 9222,
       "failed to set up port forwarding: failed to forward port 6466 to 6466: port 6466 is already in use. Run "
       "`lsof -i :6466` to see which process is blocking the port.\n"},
      {"inspector port clashes with 9922", [] {}, "web_os", 9922,
       "failed to set up port forwarding: failed to forward port 9922 to 9998: port 9922 is already in use. Run "
       "`lsof -i :9922` to see which process is blocking the port.\n"},
      {"changed jump host key",
       [&] { WriteFile(home_ / ".brovik/known_hosts", "[localhost]:2222 " + lab_->ClientPublicKey() + "\n", 0600); },
       "android_tv", 9222,
       "failed to connect to jump host: failed to create client connection: ssh: handshake failed: host key mismatch "
       "for [localhost]:2222: ..."},
      {"changed sidecar key",
       [&] { WriteFile(home_ / ".brovik/known_hosts", "127.0.0.2 " + lab_->ClientPublicKey() + "\n", 0600); },
       "android_tv", 9222,
       "failed to connect to target host: failed to create client connection: ssh: handshake failed: host key "
       "mismatch for 127.0.0.2: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallKeyFile();
    std::filesystem::remove(home_ / ".brovik/known_hosts");
    c.prepare();
    TunnelRun run(c.platform, "", c.inspector);
    ASSERT_FALSE(run.WaitReady());
    auto result = run.Result();
    ASSERT_FALSE(result);
    const std::string& text = result.error().Text();
    if (c.expected.ends_with("..."))
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
    else
      EXPECT_EQ(text, c.expected);
    // Whatever was opened is closed again.
    for (std::uint16_t port : {5555, 9922, 9991}) EXPECT_FALSE(utils::IsPortInUse(port)) << port;
    if (held) {
      ::close(*held);
      held.reset();
    }
  }
  // The unknown platform failed only after both connections were made.
  const std::string log = Log();
  EXPECT_NE(log.find("Getting platform port map failed for 'nope'.\n"), std::string::npos);
}

TEST_F(LabTest, UnknownPlatformFailsAfterBothConnections) {
  TunnelRun run("nope", lab_->ClientPrivateKey());
  ASSERT_FALSE(run.WaitReady());
  auto result = run.Result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "unknown platform: nope");
  // Both hosts were reached (and recorded) before the port map was consulted.
  EXPECT_NE(KnownHosts().find("[localhost]:2222 "), std::string::npos);
  EXPECT_NE(KnownHosts().find("127.0.0.2 "), std::string::npos);
}

TEST_F(LabTest, SidecarRefusedByJumpHost) {
  auto jump = ssh::Connect("dev", "localhost", 2222, lab_->ClientPrivateKey());
  ASSERT_TRUE(jump);
  auto sidecar = ssh::Jump(*jump, "tunnel", "127.0.0.9", 22, lab_->ClientPrivateKey());
  ASSERT_FALSE(sidecar);
  EXPECT_TRUE(sidecar.error().Text().starts_with("failed to dial through jump host: ")) << sidecar.error().Text();
}

// A local service for reverse forwards: echoes one connection at a time.
class LocalEcho {
 public:
  LocalEcho() {
    fd_ = *utils::ListenTCP("127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(c, buffer, sizeof(buffer))) > 0) ::write(c, buffer, static_cast<std::size_t>(n));
        ::close(c);
      }
    });
  }
  ~LocalEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(LabTest, ReverseForwardCarriesServerConnectionsBackToLocalPort) {
  TunnelRun run("tv_os", lab_->ClientPrivateKey());
  ASSERT_TRUE(run.WaitReady());
  LocalEcho echo;
  auto cancel = tunnel::setupPortForwarding({{echo.port(), 7000, true}}, run.Handles().TargetHost, kDevice);
  ASSERT_TRUE(cancel) << cancel.error().Text();
  // The sidecar listens on its loopback (here: ours) at 7000.
  EXPECT_EQ(EchoThrough(7000, "back home\n"), "back home\n");
  (*cancel)();
  EXPECT_TRUE(Eventually([] { return !Conn(7000).ok(); })) << "the remote listener is cancelled";
  EXPECT_NE(Log().find(fmt::format("Reverse forwarding remote port 7000 to localhost:{}", echo.port())),
            std::string::npos);

  // A remote port the sidecar cannot listen on fails the set-up.
  auto denied = tunnel::setupPortForwarding({{echo.port(), 22, true}}, run.Handles().TargetHost, kDevice);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), fmt::format("failed to reverse forward port 22 to {}: failed to listen on remote "
                                               "port 22: tcpip-forward request denied by peer",
                                               echo.port()));
  EXPECT_TRUE(Stop(run));
}

// A connection whose far end cannot be reached is closed, and the log names
// the address that was dialled, for either kind of forward.
TEST_F(LabTest, UnreachableFarEndIsLoggedWithTheAddressDialled) {
  TunnelRun run("tv_os", lab_->ClientPrivateKey());
  ASSERT_TRUE(run.WaitReady());
  // Nothing listens at the device's port 1, nor at the local port 7999.
  auto cancel =
      tunnel::setupPortForwarding({{7998, 1, false}, {7999, 7001, true}}, run.Handles().TargetHost, kDevice);
  ASSERT_TRUE(cancel) << cancel.error().Text();
  for (std::uint16_t port : {7998, 7001}) {
    Conn c(port);
    ASSERT_TRUE(c.ok()) << port;
    EXPECT_TRUE(c.ClosedByPeer()) << port;
  }
  (*cancel)();
  EXPECT_TRUE(Stop(run));

  const std::string log = Log();
  EXPECT_NE(log.find("Failed to dial remote address 127.0.0.3:1: "), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to dial local address localhost:7999: dial tcp "), std::string::npos) << log;
}

TEST_F(LabTest, DynamicForwardAddedToRunningTunnelStopsOnItsOwn) {
  TunnelRun run("android_tv", lab_->ClientPrivateKey());
  ASSERT_TRUE(run.WaitReady());
  tunnel::Stop stop;
  base::Chan<std::monostate> listening(1);
  auto dynamic = std::async(std::launch::async, [&] {
    return tunnel::AddDynamicPortForwarding({{9222, 9998}}, run.Handles().TargetHost, kDevice, stop,
                                            [&] { listening.Send({}); });
  });
  ASSERT_TRUE(listening.Recv());
  // Ready means listening.
  EXPECT_EQ(EchoThrough(9222, "inspect\n"), "inspect\n");

  stop.Request();
  auto ended = dynamic.get();
  EXPECT_TRUE(ended) << ended.error().Text();
  EXPECT_FALSE(utils::IsPortInUse(9222));
  EXPECT_NE(Log().find("Shut down dynamic forwarded ports\n"), std::string::npos);
  // The tunnel itself is untouched.
  EXPECT_FALSE(run.Finished());
  EXPECT_EQ(EchoThrough(5555, "still here\n"), "still here\n");
  EXPECT_TRUE(Stop(run));
}

// A tunnel opened for a connection is closed by its owner, and a stop
// requested while it is set up ends the set-up with what it made closed.
TEST_F(LabTest, AnOpenedTunnelIsClosedByItsOwnerAndAStopEndsItsSetUp) {
  {
    auto opened = tunnel::OpenTunnel("android_tv", kSidecar, kDevice, lab_->ClientPrivateKey(), 9222);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(EchoThrough(5555, "owned\n"), "owned\n");
  }  // closed by its destructor
  EXPECT_FALSE(utils::IsPortInUse(5555));

  tunnel::Stop stop;
  stop.Request();
  auto stopped = tunnel::OpenTunnel("android_tv", kSidecar, kDevice, lab_->ClientPrivateKey(), 9222, &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "tunnel set-up stopped");
  EXPECT_FALSE(utils::IsPortInUse(5555));
}

// Forwards added to a running tunnel end with its connection: without an
// error when the tunnel was stopped, with one when it was lost.
TEST_F(LabTest, DynamicForwardEndsWithItsTunnelsConnection) {
  struct Case {
    const char* what;
    std::function<void(TunnelRun&)> end;
    std::string dynamic_error;  // its beginning; empty: success
    bool tunnel_ok;
  };
  const Case cases[] = {
      {"tunnel stopped", [](TunnelRun& run) { run.RequestStop(); }, "", true},
      {"sidecar down", [&](TunnelRun&) { ASSERT_TRUE(lab_->StopServer(kSidecar)); },
       "SSH tunnel lost: connection to the sidecar closed: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelRun run("tv_os", lab_->ClientPrivateKey());
    ASSERT_TRUE(run.WaitReady());
    tunnel::Stop never;
    auto dynamic = std::async(std::launch::async, [target = run.Handles().TargetHost, &never] {
      return tunnel::AddDynamicPortForwarding({{9222, 9998}}, target, kDevice, never, [] {});
    });
    ASSERT_TRUE(Eventually([] { return Listening(9222); }));
    c.end(run);
    run.Forget();
    auto ended = dynamic.get();
    EXPECT_EQ(ended ? "" : ended.error().Text().substr(0, c.dynamic_error.size()), c.dynamic_error)
        << (ended ? "" : ended.error().Text());
    EXPECT_EQ(run.Result().has_value(), c.tunnel_ok);
    EXPECT_FALSE(utils::IsPortInUse(9222));
  }
}

// Ended closes when the server goes away, and LostCause says why; the
// sidecar's connection, carried inside the jump host's, ends with it.
TEST_F(LabTest, ConnectionsEndWithTheirCauseWhenAServerGoesDown) {
  struct Case {
    const char* what;
    std::string server;         // taken down
    bool jump_lost;             // the jump host's connection itself ends
    std::string sidecar_cause;  // its beginning
  };
  const Case cases[] = {
      {"sidecar down", kSidecar, false, ""},
      {"jump host down", "localhost", true, "jump connection localhost:2222 lost: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto jump = ssh::Connect("dev", "localhost", 2222, lab_->ClientPrivateKey());
    ASSERT_TRUE(jump) << jump.error().Text();
    auto sidecar = ssh::Jump(*jump, "tunnel", kSidecar, 22, lab_->ClientPrivateKey());
    ASSERT_TRUE(sidecar) << sidecar.error().Text();
    EXPECT_EQ((*sidecar)->LostCause(), "");

    ASSERT_TRUE(lab_->StopServer(c.server));
    EXPECT_FALSE((*sidecar)->Ended().Recv()) << "closed, nothing sent";
    EXPECT_FALSE((*sidecar)->Alive());
    const std::string cause = (*sidecar)->LostCause();
    EXPECT_FALSE(cause.empty());
    EXPECT_TRUE(cause.starts_with(c.sidecar_cause)) << cause;
    // The jump host's connection is marked lost before its guest's; its own
    // queue is closed once the guest's is.
    EXPECT_EQ((*jump)->Alive(), !c.jump_lost);
    EXPECT_EQ((*jump)->LostCause().empty(), !c.jump_lost) << (*jump)->LostCause();
    if (c.jump_lost) {
      EXPECT_FALSE((*jump)->Ended().Recv());
    } else {
      EXPECT_FALSE((*jump)->Ended().Closed());
    }
    auto refused = (*sidecar)->OpenStream(kDevice, 5555);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "connection to 127.0.0.2:22 lost: " + cause);

    (*sidecar)->Close();
    (*jump)->Close();
    EXPECT_TRUE((*jump)->Ended().Closed());
    EXPECT_EQ((*sidecar)->LostCause(), cause) << "kept after Close";
    std::string error;
    ASSERT_TRUE(lab_->StartServer(c.server, error)) << error;
  }

  // Closed here: ended, without a cause. The restarted servers kept their
  // host keys, so the recorded ones still match.
  auto jump = ssh::Connect("dev", "localhost", 2222, lab_->ClientPrivateKey());
  ASSERT_TRUE(jump) << jump.error().Text();
  auto sidecar = ssh::Jump(*jump, "tunnel", kSidecar, 22, lab_->ClientPrivateKey());
  ASSERT_TRUE(sidecar) << sidecar.error().Text();
  (*jump)->Close();
  EXPECT_TRUE((*sidecar)->Ended().Closed()) << "a guest ends with its host";
  for (const ssh::ClientPtr& client : {*jump, *sidecar}) {
    EXPECT_FALSE(client->Ended().Recv());
    EXPECT_EQ(client->LostCause(), "");
  }
}

// A ready tunnel whose jump host or sidecar goes down returns the loss
// without a stop request, with its forwards and relayed connections closed;
// once the server is back, a new tunnel comes up.
TEST_F(LabTest, ATunnelLostAfterReadyEndsWithTheCauseAndFreesItsPorts) {
  struct Case {
    const char* what;
    std::string server;
    std::string error;  // its beginning
  };
  const Case cases[] = {
      {"sidecar down", kSidecar, "SSH tunnel lost: connection to the sidecar closed: "},
      {"jump host down", "localhost", "SSH tunnel lost: connection to the jump host closed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelRun run("android_tv", lab_->ClientPrivateKey());
    ASSERT_TRUE(run.WaitReady()) << run.Result().error().Text();
    Conn relayed(5555);
    ASSERT_TRUE(relayed.Send("before\n"));
    ASSERT_EQ(relayed.Recv(7), "before\n");

    ASSERT_TRUE(lab_->StopServer(c.server));
    auto result = run.Result();
    run.Forget();
    ASSERT_FALSE(result);
    const std::string text = result.error().Text();
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    EXPECT_GT(text.size(), c.error.size()) << "the cause follows";
    EXPECT_TRUE(relayed.ClosedByPeer());
    for (std::uint16_t port : {5555, 6466, 6467}) EXPECT_FALSE(utils::IsPortInUse(port)) << port;
    const std::string log = Log();
    EXPECT_NE(log.find(text + "\n"), std::string::npos) << log;
    EXPECT_LT(log.rfind(text), log.rfind("Shut down tunnel and forwarded ports\n")) << log;

    std::string error;
    ASSERT_TRUE(lab_->StartServer(c.server, error)) << error;
    TunnelRun again("android_tv", lab_->ClientPrivateKey());
    ASSERT_TRUE(again.WaitReady()) << again.Result().error().Text();
    EXPECT_EQ(EchoThrough(5555, "after\n"), "after\n");
    EXPECT_TRUE(Stop(again)) << "an orderly stop is still a success";
  }
}

// A stop belongs to one tunnel: stopping one leaves another running, and a
// stop requested before the tunnel is ready ends its set-up instead.
TEST_F(LabTest, ATunnelStopsOnlyOnItsOwnStop) {
  TunnelRun run("android_tv", lab_->ClientPrivateKey());
  ASSERT_TRUE(run.WaitReady());
  TunnelRun second("tv_os", lab_->ClientPrivateKey());
  ASSERT_TRUE(second.WaitReady());
  EXPECT_TRUE(Stop(second));
  EXPECT_FALSE(run.Finished());
  EXPECT_EQ(EchoThrough(5555, "alive\n"), "alive\n");
  EXPECT_TRUE(Stop(run));

  TunnelRun early("android_tv", lab_->ClientPrivateKey());
  early.RequestStop();
  EXPECT_FALSE(early.WaitReady());
  auto result = early.Result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "tunnel set-up stopped");
  EXPECT_FALSE(utils::IsPortInUse(5555));
}

TEST_F(LabTest, TrafficLogRecordsEveryRead) {
  ::setenv("BROVIK_LOGGING", "tunnel", 1);
  TunnelRun run("android_tv", lab_->ClientPrivateKey());
  ASSERT_TRUE(run.WaitReady());
  {
    Conn c(5555);
    ASSERT_TRUE(c.Send("hi\n"));
    EXPECT_EQ(c.Recv(3), "hi\n");
  }
  EXPECT_TRUE(Stop(run));
  const std::string log = Log();
  for (const char* line :
       {"local -> remote Read 3 bytes\n", "local -> remote hi\n\n", "remote -> local Read 3 bytes\n",
        "local -> remote EOF reached\n", "local -> remote Exiting copyWithLogging\n",
        "local -> remote Source connection: local 127.0.0.1:5555, remote 127.0.0.1:",
        "remote -> local Destination connection: local 127.0.0.1:5555, remote 127.0.0.1:"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(LabTest, ThousandRelayedConnectionsLeaveNoDescriptorOrThread) {
  TunnelRun run("android_tv", lab_->ClientPrivateKey());
  ASSERT_TRUE(run.WaitReady());
  // The signal hub's thread starts when the ready tunnel subscribes to it;
  // start it now so it is part of the baseline.
  base::SubscribeSignals({SIGUSR2}, [](int) {});
  EXPECT_EQ(EchoThrough(5555, "warm\n"), "warm\n");
  ASSERT_TRUE(Eventually([&] { return Log().find("Closing local connection") != std::string::npos; }));
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 1000; ++i) {
    Conn c(5555);
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_TRUE(c.Send("x"));
    ASSERT_EQ(c.Recv(1), "x") << i;
  }
  // The warm-up connection's far side may still be closing when the
  // baseline is taken, so the count may end below it, never above.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_TRUE(Stop(run));
}

class LabIPv4JumpTest : public LabTest {
 protected:
  labsim::SshLabOptions Options() override {
    labsim::SshLabOptions o;
    o.jump_host = "127.0.0.1";
    return o;
  }
};

TEST_F(LabIPv4JumpTest, LocalhostDialTriesEveryAddress) {
  // The jump host listens on 127.0.0.1 only; "localhost" may name ::1 first.
  auto jump = ssh::Connect("dev", "localhost", 2222, lab_->ClientPrivateKey());
  EXPECT_TRUE(jump) << jump.error().Text();
}

}  // namespace
}  // namespace brovik::test
