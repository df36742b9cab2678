/*
 * Keeps the state of one test run and drives it from the messages of the terminal program loop.
 * Init starts the spinner and posts a connect message. Update answers it by joining the testing
 * lobby, whose socket hooks post decoded events onto the sub queue; once both the join answer and
 * ChannelReady have arrived, it pushes the script. Session, test case and test update events then
 * fill session, tests and timings_. An automation-ended event, a refusal, a channel error, an
 * error or a timeout ends the run through End. Each test case appends to tests and timings_ at the
 * same index, which by_id_ and by_spinner_ map to.
 */
#include "cmd/test/model.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "ui/ui.hpp"
#include "utils/digest.hpp"
#include "utils/log.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

namespace item = components::test;
using Clock = std::chrono::steady_clock;

// Fixed text shown for any channel error; the payload itself only goes to the log.
constexpr std::string_view kChannelErrorReason = "There was an issue communicating with the server";
// The mark of a test that started, in plain lines (a spinner means nothing
// in a log).
constexpr std::string_view kStartedMark = "▸";

void RegisterTestKinds() {
  // call_once makes registration happen once, however many models initialTestModel creates.
  static std::once_flag once;
  std::call_once(once, [] {
    messages::RegisterKind<JoinedTesting>("cmd.JoinedTesting");
    messages::RegisterKind<RunTimedOut>("cmd.RunTimedOut");
    messages::RegisterKind<base::Error>("error");
  });
}

// An event that does not decode is logged as a plain error value before
// the partly filled record; it does not end the run.
template <typename R>
void PostEvent(const channelmodel::Sub& sub, const websocket::Json& payload) {
  // Decode errors are passed on as the posted value itself.
  channelmodel::PostDecoded<R>(sub, payload, [](base::Error error) { return error; });
}

// Description parts are joined with arrows: {"Login", "shows form"} becomes "Login → shows form".
std::string JoinDescription(const std::vector<std::string>& parts) {
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) name += " → ";
    name += parts[i];
  }
  return name;
}

}  // namespace

std::string RunTimedOut::DebugString() const { return "{after:" + base::FormatDuration(after) + "}"; }

testModel initialTestModel(std::string script, messages::Constraints constraints, std::string build_id) {
  RegisterTestKinds();
  channelmodel::RegisterMessageKinds();
  testModel model;
  model.spinner = tea::Spinner(tea::DotSpinner(), style::Style().Foreground("205"));
  model.test = std::move(script);
  model.sub = channelmodel::NewSub();
  model.constraints = std::move(constraints);
  model.build_id = std::move(build_id);
  return model;
}

void testModel::Print(const std::string& line) const {
  // Lines are written only in plain mode with a callback set; otherwise they are dropped and View
  // draws the screen instead.
  if (plain && print_line) print_line(line);
}

bool testModel::Retryable() const {
  // Only a refusal, a channel error, or a timeout before any session started counts. A timeout
  // after a device connected is never retryable.
  const bool lab_reason = ending_ == RunEnding::kRefused || ending_ == RunEnding::kChannelError ||
                          (ending_ == RunEnding::kTimedOut && !session);
  if (!lab_reason) return false;
  for (const auto& t : tests)
    if (t.Status != item::Waiting) return false;
  return true;
}

tea::Cmd testModel::End(RunEnding how) {
  ending_ = how;
  // The ending is always recorded; the program quits only when quit_on_end is set, and otherwise
  // no command is returned.
  if (!quit_on_end) return {};
  return tea::Quit;
}

std::string testModel::TimeoutText(std::chrono::milliseconds after) const {
  const std::string limit = base::FormatDuration(after);
  if (!session) return fmt::format("timed out after {} waiting for a device", limit);
  // open counts tests neither passed nor failed. With 5 tests and 3 finished, the text ends "2
  // tests had not finished".
  const auto [passed, finished] = testCount();
  const auto open = static_cast<int>(tests.size()) - finished;
  if (open == 0) return fmt::format("timed out after {} waiting for the run to end", limit);
  return fmt::format("timed out after {}; {} {} had not finished", limit, open, open == 1 ? "test" : "tests");
}

tea::Cmd testModel::Init() {
  Print("Waiting for a device...");
  // The connect message is answered in Update by joining the testing channels.
  return tea::Batch({spinner.Tick(), channelmodel::MakeInitConnectMsg()});
}

std::pair<int, int> testModel::testCount() const {
  int passed = 0;
  int finished = 0;
  for (const auto& t : tests) {
    if (t.Status == item::Passed) ++passed;
    // Only passed and failed tests count as finished; waiting and started ones do not.
    if (t.Status == item::Passed || t.Status == item::Failed) ++finished;
  }
  return {passed, finished};
}

tea::Cmd testModel::joinTestingChannels() {
  // The hooks capture the queue handle and not the model, so everything they learn reaches the
  // model only as messages through Update.
  const channelmodel::Sub queue = sub;
  channelmodel::ChannelHooks hooks;
  hooks.joined = [queue](const websocket::Json& response) {
    utils::Logf("[[join ok]]: {} [{}]\n", messages::MaskedJSON(response), response.type_name());
    queue->Send(std::any(JoinedTesting{}));
  };
  hooks.join_error = [](const websocket::Json& response) { utils::Logf("[[join error]]: {}\n", messages::MaskedJSON(response)); };
  hooks.join_timeout = [](const websocket::Json&) { utils::Logf("[[join timeout]]: {}\n", "{}"); };
  // Known event types decode into their own records; every other type becomes a generic
  // AutomationEvent.
  hooks.event = [queue](const websocket::Json& payload) {
    const std::string type = channelmodel::EventType(payload);
    utils::Logf("[[automation event]]: {} [{}]\n", messages::MaskedJSON(payload), payload.type_name());
    if (type == messages::kTestCasesType) {
      PostEvent<messages::TestCasesEvent>(queue, payload);
    } else if (type == messages::kSessionStartedType) {
      PostEvent<messages::SessionStartedEvent>(queue, payload);
    } else if (type == messages::kTestType) {
      PostEvent<messages::TestUpdate>(queue, payload);
    } else {
      PostEvent<messages::AutomationEvent>(queue, payload);
    }
  };
  hooks.error = [queue](const websocket::Json& payload) {
    utils::Logf("[[channel error]]: {}\n", messages::MaskedJSON(payload));
    queue->Send(std::any(channelmodel::ChannelError{std::string(kChannelErrorReason)}));
  };
  return channelmodel::ConnectAndJoin(socket, messages::kTestingLobby, hooks);
}

tea::Cmd testModel::pushTest(const std::string& script) const {
  // The script itself stays out of the log: it can be large and hold an
  // app's credentials.
  utils::Logf("pushTest: {} ({} bytes, sha256 {}) messages.Constraints={}\n", script_path, script.size(),
              utils::Sha256Hex(script), utils::DebugString(constraints));
  messages::RunTest run{script, constraints, build_id};
  return channelmodel::PushWithResponse<messages::RunTestResponse>(channel, std::string(messages::kRunTestEvent), run,
                                                                sub);
}

void testModel::SetStatus(const messages::TestUpdate& update) {
  item::Status status;
  // Unknown statuses, unknown IDs and a repeat of the current status change nothing and print
  // nothing.
  if (update.Status == "started") status = item::Started;
  else if (update.Status == "passed") status = item::Passed;
  else if (update.Status == "failed") status = item::Failed;
  else return;
  const auto found = by_id_.find(update.ID);
  if (found == by_id_.end()) return;
  auto& t = tests[found->second];
  if (t.Status == status) return;
  t.Status = status;
  auto& timing = timings_[found->second];
  if (status == item::Started) {
    timing.started = Clock::now();
    // A test that starts again loses its previous end time.
    timing.ended.reset();
    Print(fmt::format("{}  {}", kStartedMark, t.Name));
  } else {
    timing.ended = Clock::now();
    // A test that finishes without a recorded start gets a zero duration.
    if (!timing.started) timing.started = timing.ended;
    Print(t.View());
  }
}

tea::Cmd testModel::UpdateItems(const tea::Msg& msg) {
  std::vector<tea::Cmd> cmds;
  if (const auto* tick = tea::As<tea::SpinnerTickMsg>(msg)) {
    // Only the items whose spinners the tick addresses (each once).
    int last_id = 0;
    bool first = true;
    for (const auto& target : tick->targets) {
      // Only adjacent repeats of an ID are skipped, so targets are expected grouped by ID.
      if (!first && target.id == last_id) continue;
      first = false;
      last_id = target.id;
      if (auto found = by_spinner_.find(target.id); found != by_spinner_.end())
        cmds.push_back(tests[found->second].Update(msg));
    }
  }
  // Items ignore every other message.
  return tea::Batch(std::move(cmds));
}

tea::Cmd testModel::Update(const tea::Msg& msg) {
  messages::LogMsg(msg);
  tea::Cmd cmd;

  // The join replaces any other work for this message; items do not see it.
  if (tea::As<channelmodel::InitConnectMsg>(msg) != nullptr) return joinTestingChannels();
  if (const auto* ready = tea::As<channelmodel::ChannelReady>(msg)) {
    channel = ready->Channel;
    // The push that was held back because the join answered before the channel existed goes out
    // now.
    if (joined_before_ready_) {
      joined_before_ready_ = false;
      cmd = pushTest(test);
    }
  } else if (tea::As<JoinedTesting>(msg) != nullptr) {
    // The join's answer comes through the socket, ChannelReady from a
    // command: under load the answer may come first, and a push without the
    // channel would be lost (the run would wait for ever). It then waits for
    // the channel.
    if (channel) cmd = pushTest(test);
    else joined_before_ready_ = true;
  } else if (tea::As<messages::RunTestResponse>(msg) != nullptr) {
    // The push's acknowledgement needs no action; the run proceeds through later events.
    return {};
  } else if (const auto* refused = tea::As<messages::ErrorResponse>(msg)) {
    // The service refused the run (a quota, no device): nothing will come.
    err = base::Error::Format("Server error: {}", refused->Reason);
    // The refusal's text is made single-line before printing because it comes from the service.
    Print("ERROR: " + utils::SafeLine(err->Text()));
    return End(RunEnding::kRefused);
  } else if (const auto* started = tea::As<messages::SessionStartedEvent>(msg)) {
    // What the service names is shown, so it is made safe once, here.
    TestSession named{utils::SafeLine(started->DeviceName), utils::SafeLine(started->ResultsLink)};
    // A repeated session event with the same name and link updates nothing visible and prints
    // nothing.
    const bool changed =
        !session || session->DeviceName != named.DeviceName || session->ResultsLink != named.ResultsLink;
    session = std::move(named);
    if (changed) {
      Print(fmt::format("Connected to a {}", session->DeviceName));
      Print(fmt::format("For a detailed report, visit {}", session->ResultsLink));
    }
  } else if (const auto* cases = tea::As<messages::TestCasesEvent>(msg)) {
    std::vector<tea::Cmd> ticks;
    for (const auto& c : cases->Tests) {
      auto t = item::New(c.ID, utils::SafeLine(JoinDescription(c.Description)));
      ticks.push_back(t.Init());
      // try_emplace keeps the first index for an ID that repeats, so updates for that ID reach
      // only the first such test.
      by_id_.try_emplace(t.ID, tests.size());
      by_spinner_.emplace(t.spinner.ID(), tests.size());
      tests.push_back(std::move(t));
      timings_.emplace_back();
    }
    return tea::Batch(std::move(ticks));
  } else if (const auto* update = tea::As<messages::TestUpdate>(msg)) {
    SetStatus(*update);
  } else if (const auto* event = tea::As<messages::AutomationEvent>(msg)) {
    events.push_back(*event);
    if (event->Type == messages::kAutomationEndedType && !run_ended_) {
      // run_ended_ makes a second automation-ended event only get recorded in events.
      run_ended_ = true;
      const auto [passed, finished] = testCount();
      Print(fmt::format("{} / {} tests passing", passed, finished));
      // A failed run ends with status 1 once the program has stopped.
      run_failed_ = passed != finished;
      cmd = End(RunEnding::kAutomationEnded);
    }
  } else if (const auto* failure = tea::As<channelmodel::ChannelError>(msg)) {
    err = base::Error(failure->reason);
    Print("ERROR: " + utils::SafeLine(err->Text()));
    return End(RunEnding::kChannelError);
  } else if (const auto* failure = tea::As<channelmodel::ErrMsg>(msg)) {
    err = failure->err;
    Print("ERROR: " + utils::SafeLine(err->Text()));
    return End(RunEnding::kError);
  } else if (const auto* limit = tea::As<RunTimedOut>(msg)) {
    // A timeout that arrives after the run has ended is ignored.
    if (Ended()) return {};
    err = base::Error(TimeoutText(limit->after));
    // The timeout text is built only from a duration and counts, so it is printed without
    // SafeLine.
    Print("ERROR: " + err->Text());
    return End(RunEnding::kTimedOut);
  } else if (const auto* size = tea::As<tea::WindowSizeMsg>(msg)) {
    width = size->width;
  } else if (const auto* key = tea::As<tea::KeyMsg>(msg)) {
    // The quit key stops the program without End, so no ending is recorded.
    if (channelmodel::IsQuitKey(*key)) return tea::Quit;
  } else if (tea::As<tea::SpinnerTickMsg>(msg) != nullptr) {
    cmd = spinner.Update(msg);
  } else if (const auto* command = tea::As<tea::Cmd>(msg)) {
    // A command posted through the queue as a message is returned for the loop to run.
    return *command;
  }
  // Every message that reaches this point also goes to the test items, batched with any command
  // from above.
  return tea::Batch({std::move(cmd), UpdateItems(msg)});
}

std::string testModel::View() const {
  // In plain mode nothing is drawn; Print has already written the lines.
  if (plain) return {};
  // An error replaces the whole screen, in a box 10 columns narrower than the terminal.
  if (err) return ui::ErrorBox(width - 10).Render("ERROR: " + utils::SafeText(err->Text())) + "\n";

  std::string view;
  if (session) {
    view = fmt::format("Connected to a {}", ui::Bold(session->DeviceName));
    // Wrapped rather than cut at the terminal's edge: the link is of no use
    // unless it is whole.
    view += "\n\n" + style::Wrap(fmt::format("For a detailed report, visit {}",
                                              ui::InfoStyle().Render(session->ResultsLink)),
                                  width);
  } else {
    view = fmt::format("Waiting for a device... {}", spinner.View());
  }
  view += "\n\n";
  for (const auto& t : tests) {
    view += t.View();
    view += '\n';
  }
  const auto [passed, finished] = testCount();
  // The tally appears only once at least one test has finished.
  if (finished > 0) view += fmt::format("\n\n{} / {} tests passing", passed, finished);
  view += "\n\nPress ";
  view += ui::Bold("q");
  view += " to quit.\n";
  return view;
}

}  // namespace brovik::cmd
