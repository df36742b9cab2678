// `brovik session download --id=<id>`: saves a lab session's screenshots.
#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "ui/ui.hpp"
#include "utils/path.hpp"
#include "utils/screenshots.hpp"
#include "websocket/websocket.hpp"

namespace brovik::cmd {
namespace {

base::Status runDownload(cli::Command& command, const cli::Args&) {
  const std::string id = command.GetString("id");
  if (id.empty()) return base::Fail("session ID is required");
  std::string folder = command.GetString("out");
  if (folder.empty()) folder = utils::JoinPath({".", "screenshots", id});
  const std::string key = websocket::GetAPIKey().value_or("");
  const std::string list_url = fmt::format("{}/api/download/{}/screenshots", config::APIHost(), id);
  return utils::DownloadImages(list_url, folder, key, [](int number, const std::string& path) {
    fmt::print("{}\n{}\n\n", ui::SuccessStyle().Render(fmt::format("Downloaded image {}:", number)), ui::Italic(path));
  });
}

}  // namespace

std::unique_ptr<cli::Command> downloadSession() {
  auto command = std::make_unique<cli::Command>("download");
  command->short_description = "Download session screenshots";
  command->example = "brovik session download --id=<session-id> --out=<target-folder>";
  command->AddStringFlag("id", 0, "", "Session ID");
  command->AddStringFlag("out", 0, "", "Output folder (default: './screenshots/<id>')");
  command->run = runDownload;
  return command;
}

std::unique_ptr<cli::Command> session() {
  auto command = std::make_unique<cli::Command>("session");
  command->group_id = "dev";
  command->short_description = "Session related commands";
  command->AddCommand(downloadSession());
  return command;
}

}  // namespace brovik::cmd
