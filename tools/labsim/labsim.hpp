// brovik-labsim: a stand-in for the lab service, for tests and demos.
//
// The core (this header; server.cpp, replies.cpp, scenario.cpp, flags.cpp,
// codecs.cpp; the control API in control.cpp) serves HTTP on loopback and
// offers each "side" of the simulated service four things:
//  - a route table: method + path pattern -> handler ("/api/download/{id}/x",
//    a trailing "*" matches the rest of the path);
//  - WebSocket upgrades on a path handed to a registered handler, which then
//    owns the connection;
//  - the scenario: one JSON document, one section per side ("http",
//    "socket", "storage", "ssh"), given with --scenario at start and replaced
//    or merged at run time through the control API;
//  - the recorder: what each side received, readable through the control API.
//
// A side lives in its own source file and registers itself with
// LABSIM_MODULE; it may add command-line flags and shutdown work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace labsim {

namespace http = boost::beast::http;
using json = nlohmann::json;
using RawRequest = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A request as a handler sees it.
struct Request {
  const RawRequest& raw;
  std::string method;                         // "GET", "POST", ...
  std::string path;                           // decoded path, without the query
  std::string query;                          // raw query text, without "?"
  std::map<std::string, std::string> params;  // {name} segments of the route, "*" for the rest

  std::string Header(std::string_view name) const;
  std::string QueryValue(std::string_view name) const;  // percent-decoded, empty when absent
  const std::string& Body() const { return raw.body(); }
};

// What a handler does with the request: answer it, or simulate a failure.
struct Outcome {
  Outcome(Response r) : response(std::move(r)) {}  // NOLINT: handlers return responses directly
  static Outcome Drop();                           // close the connection without a reply
  Response response;
  std::chrono::milliseconds delay{0};              // wait before answering
  bool drop = false;
  std::optional<std::size_t> truncate_at;          // send the headers, this many body bytes, then close
};

using Handler = std::function<Outcome(const Request&)>;

// The body of a streamed request, read piece by piece as it arrives, so a
// large upload is never held in memory whole.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to size bytes of the body; 0 once it has ended or the connection broke
  // (then Failed() is true).
  virtual std::size_t Read(char* buffer, std::size_t size) = 0;
  virtual bool Failed() const = 0;
  // The length the request declared, when it declared one.
  virtual std::optional<std::uint64_t> DeclaredLength() const = 0;
};
// Handles a request whose body it reads itself. What it leaves unread is
// read and dropped before the answer goes out.
using StreamHandler = std::function<Outcome(const Request&, BodyStream&)>;
// Takes over an upgraded connection: the socket and the upgrade request, not
// yet answered (the handler completes the WebSocket handshake itself). Runs
// on the connection's own thread; it may block for the connection's life.
using WebSocketHandler = std::function<void(boost::asio::ip::tcp::socket socket, RawRequest request)>;

// Helpers for answers.
Response TextReply(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
Response JsonReply(unsigned status, const json& body);
// The value with "{base}" in each of its strings replaced by base_url.
json WithBase(json value, const std::string& base_url);
// A scripted reply, as the scenario spells it:
//   {"status": 200, "json": <any>, "raw": "text", "base64": "...",
//    "headers": {"Name": "value"}, "delay_ms": 0, "drop": false, "truncate_at": n}
// Members left out fall back to the given default response. "{base}" in raw
// and json string values becomes the simulator's own base URL.
Outcome Scripted(const json& rule, Response fallback, const std::string& base_url);
// Standard base64 with padding.
std::string Base64Encode(std::string_view in);

// The scenario document. Sections are read as copies, so handlers never see
// a half-replaced document.
class Scenario {
 public:
  json Get() const;
  json Section(std::string_view side) const;  // {} when absent
  void Replace(json document);
  void Merge(const json& patch);              // JSON merge patch: null removes a member
  // Changes the document in one step: readers see it before or after, and
  // no other change comes in between (read, then write back).
  void Edit(const std::function<void(json& document)>& change);
 private:
  mutable std::mutex mutex_;
  json document_ = json::object();
};

// What the sides received, in order of arrival.
class Recorder {
 public:
  // side: "http", "socket", ...; entry: any JSON object (the HTTP side
  // records method, path, query, headers, body).
  void Add(std::string_view side, json entry);
  json List(std::string_view side_filter, std::string_view path_filter) const;
  void Clear();
 private:
  mutable std::mutex mutex_;
  std::vector<json> entries_;
  std::uint64_t next_seq_ = 1;
};

// Command-line flags that sides add for themselves.
class Flags {
 public:
  void AddString(std::string name, std::string default_value, std::string help);
  void AddBool(std::string name, std::string help);
  std::string String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // Parses "--name value", "--name=value" and "--flag"; false with a message
  // on standard error for anything else. "--help" prints the flags and exits.
  bool Parse(int argc, char** argv);
 private:
  struct Flag {
    std::string name, value, help;
    bool boolean = false;
  };
  Flag* Find(std::string_view name);
  const Flag* Find(std::string_view name) const;
  std::vector<Flag> flags_;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Scenario& scenario() { return scenario_; }
  Recorder& recorder() { return recorder_; }
  Flags& flags() { return flags_; }
  boost::asio::io_context& io() { return io_; }

  // Routes are tried in the order they were added; the first match answers.
  void Route(std::string method, std::string pattern, Handler handler);
  // Like Route, for requests whose body the handler reads as it arrives
  // (build uploads). These routes are tried first; the request is recorded
  // without its body.
  void StreamRoute(std::string method, std::string pattern, StreamHandler handler);
  // WebSocket upgrade requests on exactly this path.
  void WebSocket(std::string path, WebSocketHandler handler);
  // Work to do when the simulator stops (SIGINT, SIGTERM), newest first.
  void AtShutdown(std::function<void()> work);

  std::uint16_t Port() const { return port_; }
  std::string BaseURL() const;  // "http://localhost:<port>"

  // Binds, prints the ready line, serves until a stop signal. Returns the
  // exit status.
  int Run();

 private:
  struct Impl;
  friend struct Impl;
  Scenario scenario_;
  Recorder recorder_;
  Flags flags_;
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A side of the simulator: adds its flags before the command line is parsed,
// then installs its routes and starts whatever it needs.
struct Module {
  std::string name;
  std::function<void(Flags&)> add_flags;
  std::function<void(Server&)> install;
};

bool RegisterModule(Module module);
const std::vector<Module>& Modules();

#define LABSIM_CONCAT_(a, b) a##b
#define LABSIM_CONCAT(a, b) LABSIM_CONCAT_(a, b)
// LABSIM_MODULE({.name = "storage", .add_flags = ..., .install = ...});
#define LABSIM_MODULE(...) \
  [[maybe_unused]] static const bool LABSIM_CONCAT(labsim_module_, __LINE__) = ::labsim::RegisterModule(__VA_ARGS__)

}  // namespace labsim
