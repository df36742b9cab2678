/*
 * Runs a model's update and view loop on the thread that calls Run, fed by one queue of messages
 * from other threads. An input thread turns keystrokes into key messages, signal handlers post
 * quit and resize messages, and ordinary commands run on a worker pool and post their results.
 * Tick commands become timers in a heap kept on the loop thread, and frames are drawn at most once
 * per frame interval, only after something changed. Core holds all of this state. Program is a
 * handle sharing a Core, and only the owning handle abandons a Core that never ran.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "base/process.hpp"
#include "tea/keys.hpp"
#include "tea/renderer.hpp"
#include "tea/tea.hpp"
#include "tea/terminal.hpp"
#include "base/workers.hpp"

namespace brovik::tea {

Msg Quit() { return QuitMsg{}; }

// Null commands are dropped first. So {null, null} gives an empty Cmd, {null, a} gives a itself,
// and only two or more survivors make a BatchCmd.
Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return detail::BatchCmd{std::move(cmds)};
}

Cmd Println(std::string text) { return detail::PrintCmd{std::move(text)}; }

// Batches are mapped member by member. Ticks, prints and the Quit command are returned as they
// are, because the loop recognises them by their stored type and a wrapping lambda would send them
// to a worker instead. Empty results never reach fn.
Cmd Map(Cmd cmd, std::function<Msg(Msg)> fn) {
  if (!cmd) return {};
  if (auto* batch = cmd.target<detail::BatchCmd>()) {
    std::vector<Cmd> mapped;
    mapped.reserve(batch->cmds.size());
    for (auto& c : batch->cmds) mapped.push_back(Map(std::move(c), fn));
    return Batch(std::move(mapped));
  }
  if (cmd.target<detail::TickCmd>() != nullptr || cmd.target<detail::PrintCmd>() != nullptr) return cmd;
  if (auto* quit = cmd.target<Msg (*)()>(); quit != nullptr && *quit == &tea::Quit) return cmd;
  return [cmd = std::move(cmd), fn = std::move(fn)]() -> Msg {
    Msg msg = cmd();
    if (!msg.has_value()) return msg;
    return fn(std::move(msg));
  };
}

namespace detail {

Msg BatchCmd::operator()() const { return BatchMsg{cmds}; }

Clock::time_point TickCmd::Due(Clock::time_point now) const {
  // Aligned ticks round now to the nearest multiple of delay and take the next one. With delay
  // 100ms and now 1249ms that gives (1249+50)/100+1 = 13, so 1300ms. With now 1250ms it gives 14,
  // so 1400ms. The due time is therefore between half and one and a half delays ahead.
  if (!aligned || delay <= Clock::duration::zero()) return now + delay;
  const auto steps = (now.time_since_epoch() + delay / 2) / delay + 1;
  return Clock::time_point(steps * delay);
}

// Only reached when a tick runs as an ordinary command; it blocks the calling thread until the due
// time.
Msg TickCmd::operator()() const {
  std::this_thread::sleep_until(Due(Clock::now()));
  return fn(Clock::now());
}

namespace {

// Ticks due within this much of each other fire together (and merge).
constexpr auto kTimerSlack = std::chrono::milliseconds(1);
// How long the input waits for the rest of an escape sequence.
constexpr int kEscapeWaitMs = 50;

// Runtime-internal messages.
struct ResizeMsg {};
struct FailureMsg {
  std::string text;
};

// Text from a std::exception is kept; any other thrown value gets a fixed text.
std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Model& model, Options options) : model_(model), options_(std::move(options)) {
    // A zero or negative fps becomes 60. The interval is one second divided by fps, so about
    // 16.7ms at 60.
    if (options_.fps <= 0) options_.fps = 60;
    frame_interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / options_.fps;
  }

  // Queues a message; never waits.
  void Post(Msg msg) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Sequence numbers are given out under the lock, so the queue order matches the seq order,
    // which Send's wait relies on.
    queue_.push_back(Item{++next_seq_, std::move(msg)});
    loop_cv_.notify_one();
  }

  // Queues a message and waits until the loop has taken it or has finished.
  void Send(Msg msg) {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    const std::uint64_t seq = ++next_seq_;
    queue_.push_back(Item{seq, std::move(msg)});
    loop_cv_.notify_one();
    // Before the loop runs there is nobody to hand over to (and the caller
    // may be the thread that is about to run it); on the loop itself, too.
    if (!started_ || std::this_thread::get_id() == loop_thread_) return;
    // The loop sets taken_upto_ to each popped item's seq, in increasing order, so reaching seq
    // means this item was taken. finished_ releases the waiter when the item may never be taken.
    taken_cv_.wait(lock, [&] { return taken_upto_ >= seq || finished_; });
  }

  bool Finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // Stays 0 unless a QuitMsg carrying a signal number ended the loop.
  int QuitSignal() const { return quit_signal_.load(); }

  // The owner went away without running the program.
  void Abandon() {
    // The queue is swapped out under the lock and destroyed after it is released, so message
    // destructors never run while mutex_ is held.
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mutex_);
      // Once Run has started, Run's own ending stops the queue, so abandoning is a no-op.
      if (started_) return;
      finished_ = true;
      dropped.swap(queue_);
    }
    taken_cv_.notify_all();
  }

  base::Status Run();

 private:
  struct Item {
    std::uint64_t seq;
    Msg msg;
  };
  struct Timer {
    Clock::time_point due;
    std::uint64_t seq;
    TickCmd tick;
  };
  // Used with the std heap functions as a greater-than comparison. It keeps the earliest due time
  // at the front, and for equal due times the timer set first.
  static bool Later(const Timer& a, const Timer& b) { return a.due > b.due || (a.due == b.due && a.seq > b.seq); }

  base::Status Setup();
  void Teardown();
  void Loop();
  void Dispatch(Msg msg);
  void HandleCmd(Cmd cmd);
  void FireTimers();
  void Render();
  void Write(const std::string& bytes);
  void ReadInput();
  void EmergencyRestore();
  void StopTakingMessages();

  Model& model_;
  Options options_;
  // Set by Render: a frame is drawn only once now_ reaches this time.
  Clock::duration frame_interval_{};

  // Shared with other threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable loop_cv_;
  std::condition_variable taken_cv_;
  std::deque<Item> queue_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t taken_upto_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::thread::id loop_thread_;

  // Terminal output, under output_mutex_ (the exit hook may write too).
  std::mutex output_mutex_;
  std::optional<Renderer> renderer_;
  bool output_ok_ = true;
  bool output_terminal_ = false;

  // Event-loop thread only.
  std::vector<Timer> timers_;
  std::uint64_t timer_seq_ = 0;
  Clock::time_point now_{};
  Clock::time_point next_frame_{};
  bool dirty_ = false;
  bool quit_ = false;
  std::atomic<int> quit_signal_{0};
  std::optional<std::string> failure_;
  std::unique_ptr<base::Workers> workers_;

  // Set up by Setup, undone by Teardown.
  RawMode raw_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread input_thread_;
  int signal_subscription_ = 0;
  int exit_hook_ = 0;
};

base::Status Core::Setup() {
  const bool input_terminal = IsTerminal(options_.input_fd);
  output_terminal_ = IsTerminal(options_.output_fd);
  renderer_.emplace(output_terminal_);
  // The worker pool runs every command that is not a tick, print, batch or Quit.
  workers_ = std::make_unique<base::Workers>(std::chrono::seconds(5));  // commands: idle threads kept briefly

  if (input_terminal) {
    // Raw mode is entered before the exit hook exists; a failure here leaves nothing for the hook
    // to restore.
    if (auto status = raw_.Enter(options_.input_fd); !status) return status;
  }
  // Every early way out of the process puts the terminal back first.
  exit_hook_ = base::AddExitHook([self = shared_from_this()] { self->EmergencyRestore(); });

  // Quit signals are caught only with catch_signals set. SIGWINCH is caught only when the output
  // is a terminal, which is the one case that reaches the resize_only branch.
  if (options_.catch_signals || output_terminal_) {
    // SIGHUP: the terminal was closed (or the session to it dropped); the
    // program ends as it would on SIGTERM, putting back what it changed.
    std::initializer_list<int> quit_and_resize{SIGINT, SIGTERM, SIGHUP, SIGWINCH};
    std::initializer_list<int> quit_only{SIGINT, SIGTERM, SIGHUP};
    std::initializer_list<int> resize_only{SIGWINCH};
    auto handler = [self = shared_from_this()](int signo) {
      if (signo == SIGWINCH) {
        self->Post(ResizeMsg{});
      } else {
        self->Post(QuitMsg{signo});
      }
    };
    if (options_.catch_signals && output_terminal_) {
      signal_subscription_ = base::SubscribeSignals(quit_and_resize, handler);
    } else if (options_.catch_signals) {
      signal_subscription_ = base::SubscribeSignals(quit_only, handler);
    } else {
      signal_subscription_ = base::SubscribeSignals(resize_only, handler);
    }
  }

  if (input_terminal) {
    int fds[2];
    // If the pipe cannot be made, no input thread starts and no keys are read. Teardown uses the
    // pipe to wake that thread out of poll.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
      input_thread_ = std::thread([this] { ReadInput(); });
    }
  }

  if (output_terminal_) {
    // The size is set before the first frame, so the first view is already cut to the terminal.
    if (auto size = TerminalSize(options_.output_fd)) renderer_->Resize(size->width, size->height);
    Write(renderer_->Start());
  }
  return {};
}

// Unconditional form of Abandon. After it, Post and Send return at once and waiting Send callers
// are released.
void Core::StopTakingMessages() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    dropped.swap(queue_);
  }
  taken_cv_.notify_all();
}

void Core::Teardown() {
  if (input_thread_.joinable()) {
    const char byte = 'x';
    // The byte wakes the input thread's poll so it returns. The thread is joined before the pipe
    // is closed, so it never polls a closed descriptor.
    [[maybe_unused]] auto n = ::write(wake_write_, &byte, 1);
    input_thread_.join();
  }
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
  wake_read_ = wake_write_ = -1;
  // Raw mode is restored only after the input thread has stopped reading.
  raw_.Restore();
  if (signal_subscription_ != 0) base::UnsubscribeSignals(signal_subscription_);
  signal_subscription_ = 0;
  if (exit_hook_ != 0) base::RemoveExitHook(exit_hook_);
  exit_hook_ = 0;
  timers_.clear();
  workers_.reset();
}

base::Status Core::Run() {
  {
    std::lock_guard lock(mutex_);
    // The check and the setting of started_ happen under one lock, so of two racing Run calls
    // exactly one proceeds.
    if (started_) return base::Fail("the program has already run");
    if (finished_) return base::Fail("the program was abandoned before it ran");
    started_ = true;
    // Recorded so that Send called from this thread, for example inside Update, does not wait on
    // itself.
    loop_thread_ = std::this_thread::get_id();
  }
  if (auto status = Setup(); !status) {
    // Teardown undoes whatever part of Setup succeeded, since each of its steps checks its own
    // state.
    StopTakingMessages();
    Teardown();
    return status;
  }

  std::optional<std::string> error;
  try {
    now_ = Clock::now();
    // Init's command is handled before the first size message. A quit from either skips the first
    // frame and the loop.
    HandleCmd(model_.Init());
    if (output_terminal_) {
      if (auto size = TerminalSize(options_.output_fd)) Dispatch(WindowSizeMsg{size->width, size->height});
    }
    if (!quit_) {
      Render();
      Loop();
    }
  } catch (...) {
    error = "the user interface failed: " + Describe(std::current_exception());
  }
  // A command failure is reported only if the user interface itself did not fail.
  if (!error && failure_) error = "a command failed: " + *failure_;

  // Messages posted from here on are dropped, so the final view reflects the last message Update
  // saw.
  StopTakingMessages();
  // The last view stays on the terminal; after a failure the model may be
  // in no state to draw, so what is shown stays as it is.
  std::string final_bytes;
  if (!error) {
    try {
      const std::string view = model_.View();
      std::lock_guard lock(output_mutex_);
      final_bytes = renderer_->Finish(view);
    } catch (...) {
      error = "the user interface failed: " + Describe(std::current_exception());
    }
  }
  // After an error only the cursor is restored, and the screen keeps the last frame.
  if (error) {
    std::lock_guard lock(output_mutex_);
    final_bytes = renderer_->Abandon();
  }
  Write(final_bytes);
  Teardown();
  if (error) return base::Fail(*error);
  return {};
}

void Core::Loop() {
  // Each pass first fires due timers, re-reading the clock via continue. It then draws a pending
  // frame, and otherwise waits for a message until the nearest timer or, when dirty, the next
  // frame. Only one message is taken per pass, so timers and frames get a turn between messages.
  while (!quit_) {
    now_ = Clock::now();
    if (!timers_.empty() && timers_.front().due <= now_) {
      FireTimers();
      continue;
    }
    if (dirty_ && now_ >= next_frame_) Render();

    std::optional<Msg> msg;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) {
        std::optional<Clock::time_point> deadline;
        if (!timers_.empty()) deadline = timers_.front().due;
        if (dirty_ && (!deadline || next_frame_ < *deadline)) deadline = next_frame_;
        if (deadline) {
          loop_cv_.wait_until(lock, *deadline, [&] { return !queue_.empty(); });
        } else {
          loop_cv_.wait(lock, [&] { return !queue_.empty(); });
        }
      }
      if (!queue_.empty()) {
        taken_upto_ = queue_.front().seq;
        msg = std::move(queue_.front().msg);
        queue_.pop_front();
        taken_cv_.notify_all();
      }
    }
    // The wait may have lasted a while, so the clock is read again before Update can schedule
    // ticks against now_.
    if (msg) {
      now_ = Clock::now();
      Dispatch(std::move(*msg));
    }
  }
}

// Resize, batch, print and failure messages are handled before the filter. A resize becomes a
// WindowSizeMsg that then goes through the filter and Update like any message. The filter may
// replace a message or drop it by returning an empty Msg. Quit messages stop the loop and never
// reach Update.
void Core::Dispatch(Msg msg) {
  if (As<ResizeMsg>(msg)) {
    auto size = TerminalSize(options_.output_fd);
    // If the size cannot be read, the resize is ignored entirely.
    if (!size) return;
    {
      std::lock_guard lock(output_mutex_);
      renderer_->Resize(size->width, size->height);
    }
    dirty_ = true;
    msg = WindowSizeMsg{size->width, size->height};
  } else if (auto* batch = std::any_cast<BatchMsg>(&msg)) {
    // A BatchMsg's commands are handled as if Update had returned them, without Update seeing the
    // message.
    for (auto& cmd : batch->cmds) HandleCmd(std::move(cmd));
    return;
  } else if (auto* print = std::any_cast<PrintMsg>(&msg)) {
    std::lock_guard lock(output_mutex_);
    renderer_->Print(std::move(print->text));
    dirty_ = true;
    return;
  } else if (auto* failure = As<FailureMsg>(msg)) {
    failure_ = failure->text;
    quit_ = true;
    return;
  }
  if (options_.filter) {
    msg = options_.filter(model_, std::move(msg));
    if (!msg.has_value()) return;
  }
  if (const auto* quit = As<QuitMsg>(msg)) {
    quit_ = true;
    quit_signal_ = quit->signal;
    return;
  }
  Cmd cmd = model_.Update(msg);
  // Every message that reaches Update marks the view dirty. Renderer::Frame writes nothing when
  // the resulting view is unchanged.
  dirty_ = true;
  HandleCmd(std::move(cmd));
}

void Core::HandleCmd(Cmd cmd) {
  if (!cmd) return;
  if (auto* batch = cmd.target<BatchCmd>()) {
    for (auto& c : batch->cmds) HandleCmd(std::move(c));
    return;
  }
  if (auto* tick = cmd.target<TickCmd>()) {
    const Clock::time_point due = tick->Due(now_);
    timers_.push_back(Timer{due, ++timer_seq_, std::move(*tick)});
    std::push_heap(timers_.begin(), timers_.end(), Later);
    return;
  }
  if (auto* print = cmd.target<PrintCmd>()) {
    std::lock_guard lock(output_mutex_);
    renderer_->Print(std::move(print->text));
    dirty_ = true;
    return;
  }
  // Quit is posted rather than acted on here, so it passes through the queue and the filter like
  // any other quit.
  if (auto* fn = cmd.target<Msg (*)()>(); fn != nullptr && *fn == &tea::Quit) {
    Post(QuitMsg{});
    return;
  }
  // The task holds a shared reference, so the Core outlives any command still running.
  workers_->Run([self = shared_from_this(), cmd = std::move(cmd)] {
    Msg result;
    try {
      result = cmd();
    } catch (...) {
      // A throwing command becomes a FailureMsg, which ends the loop and makes Run fail with this
      // text.
      self->Post(FailureMsg{Describe(std::current_exception())});
      return;
    }
    if (result.has_value()) self->Post(std::move(result));
  });
}

void Core::FireTimers() {
  // All timers due within the slack of now fire together, and each fn receives now_ rather than
  // its own due time.
  const Clock::time_point horizon = now_ + kTimerSlack;
  std::vector<Msg> due;
  std::unordered_map<std::type_index, std::size_t> mergeable;
  while (!timers_.empty() && timers_.front().due <= horizon) {
    std::pop_heap(timers_.begin(), timers_.end(), Later);
    Timer timer = std::move(timers_.back());
    timers_.pop_back();
    Msg msg = timer.tick.fn(now_);
    if (!msg.has_value()) continue;
    // With merge set, a result of the same type as the last one kept is offered to merge into it,
    // using the later timer's merge. For example, two spinner ticks at one instant become one
    // message with both targets. If merge refuses, the new result is kept and becomes the merge
    // target for later ones.
    if (timer.tick.merge != nullptr) {
      auto [it, fresh] = mergeable.try_emplace(std::type_index(msg.type()), due.size());
      if (!fresh && timer.tick.merge(due[it->second], std::move(msg))) continue;
      it->second = due.size();
    }
    due.push_back(std::move(msg));
  }
  for (auto& msg : due) {
    // Dispatching stops at the first quit; results not yet dispatched are dropped.
    if (quit_) return;
    Dispatch(std::move(msg));
  }
}

void Core::Render() {
  dirty_ = false;
  // Frames are thus at least one frame interval apart.
  next_frame_ = now_ + frame_interval_;
  // Without a terminal only printed text goes out before the end.
  const std::string view = output_terminal_ ? model_.View() : std::string();
  std::string bytes;
  {
    std::lock_guard lock(output_mutex_);
    bytes = renderer_->Frame(view);
  }
  Write(bytes);
}

void Core::Write(const std::string& bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(output_mutex_);
  // After one failed write nothing more is written to this descriptor, by the loop or by the exit
  // hook.
  if (output_ok_) output_ok_ = WriteAll(options_.output_fd, bytes);
}

void Core::ReadInput() {
  KeyParser parser;
  char buffer[4096];
  pollfd fds[2] = {{options_.input_fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
  for (;;) {
    // Poll waits indefinitely unless the parser holds a partial sequence. It then waits 50ms, so a
    // lone Escape becomes "esc" after 50ms of silence.
    const int ready = ::poll(fds, 2, parser.Pending() ? kEscapeWaitMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any activity on the wake pipe ends the thread, even when keys are waiting.
    if (fds[1].revents != 0) return;
    if (ready == 0) {
      for (auto& key : parser.Flush()) Post(std::move(key));
      continue;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(options_.input_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the terminal is gone: no more keys
    for (auto& key : parser.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) Post(std::move(key));
  }
}

void Core::EmergencyRestore() {
  // The loop may be writing a frame; wait for it briefly, never for ever.
  std::unique_lock lock(output_mutex_, std::defer_lock);
  // The lock is tried up to 200 times, 1ms apart, so the hook gives up after about 200ms.
  for (int i = 0; i < 200 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (lock.owns_lock()) {
    if (output_ok_ && renderer_) WriteAll(options_.output_fd, renderer_->Abandon());
    // Marking output as failed stops the loop from drawing over the restored terminal.
    output_ok_ = false;  // nothing more goes out
  } else if (output_terminal_) {
    // Without the lock, a newline and show-cursor are written directly, and may land in the middle
    // of a frame.
    WriteAll(options_.output_fd, "\r\n\x1b[?25h");
  }
  raw_.Restore();
}

}  // namespace detail

// ---- Program ---------------------------------------------------------------

Program::Program(Model& model, Options options)
    : core_(std::make_shared<detail::Core>(model, std::move(options))), owner_(true) {}

// Copies share the Core but never own it, so destroying a copy never abandons the program.
Program::Program(const Program& other) : core_(other.core_), owner_(false) {}

Program& Program::operator=(const Program& other) {
  if (this != &other) {
    Release();
    core_ = other.core_;
    owner_ = false;
  }
  return *this;
}

// Ownership travels with the moved Core, and the source becomes a non-owning empty handle.
Program::Program(Program&& other) noexcept : core_(std::move(other.core_)), owner_(other.owner_) {
  other.owner_ = false;
}

Program& Program::operator=(Program&& other) noexcept {
  if (this != &other) {
    Release();
    core_ = std::move(other.core_);
    owner_ = other.owner_;
    other.owner_ = false;
  }
  return *this;
}

Program::~Program() { Release(); }

void Program::Release() {
  // Only the owner abandons, and Abandon is a no-op once Run has started.
  if (owner_ && core_) core_->Abandon();
  owner_ = false;
}

base::Status Program::Run() {
  if (!core_) return base::Fail("the program was moved away");
  return core_->Run();
}

void Program::Send(Msg msg) {
  if (core_) core_->Send(std::move(msg));
}

void Program::Quit() {
  // Posted like any message, so it also passes through the filter.
  if (core_) core_->Post(QuitMsg{});
}

void Program::Println(std::string text) {
  if (core_) core_->Post(detail::PrintMsg{std::move(text)});
}

// A handle without a Core counts as finished.
bool Program::Finished() const { return !core_ || core_->Finished(); }

int Program::QuitSignal() const { return core_ ? core_->QuitSignal() : 0; }

}  // namespace brovik::tea
