#include "sessions.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace labsim {
namespace {

// The member's text; empty when it is missing or not a text.
std::string TextMember(const json& object, const std::string& key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string FirstText(const json& object, const std::string& key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->empty() || !it->front().is_string()) return {};
  return it->front().get<std::string>();
}

json SectionOf(const json& document, const std::string& side) {
  const auto it = document.find(side);
  return it != document.end() && it->is_object() ? *it : json::object();
}

bool HasSshSide(const json& ssh) { return ssh.is_object() && !ssh.empty(); }

// PEM armour around a text that says what it is: the vendor tools get a file
// of the usual shape, and nobody mistakes it for a key.
std::string SimulatorKey(std::string_view platform) {
  const std::string note = fmt::format("brovik-labsim pre-paired key for {}: a simulator value, not a key. ", platform);
  std::string bytes;
  while (bytes.size() < 192) bytes += note;
  bytes.resize(192);
  const std::string body = Base64Encode(bytes);
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

json DemoSessions() {
  return json::array({{{"id", "demo"},
                       {"device",
                        {{"name", "Demo TV"},
                         {"platform", "android_tv"},
                         {"sidecar_ip", "127.0.0.2"},
                         {"device_ip", "127.0.0.1"},
                         {"connected_at", "2026-01-01T10:00:00Z"},
                         {"mode", "active"},
                         {"device_private_key", ""},
                         {"device_passphrase", ""},
                         {"private_key", ""}}}}});
}

}  // namespace

json BuiltInSessions(const json& ssh) {
  struct LabDevice {
    std::string_view id, platform, name, connected_at;
    bool passphrase;
  };
  static constexpr LabDevice kLab[] = {
      {"lab-android-tv", "android_tv", "Sony Bravia XR A80K (Android TV 12)", "2026-01-01T09:00:00Z", false},
      {"lab-tizen", "tizen", "Samsung QN90B Neo QLED (Tizen 6.5)", "2026-01-01T09:05:00Z", true},
      {"lab-webos", "web_os", "LG C2 (webOS 22)", "2026-01-01T09:10:00Z", true},
      {"lab-roku", "roku", "Roku Ultra 4802 (Roku OS 12)", "2026-01-01T09:15:00Z", false},
  };
  const std::string adb_key = TextMember(ssh, "adb_key");
  json list = json::array();
  for (const LabDevice& d : kLab) {
    list.push_back({{"id", d.id},
                    {"device",
                     {{"name", d.name},
                      {"platform", d.platform},
                      {"sidecar_ip", ""},
                      {"device_ip", ""},
                      {"connected_at", d.connected_at},
                      {"mode", "active"},
                      {"device_private_key", d.platform == "android_tv" && !adb_key.empty() ? adb_key
                                                                                            : SimulatorKey(d.platform)},
                      {"device_passphrase", d.passphrase ? fmt::format("labsim-{}-passphrase", d.platform) : ""},
                      {"private_key", ""}}}});
  }
  return list;
}

json CompleteSession(json session, const json& ssh) {
  if (!session.is_object() || !HasSshSide(ssh)) return session;
  json& device = session["device"];
  if (device.is_null()) device = json::object();
  if (!device.is_object()) return session;
  const std::pair<const char*, std::string> fills[] = {
      {"sidecar_ip", FirstText(ssh, "sidecars")},
      {"device_ip", FirstText(ssh, "devices")},
      {"private_key", TextMember(ssh, "private_key")},
  };
  for (const auto& [key, value] : fills) {
    if (value.empty()) continue;
    const auto it = device.find(key);
    if (it == device.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
      device[key] = value;
  }
  return session;
}

json CurrentSessions(const json& scenario) {
  const json socket = SectionOf(scenario, "socket");
  const json ssh = SectionOf(scenario, "ssh");
  json list = socket.contains("sessions") ? socket["sessions"] : HasSshSide(ssh) ? BuiltInSessions(ssh) : DemoSessions();
  if (list.is_array())
    for (json& session : list) session = CompleteSession(std::move(session), ssh);
  return list;
}

json AnnounceSessionEvent(Scenario& scenario, std::string_view event, json payload) {
  const bool started = event == "session_started";
  if (!started && event != "session_ended") return payload;
  json ssh;
  scenario.Edit([&](json& document) {
    ssh = SectionOf(document, "ssh");
    if (TextMember(payload, "id").empty()) return;
    json& socket = document["socket"];
    if (!socket.is_object()) socket = json::object();
    json& list = socket["sessions"];
    if (list.is_null()) list = HasSshSide(ssh) ? BuiltInSessions(ssh) : DemoSessions();
    if (!list.is_array()) return;  // a scripted malformed list stays as it is
    const std::string id = TextMember(payload, "id");
    auto same = std::find_if(list.begin(), list.end(), [&](const json& s) { return TextMember(s, "id") == id; });
    if (started && same != list.end()) *same = payload;
    else if (started) list.push_back(payload);
    else
      list.erase(std::remove_if(list.begin(), list.end(), [&](const json& s) { return TextMember(s, "id") == id; }),
                 list.end());
  });
  return CompleteSession(std::move(payload), ssh);
}

}  // namespace labsim
