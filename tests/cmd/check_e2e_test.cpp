// brovik check.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "service_support.hpp"

namespace brovik::test {
namespace {

using nlohmann::json;

void Script(const TempDir& home, const std::string& body) {
  // The script lives at the fixed place check runs it from, starts with a bash shebang, and is
  // made executable.
  WriteFile(home / ".brovik/bin/check.sh", "#!/bin/bash\n" + body, 0755);
}

// A home with a stored key, as `brovik auth` leaves it.
void StoreKey(const TempDir& home) { WriteFile(ApiKeyPath(home), std::string(kGoodKey) + "\n", 0600); }

RunResult Check(const TempDir& home, const std::string& answer, RunOptions options = {}) {
  // The answer to the confirmation question arrives on standard input.
  options.input = answer;
  return Brovik(home, {"check"}, options);
}

constexpr const char* kQuestion = "This will upload diagnostic data to Brovik. Continue? (yes/no)\n";

TEST(Check, RunsTheScriptAndUploadsWhatItPrinted) {
  Labsim lab;
  TempDir home;
  WriteFile(ApiKeyPath(home), std::string(kGoodKey) + "\n", 0600);
  // Colour sequences spelled as the text \033, on both streams.
  // (The pauses fix the order between the two streams.)
  Script(home, R"(echo 'checking \033[32mnetwork\033[0m'; sleep 0.2
echo 'problem: \033[31mnone\033[0m' >&2; sleep 0.2
echo done)");
  // Blanks around "yes" are accepted.
  auto r = Check(home, "  yes \n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The text \033 printed by the script becomes a real escape byte, and standard error is merged
  // into the same capture that is shown and uploaded.
  const std::string expected_capture =
      "checking \x1b[32mnetwork\x1b[0m\nproblem: \x1b[31mnone\x1b[0m\ndone\n";
  EXPECT_EQ(r.out, std::string(kQuestion) + expected_capture +
                       "Uploading data to Brovik...\nData uploaded successfully.\n");
  const auto seen = lab.Requests("/api/diagnostics");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
  // The key travels in the body next to the capture, and the body ends with a line break.
  EXPECT_EQ(seen[0]["body"], json({{"api_key", kGoodKey}, {"text", expected_capture}}).dump() + "\n");
  // The body starts with {" so a key placed first begins at offset 2.
  EXPECT_EQ(seen[0]["body"].get<std::string>().find("api_key"), 2u) << "api_key comes first";
  EXPECT_EQ(LogText(home).find(kGoodKey), std::string::npos) << "the key reached the log";
  // Neither check nor logs nor auth passes the access gate.
  RunOptions brief;
  // The timeout bounds the logs run, whose result is not checked.
  brief.timeout = std::chrono::milliseconds(500);
  Brovik(home, {"logs"}, brief);
  Brovik(home, {"auth", kGoodKey});
  // No version manifest was requested, so none of check, logs or auth went through the access
  // gate.
  EXPECT_TRUE(lab.Requests("/cli/version.json").empty());
}

TEST(Check, AnythingButYesAborts) {
  Labsim lab;
  TempDir home;
  StoreKey(home);
  Script(home, "echo ran\n");
  // Only "yes" counts, so "y", other capitalisations, blank input and "yes please" all abort with
  // status 0 and run nothing.
  for (const char* answer : {"y\n", "Yes\n", "YES\n", "no\n", "", "\n", "yes please\n"}) {
    auto r = Check(home, answer);
    EXPECT_EQ(r.exit_code, 0) << answer;
    EXPECT_EQ(r.out, std::string(kQuestion) + "Aborting check.\n") << answer;
  }
  // The answer may end without a line break.
  EXPECT_NE(Check(home, "yes").out.find("ran\n"), std::string::npos);
  // Only the final "yes" ran the script, so exactly one upload happened.
  EXPECT_EQ(lab.Requests("/api/diagnostics").size(), 1u);
}

TEST(Check, ScriptFailuresStillUploadTheCapture) {
  Labsim lab;
  TempDir home;
  StoreKey(home);
  Script(home, "echo partial; exit 3\n");
  auto failed = Check(home, "yes\n");
  // A failing script still ends with status 0; the failure is reported and the partial capture is
  // uploaded.
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_EQ(failed.out, std::string(kQuestion) +
                            "partial\nCommand execution failed: exit status 3\nUploading data to Brovik...\n"
                            "Data uploaded successfully.\n");
  EXPECT_EQ(lab.Requests("/api/diagnostics").size(), 1u);

  Script(home, "kill -KILL $$\n");
  // A script killed by a signal is reported by the signal name.
  EXPECT_NE(Check(home, "yes\n").out.find("Command execution failed: signal: killed\n"), std::string::npos);

  // Silence: nothing to upload, not even the notice.
  lab.ClearRequests();
  Script(home, "exit 0\n");
  // An empty capture prints nothing after the question and uploads nothing.
  EXPECT_EQ(Check(home, "yes\n").out, kQuestion);
  EXPECT_TRUE(lab.Requests("/api/diagnostics").empty());
}

TEST(Check, NoKeyOrNoUsableScriptEndsWithStatusOneAndSendsNothing) {
  Labsim lab;
  TempDir home;
  Script(home, "echo ran\n");
  // No key: said first, before the question and before anything runs.
  auto no_key = Check(home, "yes\n");
  EXPECT_EQ(no_key.exit_code, 1);
  // Without a key, check stops before asking and before running the script.
  EXPECT_TRUE(no_key.out.starts_with("No API key is set, run `brovik auth` for instructions\n")) << no_key.out;
  EXPECT_EQ(no_key.out.find("ran"), std::string::npos);

  StoreKey(home);
  const std::string script = home / ".brovik/bin/check.sh";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string says;
  };
  // In the second case a folder replaces the script; the rmdir after each case removes it again.
  const std::vector<Case> cases = {
      {"missing", [&] { ::unlink(script.c_str()); }, "the diagnostics script " + script + " is missing"},
      {"a folder", [&] { ::mkdir(script.c_str(), 0755); }, "the diagnostics script " + script + " is not a file"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = Check(home, "yes\n");
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(BoxText(r.out), "🚨 ERROR: " + c.says) << c.name << r.out;
    ::rmdir(script.c_str());
  }
  EXPECT_TRUE(lab.Requests("/api/diagnostics").empty());
}

TEST(Check, ScriptReadsNothingAndBashMustBeFound) {
  Labsim lab;
  TempDir home;
  StoreKey(home);
  Script(home, "if read -r line; then echo \"got $line\"; else echo 'stdin empty'; fi\n");
  // The script gets no standard input, so text typed ahead after "yes" never reaches it.
  EXPECT_NE(Check(home, "yes\nsecret typed ahead\n").out.find("stdin empty\n"), std::string::npos);

  RunOptions no_bash;
  // With PATH pointing only at the home folder, bash cannot be found; the question has been asked
  // already, and the status is 1.
  no_bash.env["PATH"] = home.Path();
  auto r = Check(home, "yes\n", no_bash);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, std::string(kQuestion) +
                       "Failed to start command: exec: \"bash\": executable file not found in $PATH\n");
}

TEST(Check, AnUploadTheServiceDidNotTakeEndsWithStatusOne) {
  // A 500 reply with an HTML body makes the upload fail, and the status is 1.
  Labsim lab(R"({"http": {"diagnostics": {"status": 500, "raw": "<html>boom</html>"}}})");
  TempDir home;
  StoreKey(home);
  Script(home, "echo hi\n");
  auto refused = Check(home, "yes\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.out.ends_with(
      "Uploading data to Brovik...\nFailed to upload data: the service answered 500 Internal Server Error\n"))
      << refused.out;
  // A dropped connection is reported by the request line followed by the transport error.
  lab.SetScenario(R"({"http": {"diagnostics": {"drop": true}}})");
  auto r = Check(home, "yes\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Uploading data to Brovik...\nFailed to upload data: POST http://localhost:4000/api/diagnostics: "),
            std::string::npos)
      << r.out;
}

TEST(Check, EscapeTextSplitAcrossWritesIsStillTurned) {
  Labsim lab;
  TempDir home;
  StoreKey(home);
  // Each printf reaches the pipe as its own chunk.
  Script(home, R"(printf '%s' 'a\'; sleep 0.3; printf '%s' '03'; sleep 0.3; printf '%s\n' '3[1mB\033[0m \0 \\'
printf '%s' 'end\0'
)");
  auto r = Check(home, "yes\n");
  // Only \033 is turned into an escape byte; "\0" and "\\" stay as typed, as does the trailing
  // "\0" that arrives without a line break.
  const std::string capture = "a\x1b[1mB\x1b[0m \\0 \\\\\nend\\0";
  EXPECT_EQ(r.out, std::string(kQuestion) + capture + "Uploading data to Brovik...\nData uploaded successfully.\n");
  const auto seen = lab.Requests("/api/diagnostics");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["text"], capture);
}

TEST(Check, BothStreamsInterleaveWholeChunks) {
  Labsim lab;
  TempDir home;
  StoreKey(home);
  // Two hundred pairs of lines alternate between the streams, enough to interleave many chunks.
  Script(home, R"(for i in $(seq 1 200); do echo "out line $i"; echo "err line $i" >&2; done)");
  auto r = Check(home, "yes\n");
  const auto seen = lab.Requests("/api/diagnostics");
  ASSERT_EQ(seen.size(), 1u);
  const std::string text = json::parse(seen[0]["body"].get<std::string>())["text"];
  // The shown output contains the uploaded capture as one run, so both hold the same chunks in the
  // same order.
  EXPECT_NE(r.out.find(text), std::string::npos) << "the capture is what was shown, in the same order";
  for (int i = 1; i <= 200; ++i) {
    EXPECT_NE(text.find("out line " + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_NE(text.find("err line " + std::to_string(i) + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace brovik::test
