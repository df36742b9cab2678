// A network that silently stops carrying packets, for tests that run in a
// network namespace of their own (brovik_add_test NETNS): nftables rules in
// that namespace drop what they match, as a dead Wi-Fi or a dropped NAT
// entry would, while every process stays up.
#pragma once

#include <string>
#include <vector>

#include "support.hpp"

namespace brovik::test {

// "tcp sport 22": every packet from a server's port; with "tcp flags !=
// syn|ack" added, the server still accepts connections but nothing it sends
// after that arrives (a server that never sends its banner).
inline std::string FromPort(const std::string& address, int port) {
  return (address.empty() ? "" : "ip saddr " + address + " ") + "tcp sport " + std::to_string(port);
}
inline std::string ToPort(const std::string& address, int port) {
  return (address.empty() ? "" : "ip daddr " + address + " ") + "tcp dport " + std::to_string(port);
}
inline constexpr const char* kAfterTheHandshake = " tcp flags != syn|ack";

// Drops the packets of the matches added, until Lift (or its end).
class PacketDrop {
 public:
  PacketDrop() = default;
  ~PacketDrop() { Lift(); }
  PacketDrop(const PacketDrop&) = delete;
  PacketDrop& operator=(const PacketDrop&) = delete;

  // One nft match of the input hook (which every loopback packet passes);
  // false, with the reason in error(), when nft refused it.
  bool Add(const std::string& match) {
    if (!table_) {
      if (!Nft({"add", "table", "inet", kTable})) return false;
      table_ = true;
      if (!Nft({"add", "chain", "inet", kTable, "input", "{ type filter hook input priority 0; }"})) return false;
    }
    std::vector<std::string> rule = {"add", "rule", "inet", kTable, "input"};
    rule.push_back(match + " drop");
    return Nft(rule);
  }
  // The network carries everything again.
  void Lift() {
    if (table_) Nft({"delete", "table", "inet", kTable});
    table_ = false;
  }
  const std::string& error() const { return error_; }

 private:
  static constexpr const char* kTable = "brovik_test_drop";

  bool Nft(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/nft");
    const RunResult result = Run(args);
    if (result.exit_code == 0) return true;
    error_ = result.err;
    return false;
  }

  bool table_ = false;
  std::string error_;
};

}  // namespace brovik::test
