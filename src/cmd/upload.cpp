// `brovik upload <filepath>`: sends a build to the lab with a progress bar
// and shows the build id that `test --build` and `connect` refer to.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/process.hpp"
#include "cmd/commands.hpp"
#include "cmd/upload/model.hpp"
#include "ui/ui.hpp"

namespace brovik::cmd {
namespace {

base::Status runUpload(cli::Command&, const cli::Args& args) {
  const std::string& path = args.front();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return base::Failf("Unable to read file '{}'\n", path);

  uploadModel model = initialUploadModel(path);
  tea::Program program(model);
  websocket::setProgram(program, model.sub);
  // A failed transfer ends the process from its own task; once the program
  // has put the terminal back (exit hooks run newest first), say why.
  base::AddExitHook([] {
    if (const std::string failure = TransferFailure(); !failure.empty())
      std::fprintf(stderr, "%s\n", ui::ErrorStyle().Render("Upload failed: " + failure).c_str());
  });
  if (auto status = program.Run(); !status) return status;
  // The error is on the screen already; the exit status still tells a
  // script that no build was uploaded.
  if (model.err) base::ExitProcess(1);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> upload() {
  auto command = std::make_unique<cli::Command>("upload [flags] <filepath>");
  command->short_description =
      "Uploads a build to the Brovik platform (internal/debug use only). <filepath> is the filepath to the build "
      "(.apk/.tpk/.zip/.ipk)";
  command->example = "brovik upload <path/to/build.apk>";
  command->args = cli::ExactArgs(1);
  command->run = runUpload;
  return command;
}

}  // namespace brovik::cmd
