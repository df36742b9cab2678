#include "components/status/status.hpp"

#include "ui/ui.hpp"

namespace brovik::components::status {

Model New(status::Status initial) {
  return Model{tea::Spinner(tea::DotSpinner(), style::Style().Foreground("205")), initial};
}

tea::Cmd Model::Init() const { return spinner.Tick(); }

tea::Cmd Model::Update(const tea::Msg& msg) {
  if (const auto* changed = tea::As<StatusChanged>(msg)) {
    Status = changed->NewStatus;
    return {};
  }
  if (const auto* cmd = tea::As<tea::Cmd>(msg)) return *cmd;
  return spinner.Update(msg);
}

std::string Model::View() const {
  switch (Status) {
    case InProgress:
      return spinner.View();
    case Success:
      return ui::StatusSymbol("ok").Render();
    case Failure:
      return ui::StatusSymbol("error").Render();
    case Stopped:
      return "-";
    default:
      return ui::StatusSymbol("unknown").Render();
  }
}

}  // namespace brovik::components::status
