// brovik auth against the lab simulator.
#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "service_support.hpp"

namespace brovik::test {
namespace {

// Wraps the key settings of the simulator under "http"; for example, Scenario("{}") gives {"http":
// {"keys": {}}}.
std::string Scenario(const std::string& keys) { return R"({"http": {"keys": )" + keys + "}}"; }

TEST(Auth, StoresExactlyTheValidKeyWithOwnerOnlyAccess) {
  // Only kGoodKey is on the simulator's valid list.
  Labsim lab(Scenario(std::string(R"({"valid": [")") + kGoodKey + R"("]})"));
  TempDir home;
  // The trailing blank checks that the key is neither trimmed before it is sent nor before it is
  // stored.
  const std::string typed = std::string(kGoodKey) + " ";
  auto r = Brovik(home, {"auth", typed});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Successfully authenticated with brovik\n");
  // The file holds exactly what was typed, with no line break added.
  EXPECT_EQ(ReadFile(ApiKeyPath(home)), typed) << "stored as typed, blank included, no line break";
  EXPECT_EQ(FileMode(ApiKeyPath(home)), 0600);
  const auto seen = lab.Requests("/keys/validate");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  // The key travels only in the JSON body, which ends with a line break.
  EXPECT_EQ(seen[0]["body"], "{\"key\":\"" + typed + "\"}\n");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // Validation sends no bearer header; the key goes in the body.
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));

  // The alias, and a wider file left by something else: the new key replaces
  // it and the file ends up owner-only.
  WriteFile(ApiKeyPath(home), "an older and much longer key text", 0644);
  // "a" is an alias of auth.
  r = Brovik(home, {"a", kGoodKey});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The old text was longer than the new key, so an equal result shows the file was truncated, not
  // overwritten in place.
  EXPECT_EQ(ReadFile(ApiKeyPath(home)), kGoodKey);
  EXPECT_EQ(FileMode(ApiKeyPath(home)), 0600);
  EXPECT_NE(LogText(home).find("/keys/validate"), std::string::npos) << "requests are logged";
  // Requests are logged, yet the key itself never appears in the log.
  EXPECT_EQ(LogText(home).find(kGoodKey), std::string::npos) << "the key reached the log";
}

TEST(Auth, InvalidKeyIsReportedAndNothingChanges) {
  // An empty valid list makes the simulator refuse every key.
  Labsim lab(Scenario(R"({"valid": []})"));
  TempDir home;
  WriteFile(ApiKeyPath(home), "bk-previous", 0600);
  auto r = Brovik(home, {"auth", kGoodKey});
  EXPECT_EQ(r.exit_code, 1);
  // The plain failure line comes first, followed by the error box that BoxText extracts.
  EXPECT_TRUE(r.out.starts_with("Failed to authenticate. API key is invalid\n")) << r.out;
  EXPECT_EQ(BoxText(r.out), "🚨 ERROR: invalid api key");
  EXPECT_NE(r.err.find("brovik auth <key>"), std::string::npos) << "usage on standard error";
  // A refused key leaves the earlier stored key untouched.
  EXPECT_EQ(ReadFile(ApiKeyPath(home)), "bk-previous");
  EXPECT_EQ(LogText(home).find(kGoodKey), std::string::npos) << "the key reached the log";
}

TEST(Auth, RepliesCountAsValidOnlyWithValidTrue) {
  struct Case {
    const char* keys;
    bool stored;
  };
  // Only a true "valid" field decides: "Valid" in another case still counts, while a missing, null
  // or false field does not. A 403 status with valid true is still stored, so the HTTP status is
  // not what decides.
  const Case cases[] = {
      {R"({"json": {"valid": true, "plan": "team", "VALID": true}})", true},
      {R"({"json": {"Valid": true}})", true},
      {R"({"json": {}})", false},
      {R"({"json": {"valid": null}})", false},
      {R"({"json": {"valid": false}, "status": 200})", false},
      {R"({"json": {"valid": true}, "status": 403})", true},
  };
  // One simulator serves all cases; only its scenario changes, and each case gets a fresh home so
  // no key file carries over.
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
  // Each broken reply must be named in the error box. A dropped connection shows as the request
  // line "POST <url>:" followed by the transport error.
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

TEST(Auth, WithoutAKeySaysWhereOneComesFromAndNeedsAService) {
  TempDir home;
  // What the access gate's "run `brovik auth` for instructions" promises;
  // nothing was signed in, so the status is 1 (a CI line `brovik auth $KEY`
  // with the variable unset must not pass).
  auto none = Brovik(home, {"auth"});
  // Status 1 with nothing on standard error: the instructions go to standard output.
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "");
  // The instructions name where to get a key, each way to pass one, and the path where it would be
  // stored.
  for (const std::string& line : {std::string("https://brovik.example"), std::string("brovik auth <key>"),
                                  std::string("brovik auth -"), std::string("BROVIK_API_KEY=<key>"), ApiKeyPath(home)})
    EXPECT_NE(none.out.find(line), std::string::npos) << line << " in\n" << none.out;
  // The instructions are printed once, with no error box.
  EXPECT_EQ(none.out.find("ERROR"), std::string::npos) << "said once, without an error box";
  auto two = Brovik(home, {"auth", "a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  // More than one argument is refused with a count of what was received.
  EXPECT_EQ(BoxText(two.out), "🚨 ERROR: accepts 1 arg(s), received 2");
  // Nothing listens on port 4000 in this test's network.
  auto r = Brovik(home, {"auth", kGoodKey});
  EXPECT_EQ(r.exit_code, 1);
  // The missing service shows as the request line followed by the transport error.
  EXPECT_NE(BoxText(r.out).find("POST http://localhost:4000/keys/validate: "), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(ApiKeyPath(home)));
}

// `brovik auth -`: the key from standard input, one line, never on a command
// line; stored as `auth <key>` stores it.
TEST(Auth, ReadsTheKeyFromStandardInput) {
  // Keys read from standard input are validated against the same simulator list as keys given as
  // arguments.
  Labsim lab(Scenario(std::string(R"({"valid": [")") + kGoodKey + R"("]})"));
  struct Case {
    std::string input;
    bool stored;
    std::string says;  // in the error box when not stored
  };
  // Only the first line counts: a CRLF ending is stripped and later lines are ignored. An empty
  // first line means no key, even if one follows. 5000 characters exceed the 4096 limit. A
  // well-formed but unlisted key is refused by the service.
  const Case cases[] = {
      {std::string(kGoodKey) + "\n", true, ""},
      {std::string(kGoodKey) + "\r\nthe rest is not read\n", true, ""},
      {kGoodKey, true, ""},  // no line break at the end
      {"", false, "no key on standard input"},
      {"\n" + std::string(kGoodKey) + "\n", false, "no key on standard input"},
      {std::string(5000, 'k'), false, "longer than 4096 characters"},
      {"bk-someone-else-0123456789abcdefgh\n", false, "invalid api key"},
  };
  for (const auto& c : cases) {
    TempDir home;
    // Requests are cleared per case, so at(0) below is this case's validation request.
    lab.ClearRequests();
    RunOptions options;
    options.input = c.input;
    auto r = Brovik(home, {"auth", "-"}, options);
    EXPECT_EQ(r.exit_code, c.stored ? 0 : 1) << c.input << r.out;
    EXPECT_EQ(Exists(ApiKeyPath(home)), c.stored) << c.input;
    if (c.stored) {
      EXPECT_EQ(ReadFile(ApiKeyPath(home)), kGoodKey);
      EXPECT_EQ(FileMode(ApiKeyPath(home)), 0600);
      // The key is sent without its line break, exactly as it is stored.
      EXPECT_EQ(lab.Requests("/keys/validate").at(0)["body"], "{\"key\":\"" + std::string(kGoodKey) + "\"}\n");
    } else {
      EXPECT_NE(BoxText(r.out).find(c.says), std::string::npos) << r.out;
    }
    EXPECT_EQ(LogText(home).find(kGoodKey), std::string::npos) << "the key reached the log";
  }
}

// BROVIK_API_KEY, set and not empty, is the key of every command, ahead of
// the stored one; it is checked as a stored key is, refused by its name, and
// never written anywhere.
TEST(Auth, TheKeyFromTheEnvironmentIsUsedCheckedAndNeverWritten) {
  // The manifest answers the access gate's version check; the screenshots endpoint accepts only
  // kGoodKey.
  const std::string manifest = R"({"json": {"current_cli_version": "0.1.26", "minimum_required_version": ">= 0.1.0"}})";
  Labsim lab(std::string(R"({"http": {"manifest": )") + manifest + R"(, "keys": {"valid": [")" + kGoodKey +
             R"("]}, "screenshots": {"require_key": ")" + kGoodKey + R"(", "sessions": {"s": []}}}})");
  const std::string wrong = "bk-wrong-0123456789abcdefghijkl";
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::vector<std::string> args;
    int exit_code;
    std::string says;  // in the error box
  };
  // The two first cases run the same command; they differ only in the key file the loop below
  // prepares.
  const std::vector<Case> cases = {
      {"no key file needed", kGoodKey, {"session", "download", "--id=s"}, 0, ""},
      {"ahead of the stored key", kGoodKey, {"session", "download", "--id=s"}, 0, ""},
      {"refused by the service", wrong, {"test", "main.lua"}, 1,
       "🚨 ERROR: the API key in BROVIK_API_KEY is invalid: the service refused it"},
      {"not of the key form", "bk-short", {"test", "main.lua"}, 1,
       "🚨 ERROR: the API key in BROVIK_API_KEY is invalid: it is not \"bk-\" followed by at least 24 letters, "
       "digits, \"_\" or \"-\""},
      {"not of the key form, without the gate", "not a key", {"upload", "app.apk"}, 1,
       "🚨 ERROR: the API key in BROVIK_API_KEY is invalid: it is not \"bk-\" followed by at least 24 letters, "
       "digits, \"_\" or \"-\""},
      {"empty: the stored key", "", {"session", "download", "--id=s"}, 0, ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    WriteFile(home / "main.lua", "-- a script\n");
    WriteFile(home / "app.apk", "a build");
    // The first case has no key file at all. The second stores the wrong key, so success proves
    // the environment key is used ahead of it.
    if (c.name != "no key file needed") {
      ::mkdir((home / ".brovik").c_str(), 0755);
      WriteFile(ApiKeyPath(home), c.name == "ahead of the stored key" ? wrong : kGoodKey, 0600);
    }
    // A snapshot of the key file, compared at the end to show the command wrote nothing to it.
    const std::string stored = Exists(ApiKeyPath(home)) ? ReadFile(ApiKeyPath(home)) : "";
    lab.ClearRequests();
    RunOptions options;
    options.env["BROVIK_API_KEY"] = c.env;
    auto r = Brovik(home, c.args, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
    if (!c.says.empty()) {
      EXPECT_EQ(BoxText(r.out), c.says) << c.name;
      EXPECT_EQ(r.out.find("No API key is set"), std::string::npos) << c.name;
    }
    // An empty BROVIK_API_KEY counts as unset, so the stored kGoodKey is what gets sent.
    const std::string sent = c.env && !c.env->empty() ? *c.env : kGoodKey;
    // The key form is "bk-" plus at least 24 characters, so 27 or more. "bk-short" has 8 and
    // fails, while wrong has 31 and passes.
    const bool well_formed = sent.size() > 26;
    // Only the test command validates the key with the service, and only when the key is well
    // formed; a malformed key is refused before anything is sent.
    EXPECT_EQ(lab.Requests("/keys/validate").size(), c.args[0] == "test" && well_formed ? 1u : 0u) << c.name;
    if (c.args[0] == "session") {
      // The download sends the chosen key as a bearer header.
      EXPECT_EQ(lab.Requests("/api/download/s/screenshots").at(0)["headers"]["authorization"], "Bearer " + sent);
    }
    if (c.env && !c.env->empty()) {
      EXPECT_EQ(LogText(home).find(*c.env), std::string::npos) << c.name << ": the key reached the log";
      EXPECT_EQ(r.out.find(*c.env), std::string::npos) << c.name << ": the key reached the terminal";
    }
    // The file is unchanged in every case, including when it did not exist.
    EXPECT_EQ(Exists(ApiKeyPath(home)) ? ReadFile(ApiKeyPath(home)) : "", stored) << c.name << ": the key file changed";
  }
}

// With logging going to standard output, no log file creates the program directory, and auth does
// not create it either, so opening the key file fails and the directory is still absent
// afterwards.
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
