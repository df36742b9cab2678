// Bringing a lab device to this machine and taking it away again: the
// background work behind `connect`.
//
// One DeviceConnection is one attempt to use one device: it builds the SSH
// tunnel and its port forwards, then runs the platform handler, which swaps
// the lab's pre-paired key in for the user's own vendor key (a key lease)
// and connects the vendor tool; later it may start a debugger (Tizen) or
// reload the device's app list (webOS). It owns everything it started and
// ends all of it on every path: Close (or its end) puts the user's key back,
// stops the debugger and closes the tunnel.
//
// The connections of one command share a DeviceWork, which the command
// makes: the tasks they run on, the line they take turns in (a connection's
// set-up waits until every connection started before it has ended, so two
// never hold the same ports, key files or adb server), and the count of key
// work that must finish before the process ends.
//
// A connection never touches a model or a screen: it reports through the
// sink it is given, with neutral status values and its id, so that its owner
// can tell its reports from those of a connection it has given up. Reports
// of one connection go through one lane: the sink gets them one at a time,
// in the order they were made, never on the thread that calls the
// connection's methods, and none once Close has been called. The sink may
// block (a model's hand-over queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/workers.hpp"
#include "messages/records.hpp"
#include "platforms/platforms.hpp"
#include "tunnel/tunnel.hpp"

namespace brovik::orchestration {

// A connection's part (tunnel, key, vendor tool, debugger) as it stands.
enum class Status : int { InProgress = 0, Success = 1, Failure = 2, Stopped = 3 };

// "InProgress", "Success", ...
std::string_view StatusName(Status status);

using ConnectionID = std::uint64_t;

// The four parts of a connection.
enum class Part { Tunnel, Key, Vendor, Debug };

// A new value for one part of a connection; each part's report is a type of
// its own (the aliases below), so the owner tells them apart by type.
template <Part P>
struct PartStatusChanged {
  ConnectionID connection = 0;
  Status NewStatus = Status::InProgress;
  std::string String() const;
};
using TunnelStatusChanged = PartStatusChanged<Part::Tunnel>;
using KeyStatusChanged = PartStatusChanged<Part::Key>;
using VendorStatusChanged = PartStatusChanged<Part::Vendor>;
using DebugStatusChanged = PartStatusChanged<Part::Debug>;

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

// A failure to show: the tunnel could not be built, the vendor set-up
// failed, the debugger did not start.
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
// removed by the connection as soon as it is down (the tunnel lost, or the
// teardown begun), before the user's key goes back.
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

// Limits of the device work; tests scale them down.
struct DeviceWorkSettings {
  // How long a stopped debugger is given to let go of its port: the
  // teardown goes on without it, and the debugger started after it fails.
  std::chrono::milliseconds debugger_end{std::chrono::seconds(30)};
};

// What the connections of one command share, made by the command and handed
// to each connection: the tasks they run on, the line their work takes turns
// in, and the key work that must finish before the process ends. Tasks that
// outlive it (a closed connection finishing its teardown) keep what they
// use alive; it is the command's, not the process's.
class DeviceWork {
 public:
  explicit DeviceWork(std::shared_ptr<base::Workers> tasks, DeviceWorkSettings settings = {});
  DeviceWork(const DeviceWork&) = delete;
  DeviceWork& operator=(const DeviceWork&) = delete;

  // Puts the user's keys back on every platform (each handler's teardown,
  // errors ignored), in turn with the connections. Blocks; never call it on
  // an event loop.
  void RestoreAllKeys();

  // Puts back the keys of these devices' platforms, for the end of the
  // program (each logged as a teardown), on a task; WaitForKeysBack waits
  // for it.
  void RestoreKeysOf(std::vector<messages::Device> devices);

  // For the end of the program, once every connection has been closed: no
  // key is swapped in from now on, and this waits (at most `limit`) until
  // every key a connection swapped in, and every restore under way, is back.
  // A connection still building its tunnel has nothing to put back and is
  // not waited for.
  void WaitForKeysBack(std::chrono::milliseconds limit);

  struct Shared;

 private:
  friend class DeviceConnection;
  std::shared_ptr<Shared> shared_;
};

class DeviceConnection {
 public:
  // Makes a connection with an id of its own among `work`'s; nothing
  // starts yet. Its one owner is the caller.
  static std::unique_ptr<DeviceConnection> Make(DeviceWork& work, ConnectionRequest request, ReportSink sink);
  // Closes it (see Close).
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  ConnectionID ID() const;

  // Brings the device up on a task of its own, once every connection
  // started earlier has ended: every part InProgress, the tunnel, then the
  // vendor set-up; then holds it until Close, reporting a lost tunnel. Runs
  // once; nothing after Close.
  void Start();

  // Ends it, never waiting, and from now on nothing more reaches the sink
  // (a report the sink is already taking may still arrive): the owner shows
  // the parts as it sees fit. A set-up under way stops after its current
  // step; what was started is undone in order (the ready file removed, the
  // user's key put back, the debugger and the tunnel stopped); a key that
  // could not be put back is logged. Harmless to repeat.
  void Close();

  // Stops the running debugger, if any, and reports DebugStatusChanged
  // Stopped. A debugger stopped before it was ready reports nothing more.
  void StopDebugger();
  // Starts the platform's debugger for the application on the running
  // tunnel: InProgress at once, then Success, or Failure with a
  // ConnectionError. It waits for a debugger stopped before it to let go of
  // the debug port, at most DeviceWorkSettings::debugger_end.
  void StartDebugger(std::string applicationId);

  // Reloads the device's list of installed apps and reports the
  // instructions that show it.
  void ReloadApps();

  struct State;

 private:
  explicit DeviceConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with its tasks, which may outlive it
};

}  // namespace brovik::orchestration
