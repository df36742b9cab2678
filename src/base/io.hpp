// Whole-file reads, whole-buffer writes and directory trees.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brovik::base {

// Writes all of data, retrying after interruptions and short writes. False
// on failure, with errno telling why (EIO when the descriptor took nothing).
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole content of a regular file (or a device that ends, such as a
// pipe). Errors name the step and the path: "open x.lua: No such file or
// directory", "read scripts: Is a directory".
Result<std::string> ReadFile(const std::string& path);

// mkdir -p: creates each missing directory of path with mode (before the
// file-creation mask). The error names the directory that failed: "mkdir
// /a/b: Permission denied", "mkdir /a/f: not a directory".
Status MakeDirs(const std::string& path, mode_t mode);

// Writes content to a temporary file beside path with the given mode, then
// renames it over path: readers see the old file or the whole new one,
// never a part. Errors: "create <path>: ...", "write <path>: ...", "rename
// <path>: ...".
Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace brovik::base
