// The process-wide diagnostic logger.
//
// One line per call, written in one piece under one lock; a line break is
// added only when the message lacks one. The destination starts as standard
// error with a "YYYY/MM/DD hh:mm:ss " local-time prefix, and the entry point
// switches it once to the log file (same prefix) or to standard output (no
// prefix).
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace brovik::utils {

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Creates BrovikDir()/logs (0755) and appends to brovik.log (0644) with the
// date-and-time prefix. "failed to create log directory: ..." or "failed to
// open log file: ..." when it cannot; the destination is then unchanged.
base::Status EnableFileLogger();

// Drops every line from now on (the program runs without a log).
void DiscardLog();

// Logs to standard output without any prefix.
void EnableStdoutLogger();

// Closes the log file if one is open; later lines go to standard error.
void ReleaseFileLogger();

// The "YYYY/MM/DD hh:mm:ss " prefix for the given time (local time).
std::string LogPrefixFor(std::time_t when);

}  // namespace brovik::utils
