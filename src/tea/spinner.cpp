/*
 * Animates a spinner by cycling frames that are rendered once per type and style. Each spinner
 * takes a process-wide id from an atomic counter, and a tag that advances with every accepted
 * tick. A tick message lists sorted (id, tag) targets, so ticks for many spinners merge into one.
 * A spinner accepts only ticks naming its current tag, which keeps exactly one tick chain alive
 * per spinner.
 */
#include "tea/spinner.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace brovik::tea {
namespace {
std::atomic<int> g_last_spinner_id{0};
}

SpinnerType LineSpinner() { return {{"|", "/", "-", "\\"}, std::chrono::milliseconds(100)}; }

SpinnerType DotSpinner() {
  return {{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100)};
}

bool SpinnerTickMsg::Addresses(int id, int tag) const {
  // Binary search needs sorted targets: a new message has one target, and Merge keeps them sorted.
  return std::binary_search(targets.begin(), targets.end(), Target{id, tag});
}

bool SpinnerTickMsg::Merge(SpinnerTickMsg&& other) {
  const auto middle = static_cast<std::ptrdiff_t>(targets.size());
  targets.insert(targets.end(), other.targets.begin(), other.targets.end());
  // Ticks arrive mostly in order: merging sorted runs is the common case.
  if (!std::is_sorted(targets.begin() + middle, targets.end())) std::sort(targets.begin() + middle, targets.end());
  std::inplace_merge(targets.begin(), targets.begin() + middle, targets.end());
  time = std::max(time, other.time);
  // Always accepts, so the other tick is absorbed into this one.
  return true;
}

Spinner::Spinner(SpinnerType type, style::Style style)
    : frames_(MakeFrames(std::move(type), std::move(style))), id_(++g_last_spinner_id) {}

std::shared_ptr<const Spinner::Frames> Spinner::MakeFrames(SpinnerType type, style::Style style) {
  auto frames = std::make_shared<Frames>();
  for (const auto& f : type.frames) frames->rendered.push_back(style.Render(f));
  frames->type = std::move(type);
  frames->style = std::move(style);
  return frames;
}

void Spinner::SetType(SpinnerType type) { frames_ = MakeFrames(std::move(type), frames_->style); }

void Spinner::SetStyle(style::Style style) { frames_ = MakeFrames(frames_->type, std::move(style)); }

Cmd Spinner::NextTick(bool now) const {
  // The current tag is captured, so this tick is accepted only if no other tick advanced the
  // spinner first.
  auto fn = [id = id_, tag = tag_](Clock::time_point t) { return SpinnerTickMsg{t, {SpinnerTickMsg::Target{id, tag}}}; };
  if (now) return tea::Tick(Clock::duration::zero(), fn);
  // On the clock's grid, so all spinners of one speed advance together.
  return tea::Every(frames_->type.interval, fn);
}

Cmd Spinner::Tick() const { return NextTick(true); }

Cmd Spinner::Update(const Msg& msg) {
  const auto* tick = As<SpinnerTickMsg>(msg);
  // Ticks for other spinners, or with an old tag, return no command, so duplicate chains die out
  // after one step.
  if (tick == nullptr || !tick->Addresses(id_, tag_)) return {};
  ++frame_;
  // The frame wraps to 0, which also repairs a frame index left out of range by a type with fewer
  // frames.
  if (frame_ >= static_cast<int>(frames_->type.frames.size()) || frame_ < 0) frame_ = 0;
  ++tag_;
  return NextTick(false);
}

std::string Spinner::View() const {
  // An out-of-range frame, such as with a type that has no frames, shows a fixed error text
  // instead of indexing.
  if (frame_ < 0 || frame_ >= static_cast<int>(frames_->rendered.size())) return "(error)";
  return frames_->rendered[static_cast<std::size_t>(frame_)];
}

}  // namespace brovik::tea
