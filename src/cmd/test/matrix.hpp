// The runs one `brovik test` asks for: a single run for one device
// selection, or one run per platform of a list (`--platform tizen,web_os`)
// or per entry of a matrix file (`--matrix FILE`, JSON, or YAML when the
// name ends in .yaml or .yml), each with its own device selection and a
// label that names it in the view, the plain lines and the reports.
//
// A matrix file is a list of runs; each entry may give "label", "platform",
// "make", "model", "year", "deviceType" and "build" (text, or numbers for
// any of them). The device flags of the command line fill what an entry
// leaves out. An entry without a label is named after its selection
// ("web_os LG"); labels that repeat get " (2)", " (3)"...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "messages/messages.hpp"

namespace brovik::cmd {

struct RunSelection {
  std::string label;  // empty for a single run
  messages::Constraints constraints;
  std::string build_id;
};

// The runs for the command line's device selection (the device flags and
// --build in `selection`) and --matrix (empty when not given). One run
// without label unless --platform lists several platforms or a matrix file
// is given.
base::Result<std::vector<RunSelection>> PlanRuns(const RunSelection& selection, const std::string& matrix_path);

// The runs of a matrix file's text; `defaults` fills what entries leave out.
base::Result<std::vector<RunSelection>> ParseMatrix(std::string_view text, bool yaml, const RunSelection& defaults);

}  // namespace brovik::cmd
