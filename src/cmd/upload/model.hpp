// The upload model: asks the lab service for a presigned address on
// "upload:lobby", sends the build there with a progress bar, and shows the
// build id the service gave it.
//
// Like every interactive model it is fed by the service socket through its
// queue `sub` and the message pump; only the event loop touches it. Nothing
// slow happens in Update: a command collects the build's metadata (`file`
// may take seconds on a network file system) while the socket connects, and
// the request for an address goes once both are done. The transfer is an
// object the model owns (`service::Upload`), run by a command whose result
// is its end, and cancelled by a quit. The bar reads the transfer's progress
// on a frame tick, so the transfer never waits for the screen.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "service/s3.hpp"
#include "tea/progress.hpp"
#include "tea/tea.hpp"
#include "channelmodel/channelmodel.hpp"
#include "websocket/websocket.hpp"

namespace brovik::cmd {

// Emitted when the transfer has completed.
struct UploadCompletedExternal {
  std::string BuildID;
};

// The transfer's end when it failed (or was cancelled).
struct UploadFailed {
  base::Error err;
  const std::string& Text() const { return err.Text(); }
  std::string DebugString() const { return "{err:" + err.Text() + "}"; }
};

// The build's metadata, collected off the event loop, in the request that
// asks for an address.
struct MetadataCollected {
  messages::RequestUploadURL Request;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("MetadataCollected", utils::JsonField("Request", "request", &MetadataCollected::Request));
  }
};

// A frame of the progress bar in which the transfer's progress had not
// moved by what the bar shows (a whole percent); a move arrives as
// service::UploadProgressUpdate instead.
struct UploadFrame {};

class uploadModel final : public tea::Model {
 public:
  tea::Cmd Init() override;
  tea::Cmd Update(const tea::Msg& msg) override;
  std::string View() const override;

  websocket::Socket socket;
  websocket::Channel channel;
  channelmodel::Sub sub;
  double percent = 0;  // 0 to 1
  std::string build_id;
  tea::Progress progress;
  std::string filename;
  std::optional<base::Error> err;
  // The storage accepted the whole file.
  bool completed = false;
  // The user (a quit key) or a signal ended the upload before it completed.
  bool cancelled = false;

  // Marks the upload cancelled unless it already ended, and cancels a
  // transfer under way; never waits.
  void cancelUpload();
  // Cancels a transfer under way and waits until it has returned, so that
  // none outlives the program (the command calls it once Run has returned).
  void endTransfer();

 private:
  tea::Cmd joinUploadChannel();
  tea::Cmd collectMetadata() const;
  tea::Cmd pushUpload() const;
  tea::Cmd nextFrame() const;
  bool transferring() const;

  bool channel_ready_ = false;
  std::optional<messages::RequestUploadURL> request_;  // once the metadata is collected
  std::unique_ptr<service::Upload> transfer_;
  // The whole percent the bar shows; -1 before any byte was sent.
  int shown_step_ = -1;
};

uploadModel initialUploadModel(std::string path);

// The command that runs the transfer: its message is service::UploadCompleted
// or UploadFailed (logged as "Upload failed: ..."). A transfer whose owner
// has cancelled it ends at once.
tea::Cmd uploadFileWithProgress(const service::Upload& transfer);

// The program's message filter: a quit (a signal) that arrives before the
// transfer completed marks the upload cancelled, so its last view says so,
// and cancels the transfer.
tea::Msg uploadQuitFilter(uploadModel& model, tea::Msg msg);

}  // namespace brovik::cmd
