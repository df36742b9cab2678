/*
 * Creates a test list item in the Waiting state and renders its one-line view from the status and
 * the name.
 */
#include "components/test/test.hpp"

#include <utility>

#include "components/indicator.hpp"

namespace brovik::components::test {

Model New(std::string id, std::string name) {
  Model model;
  model.spinner = IndicatorSpinner();
  model.Status = Waiting;
  model.ID = std::move(id);
  model.Name = std::move(name);
  return model;
}

std::string Model::View() const {
  std::string line;
  // Waiting and out-of-range values get two blanks, matching the width of a mark and its blank, so
  // names line up across states.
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
