#include "ssh_lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "adb_device.hpp"

namespace labsim {
namespace {

namespace fs = std::filesystem;

// Runs a program to completion; its output goes to log (or nowhere).
int RunProgram(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteAll(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A system account for key logins only: no home, no login shell, and a
// password field of "*" (no password can match, yet the account is not
// "locked", which sshd without PAM would refuse).
bool EnsureUser(const std::string& name, std::string& error) {
  if (::getpwnam(name.c_str()) != nullptr) return true;
  const std::string useradd = fs::exists("/usr/sbin/useradd") ? "/usr/sbin/useradd" : "/sbin/useradd";
  const int rc = RunProgram({useradd, "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                             "/usr/sbin/nologin", "--password", "*", name});
  if (rc != 0 && ::getpwnam(name.c_str()) == nullptr) {
    error = fmt::format("cannot create the system user \"{}\" (useradd exited with {}; root is needed)", name, rc);
    return false;
  }
  return true;
}

// Numeric addresses of a name, each once.
std::vector<std::string> Resolve(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &info) != 0) return {host};
  for (addrinfo* a = info; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof(text));
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof(text));
    else
      continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  ::freeaddrinfo(info);
  return out;
}

std::string ListenSpec(const std::string& address, std::uint16_t port) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                 : fmt::format("{}:{}", address, port);
}

int SocketFor(const std::string& address, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(*v6);
  } else {
    return -1;
  }
  return ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Every process below pid (children, their children, ...), from /proc.
std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  std::error_code ec;
  for (fs::directory_iterator it("/proc", fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = ReadAll(path / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t p = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return out;
}

// Waits until the process has stopped (or ended), for up to five seconds.
void AwaitStopped(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  for (int i = 0; i < 5000; ++i) {
    const std::string stat = ReadAll(path);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return;  // gone
    if (std::string_view("TtZX").find(stat[close + 2]) != std::string_view::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Accepts(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage;
  socklen_t length = 0;
  const int fd = SocketFor(address, port, storage, length);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// ---- sshd processes

struct SshLab::Daemon {
  std::string name;
  std::string config;
  std::string log;
  std::vector<std::pair<std::string, std::uint16_t>> listens;
  std::string host_key_pub;
  pid_t pid = -1;

  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

// ---- device services: echo on every device port

class SshLab::Devices {
 public:
  bool Start(const std::vector<std::string>& addresses, const std::vector<std::uint16_t>& ports, std::string& error) {
    for (const auto& address : addresses) {
      for (std::uint16_t port : ports) {
        sockaddr_storage storage;
        socklen_t length = 0;
        const int fd = SocketFor(address, port, storage, length);
        if (fd < 0) {
          error = fmt::format("device address {} is not numeric", address);
          return false;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 512) != 0) {
          error = fmt::format("device service {}: {}", ListenSpec(address, port), std::strerror(errno));
          ::close(fd);
          return false;
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        listeners_.push_back(fd);
      }
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  ~Devices() {
    if (thread_.joinable()) {
      stop_ = true;
      [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : listeners_) ::close(fd);
    for (auto& [fd, c] : connections_) ::close(fd);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

 private:
  struct Connection {
    std::string pending;
    std::string line;  // the current input line, for "QUIT"
    bool quit = false;
  };

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back({wake_[0], POLLIN, 0});
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, c] : connections_)
        fds.push_back({fd, static_cast<short>(c.pending.empty() ? POLLIN : POLLOUT), 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (i <= listeners_.size()) {
          for (;;) {
            const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            connections_[fd] = Connection{};
          }
        } else {
          Serve(fds[i].fd);
        }
      }
    }
  }

  void Close(int fd) {
    ::close(fd);
    connections_.erase(fd);
  }

  void Serve(int fd) {
    Connection& c = connections_[fd];
    if (c.pending.empty()) {
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Close(fd);
      if (n < 0) return;
      c.pending.assign(buffer, static_cast<std::size_t>(n));
      for (char ch : c.pending) {
        if (ch == '\n') {
          if (c.line == "QUIT") c.quit = true;
          c.line.clear();
        } else if (c.line.size() < 16) {
          c.line += ch;
        }
      }
    }
    while (!c.pending.empty()) {
      const ssize_t n = ::send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return Close(fd);
      }
      c.pending.erase(0, static_cast<std::size_t>(n));
    }
    if (c.quit) Close(fd);
  }

  std::vector<int> listeners_;
  std::map<int, Connection> connections_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the lab

std::unique_ptr<SshLab> SshLab::Start(const SshLabOptions& options, std::string& error) {
  std::unique_ptr<SshLab> lab(new SshLab());
  lab->options_ = options;
  if (!lab->Launch(error)) return nullptr;
  return lab;
}

bool SshLab::Launch(std::string& error) {
  if (!EnsureUser("dev", error) || !EnsureUser("tunnel", error)) return false;
  // sshd's privilege separation directory.
  ::mkdir("/run/sshd", 0755);

  char pattern[] = "/tmp/brovik-sshlab-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error = fmt::format("mkdtemp: {}", std::strerror(errno));
    return false;
  }
  dir_ = pattern;
  // sshd reads authorized keys as the logging-in user: the tree stays readable.
  ::chmod(dir_.c_str(), 0755);
  ::mkdir((dir_ + "/authorized_keys").c_str(), 0755);

  auto keygen = [&](const std::string& path, const std::string& comment) {
    return RunProgram({options_.ssh_keygen, "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path}) == 0;
  };
  if (!keygen(dir_ + "/client_key", "brovik-lab-client")) {
    error = "ssh-keygen failed (is openssh-client installed?)";
    return false;
  }
  client_key_ = ReadAll(dir_ + "/client_key");
  client_public_key_ = Trim(ReadAll(dir_ + "/client_key.pub"));
  for (const char* user : {"dev", "tunnel"})
    if (!WriteAll(dir_ + "/authorized_keys/" + user, client_public_key_ + "\n", 0644)) {
      error = "cannot write authorized keys";
      return false;
    }

  const std::string common = fmt::format(
      "AuthorizedKeysFile {}/authorized_keys/%u\n"
      "StrictModes no\nUsePAM no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\nHostbasedAuthentication no\nX11Forwarding no\nPermitTTY no\n"
      "PermitTunnel no\nAllowAgentForwarding no\nAllowStreamLocalForwarding no\nPermitUserRC no\n"
      "PrintMotd no\nUseDNS no\nMaxStartups 500\nMaxSessions 1000\nLogLevel ERROR\n"
      "ForceCommand /bin/false\n",
      dir_);

  auto add_daemon = [&](const std::string& name, const std::vector<std::string>& addresses, std::uint16_t port,
                        const std::string& extra) -> bool {
    auto d = std::make_unique<Daemon>();
    d->name = name;
    const std::string key = fmt::format("{}/{}_host_key", dir_, name);
    if (!keygen(key, name)) {
      error = "ssh-keygen failed for the host key of " + name;
      return false;
    }
    d->host_key_pub = Trim(ReadAll(key + ".pub"));
    std::string config = fmt::format("HostKey {}\nPidFile {}/{}.pid\n", key, dir_, name);
    for (const auto& address : addresses) {
      config += fmt::format("ListenAddress {}\n", ListenSpec(address, port));
      d->listens.emplace_back(address, port);
    }
    config += common + extra;
    d->config = fmt::format("{}/{}.conf", dir_, name);
    d->log = fmt::format("{}/{}.log", dir_, name);
    if (!WriteAll(d->config, config, 0644)) {
      error = "cannot write " + d->config;
      return false;
    }
    daemons_.push_back(std::move(d));
    return true;
  };

  std::string jump_open;
  for (const auto& s : options_.sidecars) jump_open += fmt::format(" {}", ListenSpec(s, options_.sidecar_port));
  if (!add_daemon("jump", Resolve(options_.jump_host), options_.jump_port,
                  fmt::format("AllowUsers dev\nAllowTcpForwarding local\nPermitOpen{}\nPermitListen none\n",
                              jump_open)))
    return false;
  std::string device_open;
  for (const auto& d : options_.devices)
    device_open += d.find(':') != std::string::npos ? fmt::format(" [{}]:*", d) : fmt::format(" {}:*", d);
  for (const auto& sidecar : options_.sidecars)
    if (!add_daemon("sidecar-" + sidecar, {sidecar}, options_.sidecar_port,
                    fmt::format("AllowUsers tunnel\nAllowTcpForwarding yes\nPermitOpen{}\nPermitListen any\n"
                                "GatewayPorts no\n",
                                device_open)))
      return false;

  constexpr std::uint16_t kAdbPort = 5555;
  if (options_.device_services) {
    std::vector<std::uint16_t> echo_ports = options_.device_ports;
    if (!options_.adb_keys.empty()) std::erase(echo_ports, kAdbPort);
    devices_ = std::make_unique<Devices>();
    if (!devices_->Start(options_.devices, echo_ports, error)) return false;
  }
  if (!options_.adb_keys.empty()) {
    for (const auto& address : options_.devices) {
      auto device = AdbDevice::Start({.address = address, .port = kAdbPort, .trusted_keys = options_.adb_keys}, error);
      if (!device) return false;
      adb_devices_.push_back(std::move(device));
    }
  }

  for (auto& d : daemons_)
    if (!Spawn(*d, error)) return false;
  // Ready once every listen address accepts connections.
  for (auto& d : daemons_)
    if (!AwaitAccepting(*d, error)) return false;
  return true;
}

bool SshLab::Spawn(Daemon& d, std::string& error) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = fmt::format("fork: {}", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    // A test or benchmark that dies without stopping the lab must not
    // leave its sshd listening (often inside a network namespace no one
    // can reach any more). The signal comes when the thread that started
    // the lab ends, so start it from a thread that outlives it.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    const int out = ::open(d.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(options_.sshd.c_str(), options_.sshd.c_str(), "-D", "-e", "-f", d.config.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  d.pid = pid;
  return true;
}

bool SshLab::AwaitAccepting(Daemon& d, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (const auto& [address, port] : d.listens) {
    while (!Accepts(address, port)) {
      int status = 0;
      if (::waitpid(d.pid, &status, WNOHANG) == d.pid) {
        d.pid = -1;
        error = fmt::format("sshd for {} exited: {}", d.name, Trim(ReadAll(d.log)));
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error = fmt::format("sshd for {} does not accept on {}: {}", d.name, ListenSpec(address, port),
                            Trim(ReadAll(d.log)));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

SshLab::Daemon* SshLab::Find(const std::string& host) {
  const std::string name = host == options_.jump_host ? "jump" : "sidecar-" + host;
  for (auto& d : daemons_)
    if (d->name == name) return d.get();
  return nullptr;
}

bool SshLab::StopServer(const std::string& host) {
  Daemon* d = Find(host);
  if (d == nullptr || d->pid <= 0) return false;
  // The whole tree is stopped before anything is killed: a process that has
  // stopped forks no more, and its children keep it as their parent, so once
  // every process found has stopped, a reading of the tree that finds
  // nothing new has found everything. Killing a connection's monitor while
  // it forks the child that serves the session would otherwise leave that
  // child, and the connection, behind.
  std::set<pid_t> tree;
  for (std::vector<pid_t> found{d->pid}; !found.empty();) {
    for (pid_t pid : found) ::kill(pid, SIGSTOP);
    for (pid_t pid : found) AwaitStopped(pid);
    tree.insert(found.begin(), found.end());
    found.clear();
    for (pid_t pid : Descendants(d->pid))
      if (!tree.contains(pid)) found.push_back(pid);
  }
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(d->pid, &status, 0) < 0 && errno == EINTR) {
  }
  d->pid = -1;
  return true;
}

bool SshLab::StartServer(const std::string& host, std::string& error) {
  Daemon* d = Find(host);
  if (d == nullptr) {
    error = fmt::format("no server {} in the lab", host);
    return false;
  }
  if (d->pid > 0) {
    error = fmt::format("the server {} is running", host);
    return false;
  }
  return Spawn(*d, error) && AwaitAccepting(*d, error);
}

bool SshLab::AuthorizeKey(const std::string& public_key_line) {
  for (const char* user : {"dev", "tunnel"}) {
    std::ofstream out(dir_ + "/authorized_keys/" + user, std::ios::app);
    out << Trim(public_key_line) << "\n";
    if (!out) return false;
  }
  return true;
}

std::vector<std::string> SshLab::KnownHostsLines() const {
  std::vector<std::string> lines;
  for (const auto& d : daemons_) {
    if (d->listens.empty()) continue;
    const auto& [address, port] = d->listens.front();
    const std::string host = d->name == "jump" ? options_.jump_host : address;
    lines.push_back(port == 22 ? fmt::format("{} {}", host, d->host_key_pub)
                               : fmt::format("[{}]:{} {}", host, port, d->host_key_pub));
  }
  return lines;
}

void SshLab::Stop() {
  for (auto& d : daemons_) d->Kill();
  daemons_.clear();
  devices_.reset();
  adb_devices_.clear();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

SshLab::~SshLab() { Stop(); }

}  // namespace labsim
