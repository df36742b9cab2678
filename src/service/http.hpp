// HTTP requests: the one place the program speaks HTTP(S), on libcurl.
//
// A request has no time limit unless it sets one (every request to the lab
// service sets ServiceLimits), follows redirects (the
// Authorization header is not carried to another host), verifies TLS
// certificates, uses the usual proxy variables, and speaks only http and
// https. Status codes are reported, never judged: a reply of any status is a
// success of Do; only transport failures are errors.
//
// Bodies go out from memory or from a read callback (streamed, for large
// files), and come back into memory or into a sink callback (to a file, say).
// A request given a CancelToken can be ended from another thread at once.
//
// Each request writes one diagnostic line: method, address without its query
// (presigned addresses carry credentials there), status and size. Header
// values and bodies are never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace brovik::service::http {

// A read callback returns the number of bytes it put into the buffer (at
// most size), 0 at the end of the body, or kAbort to cancel the request.
inline constexpr std::size_t kAbort = static_cast<std::size_t>(-1);
using BodyReader = std::function<std::size_t(char* buffer, std::size_t size)>;
// Called once the final reply has begun (status and headers known), before
// any of its body reaches the sink; false cancels the request.
using ReplyStart = std::function<bool(long status)>;
// A sink receives the reply body chunk by chunk; false cancels the request.
using BodySink = std::function<bool(std::string_view chunk)>;
// Progress of the transfer in bytes (totals 0 while unknown); false cancels.
using ProgressFunc = std::function<bool(std::uint64_t down_total, std::uint64_t down_now, std::uint64_t up_total,
                                        std::uint64_t up_now)>;

// Ends a request under way from another thread: Do returns "<method>
// <address>: cancelled" at once, also while the peer has stopped reading or
// answering (the read callback is not called then, so it cannot be the one
// to abort). It serves one request at a time; once cancelled it stays so,
// and a request that begins afterwards fails before it connects.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Thread-safe; never waits for the request.
  void Cancel();
  bool Cancelled() const;

 private:
  friend class CancelWatch;  // the request under way registers its wake-up
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> wake_;
};

// The time limits of every request to the lab service: connecting, and the
// exchange going without moving any data (a stalled reply). The program
// uses these values; tests scale them down.
struct ServiceLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::seconds stall{30};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                         // sent when reader is unset
  BodyReader reader;                        // streamed body
  std::optional<std::uint64_t> body_size;   // length of the streamed body, when known
  std::size_t upload_buffer = 0;            // most bytes a PUT's reader is asked for at once; 0: libcurl's 64 KiB
  std::chrono::milliseconds timeout{0};     // the whole exchange; 0: no limit
  std::chrono::milliseconds connect_timeout{0};  // connecting; 0: libcurl's own (5 minutes)
  std::chrono::seconds stall_timeout{0};    // no data moved for this long; 0: no limit
  ReplyStart on_reply;
  BodySink sink;                            // unset: the body is kept in Response::body
  ProgressFunc progress;
  CancelToken* token = nullptr;             // set: Cancel on it ends the request

  void SetHeader(std::string name, std::string value);
  void SetLimits(const ServiceLimits& limits) {
    connect_timeout = limits.connect;
    stall_timeout = limits.stall;
  }
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase as sent; empty when none (HTTP/2)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when a sink took it

  // The first header of that name (case ignored), or empty.
  std::string Header(std::string_view name) const;
  // The status line's text: "403 Forbidden", with the standard reason for
  // the code when the reply carried none.
  std::string StatusLine() const;
};

// The text percent-encoded for one segment of a path: everything but ASCII
// letters, digits and "-._~" is escaped, "/" included.
std::string EscapePathSegment(std::string_view text);

// Checks that the address can be sent as a request target and returns the
// request. An address with control characters, a broken percent escape or
// that cannot be parsed is refused ("parse \"<url>\": ..."). Schemes other
// than http and https fail later, in Do, as transport failures.
base::Result<Request> NewRequest(std::string method, std::string url);

// Sends the request and reads the whole reply. Errors name the method and the
// address without its query: "POST http://host/path: <cause>".
base::Result<Response> Do(const Request& request);

// NewRequest + Do for the lab service, with its time limits. A request that
// runs out of time fails with "GET <address>: could not connect within 10s"
// or "... no data moved for 30s".
base::Result<Response> Get(const std::string& url, const ServiceLimits& limits = {});
base::Result<Response> Post(const std::string& url, std::string content_type, std::string body,
                            const ServiceLimits& limits = {});

}  // namespace brovik::service::http
