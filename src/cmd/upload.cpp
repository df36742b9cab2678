// `brovik upload <filepath>`: sends a build to the lab with a progress bar
// and shows the build id that `test --build` and `connect` refer to.
#include <sys/stat.h>

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "cmd/upload/model.hpp"
#include "ui/ui.hpp"

namespace brovik::cmd {
namespace {

base::Status runUpload(cli::Command&, const cli::Args& args) {
  const std::string& path = args.front();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return base::Failf("Unable to read file '{}'\n", path);
  // A directory or a device (/dev/zero) is no build, nor is an empty file:
  // refuse it before the service hands out an address for it.
  if (!S_ISREG(info.st_mode)) return base::Failf("Unable to read file '{}': not a regular file\n", path);
  if (info.st_size == 0) return base::Failf("Unable to upload file '{}': the file is empty (0 bytes)\n", path);
  // The service refuses a request without a key: say so before asking.
  if (auto key = RequireAPIKey(); !key) return base::Fail(key.error());

  uploadModel model = initialUploadModel(path);
  tea::Program program(model, {.filter = tea::FilterFor<uploadModel>(uploadQuitFilter)});
  channelmodel::setProgram(program, model.sub);
  auto status = program.Run();
  // However the program ended, the transfer ends with it: a quit or a signal
  // cancels one under way, and the process never leaves it reading the file.
  model.endTransfer();
  if (!status) return status;
  // The screen already says what happened; the exit status tells a script
  // that no complete build was uploaded.
  if (model.cancelled && program.QuitSignal() != 0) return base::Fail(base::Error::Shown(128 + program.QuitSignal()));
  if (model.cancelled || model.err) return base::Fail(base::Error::Shown());
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> upload() {
  auto command = std::make_unique<cli::Command>("upload [flags] <filepath>");
  command->short_description =
      "Uploads a build to the Brovik platform (internal/debug use only). <filepath> is the filepath to the build "
      "(.apk/.tpk/.zip/.ipk)";
  command->long_description =
      "Uploads a build to the Brovik platform (internal/debug use only). <filepath> is the filepath to the build "
      "(.apk/.tpk/.zip/.ipk); the build id it shows is what test --build and connect --build take.\n\n"
      "Exit status: 0 once the whole build was stored, 1 when it failed or was cancelled. On a terminal, Ctrl+C is a "
      "key like q and Esc: the upload is cancelled, status 1 (0 once it had completed). Without a terminal on "
      "standard input, Ctrl+C sends SIGINT: status 130 (SIGTERM 143, SIGHUP 129).";
  command->example = "brovik upload <path/to/build.apk>";
  command->args = cli::ExactArgs(1);
  command->run = runUpload;
  command->args_completion = cli::Files({"apk", "tpk", "zip", "ipk"});  // what shells offer on Tab
  return command;
}

}  // namespace brovik::cmd
