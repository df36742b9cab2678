// The access gate as the root's pre-run hook, in a tree of stand-in commands,
// against the lab simulator.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "child.hpp"
#include "cmd/commands.hpp"
#include "service_support.hpp"
#include "utils/log.hpp"

namespace brovik::test {
namespace {

constexpr const char* kInstructions =
    "\nPlease run the following command:\n\n/bin/bash -c \"$(curl -fsSL https://brovik.example/install.sh)\"\n\n"
    "to upgrade to the latest version.\n\nFor a detailed changelog, visit: "
    "https://docs.brovik.example/platform/cli/changelog\n";

// Runs the command line in a child through a tree like the program's: a
// "dev" command with one argument, a "dev" group holding a sub-command, and
// commands of other groups. Prints "ran <name>" or "error: <text>".
ChildResult Gate(const TempDir& home, std::vector<std::string> args) {
  return RunInChild(
      [&] {
        (void)utils::EnableFileLogger();
        auto root = cmd::root();
        auto ran = [](cli::Command& c, const cli::Args&) -> base::Status {
          fmt::print("ran {}\n", c.Name());
          return {};
        };
        auto device = std::make_unique<cli::Command>("device <x>");
        device->group_id = "dev";
        device->args = cli::ExactArgs(1);
        device->run = ran;
        auto group = std::make_unique<cli::Command>("group");
        group->group_id = "dev";
        auto leaf = std::make_unique<cli::Command>("leaf");
        leaf->run = ran;
        group->AddCommand(std::move(leaf));
        auto info = std::make_unique<cli::Command>("about");
        info->group_id = "info";
        info->run = ran;
        auto plain = std::make_unique<cli::Command>("plain");
        plain->run = ran;
        root->AddCommand(std::move(device));
        root->AddCommand(std::move(group));
        root->AddCommand(std::move(info));
        root->AddCommand(std::move(plain));
        std::ostringstream usage;
        root->SetOutput(usage, usage);
        if (auto status = root->Execute(args); !status) fmt::print("error: {}\n", status.error().Text());
      },
      {.input = Stream::Null, .output = Stream::Pipe, .env = {{"HOME", home.Path()}, {"TERM", "xterm-256color"}}});
}

std::string ManifestScenario(const std::string& manifest, const std::string& extra = "") {
  return R"({"http": {"manifest": )" + manifest + R"(, "keys": {"valid": [")" + kGoodKey + R"("]})" + extra + "}}";
}

struct Case {
  const char* name;
  const char* manifest;
  const char* key;  // nullptr: no key file
  const char* out;
  bool validates;   // the key was sent to the service
};

TEST(AccessGate, RefusesOrAdmitsAsTheManifestAndKeyDecide) {
  const std::string min_not_met =
      std::string("Your CLI version does not meet the minimum required version: v>= 0.2.0\n") + kInstructions +
      "error: invalid minimum version\n";
  const Case cases[] = {
      {"admitted", R"({"json": {"current_cli_version": "0.1.26", "minimum_required_version": ">= 0.1.0"}})", kGoodKey,
       "ran device\n", true},
      {"minimum not met", R"({"json": {"current_cli_version": "0.2.0", "minimum_required_version": ">= 0.2.0"}})",
       kGoodKey, min_not_met.c_str(), false},
      {"update available", R"({"json": {"current_cli_version": "v0.2", "minimum_required_version": "~> 0.1.20"}})",
       kGoodKey, "A CLI update is available (v0.1.26 -> v0.2.0). Run brovik upgrade.\n\nran device\n", true},
      {"no key", R"({"json": {"current_cli_version": "0.1.26", "minimum_required_version": ">= 0.1.0"}})", nullptr,
       "No API key is set, run `brovik auth` for instructions\n\nerror: open {home}/.brovik/api_key.dev: No such "
       "file or directory\n",
       false},
      {"malformed key", R"({"json": {"current_cli_version": "0.1.26", "minimum_required_version": ">= 0.1.0"}})",
       "bk-short", "Your API key is invalid, run `brovik auth` for instructions\n\nerror: user was not authorized\n",
       false},
      {"invalid key", R"({"json": {"current_cli_version": "0.1.26", "minimum_required_version": ">= 0.1.0"}})",
       "bk-wellformed-but-unknown-0123456789",
       "Failed to authenticate. API key is invalid\n\nerror: invalid api key\n", true},
      {"manifest not JSON", R"({"raw": "<html>Not Found</html>", "status": 404})", kGoodKey,
       "Error checking CLI version\nerror: error parsing JSON: invalid JSON: parse error at line 1, column 1: syntax "
       "error while parsing value - invalid literal; last read: '<'\n",
       false},
      {"latest malformed", R"({"json": {"current_cli_version": "latest", "minimum_required_version": ">= 0.1.0"}})",
       kGoodKey, "Error checking CLI version\nerror: Malformed version: latest\n", false},
      {"minimum empty", R"({"json": {"current_cli_version": "0.1.26", "minimum_required_version": ""}})", kGoodKey,
       "Error checking CLI version\nerror: Malformed constraint: \n", false},
      {"minimum missing", R"({"json": {"current_cli_version": "0.1.26"}})", kGoodKey,
       "Error checking CLI version\nerror: Malformed constraint: \n", false},
  };
  Labsim lab;
  for (const auto& c : cases) {
    lab.SetScenario(ManifestScenario(c.manifest));
    lab.ClearRequests();
    TempDir home;
    if (c.key) WriteFile(ApiKeyPath(home), std::string(c.key) + "\n", 0600);
    auto r = Gate(home, {"device", "x"});
    std::string expected = c.out;
    if (auto at = expected.find("{home}"); at != std::string::npos) expected.replace(at, 6, home.Path());
    EXPECT_EQ(r.out, expected) << c.name;
    EXPECT_EQ(lab.Requests("/cli/version.json").size(), 1u) << c.name;
    EXPECT_EQ(lab.Requests("/keys/validate").size(), c.validates ? 1u : 0u) << c.name;
    if (c.key) {
      EXPECT_EQ(LogText(home).find(c.key), std::string::npos) << c.name << ": the key reached the log";
    }
  }
}

TEST(AccessGate, ServiceFailuresFailTheGate) {
  Labsim lab(ManifestScenario(R"({"drop": true})"));
  TempDir home;
  WriteFile(ApiKeyPath(home), kGoodKey, 0600);
  auto r = Gate(home, {"device", "x"});
  EXPECT_TRUE(r.out.starts_with("Error checking CLI version\nerror: error fetching remote version: GET "
                                "http://localhost:4000/cli/version.json: "))
      << r.out;
  // The key check failing in transport or decoding prints nothing of its own.
  for (const char* keys : {R"({"drop": true})", R"({"raw": "<html>"})"}) {
    lab.SetScenario(R"({"http": {"keys": )" + std::string(keys) + "}}");
    r = Gate(home, {"device", "x"});
    EXPECT_TRUE(r.out.starts_with("error: ")) << r.out;
    EXPECT_EQ(r.out.find("ran device"), std::string::npos);
  }
}

TEST(AccessGate, RunsOnlyForDevCommandsAndAfterTheArgumentCheck) {
  Labsim lab(ManifestScenario(R"({"json": {"current_cli_version": "0.1.26", "minimum_required_version": ">= 9"}})"));
  TempDir home;
  for (const char* name : {"leaf", "about", "plain"}) {
    std::vector<std::string> args = {name};
    if (std::string(name) == "leaf") args.insert(args.begin(), "group");
    EXPECT_EQ(Gate(home, args).out, std::string("ran ") + name + "\n");
  }
  EXPECT_EQ(Gate(home, {"device"}).out, "error: accepts 1 arg(s), received 0\n");
  EXPECT_EQ(Gate(home, {}).out.find("Error checking"), std::string::npos);
  EXPECT_TRUE(lab.Requests().empty()) << "no request was made";
  EXPECT_NE(Gate(home, {"device", "x"}).out.find("error: invalid minimum version"), std::string::npos);
}

}  // namespace
}  // namespace brovik::test
