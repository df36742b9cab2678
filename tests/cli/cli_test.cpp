/*
 * Tests a command-line parser built as a tree of Command objects, each with a usage line, aliases,
 * a help group, flags, an argument rule and hooks. Execute parses the words, finds the command
 * they name, then checks the flags and the argument rule, runs validate, then the root's
 * persistent pre-run hook, then run. A failure writes usage to the error stream and returns the
 * error, unless the error was already shown. Help and version output go to the normal stream. The
 * Tree fixture records each hook call in ran, so the tests can check which steps ran and in what
 * order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.hpp"

namespace brovik::cli {
namespace {

// A small tree shaped like the program's: groups, aliases, a hidden command,
// a command without group, a non-runnable parent and a root pre-run hook.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("tool");
  std::ostringstream out, err;
  std::vector<std::string> ran;

  Tree() {
    root->long_description = "This is tool.";
    root->version = "v1.2.3";
    root->run = [this](Command&, const Args&) -> base::Status { ran.push_back("root"); return {}; };
    // The hook is set on the root but receives whichever command is running, so its entry names
    // the leaf, for example "pre:test". It refuses a command in the dev group whose platform is
    // "deny".
    root->persistent_pre_run = [this](Command& c, const Args&) -> base::Status {
      ran.push_back("pre:" + c.Name());
      if (c.group_id == "dev" && c.GetString("platform") == "deny") return base::Fail("denied");
      return {};
    };
    root->AddGroup("auth", "Authentication");
    root->AddGroup("dev", "Development");
    root->AddGroup("info", "Info & Maintenance");
    // This is why help is listed under "Info & Maintenance" in the root's help.
    root->SetHelpCommandGroupID("info");

    // The first word of the usage string is the command's name; the whole string is shown on the
    // usage line.
    auto auth = std::make_unique<Command>("auth <key>");
    auth->aliases = {"a"};
    auth->group_id = "auth";
    auth->short_description = "Authenticate";
    auth->args = ExactArgs(1);
    auth->run = [this](Command&, const Args& a) -> base::Status { ran.push_back("auth:" + a[0]); return {}; };
    root->AddCommand(std::move(auth));

    auto test = std::make_unique<Command>("test [flags] <path/to/main.lua>");
    test->aliases = {"t"};
    test->group_id = "dev";
    test->short_description = "Run a test";
    test->example = "tool test x.lua";
    test->args = ExactArgs(1);
    // The arguments are the long name, the shorthand letter (0 means none), the default and the
    // description.
    test->AddStringFlag("platform", 0, "", "Platform to run on");
    test->AddUint16Flag("inspector-port", 'i', 9222, "Port to use for web inspector");
    test->AddStringFlag("ident", 'k', "~/.tool/id", "Path to the key");
    test->run = [this](Command& c, const Args& a) -> base::Status {
      ran.push_back("test:" + a[0] + ":" + c.GetString("platform") + ":" + std::to_string(c.GetUint16("inspector-port")) +
                    ":" + c.GetString("ident"));
      return {};
    };
    root->AddCommand(std::move(test));

    auto check = std::make_unique<Command>("check");
    check->group_id = "info";
    check->short_description = "Checks";
    check->run = [](Command&, const Args&) -> base::Status { return base::Fail("check failed"); };
    root->AddCommand(std::move(check));

    // With no group_id, upload is listed under "Additional Commands".
    auto upload = std::make_unique<Command>("upload [flags] <filepath>");
    upload->short_description = "Uploads";
    upload->args = ExactArgs(1);
    upload->run = [this](Command&, const Args&) -> base::Status { ran.push_back("upload"); return {}; };
    root->AddCommand(std::move(upload));

    auto dist = std::make_unique<Command>("dist");
    // A hidden command still runs, but help does not list it and unknown-name suggestions leave it
    // out.
    dist->hidden = true;
    dist->group_id = "info";
    dist->short_description = "INTERNAL";
    dist->run = [this](Command&, const Args&) -> base::Status { ran.push_back("dist"); return {}; };
    root->AddCommand(std::move(dist));

    // Session has no run of its own, so running it only shows its help.
    auto session = std::make_unique<Command>("session");
    session->group_id = "dev";
    session->short_description = "Session related commands";
    auto download = std::make_unique<Command>("download");
    download->short_description = "Download session screenshots";
    download->AddStringFlag("id", 0, "", "Session ID");
    download->run = [this](Command& c, const Args&) -> base::Status { ran.push_back("download:" + c.GetString("id")); return {}; };
    session->AddCommand(std::move(download));
    root->AddCommand(std::move(session));

    root->SetOutput(out, err);
  }

  base::Status Run(std::vector<std::string> args) { return root->Execute(args); }
};

TEST(Cli, RunsCommandsByNameAndAlias) {
  Tree t;
  ASSERT_TRUE(t.Run({"a", "bk-key"}));
  ASSERT_TRUE(t.Run({"test", "--platform=tizen", "main.lua", "-i", "9333"}));
  // "-i9444" gives a shorthand flag with its value attached; an "=" after a long name does the
  // same.
  ASSERT_TRUE(t.Run({"t", "--platform", "roku", "-i9444", "--ident=/k", "x.lua"}));
  // Download sets no argument rule, so the extra word "extra" is accepted.
  ASSERT_TRUE(t.Run({"session", "download", "--id", "s1", "extra"}));
  ASSERT_TRUE(t.Run({"dist"}));
  // The ident default "~/.tool/id" comes through as written, without the tilde expanded.
  EXPECT_EQ(t.ran, (std::vector<std::string>{"pre:auth", "auth:bk-key", "pre:test", "test:main.lua:tizen:9333:~/.tool/id",
                                             "pre:test", "test:x.lua:roku:9444:/k", "pre:download", "download:s1",
                                             "pre:dist", "dist"}));
  EXPECT_EQ(t.err.str(), "");
}

TEST(Cli, ArgumentRuleRunsBeforeThePreRunHook) {
  Tree t;
  // ExactArgs(1) fails before any hook runs, and the usage for that command is written to the
  // error stream.
  auto r = t.Run({"test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "accepts 1 arg(s), received 0");
  EXPECT_TRUE(t.ran.empty()) << "no hook may run when the arguments are wrong";
  EXPECT_TRUE(t.err.str().starts_with("Usage:\n  tool test [flags] <path/to/main.lua>\n")) << t.err.str();
  auto two = t.Run({"auth", "a", "b"});
  EXPECT_EQ(two.error().Text(), "accepts 1 arg(s), received 2");
}

TEST(Cli, HookAndRunFailuresPrintUsageAndReturnTheError) {
  Tree t;
  // The pre-run hook refuses, so test's run never adds its entry and ran holds only the hook's.
  auto denied = t.Run({"test", "--platform", "deny", "x.lua"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "denied");
  EXPECT_EQ(t.ran, (std::vector<std::string>{"pre:test"}));
  t.err.str("");
  auto failed = t.Run({"check"});
  EXPECT_EQ(failed.error().Text(), "check failed");
  // Check has no flags of its own, so its usage lists only the help flag that every command gets.
  EXPECT_EQ(t.err.str(), "Usage:\n  tool check [flags]\n\nFlags:\n  -h, --help   help for check\n\n");
}

TEST(Cli, AFailureTheCommandHasShownPrintsNoUsageAndKeepsItsStatus) {
  // A shown error ends the command without usage or any other output, and keeps its exit status,
  // 130 included.
  for (int status : {1, 130}) {
    Command root("tool");
    std::ostringstream out, err;
    root.SetOutput(out, err);
    root.run = [status](Command&, const Args&) -> base::Status { return base::Fail(base::Error::Shown(status)); };
    auto r = root.Execute({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsShown());
    EXPECT_EQ(r.error().ExitStatus(), status);
    EXPECT_EQ(err.str(), "") << "no usage for a failure the command has told about";
    EXPECT_EQ(out.str(), "");
  }
}

TEST(Cli, UnknownCommandsSuggestSimilarNames) {
  struct Case {
    std::string typed;
    std::string want;
  };
  for (const Case& c : {Case{"tset", "unknown command \"tset\" for \"tool\"\n\nDid you mean this?\n\ttest"},
                        Case{"up", "unknown command \"up\" for \"tool\"\n\nDid you mean this?\n\tupload"},
                        Case{"dis", "unknown command \"dis\" for \"tool\""},  // hidden commands are not suggested
                        Case{"zzzzzz", "unknown command \"zzzzzz\" for \"tool\""}}) {
    Tree t;
    auto r = t.Run({c.typed});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(t.err.str().starts_with("Usage:\n  tool [flags]\n  tool [command]\n")) << t.err.str();
    EXPECT_TRUE(t.ran.empty());
  }
}

// A mistyped name is reported as what it is, with the close names of the
// same kind: a flag among the command's flags (also before the command's
// name, where the word after it may be its value), a command or a help topic
// among the commands at that place.
TEST(Cli, MistypedNamesAreReportedWithCloseNames) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : {
           // A flag is matched against the flags of the command being run: "--platfrom" after test
           // is close to --platform, while before the command's name only the root's flags count,
           // so nothing is suggested.
           Case{{"test", "--platfrom", "tizen", "x"}, "unknown flag: --platfrom\n\nDid you mean this?\n\t--platform"},
           Case{{"--pltform", "tizen"}, "unknown flag: --pltform"},
           Case{{"--pltform=tizen", "test", "x"}, "unknown flag: --pltform"},
           Case{{"-p", "tizen", "test", "x"}, "unknown shorthand flag: 'p' in -p"},
           Case{{"session", "downlod"}, "unknown command \"downlod\" for \"tool session\"\n\nDid you mean this?\n\tdownload"},
           Case{{"help", "tset"}, "unknown help topic \"tset\"\n\nDid you mean this?\n\ttest"},
           Case{{"help", "session", "downlod"}, "unknown help topic \"session downlod\"\n\nDid you mean this?\n\tdownload"},
           Case{{"help", "zzzzzz"}, "unknown help topic \"zzzzzz\""},
       }) {
    Tree t;
    auto r = t.Run(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(t.err.str().starts_with("Usage:")) << t.err.str();
    EXPECT_EQ(t.out.str(), "") << "no help for a mistake";
    for (const auto& ran : t.ran) EXPECT_TRUE(ran.starts_with("pre:help")) << ran;  // help is a command too
  }
  // A known flag before the command's name still leads to it.
  Tree t;
  // A known flag placed before the command's name still reaches that command, so this prints
  // test's help.
  ASSERT_TRUE(t.Run({"--help", "test"}));
  EXPECT_TRUE(t.out.str().starts_with("Run a test\n")) << t.out.str();
}

// Local checks run once the flags and the arguments are right, and before
// the pre-run hook (the access gate asks the service).
TEST(Cli, ValidateRunsBetweenTheArgumentRuleAndThePreRunHook) {
  Tree t;
  Command& test = *t.root->Find("test");
  // Validate is set on test only and records itself, so the order of steps shows in ran.
  test.validate = [&](Command& c, const Args&) -> base::Status {
    t.ran.push_back("validate");
    if (c.GetString("platform") == "bad") return base::Fail("bad platform");
    return {};
  };
  // A missing argument fails the argument rule before validate is reached, so nothing is recorded.
  EXPECT_FALSE(t.Run({"test"}));
  EXPECT_TRUE(t.ran.empty());
  auto refused = t.Run({"test", "--platform", "bad", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bad platform");
  EXPECT_EQ(t.ran, (std::vector<std::string>{"validate"}));
  EXPECT_TRUE(t.err.str().starts_with("Usage:\n  tool test")) << t.err.str();
  t.ran.clear();
  ASSERT_TRUE(t.Run({"test", "--platform", "tizen", "x"}));
  // A passing validate is followed by the pre-run hook and then run.
  EXPECT_EQ(t.ran, (std::vector<std::string>{"validate", "pre:test", "test:x:tizen:9222:~/.tool/id"}));
}

TEST(Cli, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : {
           Case{{"test", "--nope", "x"}, "unknown flag: --nope"},
           Case{{"test", "-z", "x"}, "unknown shorthand flag: 'z' in -z"},
           Case{{"test", "x", "--platform"}, "flag needs an argument: --platform"},
           Case{{"test", "x", "-i"}, "flag needs an argument: 'i' in -i"},
           Case{{"test", "x", "--inspector-port=abc"},
                "invalid argument \"abc\" for \"-i, --inspector-port\" flag: parsing \"abc\": invalid syntax"},
           Case{{"test", "x", "-i", "70000"},
                "invalid argument \"70000\" for \"-i, --inspector-port\" flag: parsing \"70000\": value out of range"},
       }) {
    Tree t;
    auto r = t.Run(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_FALSE(t.err.str().empty()) << "usage goes to standard error";
  }
}

TEST(Cli, HelpLayout) {
  Tree t;
  ASSERT_TRUE(t.Run({"--help"}));
  // Groups appear in the order they were added, with their commands sorted by name and padded to
  // one column. The hidden dist is left out, and upload, which has no group, comes under
  // "Additional Commands". The -v flag appears because the root has a version.
  EXPECT_EQ(t.out.str(),
            "This is tool.\n\n"
            "Usage:\n  tool [flags]\n  tool [command]\n\n"
            "Authentication\n  auth        Authenticate\n\n"
            "Development\n  session     Session related commands\n  test        Run a test\n\n"
            "Info & Maintenance\n  check       Checks\n  help        Help about any command\n\n"
            "Additional Commands:\n  upload      Uploads\n\n"
            "Flags:\n  -h, --help      help for tool\n  -v, --version   version for tool\n\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  EXPECT_TRUE(t.ran.empty());
}

TEST(Cli, CommandHelpShowsAliasesExamplesAndFlags) {
  Tree t;
  ASSERT_TRUE(t.Run({"help", "test"}));
  // Flags are sorted by long name and show their value type. A default is shown only when set,
  // which is why the empty platform default is absent. The aliases line starts with the command's
  // own name.
  EXPECT_EQ(t.out.str(),
            "Run a test\n\n"
            "Usage:\n  tool test [flags] <path/to/main.lua>\n\n"
            "Aliases:\n  test, t\n\n"
            "Examples:\ntool test x.lua\n\n"
            "Flags:\n"
            "  -h, --help                    help for test\n"
            "  -k, --ident string            Path to the key (default \"~/.tool/id\")\n"
            "  -i, --inspector-port uint16   Port to use for web inspector (default 9222)\n"
            "      --platform string         Platform to run on\n");
  t.out.str("");
  // -h prints help even though test's one required argument is missing.
  ASSERT_TRUE(t.Run({"test", "-h"}));
  EXPECT_TRUE(t.out.str().starts_with("Run a test\n\nUsage:")) << "-h works even without the required argument";
}

TEST(Cli, NonRunnableCommandShowsItsHelp) {
  Tree t;
  ASSERT_TRUE(t.Run({"session"}));
  EXPECT_EQ(t.out.str(),
            "Session related commands\n\n"
            "Usage:\n  tool session [command]\n\n"
            "Available Commands:\n  download    Download session screenshots\n\n"
            "Flags:\n  -h, --help   help for session\n\n"
            "Use \"tool session [command] --help\" for more information about a command.\n");
  EXPECT_TRUE(t.ran.empty());
}

TEST(Cli, VersionFlag) {
  Tree t;
  // Both spellings print the version, and no hook runs.
  ASSERT_TRUE(t.Run({"--version"}));
  ASSERT_TRUE(t.Run({"-v"}));
  EXPECT_EQ(t.out.str(), "tool version v1.2.3\ntool version v1.2.3\n");
  EXPECT_TRUE(t.ran.empty());
}

TEST(Cli, RootRunsWithoutArguments) {
  Tree t;
  // The root has a run of its own, so with no words the pre-run hook sees the root itself, named
  // "tool".
  ASSERT_TRUE(t.Run({}));
  EXPECT_EQ(t.ran, (std::vector<std::string>{"pre:tool", "root"}));
}

TEST(Cli, DoubleDashEndsFlags) {
  Tree t;
  // After "--", "-weird.lua" is taken as an argument, not a flag; the unset platform leaves the
  // two colons side by side.
  ASSERT_TRUE(t.Run({"test", "--", "-weird.lua"}));
  EXPECT_EQ(t.ran.back(), "test:-weird.lua::9222:~/.tool/id");
}

}  // namespace
}  // namespace brovik::cli

namespace brovik::cli {
namespace {

TEST(CliFlags, DurationsAndIntegers) {
  struct Case {
    std::string text;
    long long ms;  // -1: refused
  };
  // Every number needs a unit except a lone "0", so "10" is refused. Fractions are allowed ("1.5s"
  // gives 1500ms), and units combine ("1h30m" gives 5 400 000ms). Negative values and unknown
  // units are refused.
  for (const Case& c : {Case{"0", 0}, Case{"90s", 90000}, Case{"5m", 300000}, Case{"1h30m", 5400000},
                        Case{"250ms", 250}, Case{"1.5s", 1500}, Case{"", -1}, Case{"10", -1}, Case{"-5s", -1},
                        Case{"5x", -1}, Case{"s", -1}, Case{"soon", -1}}) {
    auto parsed = ParseDuration(c.text);
    if (c.ms < 0) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().Text(), "invalid duration \"" + c.text + "\"");
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->count(), c.ms) << c.text;
    }
  }

  Command command("run");
  command.AddDurationFlag("wait", 0, "0s", "how long");
  command.AddIntFlag("max-retries", 0, -1, "how often");
  command.run = [](Command&, const Args&) -> base::Status { return {}; };
  std::ostringstream out, err;
  command.SetOutput(out, err);
  // "-1" placed after --max-retries is taken as that flag's value, not as a shorthand flag.
  ASSERT_TRUE(command.Execute({"--wait", "2m", "--max-retries", "-1"}));
  EXPECT_EQ(command.GetDuration("wait"), std::chrono::minutes(2));
  EXPECT_EQ(command.GetInt("max-retries"), -1);
  auto bad = command.Execute({"--max-retries", "x"});
  ASSERT_FALSE(bad);
  // The flag has no shorthand, so the message names only "--max-retries".
  EXPECT_EQ(bad.error().Text(), "invalid argument \"x\" for \"--max-retries\" flag: parsing \"x\": invalid syntax");
  bad = command.Execute({"--wait", "soon"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid argument \"soon\" for \"--wait\" flag: invalid duration \"soon\"");
  ASSERT_TRUE(command.Execute({"--help"}));
  // Help writes an int flag's type as "int" and shows its -1 default.
  EXPECT_NE(out.str().find("--max-retries int   how often (default -1)"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace brovik::cli
