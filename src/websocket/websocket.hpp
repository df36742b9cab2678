// The service socket: a Phoenix-channels client over WebSocket (plain or
// TLS), with its channels, pushes, replies and automatic rejoin. It knows
// nothing of the UI runtime or of the stored API key.
#pragma once

#include "websocket/socket.hpp"
