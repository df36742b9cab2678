// The service link: the stored API key and its validation with the lab
// service, and the service socket.
#pragma once

#include "websocket/apikey.hpp"
#include "websocket/socket.hpp"
