// Test item: one line of the test list. A glyph for the test's state (a
// spinner while it runs, a check mark when it passed, a cross when it
// failed, blank while it waits), then the test's name.
#pragma once

#include <string>

#include "components/indicator.hpp"

namespace brovik::components::test {

enum Status : int {
  Waiting = 0,
  Started = 1,
  Passed = 2,
  Failed = 3,
};

// The "dot" spinner in colour "205", with its own identity, running for the
// item's whole life; updated as every indicator is.
struct Model : Indicator<test::Status> {
  std::string ID;
  std::string Name;

  // One line: the glyph part, one blank, the name. Glyph part: Started: the
  // spinner's frame (which ends in a blank; "(error)" when out of range);
  // Passed: the success mark and a blank; Failed: the failure mark and a
  // blank; Waiting and any other value: two blanks.
  std::string View() const;
};

Model New(std::string id, std::string name);

}  // namespace brovik::components::test
