// The simulator's server: listeners on loopback, one thread per connection
// (plain blocking Beast reads and writes; WebSocket handlers take the socket
// over), routing, and the sides registered with LABSIM_MODULE.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "codecs.hpp"
#include "labsim.hpp"

namespace labsim {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// 4 << 30 is 4 GiB. This limits bodies read whole into memory; stream routes lift the limit.
constexpr std::uint64_t kBodyLimit = std::uint64_t{4} << 30;  // room for build uploads

// A request body read from the connection into the caller's buffer.
class SocketBodyStream final : public BodyStream {
 public:
  // Holds references to the socket, buffer and parser owned by ServeStreamed, so it must not
  // outlive that call.
  SocketBodyStream(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  // Points the parser's buffer_body at the caller's buffer for each read. The parser shrinks
  // body().size as it fills the buffer, so size minus what remains is the count read. For example,
  // with size 65536 and 65000 left, 536 bytes arrived. The loop repeats when a read consumed only
  // framing, such as chunk headers, but no body bytes.
  std::size_t Read(char* data, std::size_t size) override {
    // Once a read has failed, later reads return 0 without touching the socket.
    if (failed_ || size == 0) return 0;
    while (!parser_.is_done()) {
      parser_.get().body().data = data;
      parser_.get().body().size = size;
      beast::error_code ec;
      http::read(socket_, buffer_, parser_, ec);
      // need_buffer is how Beast reports that the supplied buffer is full, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        return 0;
      }
      const std::size_t n = size - parser_.get().body().size;
      if (n > 0) return n;
    }
    // The body ended normally, so this returns 0 while Failed() stays false.
    return 0;
  }
  bool Failed() const override { return failed_; }
  std::optional<std::uint64_t> DeclaredLength() const override {
    // A chunked request declares no length, so this gives nullopt.
    const auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  bool Done() const { return parser_.is_done(); }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool failed_ = false;
};

// Whether the path's segments fit the pattern; fills the captured names.
bool MatchRoute(const std::vector<std::string>& pattern, const std::vector<std::string>& raw_segments,
                std::map<std::string, std::string>& params) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    if (p == "*" && i + 1 == pattern.size()) {
      std::string rest;
      for (std::size_t j = i; j < raw_segments.size(); ++j) {
        if (j > i) rest += '/';
        rest += PercentDecode(raw_segments[j], false);
      }
      params["*"] = rest;
      return true;
    }
    if (i >= raw_segments.size()) return false;
    // "{}" (size 2) is not a capture and is compared literally, as is a "*" that is not last.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      params[p.substr(1, p.size() - 2)] = PercentDecode(raw_segments[i], false);
    } else if (p != PercentDecode(raw_segments[i], false)) {
      return false;
    }
  }
  // Without a trailing "*", the path must have exactly as many segments as the pattern. params may
  // be partly filled on failure, so callers pass a fresh map for each route.
  return pattern.size() == raw_segments.size();
}

// A function-local static is built on first use, so modules registering from static initializers
// in other files never see it unconstructed.
std::vector<Module>& ModuleList() {
  static std::vector<Module> modules;
  return modules;
}

}  // namespace

// ---- modules -----------------------------------------------------------------

bool RegisterModule(Module module) {
  // Returns true only so LABSIM_MODULE can use the call to initialize a static bool.
  ModuleList().push_back(std::move(module));
  return true;
}

const std::vector<Module>& Modules() {
  auto& list = ModuleList();
  // Static registration order differs between builds; install in name order.
  std::stable_sort(list.begin(), list.end(), [](const Module& a, const Module& b) { return a.name < b.name; });
  return list;
}

// ---- the server ----------------------------------------------------------------

struct Server::Impl {
  struct RouteEntry {
    std::string method;
    // Kept already split into segments, so each request compares segment by segment.
    std::vector<std::string> pattern;
    Handler handler;
  };
  struct StreamRouteEntry {
    std::string method;
    std::vector<std::string> pattern;
    StreamHandler handler;
  };

  Server& server;
  // Guards routes, stream_routes, websockets and shutdown, which may change while connection
  // threads read them.
  std::mutex mutex;
  std::vector<RouteEntry> routes;
  std::vector<StreamRouteEntry> stream_routes;
  std::map<std::string, WebSocketHandler> websockets;
  std::vector<std::function<void()>> shutdown;
  // The acceptors live as long as Impl; the async accepts refer to them.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

  explicit Impl(Server& s) : server(s) {}

  // Records and scripts every request outside /_labsim/, then tries the built-in routes. A
  // scripted route is looked up by "METHOD /decoded/path" and answered with Scripted over an empty
  // 200 reply.
  Outcome Dispatch(const RawRequest& raw, const std::string& base_url) {
    const std::string target(raw.target());
    const auto qmark = target.find('?');
    const std::string raw_path = target.substr(0, qmark);
    const auto segments = SplitPath(raw_path);
    Request request{raw, std::string(raw.method_string()), PercentDecode(raw_path, false),
                    qmark == std::string::npos ? std::string() : target.substr(qmark + 1), {}};
    // Control API requests are neither recorded nor scripted, so reading the recorder does not add
    // entries to it.
    if (!request.path.starts_with("/_labsim/")) {
      json headers = json::object();
      for (const auto& field : raw) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string value(field.value());
        // Names are lowercased, and repeated headers are joined with ", ". For example, "X-A: 1"
        // followed by "x-a: 2" record as "x-a": "1, 2".
        headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
      }
      json entry = {{"method", request.method}, {"target", target},   {"path", request.path},
                    {"query", request.query},   {"headers", headers}};
      // Bodies that are not UTF-8 text (images, builds) are kept byte for byte.
      if (ValidUtf8(raw.body())) entry["body"] = raw.body();
      else entry["body_base64"] = Base64Encode(raw.body());
      server.recorder().Add("http", std::move(entry));
      // Scripted routes of the scenario win over the built-in ones.
      const json routes = server.scenario().Section("http").value("routes", json::object());
      // For example, the key "GET /api/download/7/x" matches routes["GET /api/download/7/x"] in
      // the "http" section.
      const std::string key = request.method + " " + request.path;
      if (routes.is_object() && routes.contains(key))
        return Scripted(routes[key], TextReply(200, ""), base_url);
    }
    // The table is copied under the lock, so handlers run without it, and routes added meanwhile
    // affect only later requests.
    std::vector<RouteEntry> table;
    {
      std::lock_guard lock(mutex);
      table = routes;
    }
    for (const auto& route : table) {
      // A route method of "*" accepts any method.
      if (route.method != "*" && route.method != request.method) continue;
      std::map<std::string, std::string> params;
      if (!MatchRoute(route.pattern, segments, params)) continue;
      request.params = std::move(params);
      return route.handler(request);
    }
    // Nothing matched, neither a scripted route nor a built-in one.
    return TextReply(404, "404 page not found\n");
  }

  // Serves one connection on its own thread, a request at a time, until the peer leaves or an
  // answer ends the connection. buffer lives across requests because it may already hold bytes of
  // the next request.
  void Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    const std::string base_url = server.BaseURL();
    for (;;) {
      beast::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      // Only the header is read first, so stream routes and upgrades are chosen before any body is
      // read.
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      // Clients that send "Expect: 100-continue" wait for this interim reply before sending the
      // body, on stream and buffered routes alike.
      if (EqualFold(std::string(parser.get()[http::field::expect]), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        http::write(socket, cont, ec);
        if (ec) return;
      }
      // ServeStreamed returns nullopt when no stream route matches; the request then goes on as a
      // buffered one below.
      if (!beast::websocket::is_upgrade(parser.get())) {
        std::optional<bool> keep_going = ServeStreamed(socket, buffer, parser);
        if (keep_going) {
          if (!*keep_going) return;
          continue;
        }
      }
      // Reads the rest of the body into memory under kBodyLimit. Any error, including an oversize
      // body, closes the connection without a reply.
      if (!parser.is_done()) http::read(socket, buffer, parser, ec);
      if (ec) return;
      RawRequest raw = parser.release();

      // The path is matched raw, without decoding and without the query. An upgrade with no
      // handler for its path goes on to Dispatch like any request.
      if (beast::websocket::is_upgrade(raw)) {
        const std::string path(raw.target().substr(0, raw.target().find('?')));
        WebSocketHandler handler;
        {
          std::lock_guard lock(mutex);
          if (auto it = websockets.find(path); it != websockets.end()) handler = it->second;
        }
        if (handler) {
          // The handler now owns the socket; this thread ends when the handler returns.
          handler(std::move(socket), std::move(raw));
          return;
        }
      }

      Outcome out = Dispatch(raw, base_url);
      if (!Answer(socket, raw, out)) return;
    }
  }

  // Sends the outcome; false when the connection is done.
  bool Answer(tcp::socket& socket, const RawRequest& raw, Outcome& out) {
    beast::error_code ec;
    // Logs every answer to standard error, including dropped ones.
    std::fprintf(stderr, "labsim: %s %s -> %s\n", std::string(raw.method_string()).c_str(),
                 std::string(raw.target()).c_str(), out.drop ? "dropped" : std::to_string(out.response.result_int()).c_str());
    // The delay blocks only this connection's thread.
    if (out.delay.count() > 0) std::this_thread::sleep_for(out.delay);
    if (out.drop) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    }
    Response& response = out.response;
    // The version comes from the request. Keep-alive is off when truncating, because the
    // connection is closed after the short body.
    response.version(raw.version());
    response.keep_alive(raw.keep_alive() && !out.truncate_at);
    // prepare_payload sets Content-Length for the whole body, so a truncated reply declares more
    // than it sends. For example, with a 1000-byte body and truncate_at 10, it sends
    // Content-Length: 1000 and then 10 bytes.
    response.prepare_payload();
    if (out.truncate_at) {
      http::response_serializer<http::string_body> sr(response);
      http::write_header(socket, sr, ec);
      const std::size_t n = std::min(*out.truncate_at, response.body().size());
      asio::write(socket, asio::buffer(response.body().data(), n), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    }
    http::write(socket, response, ec);
    // On a write error or a Connection: close reply, only the send side is shut down.
    if (ec || !response.keep_alive()) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return false;
    }
    return true;
  }

  // A request for a stream route: the handler reads the body as it arrives.
  // Nothing when no stream route matches; otherwise whether the connection
  // goes on.
  std::optional<bool> ServeStreamed(tcp::socket& socket, beast::flat_buffer& buffer,
                                    http::request_parser<http::string_body>& header_parser) {
    // The route is chosen from the header alone, by the same method and pattern rules as Dispatch.
    const auto& header = header_parser.get();
    const std::string target(header.target());
    const auto qmark = target.find('?');
    const std::string raw_path = target.substr(0, qmark);
    const auto segments = SplitPath(raw_path);
    const std::string method(header.method_string());
    std::vector<StreamRouteEntry> table;
    {
      std::lock_guard lock(mutex);
      table = stream_routes;
    }
    for (const auto& route : table) {
      if (route.method != "*" && route.method != method) continue;
      std::map<std::string, std::string> params;
      if (!MatchRoute(route.pattern, segments, params)) continue;

      // Builds a body-streaming parser from the header parser, taking over the header already
      // read.
      http::request_parser<http::buffer_body> body_parser(std::move(header_parser));
      body_parser.body_limit(boost::none);  // streamed: any size
      // A copy of the header with an empty body, so Request::raw and Answer have the request line
      // and fields; the body is never stored.
      const RawRequest raw(body_parser.get().base());
      Request request{raw, method, PercentDecode(raw_path, false),
                      qmark == std::string::npos ? std::string() : target.substr(qmark + 1), std::move(params)};
      json headers = json::object();
      for (const auto& field : raw) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string value(field.value());
        headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
      }
      server.recorder().Add("http", {{"method", method},
                                     {"target", target},
                                     {"path", request.path},
                                     {"query", request.query},
                                     {"headers", headers},
                                     {"streamed", true}});
      // body reads straight from this connection, using the same buffer that may already hold the
      // first body bytes.
      SocketBodyStream body(socket, buffer, body_parser);
      Outcome out = route.handler(request, body);
      // What the handler left unread goes nowhere.
      char sink[64 * 1024];
      // Drains whatever the handler left unread, 64 KiB at a time, so the next request on the
      // connection starts in the right place. A drop skips the drain, since the connection closes
      // anyway.
      while (!out.drop && body.Read(sink, sizeof sink) > 0) {
      }
      // A broken body closes the connection without an answer.
      if (body.Failed()) return false;
      return Answer(socket, raw, out);
    }
    return std::nullopt;
  }

  // Each accepted connection runs on a detached thread. The accept is re-armed after every
  // completion, errors included.
  void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::thread([this, s = std::move(socket)]() mutable { Serve(std::move(s)); }).detach();
      Accept(acceptor);
    });
  }

  // Opens a listener; an empty text on success.
  std::string Listen(const asio::ip::address& address, std::uint16_t port) {
    auto acceptor = std::make_unique<tcp::acceptor>(server.io());
    beast::error_code ec;
    const tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("cannot listen on {}: {}", endpoint.address().to_string(), ec.message());
    server.port_ = acceptor->local_endpoint().port();
    acceptors.push_back(std::move(acceptor));
    return {};
  }
};

Server::Server() : impl_(std::make_unique<Impl>(*this)) {
  // The core flags are added here, before the modules add theirs in main.
  flags_.AddString("port", "4000", "TCP port of the HTTP and WebSocket service (0: any free port)");
  flags_.AddString("bind", "localhost", "addresses to listen on, comma separated (localhost: 127.0.0.1 and ::1)");
  flags_.AddString("scenario", "", "JSON file with the starting scenario");
}

Server::~Server() = default;

void Server::Route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), SplitPath(pattern), std::move(handler)});
}

void Server::StreamRoute(std::string method, std::string pattern, StreamHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->stream_routes.push_back({std::move(method), SplitPath(pattern), std::move(handler)});
}

void Server::WebSocket(std::string path, WebSocketHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->websockets[std::move(path)] = std::move(handler);
}

void Server::AtShutdown(std::function<void()> work) {
  std::lock_guard lock(impl_->mutex);
  impl_->shutdown.push_back(std::move(work));
}

// Always names "localhost", whatever --bind says; port_ is 0 until Run has bound a listener.
std::string Server::BaseURL() const { return fmt::format("http://localhost:{}", port_); }

int Server::Run() {
  ::signal(SIGPIPE, SIG_IGN);
  std::uint16_t port = 0;
  try {
    // Non-numeric text makes stoul throw, and numbers above 65535 are rejected here; both end in
    // the bad --port message.
    const unsigned long p = std::stoul(flags_.String("port"));
    if (p > 65535) throw std::out_of_range("port");
    port = static_cast<std::uint16_t>(p);
  } catch (const std::exception&) {
    std::fprintf(stderr, "labsim: bad --port %s\n", flags_.String("port").c_str());
    return 2;
  }
  std::vector<std::string> names;
  std::string bind = flags_.String("bind");
  for (std::size_t start = 0; start <= bind.size();) {
    const auto comma = bind.find(',', start);
    std::string name = bind.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == "localhost") {
      names.push_back("127.0.0.1");
      names.push_back("::1");
    } else if (!name.empty()) {
      names.push_back(name);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<std::string> listening;
  for (const auto& name : names) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(name, ec);
    if (ec) {
      std::fprintf(stderr, "labsim: bad --bind address %s\n", name.c_str());
      return 2;
    }
    // Later listeners share the first one's port (which matters for port 0).
    const std::string err = impl_->Listen(address, listening.empty() ? port : port_);
    if (!err.empty()) {
      // A missing IPv6 loopback is not worth failing for when IPv4 works.
      if (name == "::1" && !listening.empty()) {
        std::fprintf(stderr, "labsim: %s (serving IPv4 only)\n", err.c_str());
        continue;
      }
      std::fprintf(stderr, "labsim: %s\n", err.c_str());
      return 1;
    }
    listening.push_back(name);
  }
  if (listening.empty()) {
    std::fprintf(stderr, "labsim: nothing to listen on\n");
    return 2;
  }
  // Accepting starts only once every listener has bound.
  for (auto& acceptor : impl_->acceptors) impl_->Accept(*acceptor);

  asio::signal_set signals(io_, SIGINT, SIGTERM);
  // Copies the shutdown work under the lock and runs it newest first. _Exit then ends the process
  // without destructors, without waiting for connection threads.
  signals.async_wait([this](beast::error_code, int signo) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(impl_->mutex);
      work = impl_->shutdown;
    }
    for (auto it = work.rbegin(); it != work.rend(); ++it) (*it)();
    std::fprintf(stderr, "labsim: stopped by signal %d\n", signo);
    std::fflush(stderr);
    std::_Exit(0);
  });

  std::string where;
  for (const auto& name : listening) where += (where.empty() ? "" : ", ") + name;
  // The ready line goes to standard output and is flushed at once, so a parent reading it through
  // a pipe sees it without delay.
  std::printf("labsim listening on port %u (%s)\n", static_cast<unsigned>(port_), where.c_str());
  std::fflush(stdout);

  // io_ runs on two threads, so a slow shutdown handler on one thread does not stop accepts on the
  // other.
  std::thread helper([this] { io_.run(); });
  io_.run();
  helper.join();
  return 0;
}

}  // namespace labsim
