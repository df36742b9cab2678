// `brovik test` and `brovik upload` against the lab simulator: the frames
// the service receives, what the user sees (in a real terminal, tmux), the
// bytes that reach the storage, and the exit statuses.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <tuple>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "labsim.hpp"
#include "service_support.hpp"
#include "support.hpp"
#include "tmux.hpp"
#include "utils/digest.hpp"

namespace brovik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// A scenario whose test run has these tests; extra members override the run's.
std::string Scenario(const std::vector<json>& tests, const std::string& extra = "") {
  // Default run for every scenario: a device name, a results link, short wait_ms and step_ms
  // values and the given tests. Tests that need longer timings raise them through extra, for
  // example LiveViewTest with {"wait_ms": 1500, "step_ms": 200} or the quit test with 60000.
  json run = {{"device_name", "Samsung QN90B"}, {"results_link", "https://lab.example/r/42"},
              {"wait_ms", 50}, {"step_ms", 30}, {"tests", tests}};
  // json::update merges at the top level of the run, so a key in extra replaces the same member
  // and new keys are added. The empty check matters because json::parse of an empty string throws
  // instead of yielding nothing.
  if (!extra.empty()) run.update(json::parse(extra));
  // The run object nests under "socket", and the scenario is handed to Labsim as serialized text.
  return json{{"socket", {{"run", run}}}}.dump();
}

// The description is a list of parts that the output joins with " → ", so {"Home", "loads"} is
// shown as "Home → loads" and {"Late"} as just "Late". Besides the default "passed", the tests use
// "failed" and "none", and a "none" test is reported as still running when the run ends.
json Case(std::string id, std::vector<std::string> description, std::string result = "passed") {
  return {{"id", std::move(id)}, {"description", std::move(description)}, {"result", std::move(result)}};
}

// Non-ASCII letters, escaped double quotes, a tab and newlines, so the checks can prove the code
// field survives JSON encoding byte for byte.
const std::string kScript = "describe(\"Ünïcode \\\"quoted\\\"\", function()\n\tit('works', function() end)\nend)\n";

// ---- the frames ------------------------------------------------------------

TEST(TestCommandTest, SendsTheScriptVerbatimWithTheConstraintsOfTheFlags) {
  // The trailing underscore keeps this struct from hiding the Case function, which the loop below
  // still calls.
  struct Case_ {
    std::vector<std::string> flags;
    json payload;
  };
  // Three flag sets: none, every constraint flag plus --build, and one flag alone. They pin the
  // mapping of --platform to platform_key and of --deviceType to device_type. They also show that
  // --build becomes a top-level build_id outside constraints, and that flags left out are absent
  // from the payload rather than sent empty.
  const std::vector<Case_> cases = {
      {{}, {{"code", kScript}, {"constraints", json::object()}}},
      {{"--platform", "tizen", "--make", "Samsung", "--model", "QN90B", "--year", "2022", "--deviceType", "tv",
        "--build", "build-9"},
       {{"code", kScript},
        {"constraints",
         {{"platform_key", "tizen"}, {"make", "Samsung"}, {"model", "QN90B"}, {"year", "2022"}, {"device_type", "tv"}}},
        {"build_id", "build-9"}}},
      {{"--make", "LG"}, {{"code", kScript}, {"constraints", {{"make", "LG"}}}}},
  };
  // A fresh simulator and home for each case, so frames recorded for one case are never counted in
  // the next.
  for (const auto& c : cases) {
    Labsim lab(Scenario({Case("t1", {"a"})}));
    Home home;
    WriteFile(home / "main.lua", kScript);
    std::vector<std::string> args = {"test", "main.lua"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = home.Brovik(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Exactly one run_test frame means the run was requested once, not retried.
    const auto frames = lab.Frames("run_test");
    ASSERT_EQ(frames.size(), 1u) << r.out;
    EXPECT_EQ(frames[0]["payload"], c.payload);
    EXPECT_EQ(frames[0]["topic"], "testing:lobby");
    // The object keeps the service's member order.
    EXPECT_THAT(frames[0]["text"].get<std::string>(), HasSubstr(R"(,"testing:lobby","run_test",{"code":)"));
  }
}

// The simulator runs even though the script is missing, so the last check can prove that nothing
// reached its socket.
TEST(TestCommandTest, AnUnreadableScriptFailsBeforeAnyConnection) {
  Labsim lab;
  Home home;
  const auto r = home.Brovik({"test", "missing.lua"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("Unable to read file 'missing.lua'"));
  EXPECT_THAT(r.out, HasSubstr("open missing.lua: No such file or directory"));
  // No socket request was recorded, so reading the file failed before any connection attempt.
  EXPECT_TRUE(lab.Requests("", "socket").empty());
}

TEST(TestCommandTest, ScriptsThatCannotBeSentFailBeforeAnyConnection) {
  Labsim lab;
  Home home;
  ::mkdir((home / "scripts").c_str(), 0755);
  const auto folder = home.Brovik({"test", "scripts"});
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_THAT(folder.out, HasSubstr("Unable to read file 'scripts'"));
  EXPECT_THAT(folder.out, HasSubstr("read scripts: Is a directory"));

  // "it('caf" is seven bytes at offsets 0 to 6, so the Latin-1 byte \xe9 sits at offset 7, as the
  // message below reports.
  WriteFile(home / "latin1.lua", "it('caf\xe9 au lait', function() end)\n");
  const auto latin1 = home.Brovik({"test", "latin1.lua"});
  EXPECT_EQ(latin1.exit_code, 1);
  EXPECT_THAT(latin1.out, HasSubstr("Unable to send file 'latin1.lua'"));
  // BoxText is used because the long message is laid out inside the error box; per the Case
  // comment below, it joins the box's lines with blanks.
  EXPECT_THAT(BoxText(latin1.out),
              HasSubstr("latin1.lua is not UTF-8 text: the byte at offset 7 is not part of a UTF-8 character"));
  EXPECT_TRUE(lab.Requests("", "socket").empty());
}

// What can be checked on this machine is checked before the access gate's
// first request: with the service unreachable, the mistake is reported, not
// "Error checking CLI version"; said once, in the error box.
TEST(LocalChecksTest, MistakesAreReportedBeforeAnyRequest) {
  // No Labsim is started here, so the service is unreachable and any request would produce the
  // version-check error these cases rule out.
  Home home;
  WriteFile(home / "main.lua", kScript);
  WriteFile(home / "latin1.lua", "it('caf\xe9', function() end)\n");
  ::mkdir((home / "out").c_str(), 0755);
  WriteFile(home / "afile", "");
  // The second entry misspells tizen, so the error points at run 2 and suggests tizen.
  WriteFile(home / "platforms.yaml", "- platform: tizen\n- platform: tizne\n");
  // A JSON matrix whose only run has a device type other than tv or stb, reported as run 1.
  WriteFile(home / "types.json", R"([{"deviceType": "phone"}])");
  // A zero-byte build, which upload refuses locally.
  WriteFile(home / "empty.apk", "");
  // Appended to every unknown-platform message, whether or not a "Did you mean this?" suggestion
  // comes first. "zzzzzz" gets no suggestion.
  const std::string platforms =
      "Platforms: android_tv, dev, entertainment_os, fire_tv, google_tv, internal, playstation_4, playstation_5, "
      "roku, smartcast, tizen, tv_os, web_os";  // development mode: the developers' keys too
  struct Case {
    std::vector<std::string> args;
    std::string says;  // the error box's text, its lines joined by blanks
  };
  // The cases cover the following rules. The separate "--platform ''" and the joined "--make="
  // forms of an empty value are refused alike. "tizen,wbos" shows that a comma list is split and
  // its bad element named. Two-digit and word years fail the four-digit rule. The connect command
  // also refuses --session together with --platform.
  const std::vector<Case> cases = {
      {{"test", "nosuch.lua"}, "open nosuch.lua: No such file or directory"},
      {{"test", "out"}, "read out: Is a directory"},
      {{"test", "latin1.lua"}, "latin1.lua is not UTF-8 text: the byte at offset 7 is not part of a UTF-8 character"},
      {{"test", "main.lua", "--matrix", "nosuch.yaml"},
       "failed to read the matrix file: open nosuch.yaml: No such file or directory"},
      {{"test", "main.lua", "--matrix", "platforms.yaml"},
       "invalid matrix file platforms.yaml: run 2: platform: unknown platform \"tizne\" Did you mean this? tizen " +
           platforms},
      {{"test", "main.lua", "--matrix", "types.json"},
       "invalid matrix file types.json: run 1: deviceType: \"phone\" is neither tv nor stb"},
      {{"test", "main.lua", "--junit", "/nonexistent/dir/r.xml"},
       "invalid --junit /nonexistent/dir/r.xml: the folder /nonexistent/dir does not exist"},
      {{"test", "main.lua", "--junit", "afile/r.xml"}, "invalid --junit afile/r.xml: afile is not a folder"},
      {{"test", "main.lua", "--junit", "out"}, "invalid --junit out: out is a folder"},
      {{"test", "main.lua", "--platform", "tizne"},
       "invalid --platform: unknown platform \"tizne\" Did you mean this? tizen " + platforms},
      {{"test", "main.lua", "--platform", "tizen,wbos"},
       "invalid --platform: unknown platform \"wbos\" Did you mean this? web_os " + platforms},
      {{"test", "main.lua", "--platform", "zzzzzz"}, "invalid --platform: unknown platform \"zzzzzz\" " + platforms},
      {{"test", "main.lua", "--platform", ""}, "invalid --platform: an empty value (leave the flag out instead)"},
      {{"test", "main.lua", "--make="}, "invalid --make: an empty value (leave the flag out instead)"},
      {{"test", "main.lua", "--deviceType", "phone"}, "invalid --deviceType: \"phone\" is neither tv nor stb"},
      {{"test", "main.lua", "--year", "twenty"},
       "invalid --year: \"twenty\" is not a year of four digits (such as 2022)"},
      {{"test", "main.lua", "--year", "22"}, "invalid --year: \"22\" is not a year of four digits (such as 2022)"},
      {{"connect", "--platform", "andriod_tv"},
       "invalid --platform: unknown platform \"andriod_tv\" Did you mean this? android_tv " + platforms},
      {{"connect", "--session", ""}, "invalid --session: an empty value (leave the flag out instead)"},
      {{"connect", "--session", "s-1", "--platform", "roku"}, "--session and --platform cannot be used together"},
      {{"upload", "empty.apk"}, "Unable to upload file 'empty.apk': the file is empty (0 bytes)"},
  };
  for (const auto& c : cases) {
    const auto r = home.Brovik(c.args);
    // Labels each failure with the command and its first argument, so a failing case can be found
    // in the output.
    const std::string line = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.exit_code, 1) << line << "\n" << r.out;
    // Exact equality: the box holds the error once, with no other error text beside it.
    EXPECT_EQ(BoxText(r.out), "🚨 ERROR: " + c.says) << line;
    EXPECT_THAT(r.out, Not(HasSubstr("Error checking CLI version"))) << line;
    // "Waiting" never appears, so no run or upload was started.
    EXPECT_THAT(r.out, Not(HasSubstr("Waiting"))) << line;
  }

  // Without a key, upload says what the access gate says, and only that.
  TempDir keyless;
  WriteFile(keyless / "app.apk", "a build");
  // A bare temporary folder is used instead of a Home. Comparing the whole output proves the key
  // message stands alone, with no error box or other text.
  const auto no_key = Brovik(keyless, {"upload", "app.apk"});
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_EQ(no_key.out, "No API key is set, run `brovik auth` for instructions\n\n");
}

TEST(TestCommandTest, ARefusedRunIsShownAndEndsWithStatusOne) {
  // The replies member makes the simulator answer run_test with an error and a reason. wait_ms of
  // 60000 means a command that waited for a device anyway would run into the 10 s limit given
  // below.
  Labsim lab(json{{"socket",
                   {{"replies", {{"run_test", {{"status", "error"}, {"response", {{"reason", "quota exceeded"}}}}}}},
                    {"run", {{"wait_ms", 60000}}}}}}
                 .dump());
  Home home;
  WriteFile(home / "main.lua", kScript);
  // The 10 s limit sets timed_out if the command is still running when it expires.
  const auto r = home.Brovik({"test", "main.lua"}, std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out) << "a refused run is not waited on";
  EXPECT_EQ(r.exit_code, 1);
  // The reason from the reply's response follows "Server error:", right after the waiting line.
  EXPECT_THAT(r.out, HasSubstr("Waiting for a device...\nERROR: Server error: quota exceeded\n"));
}

TEST(TestCommandTest, ASignalBeforeTheEndExitsWithItsStatusAndAnInterruptedReport) {
  // Each expected status is 128 plus the signal number: SIGTERM 15 gives 143, SIGINT 2 gives 130,
  // SIGHUP 1 gives 129.
  for (const auto& [signal, status, name] : {std::tuple{SIGTERM, 143, "SIGTERM"}, {SIGINT, 130, "SIGINT"}, {SIGHUP, 129, "SIGHUP"}}) {
    // t2 lasts 60000 ms, so it is still running when the signal arrives, while t1 has already
    // finished.
    Labsim lab(Scenario({Case("t1", {"Home", "loads"}), json{{"id", "t2"}, {"description", {"Player", "plays"}},
                                                             {"result", "passed"}, {"duration_ms", 60000}}}));
    Home home;
    WriteFile(home / "smoke.lua", kScript);
    RunOptions options;
    options.env["HOME"] = home.Path();
    options.env["BROVIK_LOGGING"] = std::nullopt;
    options.cwd = home.Path();
    // The signal is sent once the output shows that t2 has started.
    options.interrupt = RunOptions::Interrupt{"▸  Player → plays", signal};
    const auto r = test::Run({BrovikPath(), "test", "smoke.lua", "--junit", "report.xml"}, options);
    EXPECT_EQ(r.exit_code, status) << name << r.out << r.err;
    EXPECT_FALSE(r.timed_out) << name;
    const std::string xml = ReadFile(home / "report.xml");
    // The totals still count both tests after the interruption, with one error and one skipped.
    EXPECT_THAT(xml, HasSubstr(R"(tests="2" failures="0" errors="1" skipped="1")")) << name << xml;
    // The interrupted property names the signal by its name, for example SIGTERM.
    EXPECT_THAT(xml, HasSubstr(std::string(R"(<property name="interrupted" value=")") + name + "\"/>")) << name;
    EXPECT_THAT(xml, HasSubstr(R"(<skipped message="not run: the run was interrupted"/>)")) << name;
  }
}

TEST(TestCommandTest, ServiceTextReachesNoTerminalWithItsControlCharacters) {
  // The device name carries two OSC sequences (OSC 52 and a title-setting OSC 0), a clear-screen
  // CSI and a newline followed by text shaped like the pass count line.
  const std::string hostile = "TV\x1b]52;c;cHduZWQ=\x07\x1b]0;owned\x07\x1b[2J\n5 / 5 tests passing";
  // Each control character is replaced by its Unicode control picture (␛ for ESC, ␇ for BEL, ␊ for
  // LF) while printable text stays. This keeps the whole name on one line.
  const std::string shown = "TV␛]52;c;cHduZWQ=␇␛]0;owned␇␛[2J␊5 / 5 tests passing";
  json scenario = json::parse(Scenario({Case("t1", {hostile, "loads"})}));
  // The device name and the results link carry control characters too, since both are printed.
  scenario["socket"]["run"]["device_name"] = hostile;
  scenario["socket"]["run"]["results_link"] = "https://lab.example/r/\x1b[31m42";
  Labsim lab(scenario.dump());
  Home home;
  WriteFile(home / "main.lua", kScript);
  // Plain lines (a CI log): nothing but the replacements.
  const auto plain = home.Brovik({"test", "main.lua"});
  EXPECT_EQ(plain.exit_code, 0) << plain.out;
  // HasEscapes finds no raw escape byte anywhere in the plain output.
  EXPECT_FALSE(HasEscapes(plain.out)) << plain.out;
  EXPECT_THAT(plain.out, HasSubstr("Connected to a " + shown + "\n"));
  EXPECT_THAT(plain.out, HasSubstr("For a detailed report, visit https://lab.example/r/␛[31m42\n"));
  // The replacement also applies to a description part, and the forged line stays inside the
  // test's line rather than standing as a count.
  EXPECT_THAT(plain.out, HasSubstr("✓  " + shown + " → loads\n1 / 1 tests passing\n"));

  // The live view, in a terminal: the program's own styling only.
  Tmux tmux;
  // A 100 by 30 pane. The tests wait for "exit=" followed by the status on the screen to know the
  // command has ended.
  ASSERT_TRUE(tmux.Start(Command(home, "test main.lua"), 100, 30, {{"HOME", home.Path()}}));
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("Connected to a " + shown));
  // The OSC 0 sequence would have set the pane title; "owned" is absent from it, so the sequence
  // was not passed through.
  EXPECT_EQ(tmux.Format("#{pane_title}").find("owned"), std::string::npos);
}

// ---- plain lines and JUnit ---------------------------------------------------

TEST(TestCommandTest, WithoutATerminalPrintsPlainLinesAndWritesTheJUnitReport) {
  // One test each for passed, failed and "none", which is still running when the run ends.
  Labsim lab(Scenario({Case("t1", {"Home", "loads"}), Case("t2", {"Player", "plays"}, "failed"), Case("t3", {"Late"}, "none")}));
  Home home;
  WriteFile(home / "smoke.lua", kScript);
  // The report's folder is missing: said before a run is paid for.
  const auto missing = home.Brovik({"test", "smoke.lua", "--junit", "out/report.xml", "--build", "b-1"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(BoxText(missing.out), "🚨 ERROR: invalid --junit out/report.xml: the folder out does not exist");
  // No request of any kind was recorded by the simulator.
  EXPECT_TRUE(lab.Requests().empty());
  // The missing folder is reported, not created.
  EXPECT_FALSE(Exists(home / "out"));

  ::mkdir((home / "out").c_str(), 0755);
  const auto r = home.Brovik({"test", "smoke.lua", "--junit", "out/report.xml", "--build", "b-1"});
  // Status 1 because one test failed.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(HasEscapes(r.out)) << r.out;
  // ▸ marks a start, and ✓ or ✘ marks an end. "Late" only starts, so the count is over finished
  // tests: 1 passed of 2 finished, with Late left out.
  EXPECT_THAT(r.out, HasSubstr("Waiting for a device...\n"
                               "Connected to a Samsung QN90B\n"
                               "For a detailed report, visit https://lab.example/r/42\n"
                               "▸  Home → loads\n"
                               "✓  Home → loads\n"
                               "▸  Player → plays\n"
                               "✘  Player → plays\n"
                               "▸  Late\n"
                               "1 / 2 tests passing\n"));
  const std::string xml = ReadFile(home / "out/report.xml");
  // The report counts all three tests, with Late as the skipped one.
  EXPECT_THAT(xml, HasSubstr(R"(tests="3" failures="1" errors="0" skipped="1")"));
  EXPECT_THAT(xml, HasSubstr(R"(<property name="device" value="Samsung QN90B"/>)"));
  EXPECT_THAT(xml, HasSubstr(R"(<property name="results_link" value="https://lab.example/r/42"/>)"));
  EXPECT_THAT(xml, HasSubstr(R"(<property name="build_id" value="b-1"/>)"));
  // The classname comes from the script's file name without .lua.
  EXPECT_THAT(xml, HasSubstr(R"(<testcase name="Home → loads" classname="smoke")"));
  EXPECT_THAT(xml, HasSubstr("<testcase name=\"Player → plays\""));
  EXPECT_THAT(xml, HasSubstr("<failure message=\"failed\""));
  // A test still running at the end gets this skip message, unlike the interrupted run's message
  // above.
  EXPECT_THAT(xml, HasSubstr("<skipped message=\"still running when the run ended\"/>"));
}

TEST(TestCommandTest, TheExampleScriptRunsOnTheDemoScenario) {
  // The demo scenario from the examples folder, with only its timings shortened through update so
  // the test stays quick.
  json scenario = json::parse(ReadFile(SourceDir() + "/examples/demo-scenario.json"));
  scenario["socket"]["run"].update(json{{"wait_ms", 20}, {"step_ms", 20}});
  Labsim lab(scenario.dump());
  Home home;
  // The shipped example script, run with a platform constraint.
  const auto r = home.Brovik({"test", SourceDir() + "/examples/smoke.lua", "--platform", "tizen"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Connected to a Samsung QN90B Neo QLED (Tizen 6.5)\n"));
  EXPECT_THAT(r.out, HasSubstr("✓  Launch → shows the home screen\n"));
  EXPECT_THAT(r.out, HasSubstr("✓  Navigation → opens the settings page\n"));
  EXPECT_THAT(r.out, HasSubstr("✓  Playback → resumes after pause\n5 / 5 tests passing\n"));
}

// ---- the live view -------------------------------------------------------------

struct LiveCase {
  // name labels the instance. count is the expected text just before the closing blank line and
  // quit hint. exit_code is the status the command must end with.
  std::string name;
  std::vector<json> tests;
  std::string count;
  int exit_code;
};

// PrintTo makes gtest print only the case's name in messages, instead of the raw bytes of the
// struct.
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class LiveViewTest : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveViewTest, ShowsTheDeviceTheTestsAndTheCountAndEndsWithTheRunsStatus) {
  // The 1500 ms wait keeps the waiting screen up long enough for the first two WaitFor checks.
  Labsim lab(Scenario(GetParam().tests, R"({"wait_ms": 1500, "step_ms": 200})"));
  Home home;
  WriteFile(home / "main.lua", kScript);
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(home, "test main.lua"), 100, 30, {{"HOME", home.Path()}}));
  ASSERT_TRUE(tmux.WaitFor("Waiting for a device... ")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("Press q to quit."));
  ASSERT_TRUE(tmux.WaitFor("Connected to a Samsung QN90B")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("exit=" + std::to_string(GetParam().exit_code))) << tmux.Screen();
  const std::string screen = tmux.Screen();
  // Unlike the plain lines, the live view puts a blank line after each section.
  EXPECT_THAT(screen, HasSubstr("Connected to a Samsung QN90B\n\nFor a detailed report, visit https://lab.example/r/42\n\n"));
  // The count is followed by a blank line and the quit hint, then the shell's exit status.
  EXPECT_THAT(screen, HasSubstr(GetParam().count + "\n\nPress q to quit.\nexit="));
  EXPECT_THAT(screen, HasSubstr("✓  Home screen → loads\n"));
  // cursor_flag of 1 means the cursor is visible again after the view has ended.
  EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1");
}

// The last argument names each instance by its case's name, for example
// Runs/LiveViewTest.OneFailed/AllPassed.
INSTANTIATE_TEST_SUITE_P(
    Runs, LiveViewTest,
    ::testing::Values(LiveCase{"AllPassed", {Case("t1", {"Home screen", "loads"}), Case("t2", {"Player", "plays"})},
                               "2 / 2 tests passing", 0},
                      LiveCase{"OneFailed",
                               {Case("t1", {"Home screen", "loads"}), Case("t2", {"Player", "plays"}, "failed")},
                               "✘  Player → plays\n\n\n1 / 2 tests passing", 1}),
    [](const auto& info) { return info.param.name; });

// On a terminal Ctrl+C is a key of the screen, as q is: the run ends as the
// user asked, with status 0 (SIGINT without a terminal: 130, above).
TEST(LiveViewTest, QOrCtrlCQuitsWhileWaitingWithStatusZero) {
  for (const char* key : {"q", "C-c"}) {
    // wait_ms of 60000 keeps the run waiting for a device for the whole test.
    Labsim lab(Scenario({Case("t1", {"a"})}, R"({"wait_ms": 60000})"));
    Home home;
    WriteFile(home / "main.lua", kScript);
    Tmux tmux;
    ASSERT_TRUE(tmux.Start(Command(home, "t main.lua"), 100, 30, {{"HOME", home.Path()}}));
    ASSERT_TRUE(tmux.WaitFor("Waiting for a device...")) << tmux.Screen();
    // The run was requested once the channel was joined.
    for (int i = 0; i < 100 && lab.Frames("run_test").empty(); ++i) usleep(50000);
    EXPECT_EQ(lab.Frames("run_test").size(), 1u);
    // Alt+q must not quit: 300 ms later, no exit status has been printed.
    tmux.Keys("M-q");
    usleep(300000);
    EXPECT_THAT(tmux.Screen(), Not(HasSubstr("exit=")));
    tmux.Keys(key);
    // Either key ends the run with status 0.
    ASSERT_TRUE(tmux.WaitFor("exit=0")) << key << "\n" << tmux.Screen();
    EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1");
  }
}

TEST(LiveViewTest, AChannelErrorShowsTheErrorAndEndsTheRun) {
  // The scenario ends the channel with phx_error, so no test is ever shown and the run fails.
  Labsim lab(Scenario({Case("t1", {"Home", "loads"})}, R"({"end": "phx_error"})"));
  Home home;
  WriteFile(home / "main.lua", kScript);
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(home, "test main.lua"), 100, 30, {{"HOME", home.Path()}}));
  ASSERT_TRUE(tmux.WaitFor("exit=")) << tmux.Screen();
  const std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("ERROR: There was an issue communicating with the server"));
  EXPECT_THAT(screen, Not(HasSubstr("Home → loads")));
  EXPECT_THAT(screen, HasSubstr("exit=1"));
}

// ---- upload ------------------------------------------------------------------------

TEST(UploadCommandTest, SendsTheMetadataThenTheFileAndShowsTheBuildId) {
  // At 8,000,000 bytes per second, the 6,000,000-byte file below takes about 0.75 s, long enough
  // for progress to be drawn.
  Labsim lab(R"({"storage": {"rate_bytes_per_s": 8000000}})");
  Home home;
  ::mkdir((home / "dist").c_str(), 0755);
  const std::string data = RandomBytes(6 * 1000 * 1000);
  WriteFile(home / "dist/app.apk", data);
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(home, "upload dist/app.apk"), 100, 30, {{"HOME", home.Path()}}));
  ASSERT_TRUE(tmux.WaitFor("Build id: build-1")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  const std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("100%"));
  EXPECT_THAT(screen, HasSubstr("Uploading 'dist/app.apk' completed"));
  EXPECT_THAT(screen, HasSubstr("Press q to cancel and quit.\nexit=0"));

  // The request for an address follows the join at once.
  std::vector<std::string> events;
  // Heartbeats and entries without an event are skipped, leaving only the requests that matter for
  // their order.
  for (auto& e : lab.Requests("", "socket"))
    if (e.contains("event") && e["event"] != "heartbeat") events.push_back(e["event"]);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "phx_join");
  EXPECT_EQ(events[1], "request_upload_url");
  const json metadata = lab.Frames("request_upload_url")[0]["payload"]["metadata"];
  EXPECT_EQ(metadata["filename"], "dist/app.apk");
  // size is the file's exact byte count, 6,000,000 here.
  EXPECT_EQ(metadata["size"], data.size());
  EXPECT_EQ(metadata["os"], "linux");
  // An ISO 8601 timestamp in seconds, ending in Z or a numeric offset such as +02:00.
  EXPECT_TRUE(std::regex_match(metadata["last_modified"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  // type and architecture depend on the machine running the test, so only their presence is
  // checked.
  EXPECT_TRUE(metadata.contains("type"));
  EXPECT_TRUE(metadata.contains("architecture"));

  // One storage request whose length, SHA-256 and complete flag prove the stored bytes equal the
  // file.
  const auto stored = lab.Requests("", "storage");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["length"], data.size());
  EXPECT_EQ(stored[0]["sha256"], utils::Sha256Hex(data));
  EXPECT_EQ(stored[0]["complete"], true);
  // The build's address gets one HTTP request, with a content-length equal to the file size and no
  // content-type header.
  const auto http = lab.Requests("/storage/builds/build-1", "http");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0]["headers"]["content-length"], std::to_string(data.size()));
  EXPECT_FALSE(http[0]["headers"].contains("content-type"));
  // The address's credentials stay out of the log.
  EXPECT_THAT(home.Log(), Not(HasSubstr("X-Amz-Signature")));
  EXPECT_THAT(home.Log(), HasSubstr("File upload completed successfully."));
}

TEST(UploadCommandTest, AnErrorReplyIsShownAndEndsWithStatusOne) {
  // The simulator answers the address request with an error, so storage is never reached.
  Labsim lab(R"({"socket": {"replies": {"request_upload_url": {"status": "error", "response": {"reason": "quota exceeded"}}}}})");
  Home home;
  WriteFile(home / "app.apk", "build");
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(home, "upload app.apk"), 100, 30, {{"HOME", home.Path()}}));
  ASSERT_TRUE(tmux.WaitFor("exit=")) << tmux.Screen();
  const std::string screen = tmux.Screen();
  // The upload's waiting hint appears before the error replaces it.
  EXPECT_THAT(screen, HasSubstr("Waiting... press q to quit"));
  EXPECT_THAT(screen, HasSubstr("ERROR: Server error: quota exceeded"));
  EXPECT_THAT(screen, HasSubstr("exit=1"));
  EXPECT_TRUE(lab.Requests("", "storage").empty());
}

TEST(UploadCommandTest, ARefusedTransferEndsWithStatusOneAndSaysWhy) {
  // Storage answers the PUT with status 403 and an XML body.
  Labsim lab(R"({"storage": {"put": {"status": 403, "raw": "<Error><Code>AccessDenied</Code></Error>"}}})");
  Home home;
  WriteFile(home / "app.apk", RandomBytes(300000));
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(home, "upload app.apk"), 100, 30, {{"HOME", home.Path()}}));
  ASSERT_TRUE(tmux.WaitFor("exit=")) << tmux.Screen();
  // The message carries the status line, not the XML body.
  EXPECT_THAT(tmux.Screen(), HasSubstr("ERROR: Upload failed: failed to upload file: 403 Forbidden"));
  EXPECT_THAT(tmux.Screen(), Not(HasSubstr("Build id:"))) << "an incomplete build is never shown as uploaded";
  EXPECT_THAT(tmux.Screen(), HasSubstr("exit=1"));
  EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1");
  EXPECT_THAT(home.Log(), HasSubstr("Upload failed: failed to upload file: 403 Forbidden"));
}

TEST(UploadCommandTest, QIsAnsweredAtOnceWhileASlowFileDescribesTheBuild) {
  Labsim lab;
  Home home;
  WriteFile(home / "app.apk", RandomBytes(300000));
  // A network file system where `file` takes 6 s: it says when it began.
  WriteFile(home / "slow/file", "#!/bin/sh\ntouch \"$(dirname \"$0\")/began\"\nsleep 6\nexec /usr/bin/file \"$@\"\n", 0755);
  Tmux tmux;
  // The slow folder goes first in PATH, so the program's file call finds the fake.
  ASSERT_TRUE(tmux.Start("export PATH=" + home / "slow:$PATH && " + Command(home, "upload app.apk"), 100, 30,
                         {{"HOME", home.Path()}}));
  ASSERT_TRUE(tmux.WaitFor("Waiting... press q to quit")) << tmux.Screen();
  // Eventually waits for the marker, so q arrives while file is still sleeping.
  ASSERT_TRUE(Eventually([&] { return Exists(home / "slow/began"); })) << tmux.Screen();
  tmux.Keys("q");
  // Well within the 6 s (about a tenth of a second when measured).
  ASSERT_TRUE(tmux.WaitFor("exit=", std::chrono::seconds(3))) << tmux.Screen();
  const std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("Upload cancelled"));
  EXPECT_THAT(screen, HasSubstr("exit=1"));
  // Nothing is requested after the quit, even though file later finishes.
  EXPECT_TRUE(lab.Frames("request_upload_url").empty()) << "no address is asked for after the quit";

  // A signal, without a terminal, the same way.
  ::unlink((home / "slow/began").c_str());
  RunOptions options;
  options.env["HOME"] = home.Path();
  options.env["BROVIK_LOGGING"] = std::nullopt;
  options.env["PATH"] = home / "slow:" + std::string(getenv("PATH"));
  options.cwd = home.Path();
  // The signal comes 1000 ms in, inside the 6 s sleep. The 4 s bound below shows the exit did not
  // wait for the sleep to end.
  options.interrupt = RunOptions::Interrupt{"", SIGTERM, std::chrono::milliseconds(1000)};
  const auto start = std::chrono::steady_clock::now();
  const auto r = test::Run({BrovikPath(), "upload", "app.apk"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(Exists(home / "slow/began")) << "the signal came while `file` ran";
  // 143 is 128 plus SIGTERM's 15.
  EXPECT_EQ(r.exit_code, 143) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Upload cancelled"));
  EXPECT_TRUE(lab.Frames("request_upload_url").empty());
}

TEST(UploadCommandTest, AMissingFileFailsBeforeAnyConnection) {
  Labsim lab;
  Home home;
  const auto r = home.Brovik({"upload", "nope.apk"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("Unable to read file 'nope.apk'"));
  EXPECT_TRUE(lab.Requests("", "socket").empty());
}

TEST(UploadCommandTest, WhatIsNoRegularFileIsRefusedBeforeTheService) {
  Labsim lab;
  Home home;
  ::mkdir((home / "dist").c_str(), 0755);
  // A directory and a device file are both refused as not regular files.
  for (const std::string path : {"dist", "/dev/zero"}) {
    const auto r = home.Brovik({"upload", path});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_THAT(BoxText(r.out), HasSubstr("Unable to read file '" + path + "': not a regular file")) << r.out;
  }
  EXPECT_TRUE(lab.Requests("", "socket").empty());
}

TEST(UploadCommandTest, ACancelledUploadSaysSoAndNeverEndsWithZero) {
  for (const char* key : {"q", "C-c"}) {
    // At 200,000 bytes per second, the 4,000,000-byte file takes about 20 s, so the key lands
    // mid-transfer.
    Labsim lab(R"({"storage": {"rate_bytes_per_s": 200000}})");
    Home home;
    WriteFile(home / "app.apk", RandomBytes(4 * 1000 * 1000));
    Tmux tmux;
    // "chained" would be printed only after a zero status, so its absence proves the shell saw a
    // failure.
    ASSERT_TRUE(tmux.Start(Command(home, "upload app.apk && echo chained"), 100, 30, {{"HOME", home.Path()}}));
    // The build id is on screen while the transfer runs. After the cancel it must be gone.
    ASSERT_TRUE(tmux.WaitFor("Build id: build-1")) << tmux.Screen();
    tmux.Keys(key);
    ASSERT_TRUE(tmux.WaitFor("exit=")) << tmux.Screen();
    const std::string screen = tmux.Screen();
    EXPECT_THAT(screen, HasSubstr("Upload cancelled")) << key;
    EXPECT_THAT(screen, Not(HasSubstr("Build id:"))) << key;
    EXPECT_THAT(screen, Not(HasSubstr("completed"))) << key;
    EXPECT_THAT(screen, Not(HasSubstr("chained"))) << key;
    EXPECT_THAT(screen, HasSubstr("exit=1")) << key;
  }
  // A signal (no terminal: the view is printed once, at the end).
  Labsim lab(R"({"storage": {"rate_bytes_per_s": 200000}})");
  Home home;
  WriteFile(home / "app.apk", RandomBytes(4 * 1000 * 1000));
  RunOptions options;
  options.env["HOME"] = home.Path();
  options.env["BROVIK_LOGGING"] = std::nullopt;
  options.cwd = home.Path();
  // A closed terminal (SIGHUP) cancels it the same way.
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGHUP, 129}}) {
    // The signal comes 1500 ms in, while the 20 s transfer is still running.
    options.interrupt = RunOptions::Interrupt{"", signal, std::chrono::milliseconds(1500)};
    const auto r = test::Run({BrovikPath(), "upload", "app.apk"}, options);
    EXPECT_EQ(r.exit_code, status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Upload cancelled"));
    EXPECT_THAT(r.out, Not(HasSubstr("Build id:")));
    // The same simulator serves both signals, and neither run leaves a storage request.
    EXPECT_EQ(lab.Requests("", "storage").size(), 0u) << "the storage never got a whole build";
  }
}

}  // namespace
}  // namespace brovik::test
