// `brovik session download --id=<id>`: saves a lab session's screenshots.
#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "ui/ui.hpp"
#include "service/http.hpp"
#include "utils/path.hpp"
#include "service/screenshots.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

// Checks the id and picks the folder before any key or network use, so a bad id is reported first;
// then lists and saves the images through DownloadImages.
base::Status RunDownload(cli::Command& command, const cli::Args&) {
  const std::string id = command.GetString("id");
  if (id.empty()) return base::Fail("session ID is required");
  // The id names a folder under screenshots/: it may not lead anywhere else.
  if (id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
    return base::Failf("invalid session ID {:?}: it may not be \".\" or \"..\" or hold a \"/\"", id);
  // --out replaces the default folder, but the id is checked either way, since it also goes into
  // the request address.
  std::string folder = command.GetString("out");
  // For id abc the images go to screenshots/abc under the current directory.
  if (folder.empty()) folder = utils::JoinPath({".", "screenshots", id});
  // A list asked for without a key can only be refused: say why instead.
  auto key = RequireAPIKey();
  // accessGate does not check this command (download has no group of its own), so the key is
  // required here.
  if (!key) return std::unexpected(key.error());
  // The id is escaped as one path segment of the list address.
  const std::string list_url =
      fmt::format("{}/api/download/{}/screenshots", config::APIHost(), service::http::EscapePathSegment(id));
  auto summary = service::DownloadImages(list_url, folder, *key, [](int number, const std::string& path) {
    fmt::print("{}\n{}\n\n", ui::SuccessStyle().Render(fmt::format("Downloaded image {}:", number)), ui::Italic(path));
  });
  if (!summary) return std::unexpected(summary.error());
  // Success is returned even when some images failed; the note appears only then, e.g. 3 of 5
  // saved. With no images at all nothing is added.
  if (summary->total > 0 && summary->saved < summary->total)
    fmt::print("Saved {} of {} images in {}; the others failed (see above).\n", summary->saved, summary->total,
               utils::SafeLine(folder));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> downloadSession() {
  auto command = std::make_unique<cli::Command>("download");
  command->short_description = "Download session screenshots";
  command->example = "brovik session download --id=<session-id> --out=<target-folder>";
  command->AddStringFlag("id", 0, "", "Session ID");
  command->AddStringFlag("out", 0, "", "Output folder (default: './screenshots/<id>')");
  command->run = RunDownload;
  command->SetFlagCompletion("out", cli::Directories());  // what shells offer on Tab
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
