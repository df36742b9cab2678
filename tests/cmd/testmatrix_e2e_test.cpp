// `brovik test` on several devices at once, against the lab simulator with a
// device per platform: the sockets and "run_test" pushes the lab receives,
// the one view in a real terminal (tmux), the plain lines, the summary, the
// JUnit file as a JUnit reader sees it, time limits, retries, signals and
// the exit statuses.
#include <signal.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "labsim.hpp"
#include "service_support.hpp"
#include "support.hpp"
#include "tmux.hpp"

namespace brovik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Builds one announced test; the keys of extra, when it is an object, are merged over id and
// description, e.g. {"result", "none"} or {"duration_ms", 60000}.
json TestCase(std::string id, std::vector<std::string> description, json extra = json::object()) {
  json c = {{"id", std::move(id)}, {"description", std::move(description)}};
  if (extra.is_object()) c.update(extra);
  return c;
}

// A device of the lab; `extra` changes what its runs do.
json Device(const std::string& platform, const std::string& name, json extra = json::object()) {
  // Each device gets a results link built from its platform key; extra keys such as refuse, fail,
  // silent or tests are merged on top.
  json d = {{"platform_key", platform}, {"device_name", name}, {"results_link", "https://lab.example/r/" + platform}};
  if (extra.is_object()) d.update(extra);
  return d;
}

// A lab with these devices, each run announcing two tests (`run` changes
// what every run does).
std::string DeviceLab(const std::vector<json>& devices, json run = json::object()) {
  // Each run waits 50 ms and steps 30 ms by default; update replaces top-level keys only, so a
  // tests entry in run replaces both default tests rather than adding to them.
  json defaults = {{"wait_ms", 50},
                   {"step_ms", 30},
                   {"tests", {TestCase("t1", {"Home", "loads"}), TestCase("t2", {"Player", "plays"})}}};
  defaults.update(run);
  // The scenario nests the run defaults and the device list under socket.
  return json{{"socket", {{"run", defaults}, {"devices", devices}}}}.dump();
}

// The three extras go to tizen, web_os and android_tv in that order, matching the labels the tests
// read back.
std::vector<json> ThreeDevices(json tizen = json::object(), json webos = json::object(),
                               json android = json::object()) {
  return {Device("tizen", "Samsung QN90B", tizen), Device("web_os", "LG C2", webos),
          Device("android_tv", "Sony Bravia", android)};
}

const std::string kMatrixScript = "describe('Home', function()\n  it('loads', function() end)\nend)\n";

// Unlike Home::Brovik, takes the caller's options such as an interrupt, sets no time limit and
// leaves BROVIK_API_KEY as the caller has it.
RunResult BrovikWith(const Home& home, std::vector<std::string> args, RunOptions options) {
  args.insert(args.begin(), BrovikPath());
  options.env["HOME"] = home.Path();
  options.env["BROVIK_LOGGING"] = std::nullopt;
  options.cwd = home.Path();
  return Run(args, options);
}

// The JUnit file as a JUnit reader (Python's junitparser) sees it: one line
// per suite, "name|tests|failures|errors|skipped|properties".
std::string ReadJUnit(const std::string& path) {
  // Prints one line per suite, then "total|tests|failures|errors|skipped", e.g. "total|6|0|0|0"
  // for three passing suites of two tests.
  const std::string program =
      "import sys\n"
      "from junitparser import JUnitXml\n"
      "xml = JUnitXml.fromfile(sys.argv[1])\n"
      "for s in xml:\n"
      "    props = ','.join(p.name + '=' + p.value for p in s.properties())\n"
      "    print('|'.join([s.name, str(s.tests), str(s.failures), str(s.errors), str(s.skipped), props]))\n"
      "print('total|' + str(xml.tests) + '|' + str(xml.failures) + '|' + str(xml.errors) + '|' + str(xml.skipped))\n";
  const auto r = Run({"/usr/bin/python3", "-c", program, path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A run's row of the summary table, its cells without the padding.
std::vector<std::string> SummaryRow(const std::string& out, const std::string& label) {
  // Takes the first line holding "│ label "; an absent label gives an empty row, which the
  // callers' size check or at(1) turns into a test failure.
  std::size_t start = out.find("│ " + label + " ");
  if (start == std::string::npos) return {};
  // If no newline follows, find returns npos and substr runs to the end of the output.
  const std::string line = out.substr(start, out.find('\n', start) - start);
  std::vector<std::string> cells;
  std::size_t at = 0;
  while ((at = line.find("│", at)) != std::string::npos) {
    // The bar is a three-byte UTF-8 character, so the step uses its byte size rather than 1.
    at += std::string("│").size();
    const std::size_t next = line.find("│", at);
    if (next == std::string::npos) break;
    std::string cell = line.substr(at, next - at);
    cell.erase(0, cell.find_first_not_of(' '));
    // For an all-blank cell the first erase empties it and the second erases from 0, leaving an
    // empty cell.
    cell.erase(cell.find_last_not_of(' ') + 1);
    cells.push_back(cell);
  }
  // Cells are separated by blanks, not bars: split the one cell on runs of
  // two blanks or more.
  std::vector<std::string> split;
  // Example: the cell "tizen   passed  Samsung QN90B" splits into "tizen", "passed" and "Samsung
  // QN90B"; single blanks inside a value are kept, so row[1] is the result.
  for (const auto& cell : cells) {
    std::size_t from = 0;
    while (from < cell.size()) {
      std::size_t gap = cell.find("  ", from);
      split.push_back(cell.substr(from, gap - from));
      if (gap == std::string::npos) break;
      // Cells are trimmed, so every gap found is followed by text and from lands on the next
      // value.
      from = cell.find_first_not_of(' ', gap);
    }
  }
  return split;
}

TEST(TestMatrixTest, ThreePlatformsRunAtOnceInOneViewWithASummaryAndASuiteEach) {
  // Waits of 800 ms and steps of 500 ms keep the runs going long enough to catch all three on
  // screen at once.
  Labsim lab(DeviceLab(ThreeDevices(), {{"wait_ms", 800}, {"step_ms", 500}}));
  Home home;
  WriteFile(home / "main.lua", kMatrixScript);
  Tmux tmux;
  // A 120 by 40 terminal; the exit status echoed afterwards lets WaitFor see when the command
  // ended.
  ASSERT_TRUE(tmux.Start(Command(home, "test main.lua --platform tizen,web_os,android_tv --junit report.xml"), 120, 40,
                         {{"HOME", home.Path()}}));
  // The three devices and their tests, live, on one screen.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string screen = tmux.Screen();
        return screen.find("Connected to a Samsung QN90B") != std::string::npos &&
               screen.find("Connected to a LG C2") != std::string::npos &&
               screen.find("Connected to a Sony Bravia") != std::string::npos &&
               screen.find("Player → plays") != std::string::npos;
      },
      std::chrono::seconds(15)))
      << tmux.Screen();
  const std::string live = tmux.Screen();
  // Each platform label stands alone on its line in the live view.
  for (const char* label : {"tizen\n", "web_os\n", "android_tv\n"}) EXPECT_THAT(live, HasSubstr(label)) << live;
  EXPECT_THAT(live, HasSubstr("  For a detailed report, visit https://lab.example/r/web_os\n"));
  EXPECT_THAT(live, HasSubstr("Home → loads")) << live;
  EXPECT_THAT(live, HasSubstr("Press q to quit.")) << live;

  ASSERT_TRUE(tmux.WaitFor("exit=")) << tmux.Screen();
  const std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("exit=0"));
  // Each run's final line gives the tests passing out of two and whole seconds.
  EXPECT_THAT(screen, testing::ContainsRegex("✓ tizen — Samsung QN90B: 2 / 2 passing, [0-9]+ s\n"));
  EXPECT_THAT(screen, testing::ContainsRegex("✓ web_os — LG C2: 2 / 2 passing, [0-9]+ s\n"));
  EXPECT_THAT(screen, testing::ContainsRegex("✓ android_tv — Sony Bravia: 2 / 2 passing, [0-9]+ s\n"));
  EXPECT_THAT(screen, testing::ContainsRegex("│ Run +Result +Device +Passed +Failed +Not run +Time +Results +│"));
  // After exit the cursor must be visible again in the pane.
  EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1");

  // Three sockets, each with its own channel and its own request.
  std::set<int> connections;
  std::set<std::string> platforms;
  // Each run_test frame names its connection, carries the script unchanged and a constraints
  // object holding only platform_key.
  for (const auto& frame : lab.Frames("run_test")) {
    connections.insert(frame["conn"].get<int>());
    platforms.insert(frame["payload"]["constraints"]["platform_key"].get<std::string>());
    EXPECT_EQ(frame["payload"]["code"], kMatrixScript);
    EXPECT_EQ(frame["payload"]["constraints"].size(), 1u);
  }
  EXPECT_EQ(connections.size(), 3u);
  EXPECT_EQ(platforms, (std::set<std::string>{"tizen", "web_os", "android_tv"}));
  int joins = 0;
  // Each of the three sockets joins testing:lobby once.
  for (const auto& frame : lab.Frames("phx_join"))
    if (frame["topic"] == "testing:lobby") ++joins;
  EXPECT_EQ(joins, 3);

  const std::string suites = ReadJUnit(home / "report.xml");
  // The suite name is the script and platform; properties come as device, results link and
  // platform.
  EXPECT_THAT(suites, HasSubstr("main.lua on tizen|2|0|0|0|device=Samsung QN90B,results_link=https://lab.example/r/tizen,platform=tizen\n"));
  EXPECT_THAT(suites, HasSubstr("main.lua on web_os|2|0|0|0|device=LG C2,"));
  EXPECT_THAT(suites, HasSubstr("main.lua on android_tv|2|0|0|0|device=Sony Bravia,"));
  EXPECT_THAT(suites, HasSubstr("total|6|0|0|0\n"));
}

TEST(TestMatrixTest, ExitsWithOneWhenAnyRunFailedOrWasRefused) {
  struct Case {
    std::string name;
    std::vector<json> devices;
    int exit_code;
    std::vector<std::string> results;  // tizen, web_os, android_tv
    std::string line;
  };
  // Prefixes are padded to the longest label: "[tizen]" gets six blanks and "[web_os]" five, so
  // each line's text starts in column 14, as after "[android_tv] ".
  const std::vector<Case> cases = {
      {"all passed", ThreeDevices(), 0, {"passed", "passed", "passed"}, "[android_tv] 2 / 2 tests passing\n"},
      {"a test failed", ThreeDevices({}, {{"fail", {"plays"}}}), 1, {"passed", "failed", "passed"},
       "[web_os]     ✘  Player → plays\n"},
      {"a run refused", ThreeDevices({}, {}, {{"refuse", {{"reason", "no device available"}}}}), 1,
       {"passed", "passed", "error"}, "[android_tv] ERROR: Server error: no device available\n"},
  };
  for (const auto& c : cases) {
    Labsim lab(DeviceLab(c.devices));
    Home home;
    WriteFile(home / "main.lua", kMatrixScript);
    const auto r = home.Brovik({"test", "main.lua", "--platform", "tizen,web_os,android_tv"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err << home.Log() << lab.Log();
    // Piped output carries no escape sequences, even with three runs.
    EXPECT_FALSE(HasEscapes(r.out)) << c.name;
    EXPECT_THAT(r.out, HasSubstr("[tizen]      Waiting for a device...\n")) << c.name;
    EXPECT_THAT(r.out, HasSubstr("[web_os]     Connected to a LG C2\n")) << c.name;
    EXPECT_THAT(r.out, HasSubstr(c.line)) << c.name << "\n" << r.out;
    const std::vector<std::string> labels = {"tizen", "web_os", "android_tv"};
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const auto row = SummaryRow(r.out, labels[i]);
      ASSERT_GE(row.size(), 2u) << c.name << "\n" << r.out;
      // row[1] is the result cell: passed, failed or error, per platform.
      EXPECT_EQ(row[1], c.results[i]) << c.name << " " << labels[i];
    }
  }
}

TEST(TestMatrixTest, AMatrixFileGivesEachRunItsSelectionAndParallelOneRunsThemInTurn) {
  // Each device carries one extra attribute that a matrix run then asks for by name.
  Labsim lab(DeviceLab({Device("tizen", "Samsung QN90B", {{"year", "2022"}}), Device("web_os", "LG C2", {{"make", "LG"}})}));
  Home home;
  WriteFile(home / "main.lua", kMatrixScript);
  // The first run has a label; the second has none and is shown as "[web_os LG]", built from its
  // platform and make, and names its own build.
  WriteFile(home / "runs.yaml",
            "- label: tizen-2022\n  platform: tizen\n  year: 2022\n"
            "- platform: web_os\n  make: LG\n  build: b-webos\n");
  const auto r = home.Brovik({"test", "main.lua", "--matrix", "runs.yaml", "--parallel", "1", "--build", "b-1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << home.Log() << lab.Log();
  // One after the other: the second starts once the first has ended.
  const auto first_end = r.out.find("[tizen-2022] 2 / 2 tests passing\n");
  // Both prefixes pad to 13 columns: "[tizen-2022] " and "[web_os LG]  ".
  const auto second_start = r.out.find("[web_os LG]  Waiting for a device...\n");
  ASSERT_NE(first_end, std::string::npos) << r.out;
  ASSERT_NE(second_start, std::string::npos) << r.out;
  EXPECT_LT(first_end, second_start) << r.out;

  const auto frames = lab.Frames("run_test");
  ASSERT_EQ(frames.size(), 2u);
  // constraints hold platform_key plus the run's other selection keys; --build is used unless the
  // run names a build of its own.
  EXPECT_EQ(frames[0]["payload"]["constraints"], (json{{"platform_key", "tizen"}, {"year", "2022"}}));
  EXPECT_EQ(frames[0]["payload"]["build_id"], "b-1");
  EXPECT_EQ(frames[1]["payload"]["constraints"], (json{{"platform_key", "web_os"}, {"make", "LG"}}));
  EXPECT_EQ(frames[1]["payload"]["build_id"], "b-webos");
}

TEST(TestMatrixTest, ARunWithoutAnEndBeforeItsTimeLimitEndsAsFailed) {
  // A single run: no label, no summary, the error as any run error.
  {
    // With silent set, the run is still waiting for a device when its 1 s limit passes.
    Labsim lab(DeviceLab({Device("tizen", "Samsung QN90B", {{"silent", true}})}));
    Home home;
    WriteFile(home / "main.lua", kMatrixScript);
    const auto r = home.Brovik({"test", "main.lua", "--timeout", "1s", "--junit", "report.xml"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // With a single run, lines have no label prefix and no summary table follows.
    EXPECT_EQ(r.out, "Waiting for a device...\nERROR: timed out after 1s waiting for a device\n");
    EXPECT_THAT(ReadFile(home / "report.xml"),
                HasSubstr("<system-err>ERROR: timed out after 1s waiting for a device</system-err>"));
  }
  // In a matrix, the other runs go on.
  Labsim lab(DeviceLab({Device("tizen", "Samsung QN90B"),
                       Device("web_os", "LG C2",
                              {{"tests", {TestCase("t1", {"Home", "loads"}), TestCase("t2", {"Player", "plays"}, {{"result", "none"}})}},
                               {"end", "none"}})}));
  Home home;
  WriteFile(home / "main.lua", kMatrixScript);
  const auto r = home.Brovik({"test", "main.lua", "--platform", "tizen,web_os", "--timeout", "3s", "--junit", "report.xml"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[web_os] ERROR: timed out after 3s; 1 test had not finished\n"));
  EXPECT_THAT(r.out, HasSubstr("[tizen]  2 / 2 tests passing\n"));
  EXPECT_EQ(SummaryRow(r.out, "web_os").at(1), "timed out");
  EXPECT_EQ(SummaryRow(r.out, "tizen").at(1), "passed");
  const std::string xml = ReadFile(home / "report.xml");
  // The unfinished test is written as skipped and the timeout as one error: 2 tests, 0 failures, 1
  // error, 1 skipped.
  EXPECT_THAT(xml, HasSubstr(R"(<skipped message="not run: the run timed out"/>)"));
  EXPECT_THAT(ReadJUnit(home / "report.xml"), HasSubstr("main.lua on web_os|2|0|1|1|"));
}

TEST(TestMatrixTest, ARunTheLabRefusedIsStartedAgainUpToTheRetries) {
  struct Case {
    int retries;
    int exit_code;
    std::size_t attempts;
  };
  // The device refuses twice: with 2 retries the third attempt connects and passes; with 1 retry
  // both attempts are refused and the run fails.
  for (const auto& c : std::vector<Case>{{2, 0, 3}, {1, 1, 2}}) {
    Labsim lab(DeviceLab({Device("android_tv", "Sony Bravia", {{"refuse", {{"reason", "no device available"}, {"count", 2}}}})}));
    Home home;
    WriteFile(home / "main.lua", kMatrixScript);
    const auto r = home.Brovik({"test", "main.lua", "--platform", "android_tv", "--retries", std::to_string(c.retries),
                                "--junit", "report.xml"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(lab.Frames("run_test").size(), c.attempts);
    // total is retries + 1, the most attempts allowed, e.g. "attempt 2 of 3" for 2 retries.
    const std::string total = std::to_string(c.retries + 1);
    EXPECT_THAT(r.out, HasSubstr("Waiting for a device...\nERROR: Server error: no device available\n"
                                 "Starting again in 1s (attempt 2 of " + total + ")\nWaiting for a device...\n"));
    // The suite records how many attempts were made as an attempts property.
    EXPECT_THAT(ReadJUnit(home / "report.xml"), HasSubstr("attempts=" + std::to_string(c.attempts)));
    if (c.exit_code == 0) {
      // The wait before attempt 3 is 2 s, after 1 s before attempt 2.
      EXPECT_THAT(r.out, HasSubstr("Starting again in 2s (attempt 3 of 3)\nWaiting for a device...\n"
                                   "Connected to a Sony Bravia\n"));
      EXPECT_THAT(r.out, HasSubstr("2 / 2 tests passing\n"));
    }
  }
  // Test failures are never retried.
  Labsim lab(DeviceLab({Device("tizen", "Samsung QN90B", {{"fail", {"loads"}}})}));
  Home home;
  WriteFile(home / "main.lua", kMatrixScript);
  const auto r = home.Brovik({"test", "main.lua", "--retries", "3"});
  // A failing test ends the run at once: one run_test frame despite 3 retries.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lab.Frames("run_test").size(), 1u);
}

TEST(TestMatrixTest, ASignalMidMatrixWritesEverySuiteWithItsState) {
  // tizen ends at once, web_os stays in its second test, android_tv waits.
  Labsim lab(DeviceLab(ThreeDevices({}, {{"wait_ms", 1500},
                                        {"tests", {TestCase("t1", {"Home", "loads"}),
                                                   TestCase("t2", {"Player", "plays"}, {{"duration_ms", 60000}})}}},
                                    {{"wait_ms", 60000}})));
  Home home;
  WriteFile(home / "main.lua", kMatrixScript);
  RunOptions options;
  options.interrupt = RunOptions::Interrupt{"[web_os]     ▸  Player → plays", SIGTERM};
  const auto r = BrovikWith(home, {"test", "main.lua", "--platform", "tizen,web_os,android_tv", "--junit", "report.xml"},
                            options);
  // 143 is 128 plus SIGTERM's number, 15.
  EXPECT_EQ(r.exit_code, 143) << r.out << r.err;
  // The run ended on the signal, not on the harness's time limit.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(SummaryRow(r.out, "tizen").at(1), "passed");
  // Runs still going when the signal came are marked interrupted; a finished one keeps its result.
  EXPECT_EQ(SummaryRow(r.out, "web_os").at(1), "interrupted");
  EXPECT_EQ(SummaryRow(r.out, "android_tv").at(1), "interrupted");
  const std::string suites = ReadJUnit(home / "report.xml");
  EXPECT_THAT(suites, HasSubstr("main.lua on tizen|2|0|0|0|device=Samsung QN90B,results_link=https://lab.example/r/tizen,platform=tizen\n"));
  EXPECT_THAT(suites, HasSubstr("main.lua on web_os|2|0|1|1|device=LG C2,results_link=https://lab.example/r/web_os,platform=web_os,interrupted=SIGTERM\n"));
  // android_tv never connected: no tests, no device or results link, only the platform, one error
  // and the signal name.
  EXPECT_THAT(suites, HasSubstr("main.lua on android_tv|0|0|1|0|platform=android_tv,interrupted=SIGTERM\n"));
}

TEST(TestMatrixTest, ABadMatrixFileFailsBeforeAnyConnection) {
  Labsim lab;
  Home home;
  WriteFile(home / "main.lua", kMatrixScript);
  // platfrom is a misspelt key that must be named in the error with the run's 1-based number.
  WriteFile(home / "runs.json", R"([{"platfrom": "tizen"}])");
  const auto r = home.Brovik({"test", "main.lua", "--matrix", "runs.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(BoxText(r.out), HasSubstr("invalid matrix file runs.json: run 1: unknown member \"platfrom\""));
  // An empty item between the commas is refused as well.
  const auto list = home.Brovik({"test", "main.lua", "--platform", "tizen,,roku"});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_THAT(BoxText(list.out), HasSubstr("an empty platform in the list"));
  // Neither bad input opened a socket to the lab.
  EXPECT_TRUE(lab.Requests("", "socket").empty());
}

}  // namespace
}  // namespace brovik::test
