// The few terminal facilities the runtime needs: is a descriptor a terminal,
// its size, raw mode on and back, and writing everything to a descriptor.
#pragma once

#include <termios.h>

#include <atomic>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace brovik::tea::detail {

bool IsTerminal(int fd);

struct Size {
  int width = 0;
  int height = 0;
};
std::optional<Size> TerminalSize(int fd);

// Raw input on a terminal: keys arrive byte by byte, unechoed, without the
// terminal turning Ctrl-C into a signal. Output processing is left as it
// was, so other writers' line breaks still start a new line.
class RawMode {
 public:
  base::Status Enter(int fd);
  // Puts back exactly the settings found by Enter. Idempotent; safe to call
  // from another thread than Enter's (once the reader has stopped).
  void Restore();
  bool Active() const { return active_.load(); }

 private:
  int fd_ = -1;
  termios saved_{};
  std::atomic<bool> active_{false};
};

// Writes all of data, retrying after interruptions. False when the
// descriptor refuses it (the terminal is gone).
bool WriteAll(int fd, std::string_view data);

}  // namespace brovik::tea::detail
