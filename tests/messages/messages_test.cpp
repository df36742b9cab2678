// The service records on the wire (keys, order, members left out) and the
// diagnostic message log (masking of keys and passphrases).
#include <gtest/gtest.h>

#include <cstdlib>

#include "messages/messages.hpp"
#include "support.hpp"
#include "utils/log.hpp"

namespace brovik::messages {
namespace {

const std::string kKeyBody = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gunVTLw";

std::string Pem(const std::string& label, const std::string& nl = "\n") {
  return "-----BEGIN " + label + "PRIVATE KEY-----" + nl + kKeyBody + nl + "-----END " + label + "PRIVATE KEY-----";
}

TEST(Records, WireForm) {
  RunTest bare;
  bare.Code = "print(1)";
  EXPECT_EQ(utils::EncodeJSON(bare), R"j({"code":"print(1)","constraints":{}})j");
  RunTest full{"x", Constraints{"tizen", "Samsung", "QN90", "2023", "tv"}, "b1"};
  EXPECT_EQ(utils::EncodeJSON(full),
            R"({"code":"x","constraints":{"platform_key":"tizen","make":"Samsung","model":"QN90","year":"2023",)"
            R"("device_type":"tv"},"build_id":"b1"})");
  EXPECT_EQ(utils::EncodeJSON(Session{}),
            R"({"id":"","device":{"name":"","platform":"","sidecar_ip":"","device_ip":"","connected_at":"",)"
            R"("mode":"","device_private_key":"","device_passphrase":"","private_key":""}})");
  EXPECT_EQ(utils::EncodeJSON(SessionConnected{"s1"}), R"({"session_id":"s1"})");
  EXPECT_EQ(utils::EncodeJSON(UploadBuild{"b", "s"}), R"({"build_id":"b","session_id":"s"})");
  RequestUploadURL req;
  req.Metadata = nlohmann::ordered_json{{"name", "app.apk"}, {"size", 3}};
  EXPECT_EQ(utils::EncodeJSON(req), R"({"metadata":{"name":"app.apk","size":3}})");
}

TEST(Records, DeviceTextFormHidesKeys) {
  Device d{"TV", "tizen", "10.0.0.2", "192.168.1.9", "2026-01-01T10:00:00Z", "active", Pem("RSA "), "hunter2", Pem("")};
  const std::string want =
      "{Name: TV, Platform: tizen, SidecarIP: 10.0.0.2, DeviceIP: 192.168.1.9, ConnectedAt: 2026-01-01T10:00:00Z, "
      "Mode: active, PrePairedPriveKey: REDACTED, PrivateKey: REDACTED}";
  EXPECT_EQ(d.String(), want);
  const std::string nested = utils::DebugString(Session{"s1", d});
  EXPECT_EQ(nested, "{ID:s1 Device:" + want + "}");
  EXPECT_EQ(nested.find("hunter2"), std::string::npos);
}

TEST(RemovePrivateKey, MasksEveryKeyBlock) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a\n" + Pem("RSA ") + "\nb", "a\n********b"},
      {Pem(""), "********"},
      {Pem("OPENSSH ") + "\n\n", "********\n"},
      {Pem("EC "), "********"},
      {Pem("ENCRYPTED "), "********"},
      {Pem("DSA "), "********"},
      // Written inside JSON text: "\n" as two characters.
      {R"({"k":")" + Pem("RSA ", "\\n") + R"(\n","n":1})", R"({"k":"********\n","n":1})"},
      // To the nearest end marker, whatever its label.
      {Pem("RSA ").substr(0, 70) + "\n-----END OPENSSH PRIVATE KEY-----x", "********x"},
      // A key cut short is masked to the end.
      {"x " + Pem("").substr(0, 60), "x ********"},
      {"-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
      {"two " + Pem("") + " and " + Pem("EC "), "two ******** and ********"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemovePrivateKey(c.in), c.want) << c.in;
}

TEST(RemovePrivateKey, MasksPassphrases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"device_passphrase":"hunter2","mode":"x"})", R"({"device_passphrase":"********","mode":"x"})"},
      {"{\n  \"device_passphrase\": \"a \\\"quoted\\\" one\",\n  \"b\": 1\n}",
       "{\n  \"device_passphrase\": \"********\",\n  \"b\": 1\n}"},
      {R"({"Device_Passphrase":"p"})", R"({"Device_Passphrase":"********"})"},
      {R"({"device_passphrase":""})", R"({"device_passphrase":"********"})"},
      {R"({"device_passphrase":12345})", R"({"device_passphrase":********})"},
      // JSON written inside a JSON string.
      {R"({"raw":"{\"device_passphrase\":\"p\\\"w\",\"x\":1}"})", R"({"raw":"{\"device_passphrase\":\"********\",\"x\":1}"})"},
      // A name whose text looks like a member written inside it: its mask
      // ends with the name, and the real member is masked in its turn.
      {R"({"name":"x \"device_passphrase\": \"y","device_passphrase":"a \"b\" c"})",
       R"({"name":"x \"device_passphrase\": \"********","device_passphrase":"********"})"},
      {"no passphrase here", "no passphrase here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemovePrivateKey(c.in), c.want) << c.in;
}

struct Blank {};
struct Tick {};

TEST(PrettyString, JsonIndentedOrDebugFormAndMasked) {
  EXPECT_EQ(PrettyString(RunTestResponse{"queued"}), R"({"message":"queued"})");
  TestCasesEvent big;
  big.SessionID = "run-1";
  big.Tests = {TestCase{"t1", "run-1", {"Home screen", "loads"}}, TestCase{"t2", "run-1", {"Player", "plays"}}};
  const std::string indented = PrettyString(big);
  EXPECT_TRUE(indented.starts_with("{\n  \"session_id\": \"run-1\",\n  \"tests\": [\n")) << indented;
  Session s{"s1", Device{"TV", "tizen", "", "", "", "", Pem("RSA "), "hunter2", Pem("OPENSSH ")}};
  const std::string shown = PrettyString(s);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kKeyBody.substr(0, 20)), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"device_private_key\": \"********\""), std::string::npos) << shown;
  // Encodes to "{}": the debug form in brackets.
  EXPECT_EQ(PrettyString(base::Error("boom")), "[boom]");
  RegisterKind<Blank>("test.Blank");
  EXPECT_EQ(PrettyString(Blank{}), "[{}]");
}

TEST(LogMsg, WritesOneMaskedLineAndSkipsTicks) {
  test::TempDir home;
  setenv("HOME", home.Path().c_str(), 1);
  utils::EnableFileLogger();
  RegisterKind<Tick>("test.Tick", /*tick=*/true);
  LogMsg(std::any(Tick{}));
  LogMsg(std::any(RunTestResponse{"queued"}));
  LogMsg(std::any(Session{"s9", Device{"TV", "", "", "", "", "", Pem(""), "hunter2", ""}}));
  utils::ReleaseFileLogger();
  const std::string log = test::ReadFile(home / ".brovik/logs/brovik.log");
  EXPECT_NE(log.find("🛰️ Msg[messages.RunTestResponse]: {\"message\":\"queued\"}\n"), std::string::npos) << log;
  EXPECT_NE(log.find("🛰️ Msg[messages.Session]: {\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("test.Tick"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKeyBody.substr(0, 20)), std::string::npos) << log;
}

}  // namespace
}  // namespace brovik::messages
