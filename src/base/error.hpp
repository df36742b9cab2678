// Error values: operations return them instead of throwing across module
// boundaries. An error carries its own text and, optionally, the error that
// caused it; the full text is "context: cause".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brovik::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A failure whose reason the program has already shown in its own words
  // (on the screen or in the log): the command tree prints no usage for it,
  // the entry point prints nothing more and ends the process with
  // exit_status (1, or 128 + the signal that cut a command short). This is
  // how a command says "failed, and the user knows why" without ending the
  // process itself. The text only names the status.
  static Error Shown(int exit_status = 1) {
    Error e(fmt::format("exit status {}", exit_status));
    e.shown_ = true;
    e.exit_status_ = exit_status;
    return e;
  }

  // "context: <cause text>", keeping the cause reachable through Cause().
  // The context is new to the user, so the result is never a shown error.
  static Error Wrap(std::string context, Error cause) {
    Error e;
    e.text_ = fmt::format("{}: {}", context, cause.Text());
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& Text() const { return text_; }
  // Made by Shown: already shown to the user.
  bool IsShown() const { return shown_; }
  // The exit status of a process that ends with this error: a shown error's
  // own, otherwise 1.
  int ExitStatus() const { return exit_status_; }
  const Error* Cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& Root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

  // True when this error or one of its causes has exactly this text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get())
      if (e->text_ == text) return true;
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  bool shown_ = false;
  int exit_status_ = 1;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error, for operations without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::Format(format, std::forward<Args>(args)...));
}

inline std::unexpected<Error> FailWrap(std::string context, Error cause) {
  return std::unexpected(Error::Wrap(std::move(context), std::move(cause)));
}

// The text of errno-style failures, as strerror gives it.
Error FromErrno(int err);

}  // namespace brovik::base

template <>
struct fmt::formatter<brovik::base::Error> : fmt::formatter<std::string_view> {
  auto format(const brovik::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
