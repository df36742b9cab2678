// The simulator's core: listeners on loopback, one thread per connection
// (plain blocking Beast reads and writes; WebSocket handlers take the socket
// over), routing, the scenario, the recorder and the command-line flags.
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

#include "labsim.hpp"

namespace labsim {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t kBodyLimit = std::uint64_t{4} << 30;  // room for build uploads

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    parts.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string Base64Decode(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) continue;  // padding, line breaks
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// A request body read from the connection into the caller's buffer.
class SocketBodyStream final : public BodyStream {
 public:
  SocketBodyStream(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  std::size_t Read(char* data, std::size_t size) override {
    if (failed_ || size == 0) return 0;
    while (!parser_.is_done()) {
      parser_.get().body().data = data;
      parser_.get().body().size = size;
      beast::error_code ec;
      http::read(socket_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        return 0;
      }
      const std::size_t n = size - parser_.get().body().size;
      if (n > 0) return n;
    }
    return 0;
  }
  bool Failed() const override { return failed_; }
  std::optional<std::uint64_t> DeclaredLength() const override {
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
      for (std::size_t j = i; j < raw_segments.size(); ++j) rest += (j > i ? "/" : "") + PercentDecode(raw_segments[j], false);
      params["*"] = rest;
      return true;
    }
    if (i >= raw_segments.size()) return false;
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      params[p.substr(1, p.size() - 2)] = PercentDecode(raw_segments[i], false);
    } else if (p != PercentDecode(raw_segments[i], false)) {
      return false;
    }
  }
  return pattern.size() == raw_segments.size();
}

std::vector<Module>& ModuleList() {
  static std::vector<Module> modules;
  return modules;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// ---- requests and replies -------------------------------------------------

std::string Request::Header(std::string_view name) const {
  auto it = raw.find(beast::string_view(name.data(), name.size()));
  return it == raw.end() ? std::string() : std::string(it->value());
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

json WithBase(json value, const std::string& base_url) {
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    for (auto pos = s.find("{base}"); pos != std::string::npos; pos = s.find("{base}", pos + base_url.size()))
      s.replace(pos, 6, base_url);
    return s;
  }
  if (value.is_array() || value.is_object())
    for (auto& item : value) item = WithBase(item, base_url);
  return value;
}

Outcome Outcome::Drop() {
  Outcome o(Response{});
  o.drop = true;
  return o;
}

Response TextReply(unsigned status, std::string body, std::string content_type) {
  Response r{static_cast<http::status>(status), 11};
  r.set(http::field::content_type, content_type);
  r.body() = std::move(body);
  return r;
}

Response JsonReply(unsigned status, const json& body) {
  return TextReply(status, body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

Outcome Scripted(const json& rule, Response fallback, const std::string& base_url) {
  if (!rule.is_object()) return fallback;
  Response r = std::move(fallback);
  if (rule.contains("json")) {
    r = JsonReply(r.result_int(), WithBase(rule["json"], base_url));
  } else if (rule.contains("raw") && rule["raw"].is_string()) {
    r = TextReply(r.result_int(), WithBase(rule["raw"], base_url).get<std::string>(), "text/html; charset=utf-8");
  } else if (rule.contains("base64") && rule["base64"].is_string()) {
    r = TextReply(r.result_int(), Base64Decode(rule["base64"].get<std::string>()), "application/octet-stream");
  }
  if (rule.contains("status") && rule["status"].is_number_unsigned()) r.result(rule["status"].get<unsigned>());
  if (rule.contains("headers") && rule["headers"].is_object())
    for (auto& [k, v] : rule["headers"].items())
      if (v.is_string()) r.set(k, v.get<std::string>());
  Outcome out(std::move(r));
  if (rule.contains("delay_ms") && rule["delay_ms"].is_number_unsigned())
    out.delay = std::chrono::milliseconds(rule["delay_ms"].get<unsigned>());
  if (rule.value("drop", false)) out.drop = true;
  if (rule.contains("truncate_at") && rule["truncate_at"].is_number_unsigned())
    out.truncate_at = rule["truncate_at"].get<std::size_t>();
  return out;
}

// ---- scenario and recorder --------------------------------------------------

json Scenario::Get() const {
  std::lock_guard lock(mutex_);
  return document_;
}

json Scenario::Section(std::string_view side) const {
  std::lock_guard lock(mutex_);
  auto it = document_.find(std::string(side));
  return it == document_.end() || !it->is_object() ? json::object() : *it;
}

void Scenario::Replace(json document) {
  std::lock_guard lock(mutex_);
  document_ = document.is_object() ? std::move(document) : json::object();
}

void Scenario::Merge(const json& patch) {
  std::lock_guard lock(mutex_);
  document_.merge_patch(patch);
  if (!document_.is_object()) document_ = json::object();
}

void Scenario::Edit(const std::function<void(json& document)>& change) {
  std::lock_guard lock(mutex_);
  change(document_);
  if (!document_.is_object()) document_ = json::object();
}

void Recorder::Add(std::string_view side, json entry) {
  std::lock_guard lock(mutex_);
  entry["seq"] = next_seq_++;
  entry["side"] = side;
  entries_.push_back(std::move(entry));
}

json Recorder::List(std::string_view side_filter, std::string_view path_filter) const {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (const auto& e : entries_) {
    if (!side_filter.empty() && e.value("side", "") != side_filter) continue;
    if (!path_filter.empty() && e.value("path", "") != path_filter) continue;
    list.push_back(e);
  }
  return list;
}

void Recorder::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// ---- flags -------------------------------------------------------------------

void Flags::AddString(std::string name, std::string default_value, std::string help) {
  flags_.push_back({std::move(name), std::move(default_value), std::move(help), false});
}

void Flags::AddBool(std::string name, std::string help) {
  flags_.push_back({std::move(name), "false", std::move(help), true});
}

Flags::Flag* Flags::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

const Flags::Flag* Flags::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string Flags::String(std::string_view name) const {
  const Flag* f = Find(name);
  return f ? f->value : std::string();
}

bool Flags::Bool(std::string_view name) const { return String(name) == "true"; }

bool Flags::Parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: brovik-labsim [flags]\n\n");
      for (const auto& f : flags_)
        std::printf("  --%-18s %s%s\n", (f.name + (f.boolean ? "" : " VALUE")).c_str(), f.help.c_str(),
                    f.boolean || f.value.empty() ? "" : (" (default " + f.value + ")").c_str());
      std::fflush(stdout);
      std::exit(0);
    }
    if (!arg.starts_with("--")) {
      std::fprintf(stderr, "labsim: unexpected argument %s\n", argv[i]);
      return false;
    }
    arg.remove_prefix(2);
    const auto eq = arg.find('=');
    Flag* f = Find(arg.substr(0, eq));
    if (f == nullptr) {
      std::fprintf(stderr, "labsim: unknown flag --%s\n", std::string(arg.substr(0, eq)).c_str());
      return false;
    }
    if (eq != std::string_view::npos) {
      f->value = std::string(arg.substr(eq + 1));
    } else if (f->boolean) {
      f->value = "true";
    } else if (i + 1 < argc) {
      f->value = argv[++i];
    } else {
      std::fprintf(stderr, "labsim: flag --%s needs a value\n", f->name.c_str());
      return false;
    }
  }
  return true;
}

// ---- modules -----------------------------------------------------------------

bool RegisterModule(Module module) {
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
    std::vector<std::string> pattern;
    Handler handler;
  };
  struct StreamRouteEntry {
    std::string method;
    std::vector<std::string> pattern;
    StreamHandler handler;
  };

  Server& server;
  std::mutex mutex;
  std::vector<RouteEntry> routes;
  std::vector<StreamRouteEntry> stream_routes;
  std::map<std::string, WebSocketHandler> websockets;
  std::vector<std::function<void()>> shutdown;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

  explicit Impl(Server& s) : server(s) {}

  Outcome Dispatch(const RawRequest& raw, const std::string& base_url) {
    const std::string target(raw.target());
    const auto qmark = target.find('?');
    const std::string raw_path = target.substr(0, qmark);
    const auto segments = SplitPath(raw_path);
    Request request{raw, std::string(raw.method_string()), PercentDecode(raw_path, false),
                    qmark == std::string::npos ? std::string() : target.substr(qmark + 1), {}};
    if (!request.path.starts_with("/_labsim/")) {
      json headers = json::object();
      for (const auto& field : raw) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string value(field.value());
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
      const std::string key = request.method + " " + request.path;
      if (routes.is_object() && routes.contains(key))
        return Scripted(routes[key], TextReply(200, ""), base_url);
    }
    std::vector<RouteEntry> table;
    {
      std::lock_guard lock(mutex);
      table = routes;
    }
    for (const auto& route : table) {
      if (route.method != "*" && route.method != request.method) continue;
      std::map<std::string, std::string> params;
      if (!MatchRoute(route.pattern, segments, params)) continue;
      request.params = std::move(params);
      return route.handler(request);
    }
    return TextReply(404, "404 page not found\n");
  }

  void Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    const std::string base_url = server.BaseURL();
    for (;;) {
      beast::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      if (EqualFold(std::string(parser.get()[http::field::expect]), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        http::write(socket, cont, ec);
        if (ec) return;
      }
      if (!beast::websocket::is_upgrade(parser.get())) {
        std::optional<bool> keep_going = ServeStreamed(socket, buffer, parser);
        if (keep_going) {
          if (!*keep_going) return;
          continue;
        }
      }
      if (!parser.is_done()) http::read(socket, buffer, parser, ec);
      if (ec) return;
      RawRequest raw = parser.release();

      if (beast::websocket::is_upgrade(raw)) {
        const std::string path(raw.target().substr(0, raw.target().find('?')));
        WebSocketHandler handler;
        {
          std::lock_guard lock(mutex);
          if (auto it = websockets.find(path); it != websockets.end()) handler = it->second;
        }
        if (handler) {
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
    std::fprintf(stderr, "labsim: %s %s -> %s\n", std::string(raw.method_string()).c_str(),
                 std::string(raw.target()).c_str(), out.drop ? "dropped" : std::to_string(out.response.result_int()).c_str());
    if (out.delay.count() > 0) std::this_thread::sleep_for(out.delay);
    if (out.drop) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    }
    Response& response = out.response;
    response.version(raw.version());
    response.keep_alive(raw.keep_alive() && !out.truncate_at);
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

      http::request_parser<http::buffer_body> body_parser(std::move(header_parser));
      body_parser.body_limit(boost::none);  // streamed: any size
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
      SocketBodyStream body(socket, buffer, body_parser);
      Outcome out = route.handler(request, body);
      // What the handler left unread goes nowhere.
      char sink[64 * 1024];
      while (!out.drop && body.Read(sink, sizeof sink) > 0) {
      }
      if (body.Failed()) return false;
      return Answer(socket, raw, out);
    }
    return std::nullopt;
  }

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

std::string Server::BaseURL() const { return fmt::format("http://localhost:{}", port_); }

int Server::Run() {
  ::signal(SIGPIPE, SIG_IGN);
  std::uint16_t port = 0;
  try {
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
  for (auto& acceptor : impl_->acceptors) impl_->Accept(*acceptor);

  asio::signal_set signals(io_, SIGINT, SIGTERM);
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
  std::printf("labsim listening on port %u (%s)\n", static_cast<unsigned>(port_), where.c_str());
  std::fflush(stdout);

  std::thread helper([this] { io_.run(); });
  io_.run();
  helper.join();
  return 0;
}

}  // namespace labsim
