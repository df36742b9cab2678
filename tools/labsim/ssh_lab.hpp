// The lab's SSH side, for tests, benchmarks and demos: real OpenSSH sshd
// processes standing in for the jump host and the sidecars, and small TCP
// services standing in for the device's ports.
//
//   jump host  localhost:2222 (127.0.0.1 and ::1), user "dev": direct-tcpip
//              only to the sidecars' port 22, nothing else
//   sidecar    127.0.0.2:22 (each address of `sidecars`), user "tunnel":
//              direct-tcpip to the device addresses, remote forwarding allowed
//   device     echo services on the device ports of every platform at each
//              device address (127.0.0.3); a connection that sends a line
//              "QUIT" is closed by the device after the echo; with adb keys,
//              port 5555 is an adb device that trusts them instead
//              (adb_device.hpp)
//
// Start creates the system users "dev" and "tunnel" when missing (with no
// usable password: key login only), a private directory with the sshd
// configurations, host keys and the client key pair that sessions hand out,
// and /run/sshd when missing. Needs root (users, port 22); the tests run it
// as root inside a network namespace of their own.
//
// A library of its own (brovik_ssh_lab: this lab, its sshd processes, echo
// services and adb device; the standard library, POSIX, fmt, OpenSSL and
// base's text helpers), which the simulator binary and the tests link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace labsim {

class AdbDevice;
class EchoDevices;

struct SshLabOptions {
  // The jump host listens on every loopback address this name resolves to.
  std::string jump_host = "localhost";
  std::uint16_t jump_port = 2222;
  std::vector<std::string> sidecars = {"127.0.0.2"};
  std::uint16_t sidecar_port = 22;
  std::vector<std::string> devices = {"127.0.0.3"};
  // Echo services on the device ports; off when a test brings its own.
  bool device_services = true;
  std::vector<std::uint16_t> device_ports = {5555, 6466, 6467, 26101, 9922, 9991, 9998,
                                             80,   843,  8060, 8080,  8085, 8087, 8000};
  // When not empty: port 5555 of each device address is an adb device that
  // trusts these keys (PEM, such as ~/.android/adbkey), in place of the echo
  // service.
  std::vector<std::string> adb_keys;
  std::string sshd = "/usr/sbin/sshd";
  std::string ssh_keygen = "/usr/bin/ssh-keygen";
};

class SshLab {
 public:
  // Starts everything and waits until every sshd accepts connections. On
  // failure returns null and sets error.
  static std::unique_ptr<SshLab> Start(const SshLabOptions& options, std::string& error);
  ~SshLab();  // Stop()
  SshLab(const SshLab&) = delete;
  SshLab& operator=(const SshLab&) = delete;

  void Stop();

  // The private key (OpenSSH format, Ed25519) that opens both hops, as the
  // service hands it out in a session's "private_key".
  const std::string& ClientPrivateKey() const { return client_key_; }
  const std::string& ClientPublicKey() const { return client_public_key_; }
  // Lets one more public key ("ssh-ed25519 AAAA...") log in as both users.
  bool AuthorizeKey(const std::string& public_key_line);

  // "[localhost]:2222 ssh-ed25519 AAAA..." style lines for a known_hosts file.
  std::vector<std::string> KnownHostsLines() const;

  // Takes one server down as a crash would: its sshd and every connection it
  // serves are killed at once, so clients see their connections end. `host`
  // is the jump host's name (Options().jump_host) or a sidecar address.
  // False for an unknown or already stopped server.
  bool StopServer(const std::string& host);
  // Starts a stopped server again with the same host key and settings (so
  // known_hosts entries still match) and waits until it accepts. Like
  // Start, from a thread that outlives the server.
  bool StartServer(const std::string& host, std::string& error);

  const std::string& Directory() const { return dir_; }
  const SshLabOptions& Options() const { return options_; }

 private:
  SshLab() = default;
  struct Daemon;
  bool Launch(std::string& error);
  Daemon* Find(const std::string& host);
  bool Spawn(Daemon& d, std::string& error);
  bool AwaitAccepting(Daemon& d, std::string& error);

  SshLabOptions options_;
  std::string dir_;
  std::string client_key_;
  std::string client_public_key_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::unique_ptr<EchoDevices> devices_;
  std::vector<std::unique_ptr<AdbDevice>> adb_devices_;
};

}  // namespace labsim
