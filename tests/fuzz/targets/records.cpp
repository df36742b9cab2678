// The service records' JSON decoding: every record the socket side decodes
// from a payload (channelmodel::ConvertResponse, after the frame decoder)
// and every reply body the HTTP side decodes (utils::DecodeJSON).
//
// The input is one JSON text, read both ways into every record kind.
//
// For every input and record kind: decoding never fails on a record it has
// just written (a decoded record encodes, and the encoding decodes without
// error to the same record); the diagnostic forms (PrettyString, the
// record's debug text) can always be made; and a device's text form never
// shows its keys or its passphrase.
#include <string>
#include <string_view>

#include "channelmodel/channelmodel.hpp"
#include "fuzz.hpp"
#include "messages/messages.hpp"
#include "service/apikey.hpp"
#include "service/screenshots.hpp"
#include "service/version.hpp"
#include "utils/decode.hpp"
#include "websocket/frame.hpp"

namespace {

using brovik::fuzz::Escaped;
namespace utils = brovik::utils;
using OrderedJson = nlohmann::ordered_json;

std::string Dump(const OrderedJson& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

template <typename R>
void CheckRoundTrip(const R& record, std::string_view input) {
  const OrderedJson encoded = utils::EncodeJSONValue(record);
  R again{};
  const auto status = utils::DecodeJSONValue(encoded, again);
  FUZZ_CHECK(status.has_value(), "{} does not decode what it encoded: {}\ninput:   {}\nencoded: {}",
             R::JsonFields().name, status ? "" : status.error().Text(), Escaped(input), Escaped(Dump(encoded)));
  const OrderedJson re_encoded = utils::EncodeJSONValue(again);
  FUZZ_CHECK(re_encoded == encoded, "{} changed on the way round\ninput: {}\nfirst: {}\nthen:  {}",
             R::JsonFields().name, Escaped(input), Escaped(Dump(encoded)), Escaped(Dump(re_encoded)));
  // The log's forms of the record.
  (void)brovik::messages::PrettyString(record);
  (void)utils::DebugString(record);
  (void)utils::EncodeJSON(record);
}

// A payload as the socket side decodes it.
template <typename R>
void FromPayload(const brovik::websocket::Json& payload, std::string_view input) {
  R record{};
  (void)brovik::channelmodel::ConvertResponse(payload, record);
  CheckRoundTrip(record, input);
}

// A reply body as the HTTP side decodes it.
template <typename R>
void FromBody(std::string_view body) {
  R record{};
  (void)utils::DecodeJSON(body, record);
  CheckRoundTrip(record, body);
}

void CheckDeviceText(const brovik::messages::Device& device, std::string_view input) {
  const std::string text = device.String();
  const std::string shown = device.Name + device.Platform + device.SidecarIP + device.DeviceIP + device.ConnectedAt +
                            device.Mode;
  for (const std::string* secret : {&device.PrivateKey, &device.PrePairedPrivateKey, &device.PrePairedPassphrase}) {
    if (secret->size() < 8 || shown.find(*secret) != std::string::npos) continue;
    FUZZ_CHECK(text.find(*secret) == std::string::npos, "a device's text form shows a secret\ninput: {}\ntext:  {}",
               Escaped(input), Escaped(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace messages = brovik::messages;
  namespace service = brovik::service;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Socket side: the payload of a frame.
  if (auto frame = brovik::websocket::detail::DecodeFrame("[\"1\",\"2\",\"t\",\"e\"," + std::string(input) + "]")) {
    const auto& payload = frame->payload;
    (void)brovik::channelmodel::EventType(payload);
    FromPayload<messages::ListSessions>(payload, input);
    FromPayload<messages::Session>(payload, input);
    FromPayload<messages::SessionStarted>(payload, input);
    FromPayload<messages::SessionEnded>(payload, input);
    FromPayload<messages::TestCasesEvent>(payload, input);
    FromPayload<messages::SessionStartedEvent>(payload, input);
    FromPayload<messages::TestUpdate>(payload, input);
    FromPayload<messages::AutomationEvent>(payload, input);
    FromPayload<messages::RunTestResponse>(payload, input);
    FromPayload<messages::ErrorResponse>(payload, input);
    FromPayload<messages::UploadBuildResponse>(payload, input);
    FromPayload<messages::RequestUploadURLResponse>(payload, input);
    // What the client sends goes the same way round.
    FromPayload<messages::RunTest>(payload, input);
    FromPayload<messages::UploadBuild>(payload, input);
    FromPayload<messages::SessionConnected>(payload, input);
    FromPayload<messages::RequestUploadURL>(payload, input);

    messages::Session session{};
    (void)brovik::channelmodel::ConvertResponse(payload, session);
    CheckDeviceText(session.Device, input);
  }

  // HTTP side: a reply body.
  FromBody<service::KeyInfo>(input);
  FromBody<service::VersionRequirements>(input);
  FromBody<service::Response>(input);
  FromBody<messages::ListSessions>(input);
  return 0;
}
