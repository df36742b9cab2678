// The upload model: asks the lab service for a presigned address on
// "upload:lobby", sends the build there with a progress bar, and shows the
// build id the service gave it.
//
// Like every interactive model it is fed by the service socket and by its
// transfer task through its queue `sub` and the message pump; only the
// event loop touches it.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "tea/progress.hpp"
#include "tea/tea.hpp"
#include "channelmodel/channelmodel.hpp"
#include "websocket/websocket.hpp"

namespace brovik::cmd {

// Emitted when the transfer has completed.
struct UploadCompletedExternal {
  std::string BuildID;
};

// Posted by the transfer task when the transfer failed.
struct UploadFailed {
  base::Error err;
  const std::string& Text() const { return err.Text(); }
};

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

 private:
  tea::Cmd joinUploadChannel();
  tea::Cmd pushUpload() const;
};

uploadModel initialUploadModel(std::string path);

// The transfer task: sends the file to the address, reporting progress,
// completion and failure (UploadFailed, logged as "Upload failed: ...")
// through sub.
void uploadFileWithProgress(const std::string& path, const std::string& url, const channelmodel::Sub& sub);

// The program's message filter: a quit (a signal) that arrives before the
// transfer completed marks the upload cancelled, so its last view says so.
tea::Msg uploadQuitFilter(uploadModel& model, tea::Msg msg);

}  // namespace brovik::cmd
