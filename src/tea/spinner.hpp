// Spinner: an animated mark that advances one frame per interval.
//
// Every spinner has an identity of its own. Its tick messages are addressed
// to that identity and to the spinner's current tag, so a spinner advances
// only on its own, current ticks: another spinner's tick and a stale tick
// (from a second chain started by calling Tick again) are ignored. After
// the first, ticks fall on the clock's grid of the interval (tea::Every), so
// all spinners of one speed advance together, whenever they were started,
// and their ticks reach the model as one SpinnerTickMsg addressing them all.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "style/style.hpp"
#include "tea/tea.hpp"

namespace brovik::tea {

// A set of frames shown in turn, one every interval.
struct SpinnerType {
  std::vector<std::string> frames;
  std::chrono::milliseconds interval{100};
};

// "|", "/", "-", "\" every 100 ms.
SpinnerType LineSpinner();
// Eight braille patterns, each followed by one blank, every 100 ms:
// "⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ ".
SpinnerType DotSpinner();

struct SpinnerTickMsg {
  struct Target {
    int id;
    int tag;
    auto operator<=>(const Target&) const = default;
  };
  Clock::time_point time;
  std::vector<Target> targets;  // sorted

  // Whether the tick is meant for this spinner in this state.
  bool Addresses(int id, int tag) const;
  // Joins another tick that fell due at the same moment (used by the
  // runtime's timers).
  bool Merge(SpinnerTickMsg&& other);
};

class Spinner {
 public:
  explicit Spinner(SpinnerType type = LineSpinner(), style::Style style = {});

  // Changing the frames or style keeps the current frame number (which may
  // then be out of range: the view shows "(error)").
  void SetType(SpinnerType type);
  void SetStyle(style::Style style);
  const SpinnerType& Type() const { return frames_->type; }
  const style::Style& Style() const { return frames_->style; }

  int ID() const { return id_; }
  int Frame() const { return frame_; }

  // A command that at once yields this spinner's tick: starts the animation.
  Cmd Tick() const;
  // On its own current tick: the next frame (the first after the last) and
  // the command for the next tick one interval later. Anything else: no
  // change, no command.
  Cmd Update(const Msg& msg);
  // The current frame in the spinner's style; "(error)" when the frame
  // number is out of range.
  std::string View() const;

 private:
  struct Frames {
    SpinnerType type;
    style::Style style;
    std::vector<std::string> rendered;  // each frame in the style, made once
  };
  static std::shared_ptr<const Frames> MakeFrames(SpinnerType type, style::Style style);
  Cmd NextTick(bool now) const;

  std::shared_ptr<const Frames> frames_;
  int frame_ = 0;
  int id_;
  int tag_ = 0;
};

}  // namespace brovik::tea
