// What the step indicator and the test item share: a "dot" spinner that
// runs for the indicator's whole life, a status set by a message, and the
// success and failure marks.
#pragma once

#include <string>

#include "tea/spinner.hpp"
#include "tea/tea.hpp"

namespace brovik::components {

// The "dot" spinner in colour "205", with its own identity.
tea::Spinner IndicatorSpinner();

// The bold success and failure marks. Rendered once per colour profile: a
// test run may list thousands of items, redrawn many times a second.
const std::string& SuccessMark();
const std::string& FailureMark();

// An indicator's update: a message that is itself a command is returned to
// be run; `Changed` (with its `NewStatus`) sets the status; anything else
// goes to the spinner, whose own ticks advance it (the next tick is the
// command) and which ignores the rest.
template <typename Changed, typename Status>
tea::Cmd UpdateIndicator(tea::Spinner& spinner, Status& status, const tea::Msg& msg) {
  if (const auto* cmd = tea::As<tea::Cmd>(msg)) return *cmd;
  if (const auto* changed = tea::As<Changed>(msg)) {
    status = changed->NewStatus;
    return {};
  }
  return spinner.Update(msg);
}

// The common part of an indicator: the spinner (which keeps ticking for the
// indicator's whole life, whatever the status), the status, and the update.
// Each kind adds its own View (and fields).
template <typename StatusType, typename Changed>
struct Indicator {
  tea::Spinner spinner;
  StatusType Status{};

  // The spinner's first tick: starts the animation.
  tea::Cmd Init() const { return spinner.Tick(); }
  tea::Cmd Update(const tea::Msg& msg) { return UpdateIndicator<Changed>(spinner, Status, msg); }
};

}  // namespace brovik::components
