// A small full-screen program on the runtime, driven by the terminal tests
// and the benchmark:
//   tea_demo                 a spinner, the last key, a line wider than any
//                            terminal; quits on "q", "esc", "ctrl+c"
//   tea_demo --items N       N test items, all running, as a test run with N
//                            test cases shows them (every message reaches
//                            every item)
// Keys: "p" prints a line above the view, "x" ends the process at once with
// status 3 (as a failed test run does). When TEA_DEMO_QUIT_FILE is set, the
// message filter writes "quit" to that file when the quit message passes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "components/test/test.hpp"
#include "tea/spinner.hpp"
#include "tea/tea.hpp"

namespace {

using namespace brovik;

class Demo : public tea::Model {
 public:
  explicit Demo(int items) : spinner_(tea::DotSpinner(), style::Style().Foreground("205")) {
    for (int i = 0; i < items; ++i) {
      auto item = components::test::New(std::to_string(i), "test case " + std::to_string(i));
      item.Status = components::test::Started;
      items_.push_back(std::move(item));
    }
  }

  tea::Cmd Init() override {
    std::vector<tea::Cmd> cmds{spinner_.Tick()};
    for (const auto& item : items_) cmds.push_back(item.Init());
    return tea::Batch(std::move(cmds));
  }

  tea::Cmd Update(const tea::Msg& msg) override {
    tea::Cmd own;
    if (const auto* key = tea::As<tea::KeyMsg>(msg)) {
      last_key_ = key->name;
      ++keys_;
      if (key->name == "q" || key->name == "esc" || key->name == "ctrl+c") return tea::Quit;
      if (key->name == "x") brovik::base::ExitProcess(3);
      if (key->name == "p") own = tea::Println("printed line " + std::to_string(++printed_));
    } else if (const auto* size = tea::As<tea::WindowSizeMsg>(msg)) {
      width_ = size->width;
      height_ = size->height;
    }
    std::vector<tea::Cmd> cmds{own, spinner_.Update(msg)};
    for (auto& item : items_) cmds.push_back(item.Update(msg));
    return tea::Batch(std::move(cmds));
  }

  std::string View() const override {
    std::string view = "tea demo " + spinner_.View() + "working\n";
    for (const auto& item : items_) view += item.View() + "\n";
    view += "size: " + std::to_string(width_) + "x" + std::to_string(height_) + "\n";
    view += std::string(300, '=') + "\n";
    view += "last key: " + last_key_ + " (" + std::to_string(keys_) + ")\n";
    view += "Press q to quit.\n";
    return view;
  }

 private:
  tea::Spinner spinner_;
  std::vector<components::test::Model> items_;
  std::string last_key_ = "none";
  int keys_ = 0;
  int printed_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int items = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--items") items = std::atoi(argv[i + 1]);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  Demo demo(items);
  tea::Options options;
  if (const char* path = std::getenv("TEA_DEMO_QUIT_FILE")) {
    options.filter = [path = std::string(path)](tea::Model&, tea::Msg msg) {
      if (tea::As<tea::QuitMsg>(msg)) std::ofstream(path) << "quit\n";
      return msg;
    };
  }
  tea::Program program(demo, options);
  if (auto status = program.Run(); !status) {
    std::fprintf(stderr, "error: %s\n", status.error().Text().c_str());
    return 1;
  }
  return 0;
}
