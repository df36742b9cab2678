/*
 * Decodes and encodes Phoenix frames. DecodeFrame first measures bracket depth on the raw text, so
 * too-deep input is refused before the parser sees it. It then parses without exceptions and reads
 * the four header elements through ReadRef and ReadText. Encoding writes topic, event and payload
 * as JSON separately through WriteJson, which turns dump exceptions into failures. AssembleFrame
 * then joins those parts with quoted references; the socket also calls it directly with parts it
 * wrote itself.
 */
#include "websocket/frame.hpp"

#include <charconv>
#include <exception>

namespace brovik::websocket::detail {
namespace {

// Nesting depth of JSON text, counting brackets outside strings.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skipping the escaped character keeps \" from ending the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example with a limit of 512: the 513th unclosed "[" or "{" fails. Unbalanced or stray
      // brackets are not judged here; the parser rejects them.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A reference element: null or "" is none; otherwise decimal digits only.
bool ReadRef(const Json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // An empty reference leaves out as nothing, just like null.
  if (s.empty()) return true;
  std::uint64_t n = 0;
  const char* end = s.data() + s.size();
  // Only digits are accepted, so "+5", " 5" and "-1" are refused.
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(s.data(), end, n);
  // Values above the 64-bit range fail here instead of wrapping.
  if (ec != std::errc() || ptr != end) return false;
  out = n;
  return true;
}

bool ReadText(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// References are decimal digits or empty: nothing to escape.
void AppendRef(std::string& out, std::string_view ref) {
  out.push_back('"');
  out += ref;
  out.push_back('"');
}

std::string WithoutExceptionTag(std::string text) {
  // nlohmann's texts start with "[json.exception.type_error.316] ".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    // Text without "] " after a leading "[" is returned unchanged.
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

std::optional<Frame> DecodeFrame(std::string_view text) {
  if (!NestingWithin(text, kMaxFrameDepth)) return std::nullopt;
  Json array = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Exactly five elements; a longer or shorter array is not a frame.
  if (array.is_discarded() || !array.is_array() || array.size() != 5) return std::nullopt;
  Frame frame;
  if (!ReadRef(array[0], frame.join_ref) || !ReadRef(array[1], frame.ref) ||
      !ReadText(array[2], frame.topic) || !ReadText(array[3], frame.event))
    return std::nullopt;
  // The payload may be any JSON value, including null or a scalar.
  frame.payload = std::move(array[4]);
  return frame;
}

base::Result<std::string> WriteJson(const Json& value) {
  try {
    // dump throws type_error.316 on strings that are not valid UTF-8, and that becomes the failure
    // text.
    return value.dump();
  } catch (const std::exception& e) {
    return base::Fail(WithoutExceptionTag(e.what()));
  }
}

std::string AssembleFrame(std::string_view join_ref, std::string_view ref,
                          std::string_view topic_json, std::string_view event_json,
                          std::string_view payload_json) {
  std::string out;
  out.reserve(join_ref.size() + ref.size() + topic_json.size() + event_json.size() +
              payload_json.size() + 12);
  out.push_back('[');
  AppendRef(out, join_ref);
  out.push_back(',');
  AppendRef(out, ref);
  out.push_back(',');
  out += topic_json;
  out.push_back(',');
  out += event_json;
  out.push_back(',');
  out += payload_json;
  out.push_back(']');
  return out;
}

base::Result<std::string> EncodeFrame(std::string_view join_ref, std::string_view ref,
                                      std::string_view topic, std::string_view event,
                                      const Json& payload) {
  auto topic_json = WriteJson(Json(topic));
  if (!topic_json) return topic_json;
  auto event_json = WriteJson(Json(event));
  if (!event_json) return event_json;
  auto payload_json = WriteJson(payload);
  if (!payload_json) return payload_json;
  // References are copied without escaping, so callers must pass decimal digits or nothing.
  return AssembleFrame(join_ref, ref, *topic_json, *event_json, *payload_json);
}

}  // namespace brovik::websocket::detail
