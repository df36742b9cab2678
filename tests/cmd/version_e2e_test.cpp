// brovik upgrade and brovik dist against the lab simulator.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service_support.hpp"

namespace brovik::test {
namespace {

// Text printed after the version lines by a successful `upgrade`, and after the error line when
// the check fails.
constexpr const char* kInstructions =
    "\nPlease run the following command:\n\n/bin/bash -c \"$(curl -fsSL https://brovik.example/install.sh)\"\n\n"
    "to upgrade to the latest version.\n\nFor a detailed changelog, visit: "
    "https://docs.brovik.example/platform/cli/changelog\n";

// Builds a simulator scenario whose manifest endpoint serves JSON with the given latest and
// minimum versions; the local build reports 0.1.26 throughout.
std::string Manifest(const std::string& latest, const std::string& minimum = ">= 0.1.0") {
  return R"({"http": {"manifest": {"json": {"current_cli_version": ")" + latest +
         R"(", "minimum_required_version": ")" + minimum + R"("}}}})";
}

TEST(Upgrade, ShowsBothVersionsAndTheInstructions) {
  Labsim lab(Manifest("v0.2"));
  TempDir home;
  auto r = Brovik(home, {"upgrade"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string("Local version:            v0.1.26\nLatest available version: vv0.2\n") + kInstructions);
}

TEST(Upgrade, NeverFails) {
  Labsim lab;
  // The four manifests fail in turn: a dropped connection, a non-JSON body, an unparsable latest
  // version, and a minimum the local 0.1.26 does not meet.
  for (const char* manifest : {R"({"drop": true})", R"({"raw": "<html>"})",
                               R"({"json": {"current_cli_version": "x", "minimum_required_version": ">= 0.1.0"}})",
                               R"({"json": {"current_cli_version": "0.1.26", "minimum_required_version": ">= 9"}})"}) {
    lab.SetScenario(R"({"http": {"manifest": )" + std::string(manifest) + "}}");
    TempDir home;
    auto r = Brovik(home, {"upgrade"});
    EXPECT_EQ(r.exit_code, 0) << manifest;
    // Only the last manifest parses, so only there does `upgrade` print the versions instead of
    // the error line.
    if (std::string(manifest).find(">= 9") != std::string::npos) {
      EXPECT_TRUE(r.out.starts_with("Local version:")) << "a minimum not met does not stop upgrade";
    } else {
      EXPECT_EQ(r.out, std::string("Error checking CLI version\n") + kInstructions) << manifest;
    }
  }
}

TEST(Dist, WritesTheManifestWhenNewerThanThePublishedOne) {
  Labsim lab(Manifest("0.1.9"));
  TempDir home;
  // A longer file already in place shows that the write replaces the whole content, since leftover
  // bytes would break the exact match below.
  WriteFile(home / "version.json", std::string(200, 'x'));
  auto r = Brovik(home, {"dist"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(home / "version.json"),
            "{\n  \"current_cli_version\": \"0.1.26\",\n  \"minimum_required_version\": \">= 0.1.0\"\n}\n");
  // A new file gets 0777 before the file-creation mask.
  ::unlink((home / "version.json").c_str());
  r = Brovik(home, {"dist"});
  ASSERT_EQ(r.exit_code, 0);
  // umask cannot be read without setting it, so it is set to 0 and restored at once to learn the
  // mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(FileMode(home / "version.json"), static_cast<int>(0777 & ~mask));
}

TEST(Dist, RefusesWhenNotNewer) {
  Labsim lab;
  // Equal as written, equal under a "v" prefix and a build suffix, and greater: each is refused
  // with exit 1, stderr only, and no file written.
  for (const char* latest : {"0.1.26", "v0.1.26+build", "1.0"}) {
    lab.SetScenario(Manifest(latest));
    TempDir home;
    auto r = Brovik(home, {"dist"});
    EXPECT_EQ(r.exit_code, 1) << latest;
    EXPECT_EQ(r.out, "") << "no error box";
    EXPECT_EQ(r.err,
              "Error: could not create release, current version is not greater than the latest published version\n");
    EXPECT_FALSE(Exists(home / "version.json"));
  }
}

TEST(Dist, FailsWhenTheManifestOrTheFileFails) {
  // A body that is not JSON makes the manifest fetch fail; the parse detail appears only in the
  // error box on stdout.
  Labsim lab(R"({"http": {"manifest": {"raw": "oops"}}})");
  TempDir home;
  auto r = Brovik(home, {"dist"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: could not get CLI version\n")) << r.err;
  EXPECT_NE(BoxText(r.out).find("error parsing JSON"), std::string::npos) << r.out;

  lab.SetScenario(Manifest("0.1.0"));
  ::mkdir((home / "version.json").c_str(), 0755);
  r = Brovik(home, {"dist"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("open version.json: Is a directory"), std::string::npos) << r.err;
}

// The error box shows the program's own text as written; what it quotes of
// the service was made safe where it came in.
TEST(ErrorBox, ServiceTextInAnErrorReachesTheTerminalMadeSafe) {
  // The latest version carries escape and bell characters as JSON escapes; both commands reach the
  // version check and quote it in their error box.
  Labsim lab(Manifest("\\u001b]0;owned\\u0007\\u001b[2J9"));
  TempDir home;
  WriteFile(home / "main.lua", "-- a script\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"dist"}, {"test", "main.lua"}}) {
    auto r = Brovik(home, args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;
    // The control characters reach the box as visible symbols, never as raw bytes.
    EXPECT_NE(BoxText(r.out).find("Malformed version: ␛]0;owned␇␛[2J9"), std::string::npos) << r.out;
  }
}

// `dist` appears nowhere in the help text, while `upgrade` is listed with its summary.
TEST(Dist, IsHiddenFromHelp) {
  TempDir home;
  auto r = Brovik(home, {"--help"});
  EXPECT_EQ(r.out.find("dist"), std::string::npos);
  EXPECT_NE(r.out.find("upgrade     Upgrade Brovik CLI to the latest version"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace brovik::test
