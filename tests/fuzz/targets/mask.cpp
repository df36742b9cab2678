// The message log's masking (messages::RemovePrivateKey, MaskedJSON,
// PrettyString): what reaches the diagnostic log from a service payload.
//
// Input: fields separated by line feeds: text before, a key body, text
// after, a passphrase, then a JSON payload (the rest).
//
// For every input:
//  - a PEM private-key block placed in any text, with real line breaks or
//    with "\n" as JSON writes them, never shows its body in the masked text;
//  - the value of a "device_passphrase" member never reaches the log,
//    whether the payload is logged as JSON, as JSON inside a JSON text, or
//    through a record (PrettyString of a Session);
//  - masking takes nothing else: a payload without key markers or the
//    member's name inside its other texts comes back as the same JSON with
//    only the passphrase replaced by "********";
//  - any payload, masked, loses every passphrase it held.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "messages/messages.hpp"
#include "websocket/frame.hpp"

namespace {

using brovik::fuzz::Escaped;
using brovik::messages::RemovePrivateKey;
using Json = nlohmann::json;

constexpr std::string_view kMask = "********";

// A key body from fuzz bytes: base64 characters, with line breaks where the
// bytes ask for them.
std::string KeyBody(std::string_view bytes) {
  static constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::string body;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    body.push_back(b % 11 == 0 ? '\n' : kBase64[b % kBase64.size()]);
  }
  return body;
}

// Whether `secret` could be told from the rest: long enough, not found in
// the text around it anyway, and not a piece of the mask itself.
bool Distinct(std::string_view secret, std::string_view rest) {
  return secret.size() >= 8 && rest.find(secret) == std::string_view::npos &&
         secret.find("**") == std::string_view::npos;
}

bool ContainsFold(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(text[i + k])) == word[k];
    if (same) return true;
  }
  return false;
}

void CheckKeyBlock(std::string_view before, std::string_view body_bytes, std::string_view after) {
  static constexpr std::string_view kLabels[] = {"", "RSA ", "OPENSSH ", "EC ", "ENCRYPTED "};
  const std::string body = KeyBody(body_bytes);
  const std::string_view label = kLabels[body_bytes.size() % std::size(kLabels)];
  const std::string block = "-----BEGIN " + std::string(label) + "PRIVATE KEY-----\n" + body +
                            "\n-----END " + std::string(label) + "PRIVATE KEY-----\n";
  const std::string text = std::string(before) + block + std::string(after);
  // The same text as it appears inside JSON, line breaks written as "\n".
  const std::string json_text = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string secret = body.substr(0, body.find('\n'));  // its first line
  if (!Distinct(secret, std::string(before) + std::string(after)) || body.find("-----") != std::string::npos) return;
  const std::string masked = RemovePrivateKey(text);
  FUZZ_CHECK(masked.find(secret) == std::string::npos, "key body shown\ntext:   {}\nmasked: {}", Escaped(text),
             Escaped(masked));
  const std::string masked_json = RemovePrivateKey(json_text);
  FUZZ_CHECK(masked_json.find(secret) == std::string::npos, "key body shown in JSON text\ntext:   {}\nmasked: {}",
             Escaped(json_text), Escaped(masked_json));
}

void CheckPassphrase(std::string_view before, std::string_view passphrase, std::string_view after) {
  Json payload = {{"id", std::string(before)},
                  {"device", {{"name", std::string(after)}, {"device_passphrase", std::string(passphrase)}}}};
  const std::string logged = brovik::messages::MaskedJSON(payload);
  // Every form the passphrase takes on its way: as it is, written in JSON,
  // written in JSON inside a JSON text.
  const std::string once = Json(std::string(passphrase)).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string written = once.substr(1, once.size() - 2);
  const std::string twice = Json(written).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string written_twice = twice.substr(1, twice.size() - 2);

  Json without = payload;
  without["device"]["device_passphrase"] = "";
  const std::string rest = without.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string nested_rest = Json(rest).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (Distinct(written, rest)) {
    FUZZ_CHECK(logged.find(written) == std::string::npos, "passphrase logged\npassphrase: {}\nlogged: {}",
               Escaped(passphrase), Escaped(logged));
  }
  // A payload quoted inside another text (an error that carries it).
  const std::string nested = RemovePrivateKey(Json(payload.dump(-1, ' ', false, Json::error_handler_t::replace))
                                                  .dump(-1, ' ', false, Json::error_handler_t::replace));
  if (Distinct(written_twice, nested_rest)) {
    FUZZ_CHECK(nested.find(written_twice) == std::string::npos,
               "passphrase logged from a JSON text\npassphrase: {}\nlogged: {}", Escaped(passphrase), Escaped(nested));
  }
  // Through the record, as a model's diagnostic line prints it.
  brovik::messages::Session session;
  session.ID = std::string(before);
  session.Device.Name = std::string(after);
  session.Device.PrePairedPassphrase = std::string(passphrase);
  const std::string pretty = brovik::messages::PrettyString(session);
  if (Distinct(written, rest)) {
    FUZZ_CHECK(pretty.find(written) == std::string::npos, "passphrase in a record's log line\npassphrase: {}\nline: {}",
               Escaped(passphrase), Escaped(pretty));
  }
  // Nothing else is taken: the masked text is the same JSON with only the
  // passphrase replaced, unless the other texts hold what masking looks for.
  if (!ContainsFold(rest, "device_passphrase\\") && !ContainsFold(before, "device_passphrase") &&
      !ContainsFold(after, "device_passphrase") && rest.find("-----") == std::string::npos &&
      std::string_view(passphrase).find("-----") == std::string_view::npos) {
    Json expected = payload;
    expected["device"]["device_passphrase"] = std::string(kMask);
    // Texts that are not UTF-8 are written with "�" in the log; compare with that.
    expected = Json::parse(expected.dump(-1, ' ', false, Json::error_handler_t::replace));
    const Json parsed = Json::parse(logged, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded() && parsed == expected, "masking changed more than the passphrase\npayload: {}\nlogged:  {}",
               Escaped(payload.dump(-1, ' ', false, Json::error_handler_t::replace)), Escaped(logged));
  }
}

// Every string value of a "device_passphrase" member in the payload.
void Passphrases(const brovik::websocket::Json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "device_passphrase" && it.value().is_string()) out.push_back(it.value().get<std::string>());
      Passphrases(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) Passphrases(e, out);
  }
}

// Any payload from the service, logged as a model logs it.
void CheckPayload(std::string_view text) {
  auto frame = brovik::websocket::detail::DecodeFrame("[null,null,\"t\",\"e\"," + std::string(text) + "]");
  if (!frame) return;
  const brovik::websocket::Json& payload = frame->payload;
  std::vector<std::string> secrets;
  Passphrases(payload, secrets);
  if (secrets.empty()) return;
  const std::string dumped = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string logged = brovik::messages::MaskedJSON(payload);
  for (const std::string& secret : secrets) {
    const std::string once = Json(secret).dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string written = once.substr(1, once.size() - 2);
    // Written somewhere else as well (a name equal to it): nothing to tell.
    std::size_t count = 0;
    for (std::size_t at = dumped.find(written); at != std::string::npos; at = dumped.find(written, at + 1)) ++count;
    if (!Distinct(written, "") || count > 1) continue;
    FUZZ_CHECK(logged.find(written) == std::string::npos, "passphrase logged\npayload: {}\nlogged:  {}",
               Escaped(dumped), Escaped(logged));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brovik::fuzz::Input input(data, size);
  const std::string_view before = input.Field();
  const std::string_view body = input.Field();
  const std::string_view after = input.Field();
  const std::string_view passphrase = input.Field();
  const std::string_view payload = input.Rest();

  (void)RemovePrivateKey(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckKeyBlock(before, body, after);
  CheckPassphrase(before, passphrase, after);
  CheckPayload(payload);
  return 0;
}
