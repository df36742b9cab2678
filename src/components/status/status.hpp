// Status indicator: the one-glyph mark in front of a step of a multi-step
// operation. A spinner while the step runs, then a check mark, a cross or a
// dash. The owning view keeps one Model per step, forwards its messages to
// it and places View() where it wants.
#pragma once

#include <string>

#include "components/indicator.hpp"

namespace brovik::components::status {

enum Status : int {
  InProgress = 0,
  Success = 1,
  Failure = 2,
  Stopped = 3,
};

// The "dot" spinner in colour "205", with its own identity. The owner sets
// the status; the spinner's own ticks advance it; a message that is itself a
// command is returned to be run; anything else changes nothing.
struct Model : Indicator<status::Status> {
  // InProgress: the spinner's frame ("(error)" when out of range); Success:
  // a bold "✓" in colour "93"; Failure: a bold "✘" in colour "204";
  // Stopped: "-"; any other value: a bold "?".
  std::string View() const;
};

Model New(status::Status initial);

}  // namespace brovik::components::status
