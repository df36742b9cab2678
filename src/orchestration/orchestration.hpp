// Bringing a lab device to this machine and taking it away again: the
// background work behind `connect`.
//
// One DeviceConnection is one attempt to use one device: it builds the SSH
// tunnel and its port forwards, then runs the platform handler, which swaps
// the lab's pre-paired key in for the user's own vendor key (a key lease)
// and connects the vendor tool; later it may start a debugger (Tizen) or
// reload the device's app list (webOS). It owns everything it started and
// ends all of it on every path: Close (or its end) puts the user's key back,
// stops the debugger and closes the tunnel. Connections take turns: a
// connection's set-up waits until every connection started before it has
// ended, so two never hold the same ports, key files or adb server.
//
// A connection never touches a model or a screen: it reports through the
// sink it is given, with neutral status values and its id, so that its owner
// can tell its reports from those of a connection it has given up. Reports
// of one connection arrive in the order made; the sink may block (a model's
// hand-over queue), and is never called on the thread that calls the
// connection's methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "messages/records.hpp"
#include "platforms/platforms.hpp"
#include "tunnel/tunnel.hpp"

namespace brovik::orchestration {

// A connection's part (tunnel, key, vendor tool, debugger) as it stands.
enum class Status : int { InProgress = 0, Success = 1, Failure = 2, Stopped = 3 };

using ConnectionID = std::uint64_t;

// New values for the four parts of a connection.
struct TunnelStatusChanged {
  ConnectionID connection = 0;
  Status NewStatus = Status::InProgress;
  std::string String() const;
};
struct KeyStatusChanged {
  ConnectionID connection = 0;
  Status NewStatus = Status::InProgress;
  std::string String() const;
};
struct VendorStatusChanged {
  ConnectionID connection = 0;
  Status NewStatus = Status::InProgress;
  std::string String() const;
};
struct DebugStatusChanged {
  ConnectionID connection = 0;
  Status NewStatus = Status::InProgress;
  std::string String() const;
};

// The tunnel is up: its two connections.
struct TunnelReady {
  ConnectionID connection = 0;
  tunnel::Tunnel tunnel;
  std::string String() const;
};

// What the screen shows once the vendor connection is up (reported before
// the vendor's Success, and again after an app list reload).
struct InstructionsChanged {
  ConnectionID connection = 0;
  platforms::RichText instructions;
  std::string String() const;
};

// The vendor connection is up: the service may be told.
struct Connected {
  ConnectionID connection = 0;
  std::string sessionID;
  std::string String() const;
};

// A failure to show: the tunnel could not be built, the vendor set-up or
// the teardown failed, the debugger did not start.
struct ConnectionError {
  ConnectionID connection = 0;
  base::Error err;
  const std::string& Text() const { return err.Text(); }
  std::string String() const;
};

// The tunnel died after it was up (jump host or sidecar lost). Follows
// TunnelStatusChanged Failure; the vendor key stays swapped in until the
// connection is closed.
struct TunnelLost {
  ConnectionID connection = 0;
  base::Error err;
  const std::string& Text() const { return err.Text(); }
  std::string String() const;
};

// The ready file could not be written.
struct ReadyFileFailed {
  ConnectionID connection = 0;
  base::Error err;
  std::string String() const;
};

using Report = std::variant<TunnelStatusChanged, KeyStatusChanged, VendorStatusChanged, DebugStatusChanged,
                            TunnelReady, InstructionsChanged, Connected, ConnectionError, TunnelLost,
                            ReadyFileFailed>;
using ReportSink = std::function<void(Report)>;

// Registers the reports with the message log (idempotent).
void RegisterMessageKinds();

// A file that says, for scripts, that the connection is usable: written
// (mode 0600, replaced in one step) when the vendor connection is up and
// removed as soon as it is down.
struct ReadyFile {
  std::string path;
  std::string content;
};

struct ConnectionRequest {
  messages::Device device;  // with the keys for both hops and the vendor tool
  std::string sessionID;
  std::uint16_t inspectorPort = 0;
  std::optional<ReadyFile> readyFile;
};

class DeviceConnection {
 public:
  // Makes a connection with an id of its own; nothing starts yet.
  static std::shared_ptr<DeviceConnection> Make(ConnectionRequest request, ReportSink sink);
  // Closes it (see Close).
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  ConnectionID ID() const;
  bool Started() const;
  bool Closed() const;

  // Brings the device up on a task of its own, once every connection
  // started earlier has ended: every part InProgress, the tunnel, then the
  // vendor set-up; then holds it until Close, reporting a lost tunnel. Runs
  // once; nothing after Close.
  void Start();

  // Ends it, never waiting: a set-up under way stops after its current step
  // and reports nothing more; what was started is undone in order (the
  // user's key put back, the debugger and the tunnel stopped, the ready file
  // removed), then all four parts are reported Stopped (with an error if
  // putting the key back failed). Harmless to repeat.
  void Close();

  // Stops the running debugger, if any, and reports DebugStatusChanged
  // Stopped.
  void StopDebugger();
  // Starts the platform's debugger for the application on the running
  // tunnel (once a debugger stopped before has ended): InProgress, then
  // Success, or Failure with a ConnectionError.
  void StartDebugger(std::string applicationId);

  // Reloads the device's list of installed apps and reports the
  // instructions that show it.
  void ReloadApps();

  struct State;

 private:
  explicit DeviceConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Puts the user's keys back on every platform (each handler's teardown,
// errors ignored), in turn with the connections. Blocks; never call it on an
// event loop.
void RestoreAllKeys();

// Puts back the keys of these devices' platforms, for the end of the
// program (each logged as a teardown), on a task; WaitForKeysBack waits for
// it.
void RestoreKeysOf(std::vector<messages::Device> devices);

// For the end of the program, once every connection has been closed: no key
// is swapped in from now on, and this waits (at most `limit`) until every
// key a connection swapped in, and every restore under way, is back. A
// connection still building its tunnel has nothing to put back and is not
// waited for.
void WaitForKeysBack(std::chrono::milliseconds limit);

}  // namespace brovik::orchestration
