// brovik-labsim entry point: flags of the core and of every side, the
// starting scenario, then the sides install themselves and the server runs.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "labsim.hpp"

int main(int argc, char** argv) {
  labsim::Server server;
  for (const auto& module : labsim::Modules())
    if (module.add_flags) module.add_flags(server.flags());
  if (!server.flags().Parse(argc, argv)) return 2;

  if (const std::string path = server.flags().String("scenario"); !path.empty()) {
    std::ifstream file(path);
    if (!file) {
      std::fprintf(stderr, "labsim: cannot read scenario %s\n", path.c_str());
      return 2;
    }
    std::stringstream text;
    text << file.rdbuf();
    const auto scenario = labsim::json::parse(text.str(), nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) {
      std::fprintf(stderr, "labsim: scenario %s is not a JSON object\n", path.c_str());
      return 2;
    }
    server.scenario().Replace(scenario);
  }

  for (const auto& module : labsim::Modules())
    if (module.install) module.install(server);
  return server.Run();
}
