#include "components/test/test.hpp"

#include <utility>

#include "components/indicator.hpp"

namespace brovik::components::test {

Model New(std::string id, std::string name) {
  return Model{IndicatorSpinner(), std::move(id), std::move(name), Waiting};
}

tea::Cmd Model::Init() const { return spinner.Tick(); }

tea::Cmd Model::Update(const tea::Msg& msg) { return UpdateIndicator<StatusChanged>(spinner, Status, msg); }

std::string Model::View() const {
  std::string line;
  switch (Status) {
    case Started:
      line = spinner.View();
      break;
    case Passed:
      line = SuccessMark() + " ";
      break;
    case Failed:
      line = FailureMark() + " ";
      break;
    default:
      line = "  ";
      break;
  }
  line += ' ';
  line += Name;
  return line;
}

}  // namespace brovik::components::test
