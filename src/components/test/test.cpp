#include "components/test/test.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "ui/ui.hpp"

namespace brovik::components::test {
namespace {

// The marks are the same for every item: render them once per colour
// profile (a run may list thousands of items, redrawn many times a second).
const std::string& Mark(std::string_view status) {
  struct Cache {
    style::Profile profile;
    std::string ok;
    std::string error;
  };
  thread_local std::optional<Cache> cache;
  const style::Profile profile = style::ColorProfile();
  if (!cache || cache->profile != profile)
    cache = Cache{profile, ui::StatusSymbol("ok").Render(), ui::StatusSymbol("error").Render()};
  return status == "ok" ? cache->ok : cache->error;
}

}  // namespace

Model New(std::string id, std::string name) {
  return Model{tea::Spinner(tea::DotSpinner(), style::Style().Foreground("205")), std::move(id), std::move(name),
               Waiting};
}

tea::Cmd Model::Init() const { return spinner.Tick(); }

tea::Cmd Model::Update(const tea::Msg& msg) {
  if (const auto* cmd = tea::As<tea::Cmd>(msg)) return *cmd;
  if (const auto* changed = tea::As<StatusChanged>(msg)) {
    Status = changed->NewStatus;
    return {};
  }
  return spinner.Update(msg);
}

std::string Model::View() const {
  std::string line;
  switch (Status) {
    case Started:
      line = spinner.View();
      break;
    case Passed:
      line = Mark("ok") + " ";
      break;
    case Failed:
      line = Mark("error") + " ";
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
