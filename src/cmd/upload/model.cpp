/*
 * Drives a build upload on the event loop. Init starts the socket handshake and the metadata
 * collection at the same time. Update joins the channel, and pushUpload sends the address request
 * only once both the channel and the metadata are present. The reply creates the owned
 * service::Upload and starts two things together: the transfer command and a frame tick that polls
 * its progress. Completion, failure, server or channel errors and quit keys each end the program.
 * The flags completed, cancelled and err, and transfer_, are shared by Update, the quit filter and
 * endTransfer, and they decide what View shows.
 */
#include "cmd/upload/model.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "messages/messages.hpp"
#include "ui/ui.hpp"
#include "utils/log.hpp"
#include "service/meta.hpp"
#include "service/s3.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

// How often the bar looks at the transfer's progress.
constexpr std::chrono::milliseconds kFrame{50};

// What the bar shows of a reading: the whole percent, -1 before any byte.
int ShownStep(const service::UploadProgressUpdate& reading) {
  // Bytes decide first: with zero bytes sent the step is -1 whatever Percentage says. Otherwise a
  // reading of 42.9 becomes 42, so the first byte sent always differs from the initial -1.
  return reading.BytesUploaded > 0 ? static_cast<int>(std::floor(reading.Percentage)) : -1;
}

void RegisterUploadKinds() {
  static std::once_flag once;
  // call_once registers the kinds a single time, even when several models are created or threads
  // race.
  std::call_once(once, [] {
    messages::RegisterKind<service::UploadProgressUpdate>("utils.UploadProgressUpdate");
    messages::RegisterKind<service::UploadCompleted>("utils.UploadCompleted");
    messages::RegisterKind<UploadCompletedExternal>("cmd.UploadCompletedExternal");
    messages::RegisterKind<UploadFailed>("cmd.UploadFailed");
    messages::RegisterKind<MetadataCollected>("cmd.MetadataCollected");
    messages::RegisterKind<UploadFrame>("cmd.UploadFrame", /*tick=*/true);
    // The presigned address carries its credentials in the query: the log
    // shows the address without it.
    messages::FindKind(typeid(messages::RequestUploadURLResponse));  // the log's own kinds first
    messages::KindInfo reply;
    reply.name = "messages.RequestUploadURLResponse";
    // Copies the reply and cuts everything after the first '?'. For example, "path?a=b" becomes
    // "path?<redacted>"; an address without '?' stays as it is.
    const auto masked = [](const std::any& a) {
      messages::RequestUploadURLResponse r = *std::any_cast<messages::RequestUploadURLResponse>(&a);
      if (const auto query = r.URL.find('?'); query != std::string::npos) r.URL = r.URL.substr(0, query) + "?<redacted>";
      return r;
    };
    // Both the JSON form and the debug form use the masked copy, so neither log output carries the
    // query.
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

// The socket and the metadata at once: the handshake with the service and a
// slow `file` overlap.
tea::Cmd uploadModel::Init() { return tea::Batch({channelmodel::MakeInitConnectMsg(), collectMetadata()}); }

// The hooks only write masked payloads to the log; they change no model state.
tea::Cmd uploadModel::joinUploadChannel() {
  channelmodel::ChannelHooks hooks;
  hooks.joined = [](const websocket::Json& response) { utils::Logf("join ok: {}\n", messages::MaskedJSON(response)); };
  hooks.event = [](const websocket::Json& payload) { utils::Logf("channel event: {}\n", messages::MaskedJSON(payload)); };
  hooks.error = [](const websocket::Json& payload) { utils::Logf("channel error: {}\n", messages::MaskedJSON(payload)); };
  return channelmodel::ConnectAndJoin(socket, messages::kUploadLobby, hooks);
}

tea::Cmd uploadModel::collectMetadata() const {
  // Captures a copy of filename, so the command never reads the model while it runs.
  return [path = filename]() -> tea::Msg { return MetadataCollected{{service::CollectMetadata(path)}}; };
}

tea::Cmd uploadModel::pushUpload() const {
  // Once the channel and the metadata are both there (whichever came last),
  // and never after a quit or an error.
  if (!channel_ready_ || !request_ || cancelled || err) return {};
  // The reply comes back through the queue sub and reaches Update as RequestUploadURLResponse.
  return channelmodel::PushWithResponse<messages::RequestUploadURLResponse>(
      channel, std::string(messages::kRequestUploadURLEvent), *request_, sub);
}

tea::Cmd uploadFileWithProgress(const service::Upload& transfer) {
  // The send function is taken when the command is built, so the closure holds no model reference.
  // A cancellation and a failure both yield UploadFailed; they differ only in what is logged.
  return [send = transfer.Transfer()]() -> tea::Msg {
    if (auto status = send(); !status) {
      if (status.error().Is(service::Upload::kCancelled))
        utils::Log("Upload cancelled.");
      else
        utils::Logf("Upload failed: {}", status.error().Text());
      return UploadFailed{status.error()};
    }
    utils::Log("File upload completed successfully.");
    return service::UploadCompleted{};
  };
}

// The frame reads the progress when it fires, on the event loop; only a move
// the bar shows becomes a message the log records.
tea::Cmd uploadModel::nextFrame() const {
  // Captures the progress handle and the step shown at scheduling time. For example, with shown
  // 41, a reading of 41.7 yields UploadFrame, while 42.1 yields the reading itself, and Update
  // then stores 42.
  return tea::Every(kFrame, [progress = transfer_->Progress(), shown = shown_step_](tea::Clock::time_point) -> tea::Msg {
    const service::UploadProgressUpdate reading = progress->Read();
    if (ShownStep(reading) != shown) return reading;
    return UploadFrame{};
  });
}

// False before the transfer exists and after any end, which stops the frame chain.
bool uploadModel::transferring() const { return transfer_ && !completed && !err && !cancelled; }

void uploadModel::cancelUpload() {
  // A completed or failed upload keeps its outcome, but the transfer is still told to cancel.
  if (!completed && !err) cancelled = true;
  if (transfer_) transfer_->Cancel();
}

void uploadModel::endTransfer() {
  if (!transfer_) return;
  // Cancel comes before Wait so that a transfer still sending returns promptly instead of running
  // to its end.
  transfer_->Cancel();
  transfer_->Wait();
}

tea::Msg uploadQuitFilter(uploadModel& model, tea::Msg msg) {
  if (tea::As<tea::QuitMsg>(msg) != nullptr) model.cancelUpload();
  return msg;
}

tea::Cmd uploadModel::Update(const tea::Msg& msg) {
  // Every message is logged before it is dispatched.
  messages::LogMsg(msg);

  if (tea::As<channelmodel::InitConnectMsg>(msg) != nullptr) return joinUploadChannel();
  if (const auto* ready = tea::As<channelmodel::ChannelReady>(msg)) {
    channel = ready->Channel;
    channel_ready_ = true;
    return pushUpload();
  }
  if (const auto* collected = tea::As<MetadataCollected>(msg)) {
    request_ = collected->Request;
    return pushUpload();
  }
  if (const auto* reply = tea::As<messages::RequestUploadURLResponse>(msg)) {
    build_id = reply->BuildID;
    // build_id is kept even here, though View hides it when the upload is cancelled or failed. The
    // transfer_ check stops a second reply from starting a second transfer.
    if (cancelled || err || transfer_) return {};
    transfer_ = std::make_unique<service::Upload>(filename, reply->URL);
    return tea::Batch({uploadFileWithProgress(*transfer_), nextFrame()});
  }
  if (const auto* update = tea::As<service::UploadProgressUpdate>(msg)) {
    // Percentage runs from 0 to 100 and the bar from 0 to 1; for example, 37.5 becomes 0.375.
    percent = update->Percentage / 100;
    shown_step_ = ShownStep(*update);
    return transferring() ? nextFrame() : tea::Cmd{};
  }
  if (tea::As<UploadFrame>(msg) != nullptr) return transferring() ? nextFrame() : tea::Cmd{};
  if (tea::As<service::UploadCompleted>(msg) != nullptr) {
    // A completion that arrives after a cancel is ignored, so the upload stays cancelled and no
    // build id is emitted.
    if (cancelled) return {};
    percent = 1;
    completed = true;
    return tea::Batch({[id = build_id]() -> tea::Msg { return UploadCompletedExternal{id}; }, tea::Quit});
  }
  if (const auto* failed = tea::As<UploadFailed>(msg)) {
    if (cancelled) return {};  // the quit's own doing
    // runUpload then sees err and exits with status 1.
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
    // A width of 80 gives a bar of 72, and View's box adds 4, giving 76.
    progress.SetWidth(size->width - 8);
    return {};
  }
  if (const auto* key = tea::As<tea::KeyMsg>(msg)) {
    if (channelmodel::IsQuitKey(*key)) {
      cancelUpload();
      return tea::Quit;
    }
    return {};
  }
  // A message that is itself a command is returned to be run.
  if (const auto* command = tea::As<tea::Cmd>(msg)) return *command;
  utils::Logf("Unhandled message of type {}: {}", messages::KindName(msg), messages::PrettyString(msg));
  return {};
}

std::string uploadModel::View() const {
  // Called only when err is set, since it dereferences err.
  const auto error_box = [&] { return ui::ErrorBox(progress.Width()).Render("ERROR: " + utils::SafeText(err->Text())); };
  // A cancelled upload never shows its build id: the build is incomplete.
  const std::string cancelled_line = "\n" + ui::ErrorStyle().Render("Upload cancelled");
  // No progress yet: the waiting screen, plus any error or cancellation.
  if (percent <= 0) {
    std::string view = fmt::format("\n\nWaiting... press {} to quit\n\n", ui::Bold("q"));
    if (err) view += "\n" + error_box();
    if (cancelled) view += cancelled_line;
    return view;
  }
  std::string text = progress.ViewAs(percent);
  // Completed once the storage took the file, not when the last byte left.
  if (completed) text += "\n\n" + ui::SuccessStyle().Render(fmt::format("Uploading '{}' completed", filename));
  // max keeps the box width non-negative when the bar width is very small.
  const int box_width = std::max(0, progress.Width() + 4);
  std::string view = "\n" + ui::BoxStyle().Width(box_width).Render(text);
  // Cancellation takes precedence; the build id appears only for an upload neither cancelled nor
  // failed.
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
