// Test item: one line of the test list. A glyph for the test's state (a
// spinner while it runs, a check mark when it passed, a cross when it
// failed, blank while it waits), then the test's name.
#pragma once

#include <string>

#include "tea/spinner.hpp"
#include "tea/tea.hpp"

namespace brovik::components::test {

enum Status : int {
  Waiting = 0,
  Started = 1,
  Passed = 2,
  Failed = 3,
};

struct StatusChanged {
  test::Status NewStatus = Waiting;
};

struct Model {
  // The "dot" spinner in colour "205", with its own identity.
  tea::Spinner spinner;
  std::string ID;
  std::string Name;
  test::Status Status = Waiting;

  // The spinner's first tick (it keeps ticking for the item's whole life).
  tea::Cmd Init() const;
  // The spinner's own ticks advance it (the next tick is the command); a
  // message that is itself a command is returned to be run; StatusChanged
  // sets the status; anything else changes nothing.
  tea::Cmd Update(const tea::Msg& msg);
  // One line: the glyph part, one blank, the name. Glyph part: Started: the
  // spinner's frame (which ends in a blank; "(error)" when out of range);
  // Passed: the success mark and a blank; Failed: the failure mark and a
  // blank; Waiting and any other value: two blanks.
  std::string View() const;
};

Model New(std::string id, std::string name);

}  // namespace brovik::components::test
