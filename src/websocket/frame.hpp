// Phoenix "2.0.0" frames: one JSON array [join_ref, ref, topic, event,
// payload] per WebSocket text frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "websocket/socket.hpp"

namespace brovik::websocket::detail {

struct Frame {
  std::optional<std::uint64_t> join_ref;  // null or "" on the wire: none
  std::optional<std::uint64_t> ref;
  std::string topic;
  std::string event;
  Json payload;
};

// Deeper nesting than this is refused rather than risking the stack of
// whoever prints the payload later.
inline constexpr int kMaxFrameDepth = 512;

// Nothing for text that is not such a frame: not a JSON array of five
// elements, a first four that are neither text nor null, references that are
// not decimal text.
std::optional<Frame> DecodeFrame(std::string_view text);

// The JSON text of a value. Fails on text that is not UTF-8.
base::Result<std::string> WriteJson(const Json& value);

// A frame from its parts: references as decimal text (or empty), the others
// as JSON text already written.
std::string AssembleFrame(std::string_view join_ref, std::string_view ref,
                          std::string_view topic_json, std::string_view event_json,
                          std::string_view payload_json);

// The frame's text. Fails only when a part cannot be written as JSON.
base::Result<std::string> EncodeFrame(std::string_view join_ref, std::string_view ref,
                                      std::string_view topic, std::string_view event,
                                      const Json& payload);

}  // namespace brovik::websocket::detail
