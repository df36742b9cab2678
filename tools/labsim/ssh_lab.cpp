#include "ssh_lab.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "adb_device.hpp"
#include "addresses.hpp"
#include "base/text.hpp"
#include "echo_devices.hpp"
#include "machine.hpp"

namespace labsim {

namespace fs = std::filesystem;
using brovik::base::Trim;

// ---- sshd processes

struct SshLab::Daemon {
  std::string name;
  std::string config;
  std::string log;
  // Each (address, port) this sshd is told to listen on; AwaitAccepting probes every entry and
  // KnownHostsLines uses only the first.
  std::vector<std::pair<std::string, std::uint16_t>> listens;
  // The public host key line, kept so known_hosts lines can be built without reading the key file
  // again.
  std::string host_key_pub;
  // -1 while no process runs: Spawn sets it, and Kill, StopServer and AwaitAccepting (on an early
  // exit) reset it.
  pid_t pid = -1;

  // Sends SIGTERM and then reaps the process, retrying waitpid only when a signal interrupts it,
  // so no zombie is left; does nothing when no process runs.
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

// ---- the lab

std::unique_ptr<SshLab> SshLab::Start(const SshLabOptions& options, std::string& error) {
  // If Launch fails partway, returning null destroys the lab, and its destructor's Stop kills
  // whatever already started and removes the directory.
  std::unique_ptr<SshLab> lab(new SshLab());
  lab->options_ = options;
  if (!lab->Launch(error)) return nullptr;
  return lab;
}

bool SshLab::Launch(std::string& error) {
  // Both users must exist before sshd accepts keys for them: "dev" logs into the jump host and
  // "tunnel" into the sidecars, as the AllowUsers lines below set.
  if (!EnsureUser("dev", error) || !EnsureUser("tunnel", error)) return false;
  // sshd's privilege separation directory.
  ::mkdir("/run/sshd", 0755);

  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's path.
  char pattern[] = "/tmp/brovik-sshlab-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error = fmt::format("mkdtemp: {}", std::strerror(errno));
    return false;
  }
  dir_ = pattern;
  // sshd reads authorized keys as the logging-in user: the tree stays readable.
  ::chmod(dir_.c_str(), 0755);
  ::mkdir((dir_ + "/authorized_keys").c_str(), 0755);

  // Writes an unencrypted (empty passphrase) Ed25519 key pair at path and path.pub; true only when
  // ssh-keygen exits 0.
  auto keygen = [&](const std::string& path, const std::string& comment) {
    return RunProgram({options_.ssh_keygen, "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path}) == 0;
  };
  if (!keygen(dir_ + "/client_key", "brovik-lab-client")) {
    error = "ssh-keygen failed (is openssh-client installed?)";
    return false;
  }
  client_key_ = ReadAll(dir_ + "/client_key");
  client_public_key_ = Trim(ReadAll(dir_ + "/client_key.pub"));
  // The same client key is authorized for both users, so one private key opens both hops.
  for (const char* user : {"dev", "tunnel"})
    if (!WriteAll(dir_ + "/authorized_keys/" + user, client_public_key_ + "\n", 0644)) {
      error = "cannot write authorized keys";
      return false;
    }

  // Settings shared by every sshd: key-only login from a per-user file (%u is the user name), no
  // shell because ForceCommand runs /bin/false so sessions only forward, and high connection
  // limits for many parallel clients.
  const std::string common = fmt::format(
      "AuthorizedKeysFile {}/authorized_keys/%u\n"
      "StrictModes no\nUsePAM no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\nHostbasedAuthentication no\nX11Forwarding no\nPermitTTY no\n"
      "PermitTunnel no\nAllowAgentForwarding no\nAllowStreamLocalForwarding no\nPermitUserRC no\n"
      "PrintMotd no\nUseDNS no\nMaxStartups 500\nMaxSessions 1000\nLogLevel ERROR\n"
      "ForceCommand /bin/false\n",
      dir_);

  // Each daemon gets its own host key, pid file, config and log named after it; the config is
  // written here, but the process starts only after every config is written and the device
  // services run.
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
  // The jump host may open only the sidecars' sshd ports, one PermitOpen target per sidecar at
  // sidecar_port.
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
    // With adb keys, port 5555 belongs to the adb device, so it is taken out of the echo ports and
    // the two never bind the same port.
    if (!options_.adb_keys.empty()) std::erase(echo_ports, kAdbPort);
    devices_ = std::make_unique<EchoDevices>();
    if (!devices_->Start(options_.devices, echo_ports, error)) return false;
  }
  if (!options_.adb_keys.empty()) {
    for (const auto& address : options_.devices) {
      // One adb device per device address, each on 5555 and trusting the same keys.
      auto device = AdbDevice::Start({.address = address, .port = kAdbPort, .trusted_keys = options_.adb_keys}, error);
      if (!device) return false;
      adb_devices_.push_back(std::move(device));
    }
  }

  // Every sshd is forked before any is awaited, so their start-ups overlap instead of running one
  // after another.
  for (auto& d : daemons_)
    if (!Spawn(*d, error)) return false;
  // Ready once every listen address accepts connections.
  for (auto& d : daemons_)
    if (!AwaitAccepting(*d, error)) return false;
  return true;
}

bool SshLab::Spawn(Daemon& d, std::string& error) {
  // Read before forking, so the child can tell whether the parent was already gone before
  // PR_SET_PDEATHSIG took effect.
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
    // sshd runs with -D so the forked pid is sshd itself, which kill and waitpid target, and with
    // -e so its messages go to stderr, appended to the daemon's log that error texts quote; stdin
    // is /dev/null.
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
  // One 15-second deadline covers all of the daemon's addresses; the loop polls every 10 ms and
  // gives up early, quoting the log, if sshd has exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (const auto& [address, port] : d.listens) {
    while (!Accepts(address, port)) {
      int status = 0;
      // WNOHANG reaps an exited sshd without blocking; clearing the pid keeps a later Kill from
      // signalling a pid that has been reused.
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
  // The tree is killed only once every member has stopped, all with SIGKILL, so no process gets to
  // close its connections cleanly, as in a crash.
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  int status = 0;
  // Only the root sshd is this process's child, so only it is reaped here.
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
  // Respawns from the unchanged config, so the host key and listen addresses stay the same.
  return Spawn(*d, error) && AwaitAccepting(*d, error);
}

bool SshLab::AuthorizeKey(const std::string& public_key_line) {
  for (const char* user : {"dev", "tunnel"}) {
    // Appends the key to both users' files; sshd reads the file at each login, so the key works
    // without a restart.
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
    // The jump host is listed under its name rather than its resolved address, since clients
    // connect by that name; port 22 is written bare and any other port bracketed, e.g.
    // [localhost]:2222.
    const std::string host = d->name == "jump" ? options_.jump_host : address;
    lines.push_back(port == 22 ? fmt::format("{} {}", host, d->host_key_pub)
                               : fmt::format("[{}]:{} {}", host, port, d->host_key_pub));
  }
  return lines;
}

void SshLab::Stop() {
  // Kill reaps each sshd before the directory holding their configs and keys is removed.
  for (auto& d : daemons_) d->Kill();
  daemons_.clear();
  devices_.reset();
  adb_devices_.clear();
  if (!dir_.empty()) {
    std::error_code ignored;
    // Removal errors are ignored; clearing dir_ makes a second Stop, such as the destructor's
    // after an explicit call, skip this step.
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

SshLab::~SshLab() { Stop(); }

}  // namespace labsim
