/*
 * Sends HTTP requests through libcurl. NewRequest checks an address and keeps it as given; Do
 * escapes it again, configures one easy handle from the Request and runs it through Driver, a
 * private multi handle whose poll loop consults a CancelWatch between waits. A Transfer on Do's
 * stack is the user pointer of every callback. OnHeader collects the reason and headers, resetting
 * them at each new status line. OnWrite starts the reply once and routes body bytes to the sink or
 * to memory. OnRead feeds the upload, and OnProgress runs the stall check. CancelToken and
 * CancelWatch share the token's mutex, so Cancel wakes the poll only while the multi handle
 * exists.
 */
#include "service/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/duration.hpp"
#include "utils/log.hpp"
#include "utils/safetext.hpp"

namespace brovik::service::http {
namespace {

// curl_global_init runs once per process, from whichever of NewRequest or Do comes first;
// call_once keeps concurrent first calls from racing.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cast to unsigned char keeps bytes above 0x7f from reaching isxdigit as negative values,
// which is undefined behaviour.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// ASCII case-insensitive comparison for header names; unequal lengths fail first, so std::equal
// never reads past the end of b.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Where the path begins: after "scheme://authority".
std::size_t PathStart(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return 0;
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return path == std::string_view::npos ? url.size() : path;
}

// Percent-encodes the bytes that may not appear raw in a request target
// (blanks, non-ASCII, a few unsafe marks) after the authority; escapes that
// are already there stay as they are.
std::string EscapeTarget(std::string_view url) {
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  // The scheme and authority are copied untouched; only what follows is escaped.
  const std::size_t start = PathStart(url);
  std::string out(url.substr(0, start));
  for (std::size_t i = start; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // '%' is not in kUnsafe, so escapes already present pass through unchanged. Example: "/a b/é"
    // becomes "/a%20b/%C3%A9", with one %XX per UTF-8 byte.
    if (c >= 0x80 || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The address without query and fragment, for log lines.
std::string_view WithoutQuery(std::string_view url) {
  const auto cut = url.find_first_of("?#", PathStart(url));
  return cut == std::string_view::npos ? url : url.substr(0, cut);
}

std::string SchemeOf(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos) return {};
  std::string scheme(url.substr(0, end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// Per-request state reached by all callbacks through their user pointer. It lives on Do's stack,
// and Driver, declared after it in Do, ends the transfer before it goes away.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool reply_started = false;
  // Do points this at request.body and OnRead consumes it from the front, so the body string must
  // not change while the transfer runs.
  std::string_view pending_body;  // memory body still to send through the reader
  CURL* curl = nullptr;
  // The stall check: the counts last seen and when they last grew.
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  bool stalled = false;

  // Asks on_reply at most once per transfer: reply_started is set before the call, so later calls
  // return true even after a refusal. OnWrite calls it at the first body chunk; Do calls it after
  // the transfer for replies without a body.
  bool StartReply() {
    if (reply_started) return true;
    reply_started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return !request->on_reply || request->on_reply(response.status);
  }
};

// Returning CURL_WRITEFUNC_ERROR ends the transfer with a write error, which Do reports with
// libcurl's message.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->StartReply()) return CURL_WRITEFUNC_ERROR;
  if (t->request->sink) {
    if (!t->request->sink(std::string_view(data, n))) return CURL_WRITEFUNC_ERROR;
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

// Called for each header line, the status line included. The blank line that ends the headers has
// no colon and is ignored, and returning n tells libcurl the line was taken.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new reply (after a redirect or an interim reply)
    // "HTTP/1.1 403 Forbidden": the reason is what follows the code.
    const auto code = line.find(' ');
    // "HTTP/2 200" has no second space, so reason stays empty and StatusLine takes the text from
    // its table.
    const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t->response.reason = reason == std::string_view::npos ? std::string() : std::string(line.substr(reason + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

// A reader's count is capped at room, so it never claims more bytes than libcurl's buffer holds;
// kAbort becomes CURL_READFUNC_ABORT.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * count;
  if (t->request->reader) {
    const size_t n = t->request->reader(buffer, room);
    if (n == kAbort) return CURL_READFUNC_ABORT;
    return std::min(n, room);
  }
  // The in-memory body goes out in slices of at most room bytes; once pending_body is empty this
  // returns 0, which libcurl takes as the end of the body.
  const size_t n = std::min(room, t->pending_body.size());
  std::memcpy(buffer, t->pending_body.data(), n);
  t->pending_body.remove_prefix(n);
  return n;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stall_timeout.count() > 0) {
    // libcurl calls this at least about once a second, also while nothing
    // moves: the exchange has stalled when neither count grew for that long.
    const auto now = std::chrono::steady_clock::now();
    // Any change in either count restarts the clock. Example with stall_timeout 30s: if the counts
    // have not moved since second 5, the first call at second 35 or later returns 1.
    if (dlnow != t->seen_down || ulnow != t->seen_up) {
      t->seen_down = dlnow;
      t->seen_up = ulnow;
      t->last_moved = now;
    } else if (now - t->last_moved >= t->request->stall_timeout) {
      // Do checks this flag before the generic error, so the abort reads as "no data moved for
      // 30s" rather than libcurl's callback-abort message.
      t->stalled = true;
      return 1;
    }
  }
  if (!t->request->progress) return 0;
  // Negative counts from libcurl reach the progress callback as 0; a false answer returns 1, which
  // aborts the transfer.
  auto u = [](curl_off_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  return t->request->progress(u(dltotal), u(dlnow), u(ultotal), u(ulnow)) ? 0 : 1;
}

// Which of the request's limits ran out, in the user's terms.
std::string TimeoutCause(CURL* c, const Request& request, std::chrono::steady_clock::duration elapsed) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Connect time stays 0 when no connection was made, which tells the connect limit apart from the
  // others.
  curl_off_t connected_us = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_us);
  // The whole-exchange limit is checked first, so it is named when the elapsed time reached it
  // even if connecting never finished. Example: connect_timeout 10000 ms, no overall limit, no
  // connection gives "could not connect within 10s".
  if (request.timeout.count() > 0 && duration_cast<milliseconds>(elapsed) >= request.timeout)
    return fmt::format("no answer within {}", base::FormatDuration(request.timeout));
  if (connected_us == 0 && request.connect_timeout.count() > 0)
    return fmt::format("could not connect within {}", base::FormatDuration(request.connect_timeout));
  // Used when neither check matches: reports the time Do measured.
  return fmt::format("timed out after {}", base::FormatDuration(duration_cast<milliseconds>(elapsed)));
}

// Let unique_ptr free the easy handle and the header list on every return path of Do.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One easy handle driven by a multi handle of its own: the loop libcurl's
// curl_easy_perform runs, written out so that a cancel can wake its wait.
class Driver {
 public:
  // If curl_multi_init fails, multi_ stays null, Run reports CURLE_OUT_OF_MEMORY and the
  // destructor does nothing. The easy handle stays owned by Do.
  explicit Driver(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    if (multi_ != nullptr) curl_multi_add_handle(multi_, easy_);
  }
  // Driver is declared after the easy handle in Do, so this runs first and detaches the handle
  // before curl_easy_cleanup.
  ~Driver() {
    if (multi_ == nullptr) return;
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  CURLM* multi() const { return multi_; }

  // Runs the transfer to its end; nullopt when `stop` said so first.
  template <typename Stop>
  std::optional<CURLcode> Run(Stop stop) {
    if (multi_ == nullptr) return CURLE_OUT_OF_MEMORY;
    for (;;) {
      // stop is checked before each round, so a token already cancelled ends the request before
      // any connection is made.
      if (stop()) return std::nullopt;
      int running = 0;
      // Multi-level failures become CURLE_RECV_ERROR, so callers only deal with easy-handle codes.
      if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) return CURLE_RECV_ERROR;
      // running drops to 0 when the transfer has finished, successfully or not; its result is then
      // waiting in the message queue.
      if (running == 0) break;
      // libcurl's own wait: at most a second, so its time-outs are checked.
      if (const CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
        return CURLE_RECV_ERROR;
    }
    // One easy handle gives at most one DONE message, which carries the transfer's result; no such
    // message counts as a receive error.
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left))
      if (message->msg == CURLMSG_DONE) return message->data.result;
    return CURLE_RECV_ERROR;
  }

 private:
  CURL* easy_;
  CURLM* multi_;
};

}  // namespace

// Registers a request's wake-up with its token for the request's life.
class CancelWatch {
 public:
  // Without a token or a multi handle nothing is registered. Otherwise wake_ captures the multi
  // handle, and the destructor clears it under the same mutex, so Cancel never calls it after Do
  // has gone on to free the handle.
  CancelWatch(CancelToken* token, CURLM* multi) : token_(token) {
    if (token_ == nullptr || multi == nullptr) return;
    std::lock_guard lock(token_->mutex_);
    // curl_multi_wakeup makes a running curl_multi_poll return at once, so Run sees the cancel
    // within that round instead of after the one-second wait.
    token_->wake_ = [multi] { curl_multi_wakeup(multi); };
  }
  ~CancelWatch() {
    if (token_ == nullptr) return;
    std::lock_guard lock(token_->mutex_);
    token_->wake_ = nullptr;
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // Run's stop callback calls this before every round; each call takes the token's mutex.
  bool Cancelled() const { return token_ != nullptr && token_->Cancelled(); }

 private:
  CancelToken* token_;
};

void CancelToken::Cancel() {
  std::lock_guard lock(mutex_);
  // The flag is set before the wake-up, so the round that the wake-up ends sees it.
  cancelled_ = true;
  // Under the lock: the request cannot end and free its handle meanwhile.
  if (wake_) wake_();
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// Replaces the value of the first header whose name matches ignoring case, keeping its spelling
// and place; otherwise appends. Example: after "content-type: a", SetHeader("Content-Type", "b")
// leaves the single header "content-type: b".
void Request::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// The first match wins, so later repeats are never returned; an absent header and an empty value
// both give "".
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

std::string Response::StatusLine() const {
  // The reason phrase is the server's words: errors quote this line.
  if (!reason.empty()) return fmt::format("{} {}", status, utils::SafeLine(reason));
  // The standard reasons, for replies that carry none.
  static const std::pair<long, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  // A code missing from the table, such as 418 or 0, gives the number alone: "418".
  for (const auto& [code, text] : kReasons)
    if (code == status) return fmt::format("{} {}", status, text);
  return fmt::format("{}", status);
}

// Works byte by byte, so a multi-byte character becomes several escapes. Example: "a b/c" gives
// "a%20b%2Fc".
std::string EscapePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || ch == '-' ||
                            ch == '.' || ch == '_' || ch == '~';
    if (unreserved)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

base::Result<Request> NewRequest(std::string method, std::string url) {
  // Runs on the address as given, before any escaping, so a literal '%' must begin a full escape.
  // Example: ".../50%" is refused and ".../50%25" passes.
  for (std::size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Addresses may come from the service: the errors quote them made safe.
    if (c < 0x20 || c == 0x7f)
      return base::Failf("parse \"{}\": invalid control character in URL", utils::SafeLine(url));
    // i + 2 >= size catches a '%' with fewer than two characters after it; substr then quotes only
    // what remains, such as "%4".
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])))
      return base::Failf("parse \"{}\": invalid URL escape \"{}\"", utils::SafeLine(url),
                         utils::SafeLine(url.substr(i, 3)));
  }
  GlobalInit();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return base::Fail("out of memory");
  // Parsed in escaped form, so blanks and non-ASCII bytes that Do will encode do not fail here.
  // CURLU_NON_SUPPORT_SCHEME lets any scheme through. The parsed handle is only a check and is
  // freed at once.
  const std::string escaped = EscapeTarget(url);
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, escaped.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return base::Failf("parse \"{}\": {}", utils::SafeLine(url), curl_url_strerror(rc));
  Request request;
  request.method = std::move(method);
  // The address is stored as given: Do escapes it when sending, and errors quote it unescaped.
  request.url = std::move(url);
  return request;
}

base::Result<Response> Do(const Request& request) {
  GlobalInit();
  const std::string target = EscapeTarget(request.url);
  // The address may be the service's (a presigned address, an image) and
  // libcurl's message may quote what the server sent (a redirect's target).
  auto fail = [&](std::string_view cause) {
    const std::string text =
        fmt::format("{} {}: {}", request.method, utils::SafeLine(WithoutQuery(request.url)), utils::SafeLine(cause));
    utils::Logf("http: {}", text);
    return base::Fail(text);
  };
  const std::string scheme = SchemeOf(target);
  // Checked before libcurl sees the address; the protocol options below keep redirects to the same
  // two schemes.
  if (scheme != "http" && scheme != "https") return fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot start a transfer");
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  t.pending_body = request.body;
  // libcurl writes its detailed message here on failure; zeroed so that an empty first byte means
  // none was written.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();

  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on threads
  // other than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // Redirects are followed at most 10 times.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // A zero limit sets nothing and leaves libcurl's default in place.
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // The progress callback is installed only when needed: for a progress report, or for the stall
  // check, which relies on its periodic calls.
  if (request.progress || request.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  // POST and PUT always carry a body, even an empty one. A reader without body_size gives -1,
  // which libcurl takes as an unknown length.
  const bool has_body = request.reader || !request.body.empty() || request.method == "POST" || request.method == "PUT";
  const curl_off_t size = request.reader ? (request.body_size ? static_cast<curl_off_t>(*request.body_size) : -1)
                                         : static_cast<curl_off_t>(request.body.size());
  // A GET with a body, and every method other than GET, HEAD and PUT, such as DELETE, goes through
  // the last branch: a POST whose method name CUSTOMREQUEST replaces.
  if (request.method == "GET" && !has_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
    if (request.upload_buffer > 0) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request.upload_buffer));
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Send bodies at once instead of waiting for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  // libcurl reads the list during the exchange, so it is freed only when Do returns; it is
  // declared before driver and outlives it.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  const auto started = std::chrono::steady_clock::now();
  // The stall clock starts with the transfer, not when Transfer was built, so setup time does not
  // count.
  t.last_moved = started;
  Driver driver(c);
  // watch is declared after driver and destroyed first, so the wake-up is removed before the multi
  // handle it would wake is freed.
  const CancelWatch watch(request.token, driver.multi());
  const std::optional<CURLcode> ended = driver.Run([&] { return watch.Cancelled(); });
  // Run returns nullopt only through the stop check, so this is always a cancel on the token.
  if (!ended) return fail("cancelled");
  const CURLcode rc = *ended;
  // Order matters: a timeout is explained by TimeoutCause. A stall is checked before the generic
  // error because it ends as a callback abort whose text would not say why.
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(TimeoutCause(c, request, std::chrono::steady_clock::now() - started));
  if (t.stalled)
    return fail(fmt::format("no data moved for {}", base::FormatDuration(request.stall_timeout)));
  if (rc != CURLE_OK) return fail(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc));
  // For a reply without a body OnWrite never ran, so on_reply is asked here. A refusal during the
  // body already ended the transfer with the write error above.
  if (!t.StartReply()) return fail("reply refused");
  // Read after the transfer has finished, so the status is the final one even when StartReply read
  // it earlier.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  curl_off_t down = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
  utils::Logf("http: {} {}: status {} ({} bytes)", request.method, WithoutQuery(request.url), t.response.status,
       static_cast<long long>(down));
  // A reply of any status is a success here; callers judge the code.
  return std::move(t.response);
}

base::Result<Response> Get(const std::string& url, const ServiceLimits& limits) {
  // NewRequest's error is passed on as it is. SetLimits sets the connect and stall limits only, so
  // the whole exchange has no time limit.
  auto request = NewRequest("GET", url);
  if (!request) return std::unexpected(request.error());
  request->SetLimits(limits);
  return Do(*request);
}

base::Result<Response> Post(const std::string& url, std::string content_type, std::string body,
                            const ServiceLimits& limits) {
  auto request = NewRequest("POST", url);
  if (!request) return std::unexpected(request.error());
  request->SetLimits(limits);
  // Set through SetHeader, so the request carries a single Content-Type.
  request->SetHeader("Content-Type", std::move(content_type));
  request->body = std::move(body);
  return Do(*request);
}

}  // namespace brovik::service::http
