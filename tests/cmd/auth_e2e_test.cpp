// brovik auth against the lab simulator.
#include <gtest/gtest.h>

#include "service_support.hpp"

namespace brovik::test {
namespace {

std::string Scenario(const std::string& keys) { return R"({"http": {"keys": )" + keys + "}}"; }

TEST(Auth, StoresExactlyTheValidKeyWithOwnerOnlyAccess) {
  Labsim lab(Scenario(std::string(R"({"valid": [")") + kGoodKey + R"("]})"));
  TempDir home;
  const std::string typed = std::string(kGoodKey) + " ";
  auto r = Brovik(home, {"auth", typed});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Successfully authenticated with brovik\n");
  EXPECT_EQ(ReadFile(ApiKeyPath(home)), typed) << "stored as typed, blank included, no line break";
  EXPECT_EQ(FileMode(ApiKeyPath(home)), 0600);
  const auto seen = lab.Requests("/keys/validate");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], "{\"key\":\"" + typed + "\"}\n");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));

  // The alias, and a wider file left by something else: the new key replaces
  // it and the file ends up owner-only.
  WriteFile(ApiKeyPath(home), "an older and much longer key text", 0644);
  r = Brovik(home, {"a", kGoodKey});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(ApiKeyPath(home)), kGoodKey);
  EXPECT_EQ(FileMode(ApiKeyPath(home)), 0600);
  EXPECT_NE(LogText(home).find("/keys/validate"), std::string::npos) << "requests are logged";
  EXPECT_EQ(LogText(home).find(kGoodKey), std::string::npos) << "the key reached the log";
}

TEST(Auth, InvalidKeyIsReportedAndNothingChanges) {
  Labsim lab(Scenario(R"({"valid": []})"));
  TempDir home;
  WriteFile(ApiKeyPath(home), "bk-previous", 0600);
  auto r = Brovik(home, {"auth", kGoodKey});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("Failed to authenticate. API key is invalid\n")) << r.out;
  EXPECT_EQ(BoxText(r.out), "🚨 ERROR: invalid api key");
  EXPECT_NE(r.err.find("brovik auth <key>"), std::string::npos) << "usage on standard error";
  EXPECT_EQ(ReadFile(ApiKeyPath(home)), "bk-previous");
  EXPECT_EQ(LogText(home).find(kGoodKey), std::string::npos) << "the key reached the log";
}

TEST(Auth, RepliesCountAsValidOnlyWithValidTrue) {
  struct Case {
    const char* keys;
    bool stored;
  };
  const Case cases[] = {
      {R"({"json": {"valid": true, "plan": "team", "VALID": true}})", true},
      {R"({"json": {"Valid": true}})", true},
      {R"({"json": {}})", false},
      {R"({"json": {"valid": null}})", false},
      {R"({"json": {"valid": false}, "status": 200})", false},
      {R"({"json": {"valid": true}, "status": 403})", true},
  };
  Labsim lab;
  for (const auto& c : cases) {
    lab.SetScenario(Scenario(c.keys));
    TempDir home;
    auto r = Brovik(home, {"auth", kGoodKey});
    EXPECT_EQ(r.exit_code, c.stored ? 0 : 1) << c.keys << "\n" << r.out;
    EXPECT_EQ(Exists(ApiKeyPath(home)), c.stored) << c.keys;
  }
}

TEST(Auth, BrokenRepliesAndNoServiceStoreNothing) {
  struct Case {
    const char* keys;
    const char* error;
  };
  const Case cases[] = {
      {R"({"raw": "<html><body>Bad gateway</body></html>", "status": 502})", "invalid JSON: parse error"},
      {R"({"raw": ""})", "unexpected end of JSON input"},
      {R"({"json": {"valid": "yes"}})", "json: cannot unmarshal string into field KeyInfo.valid of type bool"},
      {R"({"json": [true]})", "json: cannot unmarshal array into value of type KeyInfo"},
      {R"({"drop": true})", "POST http://localhost:4000/keys/validate:"},
  };
  Labsim lab;
  for (const auto& c : cases) {
    lab.SetScenario(Scenario(c.keys));
    TempDir home;
    auto r = Brovik(home, {"auth", kGoodKey});
    EXPECT_EQ(r.exit_code, 1) << c.keys;
    EXPECT_NE(BoxText(r.out).find(c.error), std::string::npos) << c.keys << "\n" << r.out;
    EXPECT_FALSE(Exists(ApiKeyPath(home))) << c.keys;
  }
}

TEST(Auth, NeedsExactlyOneArgumentAndAService) {
  TempDir home;
  auto none = Brovik(home, {"auth"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(BoxText(none.out), "🚨 ERROR: accepts 1 arg(s), received 0");
  // Nothing listens on port 4000 in this test's network.
  auto r = Brovik(home, {"auth", kGoodKey});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(BoxText(r.out).find("POST http://localhost:4000/keys/validate: "), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(ApiKeyPath(home)));
}

TEST(Auth, FailsWithoutTheProgramDirectoryWhenLoggingToStandardOutput) {
  Labsim lab(Scenario(std::string(R"({"valid": [")") + kGoodKey + R"("]})"));
  TempDir home;
  RunOptions options;
  options.env["BROVIK_LOGGING"] = "stdout";
  auto r = Brovik(home, {"auth", kGoodKey}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(BoxText(r.out).find("open " + ApiKeyPath(home) + ": No such file or directory"), std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(home / ".brovik"));
}

}  // namespace
}  // namespace brovik::test
