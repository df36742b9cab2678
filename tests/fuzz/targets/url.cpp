// The socket's URL and its proxy (websocket::SocketURL, detail::ParseTarget,
// detail::ProxyFor, detail::NoProxyMatches): the endpoint setting with the
// stored API key, and the proxy variables of the environment.
//
// Input: fields separated by line feeds: the endpoint, the API key, the
// proxy variable's value, the no_proxy list, a host name; the rest unused.
//
// For every input:
//  - a socket URL that builds is one the dialer reads (or refuses only for a
//    missing host): scheme ws or wss, a path ending in "/websocket", and a
//    query whose "api_key" decodes to exactly the key, then "vsn=2.0.0";
//  - no error text depends on the API key, and none shows the proxy's
//    credentials;
//  - a proxy that is taken has a host, a port of digits, and no control
//    character or blank in anything that goes into the CONNECT request;
//  - no_proxy: "*" matches every host, a list naming the host matches it,
//    and letter case never matters.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "websocket/transport.hpp"
#include "websocket/websocket.hpp"

namespace {

using brovik::fuzz::Escaped;
namespace ws = brovik::websocket;

bool Secret(std::string_view secret, std::string_view around) {
  return secret.size() >= 6 && around.find(secret) == std::string_view::npos;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A form-encoded value decoded; nothing when it is not well formed.
std::optional<std::string> FormDecode(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out.push_back(' ');
    } else if (value[i] == '%') {
      if (i + 2 >= value.size()) return std::nullopt;
      const int hi = Hex(value[i + 1]);
      const int lo = Hex(value[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

bool Clean(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void CheckSocketURL(std::string_view endpoint, std::string_view key) {
  const auto url = ws::SocketURL(endpoint, key);
  if (!url) {
    // The error cannot show the key if it does not depend on it: another key
    // of the same length gives the same text.
    std::string other(key);
    for (char& c : other) c = c == 'x' ? 'y' : 'x';
    const auto with_other = ws::SocketURL(endpoint, other);
    FUZZ_CHECK(!with_other && with_other.error().Text() == url.error().Text(),
               "an error depends on the API key\nendpoint: {}\nkey: {}\nerror: {}", Escaped(endpoint), Escaped(key),
               Escaped(url.error().Text()));
    return;
  }
  FUZZ_CHECK(url->starts_with("ws://") || url->starts_with("wss://"), "socket URL of another scheme: {}",
             Escaped(*url));
  const auto target = ws::detail::ParseTarget(*url);
  if (!target) {
    FUZZ_CHECK(target.error().Text() == "parse websocket URL: missing host",
               "the dialer cannot read the socket URL: {}\nendpoint: {}\nurl: {}", target.error().Text(),
               Escaped(endpoint), Escaped(*url));
    return;
  }
  FUZZ_CHECK(target->tls == url->starts_with("wss://"), "TLS chosen against the scheme: {}", Escaped(*url));
  const std::string& resource = target->resource;
  const auto question = resource.find('?');
  FUZZ_CHECK(question != std::string::npos, "no query in {}", Escaped(*url));
  FUZZ_CHECK(std::string_view(resource).substr(0, question).ends_with("/websocket"), "path not at /websocket: {}",
             Escaped(*url));
  const std::string_view query = std::string_view(resource).substr(question + 1);
  FUZZ_CHECK(query.starts_with("api_key=") && query.ends_with("&vsn=2.0.0"), "query is not api_key, vsn: {}",
             Escaped(*url));
  const std::string_view value = query.substr(8, query.size() - 8 - 10);
  FUZZ_CHECK(value.find('&') == std::string_view::npos, "the key spills into the query: {}", Escaped(*url));
  const auto decoded = FormDecode(value);
  FUZZ_CHECK(decoded && *decoded == key, "the query does not carry the key\nkey: {}\nurl: {}", Escaped(key),
             Escaped(*url));
  FUZZ_CHECK(Clean(target->host_header) && Clean(target->resource) && Clean(target->port),
             "control character or blank in the request target: {}", Escaped(*url));
}

void CheckProxy(std::string_view proxy, std::string_view no_proxy, std::string_view host) {
  const std::string proxy_text(proxy);
  const std::string no_proxy_text(no_proxy);
  for (const char* name : {"http_proxy", "https_proxy"}) ::setenv(name, proxy_text.c_str(), 1);
  ::setenv("no_proxy", no_proxy_text.c_str(), 1);
  // The credentials: what stands before the last "@" of the authority.
  const auto scheme_end = proxy.find("://");
  std::string_view authority = scheme_end == std::string_view::npos ? proxy : proxy.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  const std::string_view credentials = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);

  for (const bool tls : {false, true}) {
    ws::detail::Target target;
    target.tls = tls;
    target.host = "lab.example.com";
    target.port = tls ? "443" : "80";
    const auto chosen = ws::detail::ProxyFor(target);
    if (!chosen) {
      // The errors are fixed texts, but for the scheme they quote: the
      // credentials must not show anywhere else.
      std::string shown = chosen.error().Text();
      if (const auto open = shown.find('"'); open != std::string::npos)
        shown.erase(open, shown.find('"', open + 1) - open + 1);
      if (Secret(credentials, "unsupported proxy scheme (only http proxies are supported)") &&
          Secret(credentials, "invalid proxy address in the environment"))
        FUZZ_CHECK(shown.find(credentials) == std::string::npos, "an error shows the proxy's credentials: {}",
                   Escaped(chosen.error().Text()));
      continue;
    }
    if (!*chosen) continue;
    const ws::detail::Proxy& p = **chosen;
    FUZZ_CHECK(!p.host.empty() && !p.port.empty() &&
                   p.port.find_first_not_of("0123456789") == std::string::npos,
               "proxy without host or with a bad port: {}", Escaped(proxy));
    FUZZ_CHECK(Clean(p.host) && Clean(p.port), "control character or blank in the proxy address: {}", Escaped(proxy));
    for (const char c : p.authorization)
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "control character in Proxy-Authorization: {}",
                 Escaped(proxy));
  }
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");

  const std::string port = "443";
  const bool match = ws::detail::NoProxyMatches(no_proxy, host, port);
  FUZZ_CHECK(match == ws::detail::NoProxyMatches(Upper(no_proxy), host, port) &&
                 match == ws::detail::NoProxyMatches(Lower(no_proxy), Upper(host), port),
             "no_proxy matching depends on letter case\nlist: {}\nhost: {}", Escaped(no_proxy), Escaped(host));
  FUZZ_CHECK(ws::detail::NoProxyMatches("*", host, port), "\"*\" does not match {}", Escaped(host));
  const bool plain_name = !host.empty() && host.front() != '.' && host.front() != '*' &&
                          host.find_first_of(",: \t/[]") == std::string_view::npos;
  if (plain_name)
    FUZZ_CHECK(ws::detail::NoProxyMatches(std::string(no_proxy) + "," + std::string(host), host, port),
               "a list naming the host does not match it\nlist: {}\nhost: {}", Escaped(no_proxy), Escaped(host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brovik::fuzz::Input input(data, size);
  const std::string_view endpoint = input.Field();
  const std::string_view key = input.Field();
  const std::string_view proxy = input.Field();
  const std::string_view no_proxy = input.Field();
  const std::string_view host = input.Field();
  // The environment and the settings hold C strings.
  for (const std::string_view field : {endpoint, key, proxy, no_proxy, host})
    if (field.find('\0') != std::string_view::npos) return 0;

  CheckSocketURL(endpoint, key);
  CheckProxy(proxy, no_proxy, host);
  return 0;
}
