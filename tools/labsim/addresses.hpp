// Addresses and sockets of the SSH lab's servers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace labsim {

// Numeric addresses of a name, each once; the name itself when it does not
// resolve.
std::vector<std::string> Resolve(const std::string& host);
// "127.0.0.2:22", "[::1]:2222": an address and port as sshd's ListenAddress
// and PermitOpen write them.
std::string ListenSpec(const std::string& address, std::uint16_t port);
// A TCP socket for a numeric address, with the address to bind or connect
// to in storage; -1 when the address is not numeric.
int SocketFor(const std::string& address, std::uint16_t port, sockaddr_storage& storage, socklen_t& length);
// Whether a connection to the address is accepted now.
bool Accepts(const std::string& address, std::uint16_t port);

}  // namespace labsim
