/*
 * Runs Program end to end against models whose Update is scripted, both over a pipe (no terminal)
 * and over a pseudo-terminal. Drain reads an output descriptor on a thread so the program's writes
 * never block, and PipeIO and PtyTest hand descriptors to Program through Options. Recorder keeps
 * every message and the thread each Update ran on. With it the tests check that commands run on
 * other threads while Update stays on the thread calling Run, that the filter sees messages first,
 * and that Send keeps each sender's order and drops messages after the end. They also check that
 * spinner ticks are shared per frame and that raw mode and the terminal settings are restored; Map
 * and Every are checked through the command objects they return.
 */
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "style/style.hpp"
#include "tea/spinner.hpp"
#include "tea/tea.hpp"

namespace brovik::tea {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pipe whose read end is drained on a thread, so the program never blocks
// writing; what was written is available after Close.
class Drain {
 public:
  explicit Drain(int read_fd) : fd_(read_fd) {
    // The reader loops until a read returns end of file or an error. On a pipe that happens once
    // the write end is closed, on a pty once the terminal is gone. It then closes the read end
    // itself.
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        // The lock guards text_ against Text calls from the test thread while the reader appends.
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd_);
    });
  }
  ~Drain() { Join(); }
  // Join returns only after the reader stops, so the writing side must be closed first or this
  // blocks.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Waits until the text contains what, up to a generous bound.
  bool WaitFor(const std::string& what) {
    // A thousand tries 10ms apart give a bound of about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (Text().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::string text_;
};

// Standard input /dev/null and standard output a pipe: neither is a terminal.
struct PipeIO {
  PipeIO() {
    // Reading /dev/null gives end of file at once, and both descriptors are closed on exec.
    input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    output = fds[1];
    drain = std::make_unique<Drain>(fds[0]);
  }
  ~PipeIO() { Close(); }
  // Ends the output and waits for the drain.
  std::string Close() {
    // Closing output is what lets the drain's reader see end of file, so it must come before Join.
    // Both fields are set to -1 so the destructor's second call closes nothing twice, and Join is
    // a no-op once the thread is joined.
    if (output >= 0) ::close(output);
    if (input >= 0) ::close(input);
    output = input = -1;
    drain->Join();
    return drain->Text();
  }
  Options Opts() const {
    // Only the two descriptors are set; everything else keeps the defaults of Options.
    Options o;
    o.input_fd = input;
    o.output_fd = output;
    return o;
  }
  int input = -1;
  int output = -1;
  std::unique_ptr<Drain> drain;
};

// A model whose Update is the given function; it records every message.
class Recorder : public Model {
 public:
  // When init or update is left empty, the model returns an empty Cmd.
  std::function<Cmd()> init;
  std::function<Cmd(Recorder&, const Msg&)> update;
  std::string view = "view";
  std::vector<Msg> seen;
  std::vector<std::thread::id> update_threads;

  Cmd Init() override { return init ? init() : Cmd(); }
  Cmd Update(const Msg& msg) override {
    // The message is recorded before update runs, so update can count the message it is handling;
    // for example, All<std::string>().size() == 2 is already true on the second string.
    seen.push_back(msg);
    update_threads.push_back(std::this_thread::get_id());
    return update ? update(*this, msg) : Cmd();
  }
  std::string View() const override { return view; }

  template <typename T>
  std::vector<T> All() const {
    // Keeps the recorded messages that hold a T, in arrival order.
    std::vector<T> out;
    for (const auto& m : seen)
      if (auto* v = As<T>(m)) out.push_back(*v);
    return out;
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  // Every test runs with the Ascii colour profile, and TearDown resets it so the setting does not
  // carry over to later tests.
  void SetUp() override { style::SetColorProfile(style::Profile::Ascii); }
  void TearDown() override { style::ResetColorProfile(); }
};

TEST_F(ProgramTest, RunsCommandsOnWorkersFeedsResultsToUpdateAndPrintsTheFinalViewOnce) {
  PipeIO io;
  Recorder model;
  std::atomic<std::thread::id> command_thread;
  // The batch holds a plain command, a 20ms tick and an empty Cmd; the empty one yields no string,
  // so exactly two strings are expected.
  model.init = [&] {
    return Batch({
        [&]() -> Msg {
          command_thread = std::this_thread::get_id();
          return std::string("from command");
        },
        Tick(20ms, [](Clock::time_point) { return std::string("from tick"); }),
        Cmd(),
    });
  };
  model.update = [](Recorder& m, const Msg&) -> Cmd {
    m.view = "final view";
    return m.All<std::string>().size() == 2 ? Cmd(Quit) : Cmd();
  };
  Program program(model, io.Opts());
  ASSERT_TRUE(program.Run());
  EXPECT_TRUE(program.Finished());

  EXPECT_THAT(model.All<std::string>(), ::testing::UnorderedElementsAre("from command", "from tick"));
  // Every Update ran on this thread, the one calling Run, while the command ran on another.
  for (auto id : model.update_threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_NE(command_thread.load(), std::this_thread::get_id());
  // No terminal: no window size, no escape sequences, the last view once.
  EXPECT_TRUE(model.All<WindowSizeMsg>().empty());
  // Without a terminal, only the final view is written, once, followed by a newline.
  EXPECT_EQ(io.Close(), "final view\n");
}

TEST_F(ProgramTest, TheFilterSeesEveryMessageFirstAndMayReplaceOrDropIt) {
  PipeIO io;
  Recorder model;
  std::vector<std::string> filtered;
  bool quit_seen = false;
  // The batch's commands run in any order; "keep" and "swap" wait until
  // "drop" went through the filter, so the model cannot quit before it.
  std::promise<void> dropped;
  std::shared_future<void> drop_filtered = dropped.get_future().share();
  model.init = [drop_filtered] {
    return Batch({[drop_filtered] {
                    drop_filtered.wait();
                    return Msg(std::string("keep"));
                  },
                  [] { return Msg(std::string("drop")); },
                  [drop_filtered] {
                    drop_filtered.wait();
                    return Msg(std::string("swap"));
                  }});
  };
  // seen holds only messages that passed the filter; "drop" is removed, so a count of two means
  // "keep" and "swapped" have arrived.
  model.update = [](Recorder& m, const Msg&) -> Cmd { return m.seen.size() == 2 ? Cmd(Quit) : Cmd(); };
  Options options = io.Opts();
  // FilterFor<Recorder> gives the filter the model as a Recorder. Returning an empty Msg drops the
  // message, returning another value replaces it, and returning msg passes it on.
  options.filter = FilterFor<Recorder>([&](Recorder& m, Msg msg) -> Msg {
    EXPECT_EQ(&m, &model);
    if (As<QuitMsg>(msg)) {
      quit_seen = true;
      return msg;
    }
    // Every message other than the quit message here is one of the three strings, so
    // As<std::string> is expected to find one.
    const std::string text = *As<std::string>(msg);
    filtered.push_back(text);
    if (text == "drop") {
      // The promise is set only after "drop" is filtered, and the other two commands wait on it,
      // so the model cannot reach two messages and quit before drop was seen.
      dropped.set_value();
      return {};
    }
    if (text == "swap") return std::string("swapped");
    return msg;
  });
  Program program(model, options);
  ASSERT_TRUE(program.Run());
  EXPECT_THAT(filtered, ::testing::UnorderedElementsAre("keep", "drop", "swap"));
  EXPECT_THAT(model.All<std::string>(), ::testing::UnorderedElementsAre("keep", "swapped"));
  EXPECT_TRUE(quit_seen);
}

TEST_F(ProgramTest, SendHandsMessagesOverInOrderFromManyThreadsAndDropsThemAfterTheEnd) {
  PipeIO io;
  Recorder model;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  model.update = [](Recorder& m, const Msg&) -> Cmd {
    // The model quits after all 2000 pairs (4 threads × 500) have arrived.
    return m.All<std::pair<int, int>>().size() == kThreads * kEach ? Cmd(Quit) : Cmd();
  };
  Program program(model, io.Opts());
  // Senders start before the program runs; their values wait for it.
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([handle = program, t]() mutable {
      for (int i = 0; i < kEach; ++i) handle.Send(std::make_pair(t, i));
    });
  program.Send(std::string("early"));  // from the thread that runs it
  ASSERT_TRUE(program.Run());
  for (auto& s : senders) s.join();
  EXPECT_THAT(model.All<std::string>(), ElementsAre("early"));

  std::vector<int> next(kThreads, 0);
  // Messages from one sender arrive in send order: for each t the i values count 0, 1, 2 and so
  // on, even though the senders interleave.
  for (const auto& [t, i] : model.All<std::pair<int, int>>()) EXPECT_EQ(i, next[t]++) << "sender " << t;
  // After the end a send returns at once and changes nothing.
  auto late = std::async(std::launch::async, [handle = program]() mutable { handle.Send(std::string("late")); });
  // The ten-second wait only bounds a hang; Send after the end is expected to return at once.
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(model.All<std::string>(), ElementsAre("early"));
}

TEST_F(ProgramTest, SendNeverWaitsForAProgramThatIsNotRunning) {
  Recorder model;
  // The program lives in an optional so it can be destroyed while its copy, handle, survives.
  std::optional<Program> program(std::in_place, model, Options{});
  Program handle = *program;
  // Before Run: queued for the loop, also from the thread that will run it.
  handle.Send(1);
  // Destroying the original leaves handle reporting Finished. The queued 1 is never delivered, the
  // later Send is dropped, and Run returns false without calling Update.
  program.reset();
  EXPECT_TRUE(handle.Finished());
  handle.Send(2);  // dropped
  EXPECT_FALSE(handle.Run());
  EXPECT_TRUE(model.seen.empty());
}

TEST_F(ProgramTest, AMessageThatIsACommandReachesTheModelWhichMayRunIt) {
  PipeIO io;
  Recorder model;
  model.update = [](Recorder& m, const Msg& msg) -> Cmd {
    // A Cmd sent as a message reaches Update like any other value; returning it makes the program
    // run it, which yields "ran".
    if (auto* cmd = As<Cmd>(msg)) return *cmd;
    return m.All<std::string>().size() == 1 ? Cmd(Quit) : Cmd();
  };
  Program program(model, io.Opts());
  std::thread sender([handle = program]() mutable { handle.Send(Cmd([] { return Msg(std::string("ran")); })); });
  ASSERT_TRUE(program.Run());
  sender.join();
  EXPECT_EQ(model.All<Cmd>().size(), 1u);
  EXPECT_THAT(model.All<std::string>(), ElementsAre("ran"));
}

TEST_F(ProgramTest, TicksOfManySpinnersArriveAsOneMessagePerFrame) {
  PipeIO io;
  struct Spinners : Model {
    std::vector<Spinner> spinners;
    int tick_messages = 0;
    Spinners() {
      // 200 spinners, each issuing its own tick command in Init.
      for (int i = 0; i < 200; ++i) spinners.emplace_back(DotSpinner());
    }
    Cmd Init() override {
      std::vector<Cmd> cmds;
      for (auto& s : spinners) cmds.push_back(s.Tick());
      return Batch(std::move(cmds));
    }
    Cmd Update(const Msg& msg) override {
      // Five tick messages for 200 spinners reaching frame 5 show that ticks due together arrive
      // as one message per frame.
      if (As<SpinnerTickMsg>(msg)) ++tick_messages;
      std::vector<Cmd> cmds;
      for (auto& s : spinners) cmds.push_back(s.Update(msg));
      // Every spinner is updated with the same messages, so when the last reaches frame 5, all
      // have.
      if (spinners.back().Frame() == 5) return Quit;
      return Batch(std::move(cmds));
    }
    std::string View() const override { return ""; }
  };
  Spinners model;
  Program program(model, io.Opts());
  ASSERT_TRUE(program.Run());
  for (const auto& s : model.spinners) EXPECT_EQ(s.Frame(), 5);
  EXPECT_EQ(model.tick_messages, 5);
}

TEST_F(ProgramTest, SpinnersStartedAtDifferentMomentsFallIntoStepAndShareTicks) {
  PipeIO io;
  // Five groups of spinners, each started by a message of its own.
  struct Groups : Model {
    std::vector<Spinner> spinners;
    std::vector<std::size_t> targets_once_all_running;
    Cmd Update(const Msg& msg) override {
      std::vector<Cmd> cmds;
      // Each int message starts a group of 20 spinners; the five sends give 100.
      if (As<int>(msg)) {
        for (int i = 0; i < 20; ++i) {
          spinners.emplace_back(DotSpinner());
          cmds.push_back(spinners.back().Tick());
        }
        return Batch(std::move(cmds));
      }
      const auto* tick = As<SpinnerTickMsg>(msg);
      if (tick == nullptr) return {};
      // A tick is recorded only once all 100 spinners exist and each has reached at least frame 2.
      const bool all_running = spinners.size() == 100 && std::all_of(spinners.begin(), spinners.end(),
                                                                      [](const Spinner& s) { return s.Frame() >= 2; });
      if (all_running) targets_once_all_running.push_back(tick->targets.size());
      for (auto& s : spinners) cmds.push_back(s.Update(msg));
      // Four recorded ticks are enough; each must target all 100 spinners, showing that groups
      // started 37ms apart end up sharing ticks.
      if (targets_once_all_running.size() == 4) return Quit;
      return Batch(std::move(cmds));
    }
    std::string View() const override { return ""; }
  };
  Groups model;
  Program program(model, io.Opts());
  std::thread starter([handle = program]() mutable {
    for (int group = 0; group < 5; ++group) {
      handle.Send(group);
      std::this_thread::sleep_for(37ms);
    }
  });
  ASSERT_TRUE(program.Run());
  starter.join();
  EXPECT_EQ(model.targets_once_all_running, (std::vector<std::size_t>{100, 100, 100, 100}));
}

TEST(EveryTest, FiresOnTheClockGridAtLeastHalfAnIntervalAway) {
  const auto interval = std::chrono::milliseconds(100);
  Cmd cmd = Every(interval, [](Clock::time_point) { return Msg(); });
  // target<detail::TickCmd> reaches the command object behind Every so that Due can be asked
  // directly.
  const auto* tick = cmd.target<detail::TickCmd>();
  ASSERT_NE(tick, nullptr);
  // The due time is a multiple of 100ms lying more than 50ms and at most 150ms ahead. From 1000s
  // plus 49ms it is 1000.1s, 51ms away. From plus 50ms it is 1000.2s, because 1000.1s would be
  // exactly 50ms away and the check is strictly greater.
  for (auto offset : {0ms, 1ms, 49ms, 50ms, 51ms, 99ms}) {
    const Clock::time_point now(std::chrono::seconds(1000) + offset);
    const Clock::time_point due = tick->Due(now);
    EXPECT_EQ(due.time_since_epoch() % interval, Clock::duration::zero());
    EXPECT_GT(due, now + interval / 2);
    EXPECT_LE(due, now + interval * 3 / 2);
  }
}

TEST_F(ProgramTest, PrintedLinesGoOutAtOnceWithoutATerminal) {
  PipeIO io;
  Recorder model;
  model.init = [] { return Println("progress note"); };
  Program program(model, io.Opts());
  // Run blocks, so it runs on its own thread while this one waits for the printed line and then
  // calls Quit.
  std::thread runner([&] { EXPECT_TRUE(program.Run()); });
  EXPECT_TRUE(io.drain->WaitFor("progress note\n"));
  program.Quit();
  runner.join();
  // The printed line is written before the final view, which is still written once after Quit.
  EXPECT_EQ(io.Close(), "progress note\nview\n");
}

TEST_F(ProgramTest, AThrowingUpdateOrCommandEndsRunWithAnError) {
  {
    PipeIO io;
    Recorder model;
    // Init returns a command yielding 1, so Update runs and throws; Run returns an error carrying
    // the exception's text.
    model.init = [] { return [] { return Msg(1); }; };
    model.update = [](Recorder&, const Msg&) -> Cmd { throw std::runtime_error("bad update"); };
    Program program(model, io.Opts());
    auto status = program.Run();
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().Text(), HasSubstr("bad update"));
  }
  {
    PipeIO io;
    Recorder model;
    model.init = [] { return []() -> Msg { throw std::runtime_error("bad command"); }; };
    Program program(model, io.Opts());
    auto status = program.Run();
    ASSERT_FALSE(status);
    // An exception from a command reaches the error with the prefix "a command failed: ".
    EXPECT_THAT(status.error().Text(), HasSubstr("a command failed: bad command"));
  }
}

TEST_F(ProgramTest, SigintAndSigtermBecomeTheQuitMessageSeenByTheFilter) {
  // Each signal gets a fresh program; either signal must end Run without an error, with the filter
  // seeing a QuitMsg.
  for (int signo : {SIGINT, SIGTERM}) {
    PipeIO io;
    Recorder model;
    model.init = [signo] {
      return [signo] {
        // Sent from a thread that blocks every signal, so that one of the
        // program's waiting threads takes it, as it takes one from outside.
        std::thread([signo] {
          sigset_t all;
          ::sigfillset(&all);
          ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
          ::kill(::getpid(), signo);
        }).join();
        // The command yields an empty Msg; what ends the program is the signal.
        return Msg();
      };
    };
    std::atomic<bool> quit_filtered{false};
    Options options = io.Opts();
    options.filter = [&](Model&, Msg msg) {
      if (As<QuitMsg>(msg)) quit_filtered = true;
      return msg;
    };
    Program program(model, options);
    ASSERT_TRUE(program.Run());
    EXPECT_TRUE(quit_filtered) << "signal " << signo;
  }
}

TEST_F(ProgramTest, WithoutATerminalOnStandardInputNoKeysAreRead) {
  PipeIO io;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Four bytes, q and an up-arrow sequence, sit in the pipe; any read by the program would remove
  // them.
  ASSERT_EQ(::write(fds[1], "q\x1b[A", 4), 4);
  Recorder model;
  // The 50ms tick ends the run without any key.
  model.init = [] { return Tick(50ms, [](Clock::time_point) { return std::string("done"); }); };
  model.update = [](Recorder&, const Msg& msg) -> Cmd { return As<std::string>(msg) ? Cmd(Quit) : Cmd(); };
  Options options = io.Opts();
  options.input_fd = fds[0];
  Program program(model, options);
  ASSERT_TRUE(program.Run());
  EXPECT_TRUE(model.All<KeyMsg>().empty());
  char left[8];
  // All four bytes still unread show that the program did not read its input.
  EXPECT_EQ(::read(fds[0], left, sizeof left), 4) << "the program read its input";
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- On a pseudo-terminal ------------------------------------------------------

class PtyTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // openpty sets the 100×30 size that the first WindowSizeMsg must report.
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // before_ keeps the slave's settings so they can be compared byte for byte after Run.
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
    // The drain gets a duplicate of master, so closing master_ in TearDown and the drain's own
    // close each release a separate descriptor.
    int dup_master = ::dup(master_);
    drain_ = std::make_unique<Drain>(dup_master);
  }
  void TearDown() override {
    ::close(slave_);
    ::close(master_);
    drain_.reset();  // the reader ends once the pty is gone
    ProgramTest::TearDown();
  }
  void Type(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  Options Opts() const {
    Options o;
    // The program reads and writes the slave side, as on a real terminal; the test types into the
    // master and reads what the program writes from it.
    o.input_fd = slave_;
    o.output_fd = slave_;
    return o;
  }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
  std::unique_ptr<Drain> drain_;
};

TEST_F(PtyTest, ReadsNamedKeysInRawModeAndPutsTheTerminalBack) {
  Recorder model;
  std::atomic<bool> raw_while_running{false};
  model.update = [&](Recorder& m, const Msg& msg) -> Cmd {
    termios now{};
    ::tcgetattr(slave_, &now);
    // With canonical input, echo and signal keys all off, the terminal is in raw mode; this is
    // sampled in Update while Run is active.
    if (!(now.c_lflag & (ICANON | ECHO | ISIG))) raw_while_running = true;
    if (auto* key = As<KeyMsg>(msg); key && key->name == "ctrl+c") return Quit;
    m.view = "keys: " + std::to_string(m.All<KeyMsg>().size());
    return {};
  };
  Program program(model, Opts());
  std::thread runner([&] { EXPECT_TRUE(program.Run()); });
  // Typing starts only once the program has hidden the cursor.
  ASSERT_TRUE(drain_->WaitFor("\x1b[?25l"));
  Type("a \x1b[A\x1bq");
  // Four keys so far: "a", space, up and alt+q.
  ASSERT_TRUE(drain_->WaitFor("keys: 4"));
  Type("\x1b");  // a lone Escape, then nothing for a while
  // With no further bytes, the parser stops waiting and the lone Escape is delivered as esc.
  ASSERT_TRUE(drain_->WaitFor("keys: 5"));
  // Signal keys are off in raw mode, so this byte arrives as the ctrl+c key, on which Update
  // quits.
  Type("\x03");
  runner.join();

  std::vector<std::string> names;
  for (const auto& k : model.All<KeyMsg>()) names.push_back(k.name);
  EXPECT_THAT(names, ElementsAre("a", " ", "up", "alt+q", "esc", "ctrl+c"));
  EXPECT_TRUE(raw_while_running);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(std::memcmp(&before_, &after, sizeof before_), 0) << "terminal settings not restored";
  // The cursor is shown again on exit.
  ASSERT_TRUE(drain_->WaitFor("\x1b[?25h"));
  // The window size came first.
  ASSERT_FALSE(model.seen.empty());
  auto* size = As<WindowSizeMsg>(model.seen.front());
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->width, 100);
  EXPECT_EQ(size->height, 30);
}

TEST_F(PtyTest, AResizeSendsTheNewWindowSize) {
  Recorder model;
  model.update = [](Recorder& m, const Msg& msg) -> Cmd {
    if (auto* size = As<WindowSizeMsg>(msg)) {
      m.view = "size " + std::to_string(size->width);
      if (size->width == 60) return Quit;
    }
    return {};
  };
  Program program(model, Opts());
  std::thread runner([&] { EXPECT_TRUE(program.Run()); });
  ASSERT_TRUE(drain_->WaitFor("size 100"));
  winsize ws{};
  ws.ws_col = 60;
  ws.ws_row = 20;
  // The new size is set through the master, then SIGWINCH is raised by hand so the program picks
  // it up.
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  ::kill(::getpid(), SIGWINCH);
  runner.join();
  auto sizes = model.All<WindowSizeMsg>();
  // Exactly two sizes arrive: the starting 100×30 and the new 60×20.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[1].height, 20);
}

TEST(MapTest, TagsWhatCommandsYieldAndKeepsQuitTimersAndPrintsAsTheyAre) {
  using Tagged = std::pair<std::string, Msg>;
  const auto tag = [](Msg msg) -> Msg { return Tagged{"run 1", std::move(msg)}; };
  const Cmd seven = []() -> Msg { return 7; };

  const Msg result = Map(seven, tag)();
  const auto* tagged = std::any_cast<Tagged>(&result);
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->first, "run 1");
  EXPECT_EQ(std::any_cast<int>(tagged->second), 7);
  // A command yielding an empty Msg still yields an empty one after Map, and mapping an empty Cmd
  // gives an empty Cmd.
  EXPECT_FALSE(Map([]() -> Msg { return {}; }, tag)().has_value()) << "nothing yielded, nothing tagged";
  EXPECT_FALSE(static_cast<bool>(Map(Cmd{}, tag)));

  // Quit, timers and prints keep their own command types after Map.
  EXPECT_EQ(*Map(Quit, tag).target<Msg (*)()>(), &Quit);
  EXPECT_NE(Map(Spinner().Tick(), tag).target<detail::TickCmd>(), nullptr);
  EXPECT_NE(Map(Println("above"), tag).target<detail::PrintCmd>(), nullptr);

  // A batch is mapped member by member: the plain command's result is tagged, and the Quit inside
  // stays Quit.
  const Cmd batch = Map(Batch({seven, Quit}), tag);
  const auto* mapped = batch.target<detail::BatchCmd>();
  ASSERT_NE(mapped, nullptr);
  ASSERT_EQ(mapped->cmds.size(), 2u);
  const Msg first = mapped->cmds[0]();
  EXPECT_NE(std::any_cast<Tagged>(&first), nullptr);
  EXPECT_EQ(*mapped->cmds[1].target<Msg (*)()>(), &Quit);
}

}  // namespace
}  // namespace brovik::tea
