// Requests and replies as the sides see them: request fields, answer
// helpers, and replies scripted by the scenario.
#include <chrono>

#include <boost/beast/core.hpp>

#include "codecs.hpp"
#include "labsim.hpp"

namespace labsim {
namespace beast = boost::beast;

// Beast's lookup is case-insensitive and yields the first field of that name, so a repeated header
// gives only its first value here; a missing header and an empty one both come back as "".
std::string Request::Header(std::string_view name) const {
  auto it = raw.find(beast::string_view(name.data(), name.size()));
  return it == raw.end() ? std::string() : std::string(it->value());
}

// Walks the "&"-separated pairs in order and decodes each name before comparing, so the first pair
// whose name matches wins. A pair with no "=" matches with an empty value. For example, the query
// "a=1&b=2&b=3" and the name "b" give "2".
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
  // Recurses into array items and object member values only; object keys, numbers, booleans and
  // null come back unchanged.
  if (value.is_array() || value.is_object())
    for (auto& item : value) item = WithBase(item, base_url);
  return value;
}

// The response is left default-built: Answer closes the connection before sending anything when
// drop is set.
Outcome Outcome::Drop() {
  Outcome o(Response{});
  o.drop = true;
  return o;
}

Response TextReply(unsigned status, std::string body, std::string content_type) {
  // 11 means HTTP/1.1; Answer later overwrites the version with the request's.
  Response r{static_cast<http::status>(status), 11};
  r.set(http::field::content_type, content_type);
  r.body() = std::move(body);
  return r;
}

Response JsonReply(unsigned status, const json& body) {
  // The replace error handler turns invalid UTF-8 in strings into replacement characters instead
  // of throwing.
  return TextReply(status, body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

Outcome Scripted(const json& rule, Response fallback, const std::string& base_url) {
  // A rule that is not an object, such as null or a string, yields the fallback untouched.
  if (!rule.is_object()) return fallback;
  Response r = std::move(fallback);
  // Only the first body member present counts, checked in the order json, raw, base64. The status
  // is the fallback's until "status" below overrides it. For example, {"status": 503, "json": {}}
  // builds a 200 JSON reply, then sets 503.
  if (rule.contains("json")) {
    r = JsonReply(r.result_int(), WithBase(rule["json"], base_url));
  } else if (rule.contains("raw") && rule["raw"].is_string()) {
    r = TextReply(r.result_int(), WithBase(rule["raw"], base_url).get<std::string>(), "text/html; charset=utf-8");
  } else if (rule.contains("base64") && rule["base64"].is_string()) {
    r = TextReply(r.result_int(), Base64Decode(rule["base64"].get<std::string>()), "application/octet-stream");
  }
  // is_number_unsigned rejects negative and fractional numbers, so those leave the status as it
  // was.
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

}  // namespace labsim
