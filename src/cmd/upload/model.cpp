#include "cmd/upload/model.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "messages/messages.hpp"
#include "ui/ui.hpp"
#include "utils/log.hpp"
#include "service/meta.hpp"
#include "service/s3.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

void RegisterUploadKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    messages::RegisterKind<service::UploadProgressUpdate>("utils.UploadProgressUpdate");
    messages::RegisterKind<service::UploadCompleted>("utils.UploadCompleted");
    messages::RegisterKind<UploadCompletedExternal>("cmd.UploadCompletedExternal");
    messages::RegisterKind<UploadFailed>("cmd.UploadFailed");
    // The presigned address carries its credentials in the query: the log
    // shows the address without it.
    messages::FindKind(typeid(messages::RequestUploadURLResponse));  // the log's own kinds first
    messages::KindInfo reply;
    reply.name = "messages.RequestUploadURLResponse";
    const auto masked = [](const std::any& a) {
      messages::RequestUploadURLResponse r = *std::any_cast<messages::RequestUploadURLResponse>(&a);
      if (const auto query = r.URL.find('?'); query != std::string::npos) r.URL = r.URL.substr(0, query) + "?<redacted>";
      return r;
    };
    reply.json = [masked](const std::any& a) -> std::optional<std::string> { return utils::EncodeJSON(masked(a)); };
    reply.debug = [masked](const std::any& a) { return utils::DebugString(masked(a)); };
    messages::RegisterKindInfo(typeid(messages::RequestUploadURLResponse), std::move(reply));
  });
}

}  // namespace

uploadModel initialUploadModel(std::string path) {
  channelmodel::RegisterMessageKinds();
  RegisterUploadKinds();  // after the message log's own kinds, which it refines
  uploadModel model;
  model.progress = tea::Progress::WithScaledGradient("#4C2EFF", "#AE1CFF");
  model.sub = channelmodel::NewSub();
  model.filename = std::move(path);
  return model;
}

tea::Cmd uploadModel::Init() { return channelmodel::MakeInitConnectMsg(); }

tea::Cmd uploadModel::joinUploadChannel() {
  channelmodel::ChannelHooks hooks;
  hooks.joined = [](const websocket::Json& response) { utils::Logf("join ok: {}\n", messages::MaskedJSON(response)); };
  hooks.event = [](const websocket::Json& payload) { utils::Logf("channel event: {}\n", messages::MaskedJSON(payload)); };
  hooks.error = [](const websocket::Json& payload) { utils::Logf("channel error: {}\n", messages::MaskedJSON(payload)); };
  return channelmodel::ConnectAndJoin(socket, messages::kUploadLobby, hooks);
}

tea::Cmd uploadModel::pushUpload() const {
  messages::RequestUploadURL request{service::CollectMetadata(filename)};
  return channelmodel::PushWithResponse<messages::RequestUploadURLResponse>(
      channel, std::string(messages::kRequestUploadURLEvent), request, sub);
}

void uploadFileWithProgress(const std::string& path, const std::string& url, const channelmodel::Sub& sub) {
  if (auto status = service::UploadFileToS3(path, url, sub); !status) {
    utils::Logf("Upload failed: {}", status.error().Text());
    sub->Send(std::any(UploadFailed{status.error()}));
    return;
  }
  utils::Log("File upload completed successfully.");
}

tea::Msg uploadQuitFilter(uploadModel& model, tea::Msg msg) {
  if (tea::As<tea::QuitMsg>(msg) != nullptr && !model.completed && !model.err) model.cancelled = true;
  return msg;
}

tea::Cmd uploadModel::Update(const tea::Msg& msg) {
  messages::LogMsg(msg);

  if (tea::As<channelmodel::InitConnectMsg>(msg) != nullptr) return joinUploadChannel();
  if (const auto* ready = tea::As<channelmodel::ChannelReady>(msg)) {
    channel = ready->Channel;
    return pushUpload();
  }
  if (const auto* reply = tea::As<messages::RequestUploadURLResponse>(msg)) {
    build_id = reply->BuildID;
    // The transfer reports only through sub; it never holds the process
    // back when the user quits.
    std::thread([path = filename, url = reply->URL, queue = sub] { uploadFileWithProgress(path, url, queue); })
        .detach();
    return {};
  }
  if (const auto* update = tea::As<service::UploadProgressUpdate>(msg)) {
    percent = update->Percentage / 100;
    return {};
  }
  if (tea::As<service::UploadCompleted>(msg) != nullptr) {
    percent = 1;
    completed = true;
    return tea::Batch({[id = build_id]() -> tea::Msg { return UploadCompletedExternal{id}; }, tea::Quit});
  }
  if (const auto* failed = tea::As<UploadFailed>(msg)) {
    err = base::Error::Wrap("Upload failed", failed->err);
    return tea::Quit;
  }
  if (const auto* failure = tea::As<messages::ErrorResponse>(msg)) {
    err = base::Error::Format("Server error: {}", failure->Reason);
    return tea::Quit;
  }
  if (const auto* failure = tea::As<channelmodel::ErrMsg>(msg)) {
    err = failure->err;
    return tea::Quit;
  }
  if (const auto* size = tea::As<tea::WindowSizeMsg>(msg)) {
    progress.SetWidth(size->width - 8);
    return {};
  }
  if (const auto* key = tea::As<tea::KeyMsg>(msg)) {
    if (channelmodel::IsQuitKey(*key)) {
      cancelled = !completed && !err;
      return tea::Quit;
    }
    return {};
  }
  if (const auto* command = tea::As<tea::Cmd>(msg)) return *command;
  utils::Logf("Unhandled message of type {}: {}", messages::KindName(msg), messages::PrettyString(msg));
  return {};
}

std::string uploadModel::View() const {
  const auto error_box = [&] { return ui::ErrorBox(progress.Width()).Render("ERROR: " + utils::SafeText(err->Text())); };
  // A cancelled upload never shows its build id: the build is incomplete.
  const std::string cancelled_line = "\n" + ui::ErrorStyle().Render("Upload cancelled");
  if (percent <= 0) {
    std::string view = fmt::format("\n\nWaiting... press {} to quit\n\n", ui::Bold("q"));
    if (err) view += "\n" + error_box();
    if (cancelled) view += cancelled_line;
    return view;
  }
  std::string text = progress.ViewAs(percent);
  // Completed once the storage took the file, not when the last byte left.
  if (completed) text += "\n\n" + ui::SuccessStyle().Render(fmt::format("Uploading '{}' completed", filename));
  const int box_width = std::max(0, progress.Width() + 4);
  std::string view = "\n" + ui::BoxStyle().Width(box_width).Render(text);
  if (cancelled) {
    view += cancelled_line;
  } else if (!build_id.empty() && !err) {
    view += "\n" + ui::BoxStyle().Width(box_width).Render("Build id: " + utils::SafeLine(build_id));
  }
  if (err) view += "\n" + error_box();
  view += "\n\nPress ";
  view += ui::Bold("q");
  view += " to cancel and quit.\n";
  return view;
}

}  // namespace brovik::cmd
