/*
 * Supplies the shared indicator spinner and the success and failure marks. The marks are rendered
 * lazily and cached per thread.
 */
#include "components/indicator.hpp"

#include <optional>

#include "ui/ui.hpp"

namespace brovik::components {
namespace {

struct Marks {
  style::Profile profile;
  std::string success;
  std::string failure;
};

// The thread_local cache is re-rendered whenever the colour profile differs from the one it was
// built for. Returned references name the cached strings, whose contents a rebuild replaces.
const Marks& CurrentMarks() {
  thread_local std::optional<Marks> marks;
  const style::Profile profile = style::ColorProfile();
  if (!marks || marks->profile != profile)
    marks = Marks{profile, ui::StatusSymbol("ok").Render(), ui::StatusSymbol("error").Render()};
  return *marks;
}

}  // namespace

tea::Spinner IndicatorSpinner() { return tea::Spinner(tea::DotSpinner(), style::Style().Foreground("205")); }

const std::string& SuccessMark() { return CurrentMarks().success; }
const std::string& FailureMark() { return CurrentMarks().failure; }

}  // namespace brovik::components
