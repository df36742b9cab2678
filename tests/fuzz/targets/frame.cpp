// The service socket's frame decoder (websocket::detail::DecodeFrame): every
// text frame the lab service sends.
//
// For every input: a frame that decodes encodes again (a decoded frame can
// always be written), and the encoded text decodes to the same frame:
// references, topic, event and payload.
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "websocket/frame.hpp"

namespace {

using brovik::fuzz::Escaped;
using brovik::websocket::detail::DecodeFrame;
using brovik::websocket::detail::EncodeFrame;

std::string RefText(const std::optional<std::uint64_t>& ref) { return ref ? std::to_string(*ref) : std::string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto frame = DecodeFrame(text);
  if (!frame) return 0;
  const auto encoded = EncodeFrame(RefText(frame->join_ref), RefText(frame->ref), frame->topic, frame->event,
                                   frame->payload);
  FUZZ_CHECK(encoded.has_value(), "a decoded frame cannot be written: {}\nframe: {}",
             encoded ? "" : encoded.error().Text(), Escaped(text));
  const auto again = DecodeFrame(*encoded);
  FUZZ_CHECK(again.has_value(), "an encoded frame does not decode\nframe:   {}\nencoded: {}", Escaped(text),
             Escaped(*encoded));
  FUZZ_CHECK(again->join_ref == frame->join_ref && again->ref == frame->ref,
             "references changed\nframe:   {}\nencoded: {}", Escaped(text), Escaped(*encoded));
  FUZZ_CHECK(again->topic == frame->topic && again->event == frame->event,
             "topic or event changed\nframe:   {}\nencoded: {}", Escaped(text), Escaped(*encoded));
  FUZZ_CHECK(again->payload == frame->payload, "payload changed\nframe:   {}\nencoded: {}", Escaped(text),
             Escaped(*encoded));
  return 0;
}
