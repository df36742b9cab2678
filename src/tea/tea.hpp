// tea: a small terminal UI runtime in the model/update/view style.
//
// A Program runs one Model on an event loop:
//   - Init() returns the first command;
//   - Update(msg) handles one message and returns a command;
//   - View() returns the text to show.
// Messages are values of any type (std::any). A command is a deferred action:
// the runtime runs it on a worker thread and feeds its result, when it has
// one, back to Update. Only the event-loop thread (the one that calls Run)
// ever calls Init, Update, View and the message filter, so a model needs no
// locks; every other thread talks to the program through Send.
//
// Model shape. Models are updated in place: Update changes the model and
// returns only the command. That keeps the "next model and a command"
// contract (the model after Update is the next model) without copying a
// model that may hold thousands of items for every message. Components
// (Spinner, Table, Progress and the ones built on them) follow the same
// shape as plain value types, so an owner keeps them as members and forwards
// messages to them: `cmds.push_back(spinner.Update(msg));`. Anything a
// deferred action needs from the model is captured by value when the command
// is made.
//
// Rendering is inline (no alternate screen): the view is drawn below what the
// terminal showed before and repainted in place, only the lines that changed
// and at most `fps` times a second however fast messages arrive; an
// unchanged view is not rewritten. Lines wider than the terminal are cut; a
// view taller than the terminal shows its last lines while running, and the
// whole final view is written when the program ends, so it stays on the
// terminal (and in its scrollback). When standard output is not a terminal no
// cursor movement is written and the final view is printed once at the end.
// When standard input is a terminal it is put in raw mode for key input and
// restored on every way out (quit, error, SIGINT/SIGTERM/SIGHUP, and any
// early exit through base::ExitProcess); when it is not a terminal there is
// no key input.
//
// Timers: Tick commands are served by the event loop itself (one timer heap,
// no thread per tick). Ticks that fall due together and whose message type
// has a `bool Merge(T&&)` member are delivered as one message (see
// SpinnerTickMsg), so thousands of animations cost one Update per frame of
// animation rather than one per animation.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/error.hpp"

namespace brovik::tea {

using Msg = std::any;
// A deferred action; an empty Cmd means "no command". Its result, when not
// empty, is handed to Update.
using Cmd = std::function<Msg()>;
using Clock = std::chrono::steady_clock;

// The message's value when it holds a T, else nullptr.
template <typename T>
const T* As(const Msg& msg) {
  return std::any_cast<T>(&msg);
}

// ---- Messages the runtime sends -------------------------------------------

// A key press, by name: a typed character is itself (" " for space); special
// keys are "enter", "esc", "tab", "shift+tab", "backspace", "delete",
// "insert", "up", "down", "left", "right", "home", "end", "pgup", "pgdown",
// "f1".."f12", "ctrl+a".."ctrl+z" (but "tab" for ctrl+i and "enter" for
// ctrl+m), "ctrl+@", "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"; arrows and
// paging keys with modifiers are "shift+up", "ctrl+left", "ctrl+shift+up"...
// A key pressed with Alt (Escape followed by the key) gets "alt+" in front:
// "alt+q", "alt+up". A lone Escape is "esc".
struct KeyMsg {
  std::string name;
  bool alt = false;
  const std::string& String() const { return name; }
  bool operator==(const KeyMsg&) const = default;
};

// The terminal's size, sent at start (when standard output is a terminal)
// and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// Ends the program once it has passed the message filter. SIGINT, SIGTERM
// and SIGHUP arrive as this message too, with the signal's number.
struct QuitMsg {
  int signal = 0;  // 0: a quit command or Program::Quit
};

// ---- Commands ----------------------------------------------------------------

// The quit command: `return tea::Quit;`.
Msg Quit();

namespace detail {
struct BatchCmd {
  std::vector<Cmd> cmds;
  Msg operator()() const;
};
// What a Batch command yields when called directly: the runtime runs each.
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct TickCmd {
  Clock::duration delay;
  std::function<Msg(Clock::time_point)> fn;
  // Set when the message type can merge with others of its type.
  bool (*merge)(Msg& into, Msg&& next) = nullptr;
  // Every: delay is the interval of the clock grid to fire on.
  bool aligned = false;
  // When the tick fires if it is made at `now`.
  Clock::time_point Due(Clock::time_point now) const;
  // Outside the runtime a tick simply waits.
  Msg operator()() const;
};
struct PrintMsg {
  std::string text;
};
struct PrintCmd {
  std::string text;
  Msg operator()() const { return PrintMsg{text}; }
};

template <typename T>
concept Mergeable = requires(T& a, T&& b) {
  { a.Merge(std::move(b)) } -> std::convertible_to<bool>;
};

template <typename T>
bool MergeInto(Msg& into, Msg&& next) {
  T* a = std::any_cast<T>(&into);
  T* b = std::any_cast<T>(&next);
  return a != nullptr && b != nullptr && a->Merge(std::move(*b));
}
}  // namespace detail

// Runs the commands at once, each on its own; empty ones are dropped. No
// command when none is left.
Cmd Batch(std::vector<Cmd> cmds);

// Waits `delay`, then calls fn with the time; fn's result is the message.
// fn runs on the event-loop thread: keep it short (start a task for slow
// work). The wait is served by the runtime's timer heap, not a thread.
template <typename F>
  requires std::invocable<F&, Clock::time_point>
Cmd Tick(Clock::duration delay, F fn) {
  using R = std::decay_t<std::invoke_result_t<F&, Clock::time_point>>;
  detail::TickCmd tick{delay, [fn = std::move(fn)](Clock::time_point t) mutable -> Msg { return fn(t); }};
  if constexpr (!std::same_as<R, Msg> && detail::Mergeable<R>) tick.merge = &detail::MergeInto<R>;
  return tick;
}

// Like Tick, but fires on the monotonic clock's next multiple of interval
// that is at least half an interval away. Timers of one interval started at
// different moments so fire together: animations stay in step and their
// ticks merge. Repeated from each tick it fires once per interval.
template <typename F>
  requires std::invocable<F&, Clock::time_point>
Cmd Every(Clock::duration interval, F fn) {
  Cmd cmd = Tick(interval, std::move(fn));
  cmd.target<detail::TickCmd>()->aligned = true;
  return cmd;
}

// The command with its message passed through fn, for an owner that keeps
// several models of one kind and must tell whose message a result is.
// Batches are mapped command by command; quit, print and timer commands stay
// as they are (fn never sees their messages), so a timer's message must say
// for itself whom it is for, as spinner ticks do. fn runs where the command
// runs; its result must not be empty.
Cmd Map(Cmd cmd, std::function<Msg(Msg)> fn);

// Prints text (one or more lines) permanently above the live view. When
// standard output is not a terminal the text is written as it comes.
Cmd Println(std::string text);

// ---- Models and programs ---------------------------------------------------------

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() { return {}; }
  // Handles one message, changing the model in place; returns the command
  // to run, or an empty one.
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// Called on the event-loop thread with the current model for every message
// before Update; what it returns is handled instead of the message. An empty
// result drops the message.
using Filter = std::function<Msg(Model& model, Msg msg)>;

// A filter written for one concrete model type.
template <typename M, typename F>
  requires std::derived_from<M, Model>
Filter FilterFor(F fn) {
  return [fn = std::move(fn)](Model& model, Msg msg) -> Msg { return fn(static_cast<M&>(model), std::move(msg)); };
}

struct Options {
  Filter filter;
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  // Most frames drawn per second.
  int fps = 60;
  // SIGINT, SIGTERM and SIGHUP become QuitMsg while the program runs.
  bool catch_signals = true;
};

namespace detail {
class Core;
}

// A running (or runnable) program. The object made by the constructor owns
// the run; copies are handles that other threads keep to Send to it: they
// stay valid after Run has returned and after the owner is gone (values sent
// then are dropped), so give a copy, not a reference, to a thread that may
// outlive Run.
class Program {
 public:
  explicit Program(Model& model, Options options = {});
  Program(const Program& other);
  Program& operator=(const Program& other);
  Program(Program&& other) noexcept;
  Program& operator=(Program&& other) noexcept;
  ~Program();

  // Runs the event loop on the calling thread until the program quits.
  // Returns the program's own error: the terminal could not be set up, or
  // the model or a command threw. Runs once.
  base::Status Run();

  // Hands a message to the event loop from any thread. While the program
  // runs it waits until the loop has taken the value (so a fast producer is
  // held back, as with a capacity-0 queue), but never for ever: once the
  // program has finished, or has been dropped without running, the value is
  // dropped at once. Before Run, and on the event-loop thread itself, it only
  // queues. Values from one thread arrive in the order sent.
  void Send(Msg msg);
  // Thread-safe shortcuts that never wait.
  void Quit();
  void Println(std::string text);

  // True once the program has stopped taking messages.
  bool Finished() const;
  // The signal (SIGINT, SIGTERM) whose QuitMsg ended the run, 0 when the
  // program ended any other way. Read it after Run.
  int QuitSignal() const;

 private:
  void Release();
  std::shared_ptr<detail::Core> core_;
  bool owner_ = false;
};

}  // namespace brovik::tea
