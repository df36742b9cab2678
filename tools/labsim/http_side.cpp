// The lab service's HTTP API: key validation, the version manifest, the
// diagnostics upload, the screenshot list and the images. Scenario section
// "http" (see README.md):
//   keys:        {"valid": [keys], "members": {...}, <reply>}
//   manifest:    <reply>, default {"json": {"current_cli_version": "0.1.26",
//                                           "minimum_required_version": ">= 0.1.0"}}
//   diagnostics: <reply>
//   screenshots: {"sessions": {"<id>": [urls] | <reply>}, "require_key": "bk-...", <reply>}
//   images:      {"<name>": <reply>}
// where <reply> is what Scripted() reads (status, json, raw, base64,
// headers, delay_ms, drop, truncate_at).
#include <algorithm>

#include "base/text.hpp"
#include "labsim.hpp"

namespace labsim {
namespace {

// The only key accepted when the scenario's keys section has no "valid" list.
constexpr std::string_view kDemoKey = "bk-labsim-demo-key-0123456789abcdef";

// A 1x1 PNG, so the demo screenshots are real images.
constexpr std::string_view kTinyPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// A copy of http.<name>. It is an empty object when the section or the name is absent, which
// leaves every handler on its built-in reply.
json Section(Server& server, std::string_view name) {
  const json http = server.scenario().Section("http");
  auto it = http.find(std::string(name));
  return it == http.end() ? json::object() : *it;
}

// A malformed body still goes through Scripted with the keys rule, only with a 400 as the fallback
// in place of the 200.
Outcome ValidateKey(Server& server, const Request& request) {
  const json rule = Section(server, "keys");
  const json body = json::parse(request.Body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("key") || !body["key"].is_string())
    return Scripted(rule, JsonReply(400, {{"error", "bad request"}}), server.BaseURL());
  // The service ignores blanks around a key.
  const std::string key(brovik::base::Trim(body["key"].get<std::string>()));
  // A "valid" value that is not an array makes every key invalid.
  const json valid_keys = rule.value("valid", json::array({kDemoKey}));
  bool valid = false;
  if (valid_keys.is_array())
    valid = std::any_of(valid_keys.begin(), valid_keys.end(),
                        [&](const json& k) { return k.is_string() && k.get<std::string>() == key; });
  json reply = {{"valid", valid}};
  // update overwrites existing keys: members {"valid": true} reports every key as valid.
  if (rule.contains("members") && rule["members"].is_object()) reply.update(rule["members"]);
  return Scripted(rule, JsonReply(200, reply), server.BaseURL());
}

Outcome Manifest(Server& server, const Request&) {
  const json fallback = {{"current_cli_version", "0.1.26"}, {"minimum_required_version", ">= 0.1.0"}};
  return Scripted(Section(server, "manifest"), JsonReply(200, fallback), server.BaseURL());
}

Outcome Diagnostics(Server& server, const Request&) {
  return Scripted(Section(server, "diagnostics"), JsonReply(200, {{"ok", true}}), server.BaseURL());
}

Outcome ScreenshotList(Server& server, const Request& request) {
  const json rule = Section(server, "screenshots");
  // A missing or different header gets the HTML 401 before any scripted reply is looked at.
  if (rule.contains("require_key") && rule["require_key"].is_string() &&
      request.Header("Authorization") != "Bearer " + rule["require_key"].get<std::string>())
    return TextReply(401, "<html><body><h1>401 Unauthorized</h1></body></html>\n", "text/html; charset=utf-8");
  // The demo session applies only while the rule has no "sessions" key at all.
  const json sessions = rule.value(
      "sessions", json{{"demo", json::array({"{base}/images/demo-1.png", "{base}/images/demo-2.png"})}});
  const std::string& id = request.params.at("id");
  // An unknown id gives an empty array, so the reply is an empty list. An object is a full reply
  // of its own, and an array lists the URLs passed to WithBase.
  json session = sessions.is_object() && sessions.contains(id) ? sessions[id] : json::array();
  if (session.is_object()) return Scripted(session, JsonReply(200, {{"screenshots", json::array()}}), server.BaseURL());
  return Scripted(rule, JsonReply(200, {{"screenshots", WithBase(session, server.BaseURL())}}), server.BaseURL());
}

Outcome Image(Server& server, const Request& request) {
  json images = Section(server, "images");
  // The demo images exist only while the scenario names none. Once any image is listed, the demo
  // names give 404 unless listed too.
  if (images.empty())
    images = {{"demo-1.png", {{"base64", kTinyPNG}}}, {"demo-2.png", {{"base64", kTinyPNG}}}};
  // Whatever the route's "*" matched after /images/.
  const std::string& name = request.params.at("*");
  if (!images.contains(name)) return TextReply(404, "image not found\n");
  Response fallback = TextReply(200, "", "image/png");
  Outcome out = Scripted(images[name], std::move(fallback), server.BaseURL());
  // A base64 image is labelled image/png unless the scenario gives its own headers.
  if (images[name].contains("base64") && !images[name].contains("headers"))
    out.response.set(http::field::content_type, "image/png");
  return out;
}

LABSIM_MODULE({
    .name = "http",
    .add_flags = nullptr,
    .install =
        [](Server& server) {
          server.Route("POST", "/keys/validate", [&server](const Request& r) { return ValidateKey(server, r); });
          server.Route("GET", "/cli/version.json", [&server](const Request& r) { return Manifest(server, r); });
          server.Route("POST", "/api/diagnostics", [&server](const Request& r) { return Diagnostics(server, r); });
          server.Route("GET", "/api/download/{id}/screenshots",
                       [&server](const Request& r) { return ScreenshotList(server, r); });
          server.Route("GET", "/images/*", [&server](const Request& r) { return Image(server, r); });
        },
});

}  // namespace
}  // namespace labsim
