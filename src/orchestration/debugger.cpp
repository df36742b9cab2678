// A connection's debugger (Tizen): started on request on the running
// tunnel, one at a time.
#include <fmt/format.h>

#include "orchestration/connection.hpp"
#include "utils/log.hpp"

namespace brovik::orchestration {
namespace {

// One debugger's life, on a task of its own: it waits (with a limit) for the
// one stopped before it to let go of the debug port, then runs the platform's
// debugger until it is ready or fails. A debugger stopped meanwhile reports
// nothing more: StopDebugger has reported it Stopped.
void RunDebugger(const std::shared_ptr<DeviceConnection::State>& state, const std::shared_ptr<Debugger>& debugger,
                 const std::shared_ptr<Debugger>& previous, const ssh::ClientPtr& targetHost,
                 const std::string& applicationId) {
  DeviceConnection::State& s = *state;
  const messages::Device& device = s.request.device;
  utils::Logf("Starting debugger for {} on {}\n", applicationId, device.Platform);
  const auto limit = s.work->settings.debugger_end;
  if (previous && !previous->ended.RecvFor(limit) && !previous->ended.Closed()) {
    {
      // The one before still holds the port: it stays the one to stop.
      std::lock_guard lock(s.mutex);
      if (s.debugger == debugger) s.debugger = previous;
    }
    debugger->ended.Close();
    if (debugger->stop.IsRequested()) return;
    s.Report(DebugStatusChanged{s.id, Status::Failure});
    s.Report(ConnectionError{
        s.id, base::Error::Format("the previous debugger has not let go of port {} within {} s",
                                  platforms::DebuggerLocalPort(device.Platform),
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
    return;
  }
  if (debugger->stop.IsRequested()) {
    debugger->ended.Close();
    return;
  }

  auto readyChan = std::make_shared<platforms::ReadyChan>(0);
  auto errorChan = std::make_shared<platforms::ErrorChan>(0);
  s.work->Run([platform = device.Platform, targetHost, tvIP = device.DeviceIP, port = s.request.inspectorPort,
               applicationId, debugger, readyChan, errorChan] {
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
  if (debugger->stop.IsRequested()) return;
  if (first.index() == 1 && std::get<1>(first)) {
    s.Report(DebugStatusChanged{s.id, Status::Failure});
    s.Report(ConnectionError{s.id, std::move(*std::get<1>(first))});
    return;
  }
  utils::Logf("Debugger is ready for {}\n", applicationId);
  s.Report(DebugStatusChanged{s.id, Status::Success});
}

}  // namespace

void DeviceConnection::StopDebugger() {
  (void)state_->StopDebuggerNow();
  state_->Report(DebugStatusChanged{state_->id, Status::Stopped});
}

void DeviceConnection::StartDebugger(std::string applicationId) {
  State& s = *state_;
  // Reported and put in place here, in the order of the calls: a
  // StopDebugger after this call stops this debugger and is reported after
  // its InProgress.
  s.Report(DebugStatusChanged{s.id, Status::InProgress});
  const auto record = s.TunnelRecord();
  if (!record || !record->TargetHost) {
    s.Report(DebugStatusChanged{s.id, Status::Failure});
    s.Report(ConnectionError{s.id, base::Error("SSH tunnel not established")});
    return;
  }
  auto debugger = std::make_shared<Debugger>();
  std::shared_ptr<Debugger> previous;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return;  // its teardown stops only the debuggers it sees
    previous = std::exchange(s.debugger, debugger);
  }
  if (previous) previous->stop.Request();
  s.work->Run([state = state_, debugger, previous, targetHost = record->TargetHost,
               applicationId = std::move(applicationId)] {
    RunDebugger(state, debugger, previous, targetHost, applicationId);
  });
}

}  // namespace brovik::orchestration
