// The socket's URL, its dial target and the proxy from the environment.
#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "websocket/socket.hpp"
#include "websocket/transport.hpp"

namespace brovik::websocket {
namespace {

namespace urls = boost::urls;

// Turns a user-given endpoint into the socket's WebSocket URL, parses that URL into a dial Target,
// and picks an HTTP proxy from the environment. BuildSocketURL accepts text with or without a
// scheme, maps http and https to ws and wss, appends "websocket" to the path, and replaces the
// query with the key and version. ParseTarget then accepts only ws and wss URLs. ProxyFor skips
// loopback hosts, reads the proxy variable for the scheme, consults no_proxy through
// NoProxyMatches, and turns any credentials into a Basic authorization value.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Form encoding of a query value: unreserved characters stay, a blank
// becomes "+", everything else is percent-encoded.
std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // For example, "a b&c" becomes "a+b%26c".
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble is written before the low one, so '/' (0x2F) becomes "%2F".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

// Whether text begins with a scheme and "://".
bool HasScheme(std::string_view text) {
  const auto end = text.find("://");
  // The scheme must be non-empty and start with a letter; "example.com:443" has no "://" and so
  // returns false.
  if (end == std::string_view::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<long>(end), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Parses a URL; text that does not begin with a scheme and "://" is taken
// as host[:port][/path] (a "://" further on, in a path or query, does not
// make the host a scheme).
base::Result<urls::url> ParseURL(std::string_view text) {
  std::string owned(text);
  if (!HasScheme(owned)) owned = "//" + owned;
  auto parsed = urls::parse_uri_reference(owned);
  if (parsed.has_error()) return base::Failf("parse \"{}\": {}", text, parsed.error().message());
  return urls::url(*parsed);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first of the variables that is set and not empty.
std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = Getenv(n);
    // A variable set to an empty string counts as unset, and the next name is tried.
    if (!v.empty()) return v;
  }
  return {};
}

bool IsLoopback(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

std::string Base64(std::string_view in) {
  // Four output characters per started group of three bytes, plus room for the terminating NUL
  // that EVP_EncodeBlock writes. Five bytes need 4*((5+2)/3)+1 = 9, n is 8, and the resize drops
  // the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

base::Result<std::string> SocketURL(std::string_view endpoint, std::string_view api_key) {
  return detail::BuildSocketURL(endpoint, api_key, nullptr);
}

namespace detail {

base::Result<std::string> BuildSocketURL(std::string_view endpoint, std::string_view api_key,
                                         const std::function<void()>& parsed_hook) {
  auto parsed = ParseURL(endpoint);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed_hook) parsed_hook();
  urls::url u = std::move(*parsed);

  const std::string scheme = Lower(u.scheme());
  std::string final_scheme;
  if (scheme == "ws" || scheme == "http") {
    final_scheme = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    final_scheme = "wss";
  } else if (scheme.empty()) {
    // With no scheme, port "443" picks wss and any other port, or none, picks ws; so
    // "example.com:443" becomes a wss URL.
    final_scheme = u.port() == "443" ? "wss" : "ws";
  } else {
    return base::Fail("invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  }
  u.set_scheme(final_scheme);

  std::string path(u.encoded_path());
  // Exactly one slash separates the path from "websocket": "" and "/" give "/websocket", and
  // "/api" and "/api/" give "/api/websocket".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += "websocket";
  u.set_encoded_path(path);
  // Any query the endpoint carried is replaced, not merged.
  u.set_encoded_query("api_key=" + FormEncode(api_key) + "&vsn=2.0.0");
  u.remove_fragment();
  return std::string(u.buffer());
}

base::Result<Target> ParseTarget(std::string_view url) {
  // Unlike ParseURL, this requires a scheme, so text without one fails here.
  auto parsed = urls::parse_uri(url);
  if (parsed.has_error()) return base::Failf("parse websocket URL: {}", parsed.error().message());
  const urls::url_view& u = *parsed;
  Target t;
  const std::string scheme = Lower(u.scheme());
  if (scheme != "ws" && scheme != "wss")
    return base::Fail("invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  t.tls = scheme == "wss";
  t.host = u.host_type() == urls::host_type::ipv6 ? std::string(u.host_address())
                                                  : std::string(u.encoded_host());
  if (t.host.empty()) return base::Fail("parse websocket URL: missing host");
  const std::string default_port = t.tls ? "443" : "80";
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  t.host_header = std::string(u.encoded_host_and_port());
  if (t.port == default_port) t.host_header = std::string(u.encoded_host());
  t.resource = std::string(u.encoded_path());
  // The resource is never empty: a bare host gives "/", and a query is appended after "?".
  if (t.resource.empty()) t.resource.assign(1, '/');
  if (u.has_query()) {
    t.resource.push_back('?');
    t.resource.append(u.encoded_query());
  }
  return t;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string h = Lower(host);
  boost::system::error_code ec;
  const auto host_ip = boost::asio::ip::make_address(h, ec);
  const bool host_is_ip = !ec;

  std::string list(no_proxy);
  // Spaces and tabs separate entries just as commas do, so "a b,c" holds three entries.
  for (char& c : list)
    if (c == ' ' || c == '\t') c = ',';
  std::size_t start = 0;
  // Using <= also visits the empty entry after a trailing comma, and the loop ends when start
  // passes the end.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = Lower(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // CIDR ranges and plain addresses.
    if (entry.find('/') != std::string::npos) {
      if (!host_is_ip) continue;
      if (host_ip.is_v4()) {
        const auto net = boost::asio::ip::make_network_v4(entry, ec);
        if (!ec && boost::asio::ip::network_v4(host_ip.to_v4(), net.prefix_length()).canonical() ==
                       net.canonical())
          return true;
      } else {
        const auto net = boost::asio::ip::make_network_v6(entry, ec);
        if (!ec && boost::asio::ip::network_v6(host_ip.to_v6(), net.prefix_length()).canonical() ==
                       net.canonical())
          return true;
      }
      continue;
    }
    // An optional ":port" (not for bare IPv6 addresses).
    std::string entry_port;
    // A bracketed entry may carry a port: "[::1]:8080" gives entry "::1" and port "8080".
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const auto colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    // An entry with a port matches only that port, while one without a port matches any port.
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.empty()) continue;  // ":443", "[]:443": no host named

    // IP hosts are compared only as addresses, so name entries never match them.
    if (host_is_ip) {
      const auto entry_ip = boost::asio::ip::make_address(entry, ec);
      if (!ec && entry_ip == host_ip) return true;
      continue;
    }
    // "*.example.com" is treated like ".example.com".
    if (entry.front() == '*') entry.erase(0, 1);
    if (entry.empty()) continue;  // "*:443": a port alone names no host
    if (entry.front() == '.') {
      // ".example.com" matches its sub-domains and itself.
      if (h == entry.substr(1)) return true;
      // ".example.com" matches "api.example.com" because the suffix starts with the dot.
      if (h.size() > entry.size() && h.ends_with(entry)) return true;
      continue;
    }
    if (h == entry) return true;
    // "example.com" matches "api.example.com" but not "badexample.com", because a dot must precede
    // the suffix.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

base::Result<std::optional<Proxy>> ProxyFor(const Target& target) {
  if (IsLoopback(target.host)) return std::nullopt;
  const std::string value = target.tls ? FirstEnv({"https_proxy", "HTTPS_PROXY"})
                                       : FirstEnv({"http_proxy", "HTTP_PROXY"});
  if (value.empty()) return std::nullopt;
  // no_proxy is checked before the proxy value is parsed, so an unparsable proxy value does not
  // fail the dial for an excluded host.
  if (NoProxyMatches(FirstEnv({"no_proxy", "NO_PROXY"}), target.host, target.port))
    return std::nullopt;

  auto parsed = ParseURL(value);
  // The proxy's address may hold credentials: never show it in an error.
  if (!parsed) return base::Fail("invalid proxy address in the environment");
  const urls::url& u = *parsed;
  const std::string scheme = Lower(u.scheme());
  // A value with no scheme is taken as an http proxy.
  if (!scheme.empty() && scheme != "http")
    return base::Failf("unsupported proxy scheme \"{}\" (only http proxies are supported)", scheme);
  Proxy p;
  p.host = u.host_type() == urls::host_type::ipv6 ? std::string(u.host_address())
                                                  : std::string(u.encoded_host());
  if (p.host.empty()) return base::Fail("invalid proxy address in the environment");
  // A proxy without a port is dialled on 80.
  p.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  if (u.has_userinfo()) {
    std::string credentials = u.user();
    credentials += ":";
    credentials += u.password();
    p.authorization = "Basic " + Base64(credentials);
  }
  return p;
}

}  // namespace detail
}  // namespace brovik::websocket
