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
// `ended` is closed once it has let go of the debug port (its task has
// returned, or it gave up before starting one).
struct Debugger {
  tunnel::Stop stop;
  base::Chan<std::monostate> ended{0};
};

struct DeviceConnection::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<DeviceWork::Shared> work, ConnectionRequest request, ReportSink sink)
      : work(std::move(work)),
        id(this->work->next_id++),
        request(std::move(request)),
        sink_(std::move(sink)),
        lane_(std::make_shared<base::Lane>(this->work->tasks)) {}

  const std::shared_ptr<DeviceWork::Shared> work;
  const ConnectionID id;
  const ConnectionRequest request;
  tunnel::Stop close;  // requested by Close

  // Hands the report to the connection's lane, which gives it to the sink
  // after every report made before it, unless the connection has been
  // closed by then. Never waits.
  void Report(orchestration::Report report);

  bool IsClosed();
  // Marks it closed (false when it already was): nothing more is reported.
  bool MarkClosed();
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
  std::shared_ptr<Debugger> debugger;           // the latest one started

 private:
  const ReportSink sink_;
  const std::shared_ptr<base::Lane> lane_;
};

}  // namespace brovik::orchestration
