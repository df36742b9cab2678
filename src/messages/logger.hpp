// The diagnostic line of every message a model receives, with private keys
// and pre-paired passphrases masked.
//
// Model messages travel as std::any. To print one, its kind is looked up in
// a registry of message kinds: a name, how to write it as JSON and its debug
// text with member names. Records with JsonFields() register themselves with
// their JSON form; others fall back to "{}" (and so to their debug text).
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "utils/decode.hpp"

namespace brovik::messages {

struct KindInfo {
  std::string name;
  bool tick = false;  // ticks are never logged
  // Compact JSON text, or nothing when the value cannot be written as JSON.
  std::function<std::optional<std::string>(const std::any&)> json;
  // Debug text with member names ("%+v").
  std::function<std::string(const std::any&)> debug;
};

void RegisterKindInfo(std::type_index type, KindInfo info);
const KindInfo* FindKind(std::type_index type);

namespace logger_detail {

template <typename T>
std::optional<std::string> JsonOf(const T& v) {
  if constexpr (utils::JsonRecordType<T>) {
    return utils::EncodeJSON(v);
  } else if constexpr (std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (std::same_as<T, std::string>) {
    return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (requires { v.ToJSON(); }) {
    return v.ToJSON();
  } else {
    return std::string("{}");  // no member that JSON can show
  }
}

template <typename T>
std::string DebugOf(const T& v) {
  if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    return v.String();
  } else if constexpr (utils::JsonRecordType<T>) {
    return utils::DebugString(v);
  } else if constexpr (requires { { v.DebugString() } -> std::convertible_to<std::string>; }) {
    return v.DebugString();
  } else if constexpr (std::same_as<T, base::Error>) {
    return v.Text();
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    return "{}";
  }
}

}  // namespace logger_detail

// Registers a message kind under its name. `tick` marks timer ticks, which
// LogMsg skips.
template <typename T>
void RegisterKind(std::string name, bool tick = false) {
  KindInfo info;
  info.name = std::move(name);
  info.tick = tick;
  info.json = [](const std::any& a) { return logger_detail::JsonOf(*std::any_cast<T>(&a)); };
  info.debug = [](const std::any& a) { return logger_detail::DebugOf(*std::any_cast<T>(&a)); };
  RegisterKindInfo(typeid(T), std::move(info));
}

// The kind's registered name, else its C++ type name without namespaces.
std::string KindName(const std::any& message);

// JSON of the value; "[<debug text>]" when that fails or gives "{}"; longer
// than 100 bytes: indented by two spaces; private keys and pre-paired
// passphrases masked.
std::string PrettyString(const std::any& value);

template <typename T>
  requires(!std::same_as<std::decay_t<T>, std::any>)
std::string PrettyString(const T& value) {
  return PrettyString(std::any(value));
}

// Replaces every PEM private-key block (whatever its label, with real line
// breaks or written as "\n" inside JSON text) and the value of every
// "device_passphrase" member by "********".
std::string RemovePrivateKey(std::string_view text);

// A service payload as compact JSON for a diagnostic line, with private
// keys and pre-paired passphrases masked: every log line that carries a
// payload writes it through this.
std::string MaskedJSON(const nlohmann::json& payload);
std::string MaskedJSON(const nlohmann::ordered_json& payload);

// Writes "🛰️ Msg[<kind>]: <PrettyString>" to the diagnostic log; ticks are
// skipped.
void LogMsg(const std::any& message);

}  // namespace brovik::messages
