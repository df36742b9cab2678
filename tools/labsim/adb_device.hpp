// A stand-in for the adb daemon of an Android TV, reached over TCP as `adb
// connect` reaches a lab device's port 5555: far enough into adb's transport
// protocol to decide what the real device decides, whether the workstation's
// key is one it trusts.
//
//   host CONNECT                -> AUTH TOKEN (20 random bytes)
//   AUTH SIGNATURE of the token -> CONNECT "device::..." when a trusted key
//                                  made it (RSA PKCS#1 v1.5, the token signed
//                                  as a SHA-1 digest): the device is online
//                               -> a new AUTH TOKEN otherwise, so adb tries its
//                                  next key
//   AUTH RSAPUBLICKEY           -> nothing: a real device asks its user to
//                                  trust the key; nobody answers here, and adb
//                                  lists the device as "unauthorized"
//   OPEN (once online)          -> CLOSE: no services are offered
//
// A malformed header (bad magic, unknown command, oversized payload) ends the
// connection, as the protocol requires; the device serves any number of
// connections at once (a fresh adb server may probe the port as an emulator
// besides `adb connect`).
//
// Self-contained (standard library, POSIX, OpenSSL, fmt), so the simulator
// binary and the tests can both build it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace labsim {

struct AdbDeviceOptions {
  std::string address = "127.0.0.1";  // numeric IPv4 or IPv6
  std::uint16_t port = 5555;
  // The keys the device trusts, in PEM: public keys, or private keys (such as
  // the ~/.android/adbkey `adb keygen` writes) of which the public half is
  // taken. RSA only, as adb's keys are.
  std::vector<std::string> trusted_keys;
  // What the device's CONNECT banner names as its model.
  std::string model = "Brovik Lab TV";
};

class AdbDevice {
 public:
  // Listens and serves on a thread of its own until destroyed. On failure
  // returns null and sets error (an unreadable key, an address in use).
  static std::unique_ptr<AdbDevice> Start(const AdbDeviceOptions& options, std::string& error);
  ~AdbDevice();
  AdbDevice(const AdbDevice&) = delete;
  AdbDevice& operator=(const AdbDevice&) = delete;

  // Signatures checked so far, by outcome.
  int Accepted() const { return accepted_; }
  int Refused() const { return refused_; }

 private:
  AdbDevice() = default;
  struct Impl;
  std::atomic<int> accepted_{0};
  std::atomic<int> refused_{0};
  std::unique_ptr<Impl> impl_;  // last: its thread, which counts, ends first
};

// A new adb key: RSA 2048 bits, exponent 65537, as a PEM private key
// (PKCS#8), the form of ~/.android/adbkey. Empty when OpenSSL fails.
std::string NewAdbKey();

}  // namespace labsim
