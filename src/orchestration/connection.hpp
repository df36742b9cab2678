// The state a connection shares with its tasks. Private to the
// orchestration module.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "orchestration/internal.hpp"
#include "orchestration/orchestration.hpp"

namespace brovik::orchestration {

// One run of the platform's debugger: its forward is held until `stop`;
// `ended` is closed once its task has returned.
struct Debugger {
  tunnel::Stop stop;
  base::Chan<std::monostate> ended{0};
};

struct DeviceConnection::State {
  State(ConnectionID id, ConnectionRequest request, ReportSink sink)
      : id(id), request(std::move(request)), sink(std::move(sink)) {}

  const ConnectionID id;
  const ConnectionRequest request;
  const ReportSink sink;
  tunnel::Stop close;  // requested by Close

  // Reports unless the connection has been closed: once given up, it says
  // nothing more than its teardown's ReportAlways.
  void Report(orchestration::Report report);
  void ReportAlways(orchestration::Report report);

  bool IsClosed();
  void SetTunnel(const tunnel::Tunnel& record);
  std::optional<tunnel::Tunnel> TunnelRecord();
  // Nothing once closed (or once the program is ending).
  std::optional<KeyLease> TakeKeyLease();
  // Asks the current debugger, if any, to stop; returns it.
  std::shared_ptr<Debugger> StopDebuggerNow();

  std::mutex mutex;
  bool started = false;
  bool closed = false;
  std::optional<tunnel::Tunnel> tunnel_record;  // while up, for the debugger
  std::shared_ptr<Debugger> debugger;    // the latest one started
};

}  // namespace brovik::orchestration
