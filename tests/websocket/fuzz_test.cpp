// Randomized inputs for the frame decoder and ConvertResponse: mutations of
// valid frames and payloads, and random bytes. Run under AddressSanitizer and
// UndefinedBehaviorSanitizer by the sanitizer builds; nothing may crash, and
// whatever decodes must hold the types it promises.
#include <gtest/gtest.h>

#include <random>

#include "channelmodel/channelmodel.hpp"
#include "messages/messages.hpp"
#include "websocket/frame.hpp"
#include "websocket/websocket.hpp"

namespace brovik::websocket {
namespace {

// The models' side of the socket: queues, pushes and reply decoding.
using namespace channelmodel;

const std::vector<std::string> kSeeds = {
    R"(["1","2","sessions:lobby","phx_reply",{"status":"ok","response":{"sessions":[{"id":"s","device":{"name":"n"}}]}}])",
    R"([null,null,"testing:lobby","event",{"type":"test_cases","tests":[{"id":"t","description":["a","b"]}]}])",
    R"(["","5","phoenix","phx_reply",{"status":"ok","response":{}}])",
    R"(["3","","upload:lobby","event",{"type":"automation_ended","data":{"k":"v"},"session_id":"x"}])",
    R"(["7","8","t","e",[1,2.5e300,-3,"\u00e9\ud83d\ude00",true,null,{"a":[]}]])",
};

std::string Mutate(std::string s, std::mt19937& rng) {
  static const std::string kPieces[] = {"[", "]", "{", "}", "\"", ",", ":", "null", "\\", "\\u", "1e999", "-", "\xff", "\xc3", "0"};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s.erase(at, 1 + rng() % 3); break;
      case 1: s.insert(at, kPieces[rng() % std::size(kPieces)]); break;
      case 2: s[at] = static_cast<char>(rng() % 256); break;
      default: s = s.substr(0, at); break;
    }
  }
  return s;
}

template <typename R>
void Convert(const Json& payload) {
  R record{};
  (void)channelmodel::ConvertResponse(payload, record);
  (void)messages::PrettyString(record);
}

TEST(Fuzz, FrameDecoderAndConvertResponse) {
  std::mt19937 rng(20261215);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (i % 10 == 0) {
      text.resize(rng() % 64);
      for (char& c : text) c = static_cast<char>(rng() % 256);
    } else {
      text = Mutate(kSeeds[rng() % kSeeds.size()], rng);
    }
    auto frame = detail::DecodeFrame(text);
    if (!frame) continue;
    ++decoded;
    // What decodes re-encodes, and decodes to the same frame again.
    auto again = detail::EncodeFrame(frame->join_ref ? std::to_string(*frame->join_ref) : "",
                                     frame->ref ? std::to_string(*frame->ref) : "", frame->topic, frame->event,
                                     frame->payload);
    if (again) {
      auto round = detail::DecodeFrame(*again);
      ASSERT_TRUE(round) << *again;
      EXPECT_EQ(round->payload, frame->payload);
    }
    const Json& p = frame->payload;
    const Json response = p.is_object() && p.contains("response") ? p["response"] : p;
    Convert<messages::Session>(response);
    Convert<messages::TestCasesEvent>(p);
    Convert<messages::AutomationEvent>(p);
    Convert<messages::TestUpdate>(p);
    Convert<messages::RequestUploadURL>(p);
    (void)EventType(p);
    (void)messages::RemovePrivateKey(text);
  }
  EXPECT_GT(decoded, 1000);
}

}  // namespace
}  // namespace brovik::websocket
