// The test run model, its plain lines and JUnit reports; the upload model's
// view; build metadata. Messages are fed to the models as the event loop
// would; nothing here talks to a service.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/test/junit.hpp"
#include "cmd/test/model.hpp"
#include "cmd/upload/model.hpp"
#include "style/style.hpp"
#include "support.hpp"
#include "ui/ui.hpp"
#include "service/meta.hpp"
#include "service/s3.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace item = components::test;

// Recognises only a command whose callable target is the plain function pointer tea::Quit. An
// empty command, a lambda, or a batch that holds a quit all give false.
bool IsQuit(const tea::Cmd& cmd) {
  if (!cmd) return false;
  if (auto* fn = cmd.target<tea::Msg (*)()>(); fn != nullptr && *fn == &tea::Quit) return true;
  return false;
}

// Pins the colour profile to Ascii before each test so rendered views can be compared as exact
// strings, and resets it afterwards so the setting does not carry into other suites.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { style::SetColorProfile(style::Profile::Ascii); }
  void TearDown() override { style::ResetColorProfile(); }
};

// Builds one TestCasesEvent whose tests keep the given order, ids and name parts, all in session
// "s1", the same session that Update and Ended below use.
messages::TestCasesEvent Cases(std::vector<std::pair<std::string, std::vector<std::string>>> tests) {
  messages::TestCasesEvent event;
  for (auto& [id, description] : tests) event.Tests.push_back({id, "s1", description});
  return event;
}

// The status is a plain string, so tests can also send statuses the model does not know.
messages::TestUpdate Update(std::string id, std::string status) { return {std::move(id), "s1", std::move(status)}; }

// The end-of-automation event that, in the tests below, makes the model quit.
messages::AutomationEvent Ended() { return {"automation_ended", {}, "s1"}; }

TEST_F(ModelTest, TestCasesAreListedInOrderWithTheirNamePartsJoinedAndBothListsKept) {
  testModel m = initialTestModel("code", {}, "");
  // Name parts are joined with " → " for display. The second event adds t3 after t1 and t2 rather
  // than replacing them, and the view indents each waiting test by three spaces.
  m.Update(Cases({{"t1", {"Home", "loads"}}, {"t2", {"Player"}}}));
  m.Update(Cases({{"t3", {"A", "B", "C"}}}));
  std::vector<std::string> names;
  for (const auto& t : m.tests) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("Home → loads", "Player", "A → B → C"));
  EXPECT_THAT(m.View(), HasSubstr("   Home → loads\n   Player\n   A → B → C\n"));
}

TEST_F(ModelTest, UpdatesMoveTheFirstItemWithTheIdAndIgnoreUnknownIdsAndStatuses) {
  testModel m = initialTestModel("code", {}, "");
  // t1 is listed twice. Every update for t1 below reaches only the first entry (index 0), so the
  // duplicate at index 2 stays Waiting.
  m.Update(Cases({{"t1", {"a"}}, {"t2", {"b"}}, {"t1", {"dup"}}}));
  m.Update(Update("t1", "started"));
  EXPECT_EQ(m.tests[0].Status, item::Started);
  // "skipped" is not a status the model applies, so t1 stays Started. An unknown id such as "nope"
  // is dropped in the same way.
  m.Update(Update("t1", "skipped"));
  EXPECT_EQ(m.tests[0].Status, item::Started);
  m.Update(Update("nope", "failed"));
  m.Update(Update("t2", "failed"));
  m.Update(Update("t1", "passed"));
  EXPECT_EQ(m.tests[0].Status, item::Passed);
  EXPECT_EQ(m.tests[1].Status, item::Failed);
  EXPECT_EQ(m.tests[2].Status, item::Waiting);
}

TEST_F(ModelTest, TheCountAppearsWithTheFirstFinishedTest) {
  testModel m = initialTestModel("code", {}, "");
  m.Update(Cases({{"t1", {"a"}}, {"t2", {"b"}}}));
  m.Update(Update("t1", "started"));
  // While t1 is only started, no test has finished and the count line is absent. After one pass
  // and one fail it reads 1 / 2.
  EXPECT_THAT(m.View(), Not(HasSubstr("tests passing")));
  m.Update(Update("t1", "passed"));
  m.Update(Update("t2", "failed"));
  const std::string view = m.View();
  EXPECT_THAT(view, HasSubstr("✓  a\n✘  b\n\n\n1 / 2 tests passing\n\nPress q to quit.\n"));
  // No SessionStartedEvent came, so the header is still the waiting text. What follows it is not
  // compared.
  EXPECT_TRUE(view.starts_with("Waiting for a device... ")) << view;
}

TEST_F(ModelTest, TheHeaderNamesTheDeviceAndTheReport) {
  testModel m = initialTestModel("code", {}, "");
  // The device name and the results link from the session event make up the first two paragraphs
  // of the view.
  m.Update(messages::SessionStartedEvent{"s1", "Samsung Q80", "https://lab/r/1"});
  EXPECT_TRUE(m.View().starts_with("Connected to a Samsung Q80\n\nFor a detailed report, visit https://lab/r/1\n\n"))
      << m.View();
}

TEST_F(ModelTest, AutomationEndedQuitsAndMarksTheRunFailedOnlyWhenAFinishedTestFailed) {
  struct Case {
    std::vector<std::string> statuses;
    bool failed;
  };
  // Each case sets the statuses of t0, t1, ... in order and leaves the rest Waiting. Only the last
  // case, where t1 finished as failed, marks the run failed; a test that is merely started does
  // not count.
  for (const Case& c : std::vector<Case>{{{}, false},
                                         {{"started"}, false},
                                         {{"passed", "passed"}, false},
                                         {{"passed", "failed", "started"}, true}}) {
    testModel m = initialTestModel("code", {}, "");
    m.Update(Cases({{"t0", {"a"}}, {"t1", {"b"}}, {"t2", {"c"}}}));
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      m.Update(Update(std::string("t").append(std::to_string(i)), c.statuses[i]));
    // automation_started does not quit; only automation_ended does, whatever the statuses are.
    EXPECT_FALSE(IsQuit(m.Update(messages::AutomationEvent{"automation_started", {}, "s1"})));
    EXPECT_TRUE(IsQuit(m.Update(Ended())));
    EXPECT_EQ(m.RunFailed(), c.failed) << ::testing::PrintToString(c.statuses);
    // Both automation events are kept in m.events and the test updates are not, so the size is 2
    // in every case.
    EXPECT_EQ(m.events.size(), 2u);
  }
}

TEST_F(ModelTest, TheRunIsRequestedOnceJoinedAndReadyInWhicheverOrderTheyCome) {
  // The join's answer comes through the socket, ChannelReady from a command:
  // either may come first.
  const auto socket = websocket::Socket::Create("ws://127.0.0.1:9/cli/websocket");
  const auto channel = socket.GetChannel("testing:lobby");
  // Both orders are tried. Whichever of JoinedTesting and ChannelReady arrives first yields no
  // command, and the second one yields the single push.
  for (const bool joined_first : {false, true}) {
    testModel m = initialTestModel("code", {}, "");
    const tea::Msg ready = channelmodel::ChannelReady{channel};
    const tea::Cmd first = m.Update(joined_first ? tea::Msg(JoinedTesting{}) : ready);
    const tea::Cmd second = m.Update(joined_first ? ready : tea::Msg(JoinedTesting{}));
    EXPECT_FALSE(static_cast<bool>(first)) << joined_first;
    EXPECT_TRUE(static_cast<bool>(second)) << joined_first << ": the push of run_test";
    // A further ChannelReady after the push yields nothing, so the run is requested once per join.
    EXPECT_FALSE(static_cast<bool>(m.Update(ready))) << "one push per join";
  }
  socket.Disconnect();  // never connected: lets its channel go
}

TEST_F(ModelTest, QEscAndCtrlCQuitButAltQDoesNot) {
  testModel m = initialTestModel("code", {}, "");
  // q, esc and ctrl+c quit. alt+q, sent with its alt flag set, and an unbound key such as x return
  // no quit command.
  for (const char* key : {"q", "esc", "ctrl+c"}) EXPECT_TRUE(IsQuit(m.Update(tea::KeyMsg{key, false}))) << key;
  EXPECT_FALSE(IsQuit(m.Update(tea::KeyMsg{"alt+q", true})));
  EXPECT_FALSE(IsQuit(m.Update(tea::KeyMsg{"x", false})));
}

TEST_F(ModelTest, AnErrorReplacesTheWholeViewAndQuits) {
  testModel m = initialTestModel("code", {}, "");
  // The 80-column window is what gives the expected error box below its width of 70.
  m.Update(tea::WindowSizeMsg{80, 24});
  m.Update(Cases({{"t1", {"listed"}}}));
  EXPECT_TRUE(IsQuit(m.Update(channelmodel::ChannelError{"There was an issue communicating with the server"})));
  const std::string view = m.View();
  EXPECT_THAT(view, HasSubstr("ERROR: There was an issue communicating with the server"));
  // The listed test is gone: the error box and a final newline make up the whole view.
  EXPECT_THAT(view, Not(HasSubstr("listed")));
  EXPECT_EQ(view, ui::ErrorBox(70).Render("ERROR: There was an issue communicating with the server") + "\n");
}

TEST_F(ModelTest, ASpinnerTickReachesOnlyTheItemItAddresses) {
  testModel m = initialTestModel("code", {}, "");
  m.Update(Cases({{"t1", {"a"}}, {"t2", {"b"}}, {"t3", {"c"}}}));
  // Init of the second item returns a command whose message is a tick addressed to that item's
  // spinner. Fed to the model, it advances that spinner alone by one frame and returns a command
  // for the next tick.
  tea::Msg tick = m.tests[1].Init()();
  const tea::Cmd next = m.Update(tick);
  EXPECT_TRUE(static_cast<bool>(next));
  EXPECT_EQ(m.tests[0].spinner.Frame(), 0);
  EXPECT_EQ(m.tests[1].spinner.Frame(), 1);
  EXPECT_EQ(m.tests[2].spinner.Frame(), 0);
  EXPECT_EQ(m.spinner.Frame(), 0);
  // A tick merged for several spinners advances each of them once.
  auto merged = std::any_cast<tea::SpinnerTickMsg>(m.tests[0].Init()());
  merged.Merge(std::any_cast<tea::SpinnerTickMsg>(std::move(tick)));
  merged.Merge(std::any_cast<tea::SpinnerTickMsg>(m.spinner.Tick()()));
  m.Update(merged);
  EXPECT_EQ(m.tests[0].spinner.Frame(), 1);
  EXPECT_EQ(m.tests[1].spinner.Frame(), 1);  // that tick was stale
  EXPECT_EQ(m.spinner.Frame(), 1);
}

TEST_F(ModelTest, PlainModePrintsEachChangeOnceAndDrawsNoView) {
  testModel m = initialTestModel("code", {}, "");
  std::vector<std::string> lines;
  // Plain mode is on before Init, so the waiting line that Init prints goes through print_line.
  m.plain = true;
  m.print_line = [&](const std::string& line) { lines.push_back(line); };
  m.Init();
  // The repeated session event and the repeated "started" below add no lines: each distinct state
  // is printed once.
  m.Update(messages::SessionStartedEvent{"s1", "Roku Ultra", "https://lab/r/2"});
  m.Update(messages::SessionStartedEvent{"s1", "Roku Ultra", "https://lab/r/2"});
  m.Update(Cases({{"t1", {"Home", "loads"}}, {"t2", {"Player"}}}));
  m.Update(Update("t1", "started"));
  m.Update(Update("t1", "started"));
  m.Update(Update("t1", "passed"));
  m.Update(Update("t2", "started"));
  m.Update(Update("t2", "failed"));
  m.Update(Ended());
  EXPECT_THAT(lines, ElementsAre("Waiting for a device...", "Connected to a Roku Ultra",
                                 "For a detailed report, visit https://lab/r/2", "▸  Home → loads", "✓  Home → loads",
                                 "▸  Player", "✘  Player", "1 / 2 tests passing"));
  // In plain mode View returns an empty string, and the failed t2 still marks the run failed.
  EXPECT_EQ(m.View(), "");
  EXPECT_TRUE(m.RunFailed());
}

TEST_F(ModelTest, ARefusedRunIsShownAndQuits) {
  testModel m = initialTestModel("code", {}, "");
  m.Update(tea::WindowSizeMsg{80, 24});
  // A server's ErrorResponse quits and sets err. It is shown with the "Server error: " prefix in
  // an error box of the same width as the channel error's.
  EXPECT_TRUE(IsQuit(m.Update(messages::ErrorResponse{"no device available"})));
  ASSERT_TRUE(m.err.has_value());
  EXPECT_EQ(m.View(), ui::ErrorBox(70).Render("ERROR: Server error: no device available") + "\n");
}

// What the service names and says, as it could be written to harm: every
// place that shows it must show it inert.
const std::vector<std::pair<std::string, std::string>> kHostile = {
    {"clipboard and title", "TV\x1b]52;c;cHduZWQ=\x07\x1b]0;owned\x07"},
    {"clear and colour", "\x1b[2J\x1b[31mred\x1b[0m"},
    {"forged line", "TV\n5 / 5 tests passing"},
    {"carriage return and DEL", "TV\rover\x7f"},
    {"C1 control", "TV\xc2\x9b" "31m"},
    {"not UTF-8", "TV\xff\xfe"},
};

// No control character but the line breaks the view is made of.
bool Inert(const std::string& text) {
  // Scans byte by byte. A C0 control other than '\n', or DEL (0x7f), fails at once.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    // 0xC2 followed by 0x80–0x9F is the UTF-8 encoding of the C1 controls U+0080–U+009F, so these
    // pairs fail too.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) < 0xa0)
      return false;
  }
  // Text that passes the byte checks must also be valid UTF-8.
  return !utils::InvalidUtf8(text);
}

TEST_F(ModelTest, ServiceTextIsShownInertInTheViewAndThePlainLines) {
  for (const auto& [name, text] : kHostile) {
    testModel m = initialTestModel("code", {}, "");
    std::vector<std::string> lines;
    m.print_line = [&](const std::string& line) { lines.push_back(line); };
    // Each hostile text goes into the device name, the results link, a test's name part and,
    // later, an error, so every field the service supplies is checked.
    m.Update(messages::SessionStartedEvent{"s1", text, "https://lab/r/" + text});
    m.Update(Cases({{"t1", {text, "loads"}}}));
    m.Update(Update("t1", "failed"));
    EXPECT_TRUE(Inert(m.View())) << name << ": " << m.View();
    // After the switch to plain mode, the following messages, including the error, are printed
    // through print_line. The different device name gives the plain output a fresh header to
    // print.
    m.plain = true;
    m.Update(messages::SessionStartedEvent{"s1", text + "2", "https://lab/r/2"});
    m.Update(Update("t1", "started"));
    m.Update(Update("t1", "passed"));
    m.Update(channelmodel::ErrMsg{base::Error(text)});
    ASSERT_FALSE(lines.empty()) << name;
    // Plain lines must be inert and, stricter than Inert, hold no line break at all, so one
    // message cannot forge a second line such as a count.
    for (const auto& line : lines) {
      EXPECT_TRUE(Inert(line)) << name << ": " << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << name << ": a line break inside a plain line";
    }
    // Out of plain mode, View shows the error box for the ErrMsg, which must be inert as well.
    m.plain = false;
    EXPECT_TRUE(Inert(m.View())) << name << ": the error box";
  }
  // What the replacements look like.
  testModel m = initialTestModel("code", {}, "");
  // An ESC and a newline in a device name are shown as the visible symbols ␛ and ␊, and the rest
  // of the text is kept.
  m.Update(messages::SessionStartedEvent{"s1", "TV\x1b[2J\nnext", "l"});
  EXPECT_THAT(m.View(), HasSubstr("Connected to a TV␛[2J␊next"));
}

TEST_F(ModelTest, TheResultsLinkIsWrappedWholeOnANarrowTerminal) {
  testModel m = initialTestModel("code", {}, "");
  // At 40 columns the 62-character link cannot fit on one line. Every line must fit in 40 columns
  // of display width, and joining the lines without their breaks must give back the whole link, so
  // it is split with nothing lost or inserted inside it.
  m.Update(tea::WindowSizeMsg{40, 24});
  const std::string link = "http://localhost:4000/results/0123456789abcdef0123456789abcdef";
  m.Update(messages::SessionStartedEvent{"s1", "TV", link});
  const std::string view = m.View();
  std::string joined;
  // When no final newline follows, nl is set to the text's end, so the last piece is read too.
  for (std::size_t start = 0, nl; start < view.size(); start = nl + 1) {
    nl = view.find('\n', start);
    if (nl == std::string::npos) nl = view.size();
    const std::string line = view.substr(start, nl - start);
    EXPECT_LE(style::Width(line), 40) << line;
    joined += line;
  }
  EXPECT_THAT(joined, HasSubstr(link));
}

TEST(JUnitTest, ReportsEveryTestWithItsResultAndEscapesText) {
  junit::Report report;
  report.name = "smoke.lua";
  report.timestamp = "2026-01-02T03:04:05";
  // 12.3456 seconds is written with three decimals as 12.346; the case times likewise become
  // 1.500, 0.250 and 0.000.
  report.seconds = 12.3456;
  report.properties = {{"device", "LG \"C2\" <US>"}, {"results_link", "https://lab/r?a=1&b=2"}};
  // One passed, one failed and one skipped case give tests=3, failures=1 and skipped=1 with
  // errors=0. The \x01 in the third name is dropped from the output rather than escaped.
  report.cases = {{"Home → loads", "smoke", junit::Case::Result::kPassed, 1.5, ""},
                  {"Player & co", "smoke", junit::Case::Result::kFailed, 0.25, "failed"},
                  {"Later\x01", "smoke", junit::Case::Result::kSkipped, 0, "not started when the run ended"}};
  const std::string xml = junit::Render(report);
  EXPECT_THAT(xml, HasSubstr(R"(<testsuite name="smoke.lua" tests="3" failures="1" errors="0" skipped="1" time="12.346" timestamp="2026-01-02T03:04:05">)"));
  // Quotes, angle brackets and ampersands in property values and names are written as XML
  // entities.
  EXPECT_THAT(xml, HasSubstr(R"(<property name="device" value="LG &quot;C2&quot; &lt;US&gt;"/>)"));
  EXPECT_THAT(xml, HasSubstr(R"(<property name="results_link" value="https://lab/r?a=1&amp;b=2"/>)"));
  EXPECT_THAT(xml, HasSubstr(R"(<testcase name="Home → loads" classname="smoke" time="1.500"/>)"));
  EXPECT_THAT(xml, HasSubstr("<testcase name=\"Player &amp; co\" classname=\"smoke\" time=\"0.250\">\n"
                             "      <failure message=\"failed\" type=\"failed\"/>\n    </testcase>"));
  EXPECT_THAT(xml, HasSubstr(R"(<testcase name="Later" classname="smoke" time="0.000">)"));
  EXPECT_THAT(xml, HasSubstr(R"(<skipped message="not started when the run ended"/>)"));

  test::TempDir dir;
  // Write produces exactly the bytes Render gives, with mode 0644. It returns false when the
  // parent directory does not exist, rather than creating that directory.
  ASSERT_TRUE(junit::Write(dir / "report.xml", report));
  EXPECT_EQ(test::ReadFile(dir / "report.xml"), xml);
  EXPECT_EQ(test::FileMode(dir / "report.xml"), 0644);
  EXPECT_FALSE(junit::Write(dir / "missing/report.xml", report));
}

// Shares the Ascii colour profile setup so upload views compare as exact strings.
class UploadViewTest : public ModelTest {};

TEST_F(UploadViewTest, WaitsThenShowsTheBarTheBoxesAndTheCompletion) {
  uploadModel m = initialUploadModel("builds/app.apk");
  // Before any window size arrives, the view is only the waiting text.
  EXPECT_EQ(m.View(), "\n\nWaiting... press q to quit\n\n");
  m.Update(tea::WindowSizeMsg{100, 30});
  // A 100-column window gives the progress bar 92 columns, and the boxes drawn later are 98 wide.
  EXPECT_EQ(m.progress.Width(), 92);
  m.build_id = "b-7";
  // Setting build_id alone shows nothing; the Build id box appears only once progress has been
  // reported.
  EXPECT_THAT(m.View(), Not(HasSubstr("Build id")));
  m.Update(service::UploadProgressUpdate{50, 100, 50});
  // 50 of 100 bytes gives a percent of 0.5, which is shown as 50%.
  EXPECT_DOUBLE_EQ(m.percent, 0.5);
  std::string view = m.View();
  // Splits on '\n' and keeps a trailing empty piece when the text ends with a newline.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    out.push_back(text.substr(start));
    return out;
  };
  // Box lines start with a top corner or a side bar, and each must be exactly 98 columns of
  // display width.
  for (const auto& line : lines(view))
    if (line.starts_with("┌") || line.starts_with("│")) {
      EXPECT_EQ(style::Width(line), 98) << line;
    }
  EXPECT_THAT(view, HasSubstr("│  Build id: b-7"));
  EXPECT_THAT(view, HasSubstr(" 50%"));
  EXPECT_TRUE(view.ends_with("\n\nPress q to cancel and quit.\n"));
  // UploadCompleted also sets the percent to 1, so the bar reads 100% next to the completion line.
  EXPECT_TRUE(static_cast<bool>(m.Update(service::UploadCompleted{})));  // the external message and quit
  EXPECT_DOUBLE_EQ(m.percent, 1);
  view = m.View();
  EXPECT_THAT(view, HasSubstr("100%"));
  EXPECT_THAT(view, HasSubstr("Uploading 'builds/app.apk' completed"));
}

TEST_F(UploadViewTest, AServerErrorIsShownBelowTheWaitingText) {
  uploadModel m = initialUploadModel("app.apk");
  m.Update(tea::WindowSizeMsg{100, 30});
  // A server error quits and is appended below the unchanged waiting text, with the "Server error:
  // " prefix.
  EXPECT_TRUE(IsQuit(m.Update(messages::ErrorResponse{"quota exceeded"})));
  const std::string view = m.View();
  EXPECT_TRUE(view.starts_with("\n\nWaiting... press q to quit\n\n\n")) << view;
  EXPECT_THAT(view, HasSubstr("ERROR: Server error: quota exceeded"));
}

TEST_F(UploadViewTest, CancellingNeverShowsTheBuildAsUploaded) {
  for (const bool by_signal : {false, true}) {
    uploadModel m = initialUploadModel("app.apk");
    m.Update(tea::WindowSizeMsg{100, 30});
    m.build_id = "b-7";
    // All bytes are sent but no completion has arrived, so a quit now counts as a cancellation.
    m.Update(service::UploadProgressUpdate{100, 100, 100});  // every byte left, no answer yet
    if (by_signal) {
      // uploadQuitFilter sees the QuitMsg that carries the signal and marks the model cancelled,
      // just as the q key does through Update.
      uploadQuitFilter(m, tea::QuitMsg{SIGTERM});
    } else {
      EXPECT_TRUE(IsQuit(m.Update(tea::KeyMsg{"q", false})));
    }
    EXPECT_TRUE(m.cancelled);
    const std::string view = m.View();
    // Once cancelled, the view says so and hides both the build id and the completion text, so a
    // cancelled upload is never shown as done.
    EXPECT_THAT(view, HasSubstr("Upload cancelled"));
    EXPECT_THAT(view, Not(HasSubstr("Build id")));
    EXPECT_THAT(view, Not(HasSubstr("completed")));
  }
  // After completion a quit is no cancellation.
  uploadModel done = initialUploadModel("app.apk");
  done.Update(service::UploadProgressUpdate{1, 1, 100});
  done.Update(service::UploadCompleted{});
  // A QuitMsg with no signal, arriving after UploadCompleted, leaves cancelled false.
  uploadQuitFilter(done, tea::QuitMsg{});
  EXPECT_FALSE(done.cancelled);
}

TEST_F(UploadViewTest, AFailedTransferIsShownAndQuits) {
  uploadModel m = initialUploadModel("app.apk");
  m.Update(tea::WindowSizeMsg{100, 30});
  m.build_id = "b-7";
  m.Update(service::UploadProgressUpdate{100, 100, 100});
  // UploadFailed quits and is shown with the "Upload failed: " prefix. The build id and completion
  // text stay hidden even though every byte was sent.
  EXPECT_TRUE(IsQuit(m.Update(UploadFailed{base::Error("failed to upload file: 403 Forbidden")})));
  const std::string view = m.View();
  EXPECT_THAT(view, HasSubstr("ERROR: Upload failed: failed to upload file: 403 Forbidden"));
  EXPECT_THAT(view, Not(HasSubstr("Build id")));
  EXPECT_THAT(view, Not(HasSubstr("completed")));
}

TEST_F(UploadViewTest, ServiceTextIsShownInert) {
  for (const auto& [name, text] : kHostile) {
    uploadModel m = initialUploadModel("app.apk");
    m.Update(tea::WindowSizeMsg{100, 30});
    // The hostile text is used first as the build id, which shows in a box once progress arrives,
    // and then as a server error message.
    m.build_id = text;
    m.Update(service::UploadProgressUpdate{50, 100, 50});
    EXPECT_TRUE(Inert(m.View())) << name;
    m.Update(messages::ErrorResponse{text});
    EXPECT_TRUE(Inert(m.View())) << name;
  }
}

}  // namespace
}  // namespace brovik::cmd
