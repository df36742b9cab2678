// Private parts of the SSH module: keys, known hosts, and the state of the
// per-connection I/O loop and its relays, shared by every file of the module
// (the loop's own functions are declared in loop.hpp).
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "ssh/ssh.hpp"
#include "utils/safetext.hpp"

namespace brovik::ssh {

// libssh's last error on the session, made safe for the terminal: it may
// quote the server (the reason of a disconnect, a banner).
inline std::string SessionError(ssh_session session) { return utils::SafeLine(ssh_get_error(session)); }

base::Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(std::string_view text);

// "host" for port 22, "[host]:port" otherwise, as OpenSSH writes entries.
std::string KnownHostsName(std::string_view host, std::uint16_t port);
base::Status VerifyHostKey(ssh_session session, const std::string& store, std::string_view host, std::uint16_t port);

// Something the loop's epoll set watches.
struct Watch {
  enum class Type { kWake, kSession, kListener, kRelay, kGuest };
  explicit Watch(Type t) : type(t) {}
  Type type;
};

struct LocalListener : Watch {
  LocalListener() : Watch(Type::kListener) {}
  ListenerId id = 0;
  int fd = -1;
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  bool paused = false;  // after an accept error, until the retry timer
};

struct RemoteListener {
  ListenerId id = 0;
  std::uint16_t remote_port = 0;
  std::string local_host;
  std::uint16_t local_port = 0;
};

// One relayed connection: a local stream socket and an SSH channel. The
// core is what moving bytes and ending the relay need, whatever the kind;
// what only one kind has is in its part.
struct Relay : Watch {
  // Accepted on a local listener, carried to the device.
  struct Forward {
    std::uint16_t origin_port = 0;  // the accepted connection's port, named in the channel open
  };
  // Accepted by the server, connected to a local port.
  struct Reverse {
    std::vector<std::string> dial_candidates;  // local addresses still to try while connecting
  };
  // OpenStream: a socket pair end, relayed silently.
  struct Stream {
    int peer_fd = -1;                                // the caller's end, until it is handed over
    std::function<void(base::Result<int>)> on_open;  // where the outcome goes
    // When the server must have answered the channel open (none: no limit),
    // and the limit as the error names it.
    std::optional<std::chrono::steady_clock::time_point> open_deadline;
    std::chrono::milliseconds open_timeout{0};
  };
  using Part = std::variant<Forward, Reverse, Stream>;
  enum class Kind { kForward, kReverse, kStream };  // the alternatives of Part, in order
  enum class Phase { kOpening, kConnecting, kRelaying, kEnded };

  explicit Relay(Part p) : Watch(Type::kRelay), part(std::move(p)) {}
  Kind kind() const { return static_cast<Kind>(part.index()); }

  Client::Impl* owner = nullptr;
  Phase phase = Phase::kOpening;
  int fd = -1;
  std::uint32_t events = 0;  // current epoll interest
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};

  // Channel to socket: bytes taken from libssh but not yet written, and the
  // count libssh still holds for us (not consumed in its data callback).
  std::string to_local;
  std::size_t to_local_offset = 0;
  std::uint32_t channel_buffered = 0;
  bool channel_eof = false;
  // Socket to channel: paused until the channel's window opens again, with
  // the bytes a key exchange held back.
  bool waiting_window = false;
  std::string to_channel;

  // How the first direction to finish ended.
  bool ended_by_socket_side = false;  // the socket-to-channel direction ended first
  std::string end_error;              // empty: end of stream

  // What this side dials: the device through a direct-tcpip channel
  // (forward, stream) or a local address (reverse); and, for a relay that
  // never started, why that failed.
  std::string dial_host;
  std::uint16_t dial_port = 0;
  std::string dial_error;
  bool relayed = false;  // bytes have started to flow

  bool traffic_log = false;
  std::string socket_local, socket_peer;  // addresses of the TCP side, for the traffic log

  Part part;
};
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Relay::Kind::kForward), Relay::Part>,
                             Relay::Forward>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Relay::Kind::kReverse), Relay::Part>,
                             Relay::Reverse>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Relay::Kind::kStream), Relay::Part>,
                             Relay::Stream>);

// A guest connection's epoll set, nested in its host's.
struct GuestWatch : Watch {
  GuestWatch() : Watch(Type::kGuest) {}
  Client::Impl* guest = nullptr;
};

struct GlobalRequest {
  enum class Kind { kListen, kCancel, kKeepalive } kind = Kind::kListen;
  std::uint16_t port = 0;
  bool sent = false;
  std::function<void(base::Status)> done;
};

struct Client::Impl {
  std::string address;
  std::string host;
  std::string user;
  ConnectionSettings settings;
  ssh_session session = nullptr;
  int socket_fd = -1;  // the connection's socket: libssh never closes one it was handed
  std::atomic<bool> alive{false};
  // Client::Ended: closed by the I/O thread when the session dies or the
  // loop ends.
  base::Chan<std::monostate> ended_queue;

  // Cross-thread command queue (and lost_cause).
  std::mutex mutex;
  std::vector<std::function<void()>> commands;
  bool accepting_commands = true;
  bool stop_requested = false;
  std::string lost_cause;  // set once, when the session dies
  bool stopped_answering = false;  // lost to unanswered keepalives
  std::thread thread;
  std::atomic<std::thread::id> loop_id{};  // set by the I/O thread itself
  bool closed = false;  // guarded by close_mutex
  std::mutex close_mutex;

  // Everything below is touched by the I/O thread only.
  int epoll_fd = -1;
  int wake_fd = -1;
  Watch wake_watch{Watch::Type::kWake};
  Watch session_watch{Watch::Type::kSession};
  int session_fd = -1;
  std::uint32_t session_events = 0;
  ssh_event event = nullptr;
  bool session_dead = false;
  std::string death_reason;  // "connection to <address> lost: <lost_cause>"

  ListenerId next_listener_id = 1;
  std::map<ListenerId, std::unique_ptr<LocalListener>> local_listeners;
  std::map<ListenerId, RemoteListener> remote_listeners;
  std::map<Relay*, std::unique_ptr<Relay>> relays;
  std::vector<Relay*> opening;         // channel opens awaiting the server's answer
  std::vector<Relay*> ended;           // relays to close at the top of the loop
  std::vector<Relay*> window_waiters;  // sockets paused on a closed window or a full output
  std::deque<GlobalRequest> global_requests;
  std::vector<std::pair<std::chrono::steady_clock::time_point, ListenerId>> resume_timers;
  bool packets_seen = false;  // libssh processed input since the last check

  // Keepalives. libssh counts the packets it receives into `received`;
  // whenever the count moves, the server has answered.
  ssh_counter_struct received{};
  std::uint64_t packets_heard = 0;  // received.in_packets when last looked at
  std::chrono::steady_clock::time_point last_heard;       // when they last moved
  std::chrono::steady_clock::time_point keepalive_due;    // the next look, and keepalive if still quiet
  std::chrono::steady_clock::time_point first_unanswered;  // when the first unanswered keepalive went out
  int unanswered = 0;                                      // keepalives sent since the server last spoke

  // A connection made through a jump host runs as a guest on the jump
  // connection's I/O thread instead of a thread of its own: its packets to
  // the jump host then leave in one piece per loop turn rather than one by
  // one, and no thread hand-off sits between the two hops.
  bool hosted = false;                         // a guest (set before it starts)
  Impl* host_loop = nullptr;                   // a guest's host, which outlives its loop
  std::vector<std::shared_ptr<Impl>> guests;   // a host's guests
  GuestWatch guest_watch;
  bool guest_ready = false;                    // its epoll set reported something
  std::promise<void> finished;                 // a guest: its loop has shut down
  std::shared_future<void> finished_future = finished.get_future().share();

  ~Impl();

  // Runs fn on the I/O thread; false when the loop has ended. The ways to
  // wait for an answer (CallOnLoop, AwaitOnLoop) are built on it.
  bool Post(std::function<void()> fn);
  // Asks the loop to stop after its current turn.
  void RequestStop();
  void Wake();  // with mutex held; only Post and RequestStop call it
  void Prepare();  // the epoll set, the wake-up and libssh's event
  void Start();    // Prepare, then a thread of its own
  void Run();
};

// Runs guest's loop on host's I/O thread from now on.
base::Status Adopt(Client::Impl& host, std::shared_ptr<Client::Impl> guest);

}  // namespace brovik::ssh
