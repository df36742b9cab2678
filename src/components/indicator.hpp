// What the step indicator and the test item share: a "dot" spinner that
// runs for the indicator's whole life, a status its owner sets, and the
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

// The common part of an indicator: the spinner (which keeps ticking for the
// indicator's whole life, whatever the status), the status, which its owner
// sets, and the update. Each kind adds its own View (and fields).
template <typename StatusType>
struct Indicator {
  tea::Spinner spinner;
  StatusType Status{};

  // The spinner's first tick: starts the animation.
  tea::Cmd Init() const { return spinner.Tick(); }
  // A message that is itself a command is returned to be run; anything else
  // goes to the spinner, whose own ticks advance it (the next tick is the
  // command) and which ignores the rest.
  tea::Cmd Update(const tea::Msg& msg) {
    if (const auto* cmd = tea::As<tea::Cmd>(msg)) return *cmd;
    return spinner.Update(msg);
  }
};

}  // namespace brovik::components
