// The service records and their diagnostic logging.
#pragma once

#include "messages/logger.hpp"
#include "messages/records.hpp"
