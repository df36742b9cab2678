// The device ports of the SSH lab: an echo service on every port of every
// device address, served by one thread. A connection that sends a line
// "QUIT" is closed after the echo.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace labsim {

class EchoDevices {
 public:
  EchoDevices() = default;
  ~EchoDevices();  // stops the thread and closes every socket
  EchoDevices(const EchoDevices&) = delete;
  EchoDevices& operator=(const EchoDevices&) = delete;

  // Listens on every port of every (numeric) address and starts serving.
  bool Start(const std::vector<std::string>& addresses, const std::vector<std::uint16_t>& ports, std::string& error);

 private:
  struct Connection {
    std::string pending;
    std::string line;  // the current input line, for "QUIT"
    bool quit = false;
  };

  void Run();
  void Close(int fd);
  void Serve(int fd);

  std::vector<int> listeners_;
  std::map<int, Connection> connections_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace labsim
