// Several test runs in one program: the runs the flags and matrix files ask
// for, how the runs model starts, routes, times out and starts again its
// runs, its view (fitted to the terminal), the plain lines, the reports.
// Messages are fed as the event loop would; nothing here talks to a service.
#include <signal.h>

#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/test/junit.hpp"
#include "cmd/test/matrix.hpp"
#include "cmd/test/report.hpp"
#include "cmd/test/runs.hpp"
#include "style/style.hpp"

namespace brovik::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using State = TestRun::State;
using namespace std::chrono_literals;
namespace item = components::test;

// Same fixture as the single-run tests: the Ascii colour profile makes views exact strings, and
// TearDown resets it afterwards.
class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override { style::SetColorProfile(style::Profile::Ascii); }
  void TearDown() override { style::ResetColorProfile(); }
};

// Looks inside batches, recursing through nested ones, so a quit batched with other commands is
// still found.
bool HasQuit(const tea::Cmd& cmd) {
  if (!cmd) return false;
  if (const auto* batch = cmd.target<tea::detail::BatchCmd>())
    return std::any_of(batch->cmds.begin(), batch->cmds.end(), HasQuit);
  const auto* fn = cmd.target<tea::Msg (*)()>();
  return fn != nullptr && *fn == &tea::Quit;
}

// A selection for one platform: the label defaults to the platform, and every other constraint and
// the build id are empty.
RunSelection On(const std::string& platform, const std::string& label = "") {
  return {label.empty() ? platform : label, {platform, "", "", "", ""}, ""};
}

// Each model gets script_path set to main.lua before any test calls Init.
testRunsModel Model(std::vector<RunSelection> selections, RunLimits limits = {}) {
  testRunsModel m = initialTestRunsModel("code", std::move(selections), limits);
  m.script_path = "main.lua";
  return m;
}

// Tests t1..tn, each named with the parts Suite and case i, so views show them as "Suite → case
// i".
messages::TestCasesEvent Cases(int n) {
  messages::TestCasesEvent event;
  for (int i = 1; i <= n; ++i) event.Tests.push_back({"t" + std::to_string(i), "s1", {"Suite", "case " + std::to_string(i)}});
  return event;
}
messages::TestUpdate Status(int test, const std::string& status) { return {"t" + std::to_string(test), "s1", status}; }
// Like Cases, Status and Device use session s1. The results link is the lab URL plus the device
// name, which the view and summary assertions match.
messages::SessionStartedEvent Device(const std::string& name) { return {"s1", name, "https://lab/r/" + name}; }
messages::AutomationEvent Ended() { return {"automation_ended", {}, "s1"}; }

// Feeds one attempt of one run a list of messages; the last command.
tea::Cmd Feed(testRunsModel& m, int run, int attempt, const std::vector<tea::Msg>& msgs) {
  tea::Cmd last;
  for (const auto& msg : msgs) last = m.Update(RunMsg{run, attempt, msg});
  return last;
}

// A run that passes its n tests.
std::vector<tea::Msg> Passing(const std::string& device, int n) {
  std::vector<tea::Msg> msgs = {Device(device), Cases(n)};
  for (int i = 1; i <= n; ++i) {
    msgs.emplace_back(Status(i, "started"));
    msgs.emplace_back(Status(i, "passed"));
  }
  msgs.emplace_back(Ended());
  return msgs;
}

// Unlike a plain split, a text ending in '\n' gives no final empty line, so the last element is
// the last line actually drawn.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// ---- what the flags and matrix files ask for -----------------------------------

TEST(PlanRunsTest, APlatformListMakesOneLabelledRunPerPlatformWithTheOtherFlags) {
  struct Case {
    std::string platform;
    std::vector<std::string> labels;  // empty label: one single run
  };
  // A single platform, or none, makes one run with an empty label. A comma list makes one run per
  // entry, with spaces around entries trimmed and repeats numbered: three tizen entries become
  // tizen, tizen (2) and tizen (3).
  for (const auto& c : std::vector<Case>{{"tizen", {""}},
                                         {"", {""}},
                                         {"tizen,web_os,android_tv", {"tizen", "web_os", "android_tv"}},
                                         {" tizen , web_os", {"tizen", "web_os"}},
                                         {"tizen,tizen,tizen", {"tizen", "tizen (2)", "tizen (3)"}}}) {
    // Make LG, year 2022 and build build-1 must be copied into every planned run, and each
    // labelled run's label must start with its own platform.
    RunSelection selection{"", {c.platform, "LG", "", "2022", ""}, "build-1"};
    auto runs = PlanRuns(selection, "");
    ASSERT_TRUE(runs) << c.platform << ": " << runs.error().Text();
    std::vector<std::string> labels;
    for (const auto& run : *runs) {
      labels.push_back(run.label);
      EXPECT_EQ(run.constraints.Make, "LG");
      EXPECT_EQ(run.constraints.Year, "2022");
      EXPECT_EQ(run.build_id, "build-1");
      if (!run.label.empty()) {
        EXPECT_TRUE(run.label.starts_with(run.constraints.Platform)) << run.label;
      }
    }
    EXPECT_EQ(labels, c.labels) << c.platform;
  }
  // An empty entry anywhere in the list, including after a trailing comma, is refused, and the
  // message quotes the whole flag value.
  for (const auto& [platform, error] : std::vector<std::pair<std::string, std::string>>{
           {"tizen,,web_os", "invalid --platform \"tizen,,web_os\": an empty platform in the list"},
           {"tizen,", "invalid --platform \"tizen,\": an empty platform in the list"}}) {
    auto runs = PlanRuns({"", {platform, "", "", "", ""}, ""}, "");
    ASSERT_FALSE(runs) << platform;
    EXPECT_EQ(runs.error().Text(), error);
  }
  // A platform list given together with a matrix file path is refused.
  auto both = PlanRuns({"", {"tizen,roku", "", "", "", ""}, ""}, "matrix.json");
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().Text(), HasSubstr("with --matrix"));
}

TEST(PlanRunsTest, MatrixFilesInJsonAndYamlGiveTheSameRuns) {
  // Both formats describe the same four runs. The JSON gives year 2023 as a number, which is
  // accepted and turned into text.
  const std::string json = R"([{"label": "tizen-2022", "platform": "tizen", "year": "2022"},
                                {"platform": "web_os", "make": "LG"},
                                {"platform": "android_tv", "year": 2023, "build": "b-7"},
                                {"platform": "web_os", "make": "LG"}])";
  const std::string yaml = "# three platforms\n"
                           "- label: tizen-2022\n  platform: tizen\n  year: \"2022\"\n"
                           "- {platform: web_os, make: LG}\n"
                           "- platform: android_tv\n  year: 2023\n  build: b-7\n"
                           "- platform: web_os\n  make: LG\n";
  // These flags act as defaults: deviceType tv and build b-1 apply to every entry that leaves them
  // out.
  const RunSelection defaults{"", {"", "", "", "", "tv"}, "b-1"};
  for (const auto& [text, is_yaml] : {std::pair{json, false}, {yaml, true}}) {
    auto runs = ParseMatrix(text, is_yaml, defaults);
    ASSERT_TRUE(runs) << runs.error().Text();
    ASSERT_EQ(runs->size(), 4u);
    const auto& r = *runs;
    EXPECT_EQ(r[0].label, "tizen-2022");
    EXPECT_EQ(r[0].constraints.Year, "2022");
    // Without a label, one is built from the entry's non-empty values, platform first. web_os, LG
    // and tv give "web_os LG tv", android_tv, 2023 and tv give "android_tv 2023 tv", and the
    // repeated web_os entry becomes "web_os LG tv (2)".
    EXPECT_EQ(r[1].label, "web_os LG tv");
    EXPECT_EQ(r[3].label, "web_os LG tv (2)");
    EXPECT_EQ(r[2].label, "android_tv 2023 tv");
    EXPECT_EQ(r[2].build_id, "b-7");
    EXPECT_EQ(r[1].build_id, "b-1");  // the flags fill what an entry leaves out
    for (const auto& run : r) EXPECT_EQ(run.constraints.DeviceType, "tv");
  }
}

TEST(PlanRunsTest, ABadMatrixFileIsRefusedWithTheReason) {
  struct Case {
    std::string text;
    bool yaml;
    std::string error;
  };
  // Each bad file must fail with a message containing the given text. Runs are numbered from 1,
  // JSON errors start with "not JSON: ", and YAML syntax errors start with a line and column.
  for (const auto& c : std::vector<Case>{
           {R"({"platform": "tizen"})", false, "the file must hold a list of runs"},
           {"[]", false, "the list of runs is empty"},
           {R"([{"platfrom": "tizen"}])", false,
            "run 1: unknown member \"platfrom\" (a run has label, platform, make, model, year, deviceType, build)"},
           {R"([{"platform": "tizen"}, {"year": [2022]}])", false, "run 2: \"year\" must be text"},
           {R"([{"platform": "tizen"},])", false, "not JSON: "},
           {"- platform: tizen\n  year: [2022\n", true, "line 3, column 1: "},
           {"", true, "the file is empty"},
           {"- tizen\n", true, "run 1: a run must be an object"},
           // Aliases that would grow a small file into a huge document.
           {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
            "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
            "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
            true, "the document is nested too deeply or too large"},
       }) {
    // The alias case repeats each level ten times, so its last key would expand to 10^6 scalars.
    // It is refused for its size even though the document is a mapping rather than a list.
    auto runs = ParseMatrix(c.text, c.yaml, {});
    ASSERT_FALSE(runs) << c.text;
    EXPECT_THAT(runs.error().Text(), HasSubstr(c.error)) << c.text;
  }
  // A matrix path that cannot be read is refused, with the read failure given as the reason.
  auto missing = PlanRuns({}, "/nonexistent/matrix.yml");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("failed to read the matrix file: "));
}

// ---- starting, routing, ending -------------------------------------------------

TEST_F(RunsTest, StartsAtMostParallelRunsAndRoutesEachMessageToItsRunAndAttempt) {
  // With parallel 2 only runs 0 and 1 get a pump, both on attempt 1. Run 2 stays queued, with no
  // current model, until a slot frees.
  testRunsModel m = Model({On("tizen"), On("web_os"), On("roku")}, {.parallel = 2});
  std::vector<std::tuple<int, int>> pumps;
  m.start_pump = [&](const channelmodel::Sub&, int run, int attempt) { pumps.emplace_back(run, attempt); };
  m.Init();
  EXPECT_THAT(pumps, ElementsAre(std::tuple{0, 1}, std::tuple{1, 1}));
  EXPECT_EQ(m.runs[2].GetState(), State::kQueued);
  EXPECT_EQ(m.runs[2].Current(), nullptr);

  // Routing is by run index, so run 1's device does not reach run 0.
  Feed(m, 1, 1, {Device("LG C2")});
  EXPECT_FALSE(m.runs[0].Current()->session);
  ASSERT_TRUE(m.runs[1].Current()->session);
  EXPECT_EQ(m.runs[1].Current()->session->DeviceName, "LG C2");
  Feed(m, 0, 2, {Device("stale")});  // no such attempt
  EXPECT_FALSE(m.runs[0].Current()->session);

  // A run that ends makes room for the queued one; the last one quits.
  EXPECT_FALSE(HasQuit(Feed(m, 1, 1, Passing("LG C2", 2))));
  EXPECT_EQ(m.runs[1].GetState(), State::kFinished);
  EXPECT_TRUE(m.runs[1].Passed());
  EXPECT_THAT(pumps, ElementsAre(std::tuple{0, 1}, std::tuple{1, 1}, std::tuple{2, 1}));
  EXPECT_TRUE(m.runs[1].Current()->sub->Closed()) << "a finished run's queue takes nothing more";
  Feed(m, 1, 1, {Cases(3)});
  EXPECT_EQ(m.runs[1].Current()->tests.size(), 2u) << "a finished run changes no more";

  // A run ending with a failed test is finished but not passed, and the model is not done while
  // run 2 still runs.
  EXPECT_FALSE(HasQuit(Feed(m, 0, 1, {Device("Samsung"), Cases(1), Status(1, "failed"), Ended()})));
  EXPECT_FALSE(m.runs[0].Passed());
  EXPECT_FALSE(m.Done());
  // An error of the program's own ends run 2 at once. With every run ended, the returned command
  // includes a quit.
  EXPECT_TRUE(HasQuit(Feed(m, 2, 1, {channelmodel::ErrMsg{base::Error("No API key is set")}})));
  EXPECT_TRUE(m.Done());
  EXPECT_FALSE(m.runs[2].Passed());
}

TEST_F(RunsTest, OnlyAFailureOfTheLabsBeforeAnyTestStartedIsStartedAgain) {
  struct Case {
    std::string name;
    std::vector<tea::Msg> attempt;
    int retries;
    State state;
  };
  const tea::Msg refused = messages::ErrorResponse{"no device available"};
  const tea::Msg channel = channelmodel::ChannelError{"There was an issue communicating with the server"};
  const tea::Msg timeout = RunTimedOut{30s};
  // Only lab-side failures before any test has started lead to a retry (kPausing): a refused run,
  // a channel error while waiting or with tests merely listed, or a timeout before a device
  // connected. A started test, a finished run, a timeout on a device, the program's own error, or
  // zero retries leave the run finished.
  const std::vector<Case> cases = {
      {"refused", {refused}, 2, State::kPausing},
      {"refused without retries", {refused}, 0, State::kFinished},
      {"channel error while waiting", {channel}, 1, State::kPausing},
      {"channel error with tests listed", {Device("TV"), Cases(2), channel}, 1, State::kPausing},
      {"channel error after a test started", {Device("TV"), Cases(2), Status(1, "started"), channel}, 1,
       State::kFinished},
      {"a failed test", {Device("TV"), Cases(1), Status(1, "failed"), Ended()}, 3, State::kFinished},
      {"timed out waiting for a device", {timeout}, 1, State::kPausing},
      {"timed out on a device", {Device("TV"), timeout}, 1, State::kFinished},
      {"an error of the program's own", {channelmodel::ErrMsg{base::Error("No API key is set")}}, 2, State::kFinished},
  };
  // With a single run, the last command quits exactly when that run finishes; a pausing run
  // returns no quit.
  for (const auto& c : cases) {
    testRunsModel m = Model({On("tizen")}, {.retries = c.retries});
    m.Init();
    const tea::Cmd cmd = Feed(m, 0, 1, c.attempt);
    EXPECT_EQ(m.runs[0].GetState(), c.state) << c.name;
    EXPECT_EQ(HasQuit(cmd), c.state == State::kFinished) << c.name;
  }
}

TEST_F(RunsTest, ARefusedRunStartsAgainAfterAPauseWithAFreshAttempt) {
  // retries 2 allows three attempts in all, as the plain line "attempt 2 of 3" shows.
  testRunsModel m = Model({On("tizen"), On("web_os")}, {.retries = 2});
  std::vector<std::string> lines;
  m.plain = true;
  m.print_line = [&](const std::string& line) { lines.push_back(line); };
  m.Init();
  Feed(m, 0, 1, {messages::ErrorResponse{"no device available"}});
  ASSERT_EQ(m.runs[0].GetState(), State::kPausing);
  // The refusal is kept as the retry reason with the "Server error: " prefix. The first attempt's
  // subscription is closed, so it takes no more messages.
  EXPECT_EQ(m.runs[0].RetryReason(), "Server error: no device available");
  const channelmodel::Sub first = m.runs[0].Current()->sub;
  EXPECT_TRUE(first->Closed());

  m.Update(RunRetryDue{0, 7});  // not the pause of this attempt
  EXPECT_EQ(m.runs[0].Attempt(), 1);
  // The pause that matches attempt 1 starts attempt 2 with a new subscription, and anything still
  // addressed to attempt 1 is ignored.
  m.Update(RunRetryDue{0, 1});
  EXPECT_EQ(m.runs[0].Attempt(), 2);
  EXPECT_EQ(m.runs[0].GetState(), State::kRunning);
  EXPECT_NE(m.runs[0].Current()->sub, first);
  Feed(m, 0, 1, {Device("late, from the first attempt")});
  EXPECT_FALSE(m.runs[0].Current()->session);
  Feed(m, 0, 2, Passing("Samsung", 1));
  EXPECT_TRUE(m.runs[0].Passed());
  // Plain lines carry the run's label in brackets, padded so that the text lines up: tizen, one
  // letter shorter than web_os, gets one more space.
  EXPECT_THAT(lines, ElementsAre("[tizen]  Waiting for a device...", "[web_os] Waiting for a device...",
                                 "[tizen]  ERROR: Server error: no device available",
                                 "[tizen]  Starting again in 1s (attempt 2 of 3)", "[tizen]  Waiting for a device...",
                                 "[tizen]  Connected to a Samsung", "[tizen]  For a detailed report, visit https://lab/r/Samsung",
                                 "[tizen]  ▸  Suite → case 1", "[tizen]  ✓  Suite → case 1", "[tizen]  1 / 1 tests passing"));
  EXPECT_EQ(m.View(), "") << "plain output draws no view";
}

TEST_F(RunsTest, ATimedOutRunEndsAsFailedWithItsUnfinishedTestsNotRun) {
  struct Case {
    std::vector<tea::Msg> before;
    std::string text;
  };
  // The unfinished count includes both started and waiting tests: four listed with one passed
  // gives 3, and a count of one is written "1 test". No device gives "waiting for a device", and
  // all tests finished without automation_ended gives "waiting for the run to end".
  for (const auto& c : std::vector<Case>{
           {{}, "timed out after 30m waiting for a device"},
           {{Device("TV"), Cases(4), Status(1, "started"), Status(1, "passed"), Status(2, "started")},
            "timed out after 30m; 3 tests had not finished"},
           {{Device("TV"), Cases(1), Status(1, "started")}, "timed out after 30m; 1 test had not finished"},
           {{Device("TV"), Cases(1), Status(1, "passed")}, "timed out after 30m waiting for the run to end"},
       }) {
    testRunsModel m = Model({On("tizen")}, {.timeout = 30min});
    m.Init();
    Feed(m, 0, 1, c.before);
    // The timeout quits and is stored as the run's error, with ending kTimedOut; the 30min limit
    // is written as 30m.
    EXPECT_TRUE(HasQuit(Feed(m, 0, 1, {RunTimedOut{30min}})));
    const testModel& run = *m.runs[0].Current();
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err->Text(), c.text);
    EXPECT_EQ(run.Ending(), RunEnding::kTimedOut);
    // The report context here has signal 0 and both flags false. The report's error adds the
    // "ERROR: " prefix, and every skipped case says the run timed out.
    const auto report = RunReport(m.runs[0], {"main.lua", 0, std::chrono::steady_clock::now(), false, false});
    EXPECT_EQ(report.error, "ERROR: " + c.text);
    for (const auto& test_case : report.cases)
      if (test_case.result == junit::Case::Result::kSkipped) {
        EXPECT_EQ(test_case.message, "not run: the run timed out");
      }
  }
}

// ---- the view ------------------------------------------------------------------

TEST_F(RunsTest, ASingleRunLooksExactlyLikeTheRunItself) {
  // Each stage's messages go to the single run through Feed and directly to a lone testModel.
  // After every stage, including the empty one, the two views must be identical.
  const std::vector<std::vector<tea::Msg>> stages = {
      {},
      {Device("Samsung Q80")},
      {Cases(3), Status(1, "started"), Status(1, "passed"), Status(2, "started"), Status(2, "failed")},
      {Ended()},
  };
  // An empty RunSelection has an empty label, so the runs model draws no run heading and matches
  // the lone model.
  testRunsModel runs = Model({RunSelection{}});
  testModel alone = initialTestModel("code", {}, "");
  runs.Init();
  for (auto* model : std::initializer_list<tea::Model*>{&runs, &alone}) model->Update(tea::WindowSizeMsg{80, 24});
  for (const auto& stage : stages) {
    for (const auto& msg : stage) {
      Feed(runs, 0, 1, {msg});
      alone.Update(msg);
    }
    EXPECT_EQ(runs.View(), alone.View());
  }
  // Started again, it says which attempt it is.
  testRunsModel again = Model({RunSelection{}}, {.retries = 1});
  again.Init();
  Feed(again, 0, 1, {messages::ErrorResponse{"no device available"}});
  EXPECT_THAT(again.View(), HasSubstr("ERROR: Server error: no device available"));
  EXPECT_THAT(again.View(), HasSubstr("\nStarting again in 1s (attempt 2 of 2)\n"));
  again.Update(RunRetryDue{0, 1});
  EXPECT_TRUE(again.View().starts_with(
      "Attempt 2 of 2 (the last one ended: Server error: no device available)\n\nWaiting for a device... "))
      << again.View();
}

TEST_F(RunsTest, EachRunHasASectionThatCollapsesToOneLineWhenItFinishes) {
  // Four runs with parallel 3: android_tv waits in the queue until another run ends, and one retry
  // gives web_os two attempts.
  testRunsModel m = Model({On("tizen"), On("web_os"), On("roku"), On("android_tv")}, {.retries = 1, .parallel = 3});
  m.Init();
  EXPECT_THAT(m.View(), HasSubstr("  android_tv: queued\n"));
  Feed(m, 0, 1, {Device("Samsung QN90B"), Cases(2), Status(1, "started"), Status(1, "passed"), Status(2, "started")});
  Feed(m, 1, 1, {messages::ErrorResponse{"no device available"}});
  Feed(m, 2, 1, {Device("Roku Ultra"), Cases(1), Status(1, "failed"), Ended()});
  std::string view = m.View();
  // A running run's section is its label followed by the run's own lines, indented by two spaces.
  EXPECT_THAT(view, HasSubstr("tizen\n  Connected to a Samsung QN90B\n  For a detailed report, visit https://lab/r/Samsung QN90B\n"
                              "  ✓  Suite → case 1\n"));
  // Test 2 is only started, so the count reads 1 / 1: only finished tests are counted.
  EXPECT_THAT(view, HasSubstr("  Suite → case 2\n  1 / 1 tests passing\n"));
  // A pausing run shows a single line with its reason and the pause.
  EXPECT_THAT(view, HasSubstr("web_os\n  ✘ Server error: no device available; starting again in 1s\n"));
  // A finished run collapses to one line: mark, label, device, passed over total, and time, which
  // is 0 s because the test feeds every message at once.
  EXPECT_THAT(view, HasSubstr("✘ roku — Roku Ultra: 0 / 1 passing, 0 s\n"));
  // roku finishing freed a slot, so android_tv has started and is waiting for its device.
  EXPECT_THAT(view, HasSubstr("android_tv\n  Waiting for a device... "));
  EXPECT_TRUE(view.ends_with("\nPress q to quit.\n")) << view;

  // The due pause starts web_os's second attempt, which its heading now names.
  m.Update(RunRetryDue{1, 1});
  EXPECT_THAT(m.View(), HasSubstr("web_os (attempt 2 of 2)\n  Waiting for a device... "));
  Feed(m, 0, 1, {Status(2, "passed"), Ended()});
  EXPECT_THAT(m.View(), HasSubstr("✓ tizen — Samsung QN90B: 2 / 2 passing, 0 s\n"));
  // A second refusal with no retries left ends web_os. Its one line has no device, names the
  // reason and counts 2 attempts.
  Feed(m, 1, 2, {messages::ErrorResponse{"no device available"}});
  Feed(m, 3, 1, Passing("Shield", 1));
  view = m.View();
  EXPECT_THAT(view, HasSubstr("✘ web_os: Server error: no device available, 0 s, 2 attempts\n"));
  // With every run done, the quit hint is gone.
  EXPECT_THAT(view, Not(HasSubstr("Press q")));
  EXPECT_TRUE(m.Done());
}

TEST_F(RunsTest, ManyRunsFitTheTerminalShowingTheRunningOnesAndCountingTheRest) {
  struct Case {
    int runs;
    int parallel;
    int finished;  // runs that ended (the first ones)
    int tests;
    int height;
    int shown;  // running sections expected on the screen
  };
  // Columns are: runs, parallel cap (0 lets every run start at once), finished runs, tests per
  // run, terminal height, and running sections expected. Two runs with 500 tests each still fit in
  // 30 lines, so a section's list is cut while its test under way stays; at height 12 only one of
  // eight running sections fits.
  for (const auto& c : std::vector<Case>{{2, 0, 0, 500, 30, 2},
                                         {8, 0, 0, 500, 40, 7},
                                         {8, 0, 0, 50, 12, 1},
                                         {10, 3, 4, 20, 18, 3},
                                         {3, 0, 0, 5, 60, 3}}) {
    std::vector<RunSelection> selections;
    for (int i = 0; i < c.runs; ++i) selections.push_back(On("tv" + std::to_string(i)));
    testRunsModel m = Model(selections, {.parallel = c.parallel});
    m.Init();
    m.Update(tea::WindowSizeMsg{100, c.height});
    // Runs are finished in index order, and with parallel 3 finishing run 0 starts run 3. So in
    // the {10, 3, 4} case runs 0–3 end, runs 4–6 are running and runs 7–9 are queued.
    for (int i = 0; i < c.finished; ++i) Feed(m, i, 1, Passing("TV", 1));
    for (auto& run : m.runs) {
      if (run.GetState() != State::kRunning) continue;
      std::vector<tea::Msg> msgs = {Device("TV " + run.Selection().label), Cases(c.tests)};
      // Half the tests pass and the next one is started, so each running section has exactly one
      // test under way to look for.
      for (int t = 1; t <= c.tests / 2; ++t) {
        msgs.emplace_back(Status(t, "started"));
        msgs.emplace_back(Status(t, "passed"));
      }
      msgs.emplace_back(Status(c.tests / 2 + 1, "started"));
      Feed(m, run.ID(), 1, msgs);
    }
    const auto lines = Lines(m.View());
    const std::string name = ::testing::PrintToString(std::vector{c.runs, c.finished, c.tests, c.height});
    EXPECT_LE(static_cast<int>(lines.size()), c.height) << name << "\n" << m.View();
    int sections = 0;
    for (const auto& line : lines)
      if (line.starts_with("  Connected to a TV ")) ++sections;
    EXPECT_EQ(sections, c.shown) << name << "\n" << m.View();
    // Every running section shows its test under way.
    int under_way = 0;
    for (const auto& line : lines)
      if (line.find(" Suite → case " + std::to_string(c.tests / 2 + 1)) != std::string::npos) ++under_way;
    EXPECT_EQ(under_way, c.shown) << name << "\n" << m.View();
    // Sections that are not drawn, finished and queued alike, are summed up in a line starting
    // with "… ", two lines above the last.
    const int hidden = c.runs - c.shown;
    if (hidden > 0) {
      EXPECT_THAT(lines[lines.size() - 3], testing::StartsWith("… ")) << name << "\n" << m.View();
    }
    // When finished runs are hidden, that summary counts them, as in "4 passed".
    if (c.finished > 0 && hidden > 0) {
      EXPECT_THAT(m.View(), HasSubstr(std::to_string(c.finished) + " passed")) << name;
    }
  }
}

// ---- reports -----------------------------------------------------------------------

TEST_F(RunsTest, EachRunIsASuiteWithItsStateAndTheSummaryHasARowPerRun) {
  // parallel 1 runs them one at a time. tizen finishes and passes, web_os is left running with one
  // failed, one started and one waiting test, and roku never starts.
  testRunsModel m = Model({On("tizen"), On("web_os"), On("roku")}, {.retries = 2, .parallel = 1});
  m.Init();
  Feed(m, 0, 1, Passing("Samsung QN90B", 2));
  Feed(m, 1, 1, {Device("LG C2"), Cases(3), Status(1, "started"), Status(1, "failed"), Status(2, "started")});
  // The context says the program was interrupted by SIGTERM. A finished run's report leaves that
  // out, while an unfinished run's report records it.
  const ReportContext context{"tests/main.lua", SIGTERM, std::chrono::steady_clock::now(), true, true};

  const auto finished = RunReport(m.runs[0], context);
  EXPECT_EQ(finished.name, "tests/main.lua on tizen");
  EXPECT_TRUE(finished.error.empty());
  EXPECT_THAT(finished.properties, testing::Contains(std::pair<std::string, std::string>("attempts", "1")));
  EXPECT_THAT(finished.properties, Not(testing::Contains(testing::Key("interrupted"))));
  const auto running = RunReport(m.runs[1], context);
  EXPECT_EQ(running.error, "the run was interrupted (SIGTERM) before it ended");
  EXPECT_THAT(running.properties, testing::Contains(std::pair<std::string, std::string>("interrupted", "SIGTERM")));
  ASSERT_EQ(running.cases.size(), 3u);
  EXPECT_EQ(running.cases[0].result, junit::Case::Result::kFailed);
  // Both the started test and the waiting test become skipped cases saying the run was
  // interrupted. The classname is "main", the script's base name without ".lua".
  EXPECT_EQ(running.cases[1].message, "not run: the run was interrupted");
  EXPECT_EQ(running.cases[1].classname, "main");
  // A queued run's report has no cases, only the error saying it never started.
  const auto queued = RunReport(m.runs[2], context);
  EXPECT_EQ(queued.error, "the run was interrupted (SIGTERM) before it started");
  EXPECT_TRUE(queued.cases.empty());

  const std::string xml = junit::Render({finished, running, queued}, 12.5);
  // The totals add up the suites: tests 2 + 3 + 0 = 5, the one failed case, one error for each
  // interrupted run (2), the two skipped cases, and the given 12.5 s.
  EXPECT_THAT(xml, HasSubstr(R"(<testsuites name="brovik" tests="5" failures="1" errors="2" skipped="2" time="12.500">)"));
  EXPECT_THAT(xml, HasSubstr(R"(<testsuite name="tests/main.lua on web_os" tests="3" failures="1" errors="1" skipped="2")"));

  const auto table = Lines(SummaryTable(m, context));
  // Seven lines: the top border, the heading row, a separator, one row per run, and the bottom
  // border.
  ASSERT_EQ(table.size(), 7u) << SummaryTable(m, context);
  EXPECT_THAT(table[1], testing::MatchesRegex(
                            "│ Run +Result +Device +Passed +Failed +Not run +Time +Attempts +Results +│"));
  EXPECT_THAT(table[3], testing::MatchesRegex("│ tizen +passed +Samsung QN90B +2 +0 +0 +0 s +1 +https://lab/r/Samsung QN90B +│"));
  EXPECT_THAT(table[4], testing::MatchesRegex("│ web_os +interrupted +LG C2 +0 +1 +2 +0 s +1 +https://lab/r/LG C2 +│"));
  // A run that never started shows "-" for device, time and link, with 0 attempts.
  EXPECT_THAT(table[5], testing::MatchesRegex("│ roku +not started +- +0 +0 +0 +- +0 +- +│"));
}

}  // namespace
}  // namespace brovik::cmd
