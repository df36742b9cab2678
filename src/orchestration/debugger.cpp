// A connection's debugger (Tizen): started on request on the running
// tunnel, one at a time.
#include "orchestration/connection.hpp"
#include "utils/log.hpp"

namespace brovik::orchestration {

void DeviceConnection::StopDebugger() {
  (void)state_->StopDebuggerNow();
  StartTask([state = state_] { state->Report(DebugStatusChanged{state->id, Status::Stopped}); });
}

void DeviceConnection::StartDebugger(std::string applicationId) {
  StartTask([state = state_, applicationId = std::move(applicationId)] {
    State& s = *state;
    const messages::Device& device = s.request.device;
    s.Report(DebugStatusChanged{s.id, Status::InProgress});
    utils::Logf("Starting debugger for {} on {}\n", applicationId, device.Platform);
    const auto record = s.TunnelRecord();
    if (!record || !record->TargetHost) {
      s.Report(DebugStatusChanged{s.id, Status::Failure});
      s.Report(ConnectionError{s.id, base::Error("SSH tunnel not established")});
      return;
    }

    // The one stopped before must have let go of the debug port.
    auto debugger = std::make_shared<Debugger>();
    std::shared_ptr<Debugger> previous;
    {
      std::lock_guard lock(s.mutex);
      if (s.closed) return;  // its teardown stops only the debuggers it sees
      previous = std::exchange(s.debugger, debugger);
    }
    if (previous) {
      previous->stop.Request();
      previous->ended.Recv();
    }

    auto readyChan = std::make_shared<platforms::ReadyChan>(0);
    auto errorChan = std::make_shared<platforms::ErrorChan>(0);
    StartTask([platform = device.Platform, targetHost = record->TargetHost, tvIP = device.DeviceIP,
               port = s.request.inspectorPort, applicationId, debugger, readyChan, errorChan] {
      auto status = platforms::HandlePlatformDebugger(platform, targetHost, tvIP, port, applicationId,
                                                      debugger->stop, readyChan, errorChan);
      if (!status) (void)errorChan->Send(status.error());
      // A debugger that ended without a word (no handler) is a failure, not
      // a wait for ever; once an answer was taken this finds the queue closed.
      (void)errorChan->Send(base::Error("the debugger ended before it was ready"));
      debugger->ended.Close();
    });
    auto first = base::RecvEither(*readyChan, *errorChan);
    // Whatever the debugger reports from now on has nobody waiting for it: a
    // closed queue refuses it at once instead of holding its task.
    readyChan->Close();
    errorChan->Close();
    if (first.index() == 1 && std::get<1>(first)) {
      s.Report(DebugStatusChanged{s.id, Status::Failure});
      s.Report(ConnectionError{s.id, std::move(*std::get<1>(first))});
      return;
    }
    utils::Logf("Debugger is ready for {}\n", applicationId);
    s.Report(DebugStatusChanged{s.id, Status::Success});
  });
}

}  // namespace brovik::orchestration
