#include "components/status/status.hpp"

#include "components/indicator.hpp"
#include "ui/ui.hpp"

namespace brovik::components::status {

Model New(status::Status initial) {
  return Model{IndicatorSpinner(), initial};
}

tea::Cmd Model::Init() const { return spinner.Tick(); }

tea::Cmd Model::Update(const tea::Msg& msg) { return UpdateIndicator<StatusChanged>(spinner, Status, msg); }

std::string Model::View() const {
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
