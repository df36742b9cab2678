// Bringing a lab device to this machine and taking it away again: the
// background work behind `connect`. Setting a device up builds the SSH tunnel
// and its port forwards, then runs the platform handler, which swaps the
// lab's pre-paired key in for the user's own vendor key and connects the
// vendor tool; tearing it down puts the user's key back before the tunnel is
// asked to stop. The debugger (Tizen) is started and stopped the same way.
//
// The procedures never touch a model: they report through `statusChan`, a
// model's hand-over queue, with the typed messages below, `tunnel::Tunnel`,
// `messages::SessionConnected` and error commands (a command yielding
// `channelmodel::ErrMsg`). Reports of one procedure arrive in the order
// posted; a procedure that may run on the event-loop thread posts from a task
// of its own, so the loop never waits on its own queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "channelmodel/channelmodel.hpp"
#include "components/status/status.hpp"
#include "messages/records.hpp"
#include "tunnel/tunnel.hpp"

namespace brovik::orchestration {

using Sub = channelmodel::Sub;
namespace status = components::status;

// New values for the four indicators of a device connection.
struct TunnelStatusChanged {
  status::Status NewStatus = status::InProgress;
};
struct KeyStatusChanged {
  status::Status NewStatus = status::InProgress;
};
struct VendorStatusChanged {
  status::Status NewStatus = status::InProgress;
};
struct DebugStatusChanged {
  status::Status NewStatus = status::InProgress;
};

// The tunnel died after it had been reported ready (jump host or sidecar
// connection lost). Posted after TunnelStatusChanged with Failure; the
// tunnel and its forwards are gone, the vendor key is still swapped in until
// the connection is torn down.
struct TunnelLost {
  base::Error err;
  const std::string& Text() const { return err.Text(); }
};

// Registers the kinds above (and the tunnel record) with the message log.
// Idempotent; every procedure calls it.
void RegisterMessageKinds();

// Runs a job on a background task (a growing pool: a job never waits for
// another; tasks may block for as long as a tunnel lives).
void StartTask(std::function<void()> job);

// Brings the device up: every indicator to InProgress, the tunnel (its task
// lives as long as the tunnel), then the platform handler's set-up with the
// device's pre-paired key; reports the Tunnel record, the indicators and, on
// success, SessionConnected with sessionID. Failures end as an error command
// (the tunnel stays up after a vendor failure). A tunnel lost later is
// reported by its task (TunnelStatusChanged Failure, then TunnelLost).
void setupDeviceConnection(const messages::Device& device, const std::string& sessionID,
                           std::uint16_t inspectorPort, const Sub& statusChan);

// For the end of the program, after every listed session was torn down: a
// set-up still running would swap the lab's key in after that teardown and
// leave it there when the process ends. From now on set-ups stop before
// their vendor step, and one already in it puts the user's key back itself
// when it is done; this waits (at most `limit`) for those.
void FinishPendingSetups(std::chrono::milliseconds limit);

// Takes the device down on the calling thread: logs, runs the platform
// handler's teardown (the user's key restored), then asks the tunnel (and,
// for a running Tizen debugger, the dynamic forwards) to stop on a task that
// afterwards reports all four indicators Stopped. A teardown error is posted
// as an error command from a task of its own, so the event-loop thread may
// call this.
void teardownDeviceConnection(const messages::Device& device, status::Status debugStatus, const Sub& statusChan);

// Starts the platform's debugger for the application on the running tunnel
// and reports DebugStatusChanged (InProgress, then Success or Failure with
// an error command). A report the debugger makes after nobody waits any more
// is dropped; it never blocks the reporting task.
void setupDeviceDebugger(const messages::Device& device, std::shared_ptr<const tunnel::Tunnel> tunnel,
                         const std::string& applicationId, std::uint16_t inspectorPort, const Sub& statusChan);

// Stops a running debugger's forwards (when debugStatus is Success) and
// reports DebugStatusChanged Stopped.
void teardownDeviceDebugger(status::Status debugStatus, const Sub& statusChan);

}  // namespace brovik::orchestration
