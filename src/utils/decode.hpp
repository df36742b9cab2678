// Typed records to and from JSON, declared once per record.
//
// A record lists its fields in a static JsonFields() function:
//
//   struct KeyInfo {
//     bool Valid = false;
//     static constexpr auto JsonFields() {
//       return utils::JsonRecord("KeyInfo", utils::JsonField("Valid", "valid", &KeyInfo::Valid));
//     }
//   };
//
// Decoding follows the rules the lab service's replies are read with:
//  - a body is read up to the end of its first JSON value; whatever follows
//    is ignored;
//  - a member matches the field whose key is exactly its name, else the first
//    field whose key equals it without regard to letter case;
//  - absent members and JSON null leave a field as it was (empty in a fresh
//    record); members the record does not have are ignored;
//  - a member whose JSON type does not fit its field is an error, the field
//    keeps its value, and the other members are still filled; the first such
//    error is returned.
// Field types: bool, integers, floating point, std::string, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, nlohmann json values (kept as
// they came) and other records.
//
// Encoding writes the fields in declaration order; DebugString gives the
// record with its field names, "{Valid:true}", for diagnostics (a record with
// a String() member prints through it instead).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "utils/safetext.hpp"

namespace brovik::utils {

template <typename Record, typename T>
struct JsonFieldSpec {
  std::string_view name;  // the member's name, for diagnostics
  std::string_view key;   // the JSON member name
  T Record::*member;
  bool omit_empty;  // encoding leaves the member out when the field is empty
};

template <typename Record, typename T>
constexpr JsonFieldSpec<Record, T> JsonField(std::string_view name, std::string_view key, T Record::*member,
                                             bool omit_empty = false) {
  return {name, key, member, omit_empty};
}

template <typename... Fields>
struct JsonRecordSpec {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <typename... Fields>
constexpr JsonRecordSpec<Fields...> JsonRecord(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

template <typename T>
concept JsonRecordType = requires { T::JsonFields(); };

// The first JSON value of a body; trailing data is ignored. Member order is
// kept as written. Nesting deeper than 512 levels is refused.
base::Result<nlohmann::ordered_json> ParseFirstJSONValue(std::string_view body);

// Case-insensitive equality of member names (ASCII letters, plus the two
// non-ASCII letters that fold onto ASCII ones: the long s and the Kelvin sign).
bool EqualFoldKey(std::string_view a, std::string_view b);

namespace decode_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
concept JsonValueType = std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>;

template <typename T>
std::string TypeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::integral<T>) {
    return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
  } else if constexpr (std::floating_point<T>) {
    return fmt::format("float{}", sizeof(T) * 8);
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (JsonValueType<T>) {
    return "any";
  } else if constexpr (JsonRecordType<T>) {
    return std::string(T::JsonFields().name);
  } else {
    static_assert(sizeof(T) == 0, "unsupported JSON field type");
  }
}

template <typename J>
std::string KindName(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return "number " + v.dump();
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    default: return "value";
  }
}

// Collects the first type error while decoding goes on.
struct Errors {
  std::optional<base::Error> first;
  bool whole_floats_are_integers = false;
  void TypeMismatch(const std::string& kind, const std::string& path, const std::string& type) {
    if (first) return;
    if (path.empty())
      first = base::Error::Format("json: cannot unmarshal {} into value of type {}", kind, type);
    else
      // A map's keys in the path are the sender's words.
      first = base::Error::Format("json: cannot unmarshal {} into field {} of type {}", kind, SafeLine(path), type);
  }
};

template <typename J, typename T>
void DecodeInto(const J& v, T& out, const std::string& path, Errors& errors);

template <typename J, typename R>
void DecodeRecord(const J& v, R& out, const std::string& path, Errors& errors) {
  constexpr auto layout = R::JsonFields();
  const std::string base_path = path.empty() ? std::string(layout.name) : path;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    bool matched = false;
    // Exact name first.
    std::apply(
        [&](const auto&... f) {
          ((!matched && f.key == key
                ? (DecodeInto(it.value(), out.*(f.member), base_path + "." + std::string(f.key), errors),
                   matched = true)
                : false),
           ...);
        },
        layout.fields);
    if (matched) continue;
    std::apply(
        [&](const auto&... f) {
          ((!matched && EqualFoldKey(f.key, key)
                ? (DecodeInto(it.value(), out.*(f.member), base_path + "." + std::string(f.key), errors),
                   matched = true)
                : false),
           ...);
        },
        layout.fields);
  }
}

template <typename J, typename T>
void DecodeInto(const J& v, T& out, const std::string& path, Errors& errors) {
  if (v.is_null()) return;
  if constexpr (JsonValueType<T>) {
    out = T(v);
  } else if constexpr (std::same_as<T, bool>) {
    if (v.is_boolean()) out = v.template get<bool>();
    else errors.TypeMismatch(KindName(v), path, TypeName<T>());
  } else if constexpr (std::same_as<T, std::string>) {
    if (v.is_string()) out = v.template get_ref<const std::string&>();
    else errors.TypeMismatch(KindName(v), path, TypeName<T>());
  } else if constexpr (std::integral<T>) {
    bool ok = false;
    if (v.is_number_unsigned()) {
      const auto n = v.template get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n);
        ok = true;
      }
    } else if (v.is_number_integer()) {
      const auto n = v.template get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(n);
          ok = true;
        }
      } else if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n);
        ok = true;
      }
    } else if (v.is_number_float() && errors.whole_floats_are_integers) {
      // A generic value holds every number as floating point; a whole one
      // that fits is what an integer looked like before.
      const double d = v.template get<double>();
      if (std::fabs(d) < 9.2e18 && d == std::trunc(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
          d <= static_cast<double>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(static_cast<long long>(d));
        ok = true;
      }
    }
    if (!ok) errors.TypeMismatch(KindName(v), path, TypeName<T>());
  } else if constexpr (std::floating_point<T>) {
    if (v.is_number()) out = v.template get<T>();
    else errors.TypeMismatch(KindName(v), path, TypeName<T>());
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value{};
    if (out) value = *out;
    DecodeInto(v, value, path, errors);
    out = std::move(value);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) {
      errors.TypeMismatch(KindName(v), path, TypeName<T>());
      return;
    }
    T items;
    items.reserve(v.size());
    for (const auto& element : v) {
      typename T::value_type item{};
      DecodeInto(element, item, path, errors);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) {
      errors.TypeMismatch(KindName(v), path, TypeName<T>());
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      DecodeInto(it.value(), item, path + "." + it.key(), errors);
      out[it.key()] = std::move(item);
    }
  } else if constexpr (JsonRecordType<T>) {
    if (!v.is_object()) {
      errors.TypeMismatch(KindName(v), path, TypeName<T>());
      return;
    }
    DecodeRecord(v, out, path, errors);
  } else {
    static_assert(sizeof(T) == 0, "unsupported JSON field type");
  }
}

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (std::same_as<T, bool>) return !value;
  else if constexpr (std::integral<T> || std::floating_point<T>) return value == 0;
  else if constexpr (IsOptional<T>::value) return !value.has_value();
  else if constexpr (JsonValueType<T>) return value.is_null();
  else if constexpr (JsonRecordType<T>) return false;
  else return value.empty();
}

template <typename T>
nlohmann::ordered_json Encode(const T& value) {
  if constexpr (JsonValueType<T>) {
    return nlohmann::ordered_json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if constexpr (IsOptional<T>::value) {
    return value ? Encode(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : value) array.push_back(Encode(item));
    return array;
  } else if constexpr (IsStringMap<T>::value) {
    auto object = nlohmann::ordered_json::object();
    for (const auto& [k, item] : value) object[k] = Encode(item);
    return object;
  } else if constexpr (JsonRecordType<T>) {
    auto object = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... f) {
          ((f.omit_empty && IsEmpty(value.*(f.member)) ? void()
                                                        : void(object[std::string(f.key)] = Encode(value.*(f.member)))),
           ...);
        },
        T::JsonFields().fields);
    return object;
  } else {
    return nlohmann::ordered_json(value);
  }
}

template <typename T>
void AppendDebug(std::string& out, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::same_as<T, std::string>) {
    out += value;
  } else if constexpr (std::integral<T> || std::floating_point<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) AppendDebug(out, *value);
    else out += "<nil>";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ' ';
      first = false;
      AppendDebug(out, item);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, item] : value) {
      if (!first) out += ' ';
      first = false;
      out += k + ":";
      AppendDebug(out, item);
    }
    out += ']';
  } else if constexpr (JsonValueType<T>) {
    out += value.is_null() ? "<nil>" : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (requires { { value.String() } -> std::convertible_to<std::string>; }) {
    // A record with a text form of its own (one that hides secrets) prints
    // through it, also when nested.
    out += value.String();
  } else if constexpr (JsonRecordType<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : " ", first = false, out += std::string(f.name) + ":", AppendDebug(out, value.*(f.member))),
           ...);
        },
        T::JsonFields().fields);
    out += '}';
  }
}

}  // namespace decode_detail

// How numbers of a parsed value are read into integer fields.
enum class Numbers {
  kAsWritten,  // only numbers written as integers (a body read as it came)
  kGeneric,    // also whole floating-point values, as a generic payload holds them
};

// Fills the record from a parsed JSON value. A value that is not an object
// (other than null) is an error.
template <JsonRecordType R, typename J>
  requires decode_detail::JsonValueType<J>
base::Status DecodeJSONValue(const J& value, R& record, Numbers numbers = Numbers::kAsWritten) {
  decode_detail::Errors errors;
  errors.whole_floats_are_integers = numbers == Numbers::kGeneric;
  decode_detail::DecodeInto(value, record, "", errors);
  if (errors.first) return std::unexpected(*errors.first);
  return {};
}

// Fills the record from the first JSON value of the body.
template <JsonRecordType R>
base::Status DecodeJSON(std::string_view body, R& record) {
  auto value = ParseFirstJSONValue(body);
  if (!value) return std::unexpected(value.error());
  return DecodeJSONValue(*value, record);
}

// The record as a JSON object, members in declaration order.
template <JsonRecordType R>
nlohmann::ordered_json EncodeJSONValue(const R& record) {
  return decode_detail::Encode(record);
}

// Compact JSON text of the record (invalid UTF-8 is replaced, never thrown).
template <JsonRecordType R>
std::string EncodeJSON(const R& record) {
  return EncodeJSONValue(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "{Name:value Other:[a b]}": the record with its member names.
template <JsonRecordType R>
std::string DebugString(const R& record) {
  std::string out;
  decode_detail::AppendDebug(out, record);
  return out;
}

}  // namespace brovik::utils
