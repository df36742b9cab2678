// Loopback listening sockets and the local port check of the tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brovik::utils {

// A listening TCP socket (non-blocking, close-on-exec, SO_REUSEADDR, so a
// port is free again as soon as its connections are gone) on the numeric
// address host at port. The caller owns the returned descriptor.
base::Result<int> ListenTCP(std::string_view host, std::uint16_t port);

// Whether 127.0.0.1:port cannot be listened on right now (it is released
// again at once when it can).
bool IsPortInUse(std::uint16_t port);

}  // namespace brovik::utils
