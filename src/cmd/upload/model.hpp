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
#include "websocket/websocket.hpp"

namespace brovik::cmd {

// Emitted when the transfer has completed.
struct UploadCompletedExternal {
  std::string BuildID;
};

class uploadModel final : public tea::Model {
 public:
  tea::Cmd Init() override;
  tea::Cmd Update(const tea::Msg& msg) override;
  std::string View() const override;

  websocket::Socket socket;
  websocket::Channel channel;
  websocket::Sub sub;
  double percent = 0;  // 0 to 1
  std::string build_id;
  tea::Progress progress;
  std::string filename;
  std::optional<base::Error> err;

 private:
  tea::Cmd joinUploadChannel();
  tea::Cmd pushUpload() const;
};

uploadModel initialUploadModel(std::string path);

// The transfer task: sends the file to the address, reporting through sub.
// A failed transfer is fatal: it is logged and the process ends with
// status 1 (the terminal put back first).
void uploadFileWithProgress(const std::string& path, const std::string& url, const websocket::Sub& sub);

// The error of the transfer that failed, empty while none has: the command
// shows it once the terminal is back.
std::string TransferFailure();

}  // namespace brovik::cmd
