/*
 * Builds a status indicator around the shared spinner and renders one glyph chosen by its status.
 */
#include "components/status/status.hpp"

#include "components/indicator.hpp"
#include "ui/ui.hpp"

namespace brovik::components::status {

Model New(status::Status initial) {
  Model model;
  model.spinner = IndicatorSpinner();
  model.Status = initial;
  return model;
}

std::string Model::View() const {
  // Success and Failure reuse the cached marks, while any out-of-range value renders the unknown
  // symbol anew on each call.
  switch (Status) {
    case InProgress:
      return spinner.View();
    case Success:
      return SuccessMark();
    case Failure:
      return FailureMark();
    case Stopped:
      return "-";
    default:
      return ui::StatusSymbol("unknown").Render();
  }
}

}  // namespace brovik::components::status
