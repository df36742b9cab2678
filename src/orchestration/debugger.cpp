// Starting and stopping a device's debugger (Tizen) on a running tunnel.
#include "orchestration/orchestration.hpp"

#include "platforms/platforms.hpp"
#include "utils/log.hpp"

namespace brovik::orchestration {

void setupDeviceDebugger(const messages::Device& device, std::shared_ptr<const tunnel::Tunnel> tunnel,
                         const std::string& applicationId, std::uint16_t inspectorPort, const Sub& statusChan) {
  RegisterMessageKinds();
  statusChan->Send(std::any(DebugStatusChanged{status::InProgress}));
  utils::Logf("Starting debugger for {} on {}\n", applicationId, device.Platform);

  auto readyChan = std::make_shared<platforms::ReadyChan>(0);
  auto errorChan = std::make_shared<platforms::ErrorChan>(0);
  if (!tunnel || !tunnel->TargetHost) {
    statusChan->Send(std::any(DebugStatusChanged{status::Failure}));
    statusChan->Send(std::any(channelmodel::MakeErrMsg(base::Error("SSH tunnel not established"))));
    return;
  }
  StartTask([platform = device.Platform, targetHost = tunnel->TargetHost, tvIP = device.DeviceIP, inspectorPort,
             applicationId, readyChan, errorChan] {
    auto status = platforms::HandlePlatformDebugger(platform, targetHost, tvIP, inspectorPort, applicationId,
                                                    readyChan, errorChan);
    if (!status) (void)errorChan->Send(status.error());
  });

  auto first = base::RecvEither(*readyChan, *errorChan);
  // Whatever the debugger reports from now on has nobody waiting for it: a
  // closed queue refuses it at once instead of holding its task.
  readyChan->Close();
  errorChan->Close();
  if (first.index() == 1 && std::get<1>(first)) {
    statusChan->Send(std::any(DebugStatusChanged{status::Failure}));
    statusChan->Send(std::any(channelmodel::MakeErrMsg(std::move(*std::get<1>(first)))));
    return;
  }
  utils::Logf("Debugger is ready for {}\n", applicationId);
  statusChan->Send(std::any(DebugStatusChanged{status::Success}));
}

void teardownDeviceDebugger(status::Status debugStatus, const Sub& statusChan) {
  RegisterMessageKinds();
  if (debugStatus == status::Success) tunnel::StopDynamicPortForwarding();
  statusChan->Send(std::any(DebugStatusChanged{status::Stopped}));
}

}  // namespace brovik::orchestration
