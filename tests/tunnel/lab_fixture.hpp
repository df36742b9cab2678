// A private home and a running SSH lab (jump host, sidecar 127.0.0.2,
// device 127.0.0.3) for tests that talk to real sshd processes. Each test
// process runs in a network namespace of its own, so the fixed ports are ours.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ssh_lab.hpp"
#include "support.hpp"
#include "utils/log.hpp"

namespace brovik::test {

inline constexpr const char* kSidecar = "127.0.0.2";
inline constexpr const char* kDevice = "127.0.0.3";

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.Path().c_str(), 1);
    ::unsetenv("BROVIK_LOGGING");
    std::filesystem::create_directories(home_ / ".brovik");
    ASSERT_TRUE(utils::EnableFileLogger());
    std::string error;
    lab_ = labsim::SshLab::Start(Options(), error);
    ASSERT_TRUE(lab_) << error;
  }
  void TearDown() override { lab_.reset(); }

  virtual labsim::SshLabOptions Options() { return {}; }

  void InstallKeyFile() { WriteFile(home_ / ".brovik/id_rsa", lab_->ClientPrivateKey(), 0600); }
  std::string Log() { return ReadFile(home_ / ".brovik/logs/brovik.log"); }
  std::string KnownHosts() { return ReadFile(home_ / ".brovik/known_hosts"); }

  TempDir home_;
  std::unique_ptr<labsim::SshLab> lab_;
};

// A blocking TCP client on the IPv4 loopback.
class Conn {
 public:
  explicit Conn(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    timeval tv{10, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Exactly n bytes, or what arrived before end of stream or the time-out.
  std::string Recv(std::size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof(buffer), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the peer closed (end of stream) before the time-out.
  bool ClosedByPeer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

inline std::string EchoThrough(std::uint16_t port, const std::string& text) {
  Conn c(port);
  if (!c.ok() || !c.Send(text)) return "<no connection>";
  return c.Recv(text.size());
}

// Whether something listens on 127.0.0.1:port, read from the kernel's table
// for waiting on a listener another thread sets up: a probe that binds the
// port itself (utils::IsPortInUse) could hold it at the moment that listener
// binds and make it fail.
inline bool Listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string wanted = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;  // 0A: LISTEN
  }
  return false;
}

}  // namespace brovik::test
