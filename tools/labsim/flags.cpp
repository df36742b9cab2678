// The simulator's command-line flags, which the sides add for themselves.
#include <cstdio>
#include <cstdlib>

#include "labsim.hpp"

namespace labsim {

// Flags keep the order they were added in, which is the order --help lists them.
void Flags::AddString(std::string name, std::string default_value, std::string help) {
  flags_.push_back({std::move(name), std::move(default_value), std::move(help), false});
}

void Flags::AddBool(std::string name, std::string help) {
  // A boolean starts as "false". Bool is true only for the exact text "true".
  flags_.push_back({std::move(name), "false", std::move(help), true});
}

Flags::Flag* Flags::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

const Flags::Flag* Flags::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string Flags::String(std::string_view name) const {
  const Flag* f = Find(name);
  return f ? f->value : std::string();
}

// "--verbose=1" stores "1", which reads as false.
bool Flags::Bool(std::string_view name) const { return String(name) == "true"; }

// Accepts --name=value, --name value and a bare --name for booleans. A later occurrence overwrites
// an earlier one, and --help exits the process.
bool Flags::Parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: brovik-labsim [flags]\n\n");
      for (const auto& f : flags_)
        std::printf("  --%-18s %s%s\n", (f.name + (f.boolean ? "" : " VALUE")).c_str(), f.help.c_str(),
                    f.boolean || f.value.empty() ? "" : (" (default " + f.value + ")").c_str());
      std::fflush(stdout);
      std::exit(0);
    }
    // Only "--" flags are known: "-h" is handled above, and any other single-dash or bare argument
    // fails.
    if (!arg.starts_with("--")) {
      std::fprintf(stderr, "labsim: unexpected argument %s\n", argv[i]);
      return false;
    }
    arg.remove_prefix(2);
    const auto eq = arg.find('=');
    Flag* f = Find(arg.substr(0, eq));
    if (f == nullptr) {
      std::fprintf(stderr, "labsim: unknown flag --%s\n", std::string(arg.substr(0, eq)).c_str());
      return false;
    }
    if (eq != std::string_view::npos) {
      f->value = std::string(arg.substr(eq + 1));
    } else if (f->boolean) {
      f->value = "true";
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it is, so "--model --port" sets model to "--port".
      f->value = argv[++i];
    } else {
      std::fprintf(stderr, "labsim: flag --%s needs a value\n", f->name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace labsim
