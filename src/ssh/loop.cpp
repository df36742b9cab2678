// The I/O loop of one connection: an epoll loop over the session's socket,
// the local listeners and every relayed socket, plus a wake-up eventfd for
// work handed over from other threads. Each turn runs the work handed over,
// serves what is due (channel opens, listen requests, paused relays, relays
// to close, resting listeners), gives its guests their turn, then waits.
//
// A connection made through a jump host runs as a guest on the jump
// connection's I/O thread instead of a thread of its own: its epoll set is
// nested in its host's, and it takes its turn before the host waits, so what
// it wrote towards the jump host is read by the host's relay in one piece.
//
// Each turn also looks at whether the server has said anything since the
// last: a connection that has heard nothing for a keepalive interval asks
// for an answer, and one whose questions go unanswered is lost.
#include <libssh/server.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "ssh/loop.hpp"
#include "utils/log.hpp"

namespace brovik::ssh {

// ---- the connection's state, as the other pieces ask for it

bool ShuttingDown(Impl& c) {
  std::lock_guard lock(c.mutex);
  return !c.accepting_commands;
}

std::string ClosedText(const Impl& c) {
  return c.death_reason.empty() ? fmt::format("connection to {} is closed", c.address) : c.death_reason;
}

// ---- work handed over from other threads
//
// The queue and the stop request are guarded by the mutex; a write to the
// eventfd (Wake) wakes the loop for either, and RunCommands takes both.

bool Client::Impl::Post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  if (!accepting_commands) return false;
  commands.push_back(std::move(fn));
  Wake();
  return true;
}

void Client::Impl::RequestStop() {
  std::lock_guard lock(mutex);
  stop_requested = true;
  // A loop that has stopped taking work is already on its way out (and its
  // eventfd may be closed).
  if (accepting_commands) Wake();
}

void Client::Impl::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
}

namespace {

// Runs the work handed over; false once the loop is asked to stop.
bool RunCommands(Impl& c) {
  std::vector<std::function<void()>> commands;
  bool stop = false;
  {
    std::lock_guard lock(c.mutex);
    commands.swap(c.commands);
    stop = c.stop_requested;
  }
  for (auto& command : commands) command();
  return !stop;
}

// ---- the session

// The session is lost (cause: libssh's error, or why the server or the jump
// connection ended it). Waiters on Ended learn it once everything that
// depended on the session knows.
void SessionDied(Impl& c, const std::string& cause) {
  if (c.session_dead) return;
  c.session_dead = true;
  c.death_reason = fmt::format("connection to {} lost: {}", c.address, cause);
  {
    std::lock_guard lock(c.mutex);
    c.lost_cause = cause;
  }
  c.alive = false;
  if (c.session_fd >= 0) ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, c.session_fd, nullptr);
  // Relayed connections end as their channels do; opens and requests fail.
  for (auto& [ptr, relay] : c.relays) {
    Relay& r = *relay;
    if (r.phase == Relay::Phase::kRelaying) {
      r.channel_eof = true;
      r.channel_buffered = 0;
      if (r.to_local.empty()) ChannelDrained(c, r);
    } else if (r.phase != Relay::Phase::kEnded) {
      End(c, r, false, c.death_reason);
    }
  }
  c.remote_listeners.clear();
  PollGlobalRequests(c);
  // A connection carried inside this one has lost its transport too.
  for (auto& guest : c.guests) SessionDied(*guest, fmt::format("jump connection {} lost: {}", c.address, cause));
  c.ended_queue.Close();
}

// ---- keepalives
//
// What counts is whether the server says anything at all: libssh counts the
// packets it receives, and any movement of the count is an answer. A
// keepalive is a global request the server must answer ("keepalive@
// openssh.com"; servers that do not know it refuse it, which is an answer
// too); it waits its turn with the listen requests, since libssh has room
// for one at a time.

using Clock = std::chrono::steady_clock;

bool KeepalivesOn(const Impl& c) { return c.settings.keepalive_interval.count() > 0 && c.settings.keepalive_count > 0; }

// Takes note of what the server sent since the last look; true if anything.
bool NoteAnswers(Impl& c, Clock::time_point now) {
  if (c.received.in_packets == c.packets_heard) return false;
  c.packets_heard = c.received.in_packets;
  c.last_heard = now;
  c.unanswered = 0;
  c.keepalive_due = now + c.settings.keepalive_interval;
  return true;
}

void StoppedAnswering(Impl& c) {
  {
    std::lock_guard lock(c.mutex);
    c.stopped_answering = true;
  }
  const ConnectionSettings& s = c.settings;
  SessionDied(c, fmt::format("no reply to {} keepalives in {}", s.keepalive_count,
                             base::FormatSpacedDuration(s.keepalive_interval * s.keepalive_count)));
}

void KeepAlive(Impl& c) {
  if (c.session_dead || !KeepalivesOn(c)) return;
  const auto now = Clock::now();
  if (NoteAnswers(c, now) || now < c.keepalive_due) return;
  const ConnectionSettings& s = c.settings;
  if (c.unanswered >= s.keepalive_count) {
    // A guest's server speaks through its host's connection: when the host
    // has heard nothing either since this one began asking, it is the host's
    // server that went quiet (and the guest is lost with it).
    Impl* quiet = &c;
    if (c.host_loop != nullptr && !c.host_loop->session_dead) {
      NoteAnswers(*c.host_loop, now);
      if (c.host_loop->last_heard <= c.first_unanswered) quiet = c.host_loop;
    }
    StoppedAnswering(*quiet);
    return;
  }
  if (c.unanswered == 0) c.first_unanswered = now;
  ++c.unanswered;
  if (c.unanswered > 1)
    utils::Logf("No answer from {} for {}; keepalive {} of {}", c.address,
                base::FormatSpacedDuration(std::chrono::duration_cast<std::chrono::milliseconds>(now - c.last_heard)),
                c.unanswered, s.keepalive_count);
  c.keepalive_due = now + s.keepalive_interval;
  // One at a time: a keepalive still waiting for its turn asks already.
  for (const GlobalRequest& g : c.global_requests)
    if (g.kind == GlobalRequest::Kind::kKeepalive) return;
  GlobalRequest g;
  g.kind = GlobalRequest::Kind::kKeepalive;
  c.global_requests.push_back(std::move(g));
  PollGlobalRequests(c);
}

bool SessionBroken(Impl& c) {
  const int status = ssh_get_status(c.session);
  return (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(c.session) == 0;
}

void PumpSession(Impl& c) {
  for (int round = 0; round < 64 && !c.session_dead; ++round) {
    const int rc = ssh_event_dopoll(c.event, 0);
    if (rc == SSH_ERROR || SessionBroken(c)) {
      const std::string error = SessionError(c.session);
      SessionDied(c, !error.empty() ? error : "closed by the server");
      return;
    }
    if (rc == SSH_AGAIN) return;
    c.packets_seen = true;
  }
}

void UpdateSessionInterest(Impl& c) {
  if (c.session_dead) return;
  std::uint32_t want = EPOLLIN;
  if (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) want |= EPOLLOUT;
  if (want == c.session_events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &c.session_watch;
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_MOD, c.session_fd, &ev);
  c.session_events = want;
}

void Service(Impl& c) {
  PollOpens(c);
  PollGlobalRequests(c);
  c.packets_seen = false;
  KeepAlive(c);
  ResumeWaiters(c);
  FinishEnded(c);
  if (!c.resume_timers.empty()) ResumeListeners(c);
}

// Milliseconds until the loop has timed work (0: at once, -1: none), its
// guests' included.
int NextTimeout(const Impl& c) {
  if (!c.ended.empty()) return 0;
  std::optional<Clock::time_point> next;
  const auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& t : c.resume_timers) consider(t.first);
  if (!c.session_dead && KeepalivesOn(c)) consider(c.keepalive_due);
  for (const Relay* r : c.opening)
    if (const auto* stream = std::get_if<Relay::Stream>(&r->part); stream != nullptr && stream->open_deadline)
      consider(*stream->open_deadline);
  int timeout = -1;
  if (next) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    timeout = static_cast<int>(std::max<long long>(0, wait + 1));
  }
  for (const auto& guest : c.guests) {
    const int t = NextTimeout(*guest);
    if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
  }
  return timeout;
}

// Handles what epoll reported; true when the session's socket is ready.
bool Dispatch(Impl& c, const epoll_event* events, int n) {
  bool session_ready = false;
  for (int i = 0; i < n; ++i) {
    Watch* w = static_cast<Watch*>(events[i].data.ptr);
    const std::uint32_t e = events[i].events;
    switch (w->type) {
      case Watch::Type::kWake: {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(c.wake_fd, &count, sizeof(count));
        break;
      }
      case Watch::Type::kSession:
        session_ready = true;
        break;
      case Watch::Type::kGuest:
        static_cast<GuestWatch*>(w)->guest->guest_ready = true;
        break;
      case Watch::Type::kListener: {
        auto* l = static_cast<LocalListener*>(w);
        if (c.local_listeners.contains(l->id)) AcceptConnections(c, *l);
        break;
      }
      case Watch::Type::kRelay: {
        auto* r = static_cast<Relay*>(w);
        if (r->phase == Relay::Phase::kConnecting) {
          ConnectFinished(c, *r);
          break;
        }
        if (r->phase != Relay::Phase::kRelaying) break;
        if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) DrainToLocal(c, *r);
        if (r->phase == Relay::Phase::kRelaying && (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !r->waiting_window)
          SocketReadable(c, *r);
        break;
      }
    }
  }
  return session_ready;
}

void Shutdown(Impl& c);

void RunGuests(Impl& c);

// One turn of a guest's loop, without waiting; false once it is asked to
// stop. It ends as the loop of a connection with a thread of its own does
// before it waits: with the work that follows what libssh processed
// (resuming paused relays, closing ended ones) and the session's interest
// brought up to date. Work handed over is taken after the wake-up is read,
// so work handed over later wakes the host again.
bool GuestTurn(Impl& g) {
  g.guest_ready = false;
  epoll_event events[256];
  const int n = ::epoll_wait(g.epoll_fd, events, 256, 0);
  if (Dispatch(g, events, n)) PumpSession(g);
  if (!RunCommands(g)) return false;
  Service(g);
  RunGuests(g);
  UpdateSessionInterest(g);
  return true;
}

void EndGuest(Impl& c, std::size_t index) {
  std::shared_ptr<Impl> guest = c.guests[index];
  c.guests.erase(c.guests.begin() + static_cast<std::ptrdiff_t>(index));
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, guest->epoll_fd, nullptr);
  Shutdown(*guest);
  guest->finished.set_value();
}

// Guests take their turn before the host waits, so what they wrote towards
// the jump host is read by the host's relay in one piece.
void RunGuests(Impl& c) {
  for (std::size_t i = 0; i < c.guests.size();) {
    Impl& g = *c.guests[i];
    if ((g.guest_ready || NextTimeout(g) == 0) && !GuestTurn(g)) {
      EndGuest(c, i);
      continue;
    }
    ++i;
  }
}

void Shutdown(Impl& c) {
  while (!c.guests.empty()) EndGuest(c, 0);
  {
    std::lock_guard lock(c.mutex);
    c.accepting_commands = false;
  }
  // Work handed over before the loop stopped still gets its answer.
  RunCommands(c);
  for (auto& [id, l] : c.local_listeners) ::close(l->fd);
  c.local_listeners.clear();
  c.remote_listeners.clear();
  for (auto& [ptr, relay] : c.relays) {
    Relay& r = *relay;
    if (r.phase == Relay::Phase::kRelaying) {
      r.channel_eof = true;
      r.channel_buffered = 0;
      r.to_local.clear();
      ChannelDrained(c, r);
    } else {
      End(c, r, false, ClosedText(c));
    }
  }
  FinishEnded(c);
  const bool was_dead = c.session_dead;
  c.session_dead = true;
  c.alive = false;
  PollGlobalRequests(c);
  if (c.event != nullptr) {
    ssh_event_remove_session(c.event, c.session);
    ssh_event_free(c.event);
    c.event = nullptr;
  }
  if (!was_dead) ssh_disconnect(c.session);
  ssh_free(c.session);
  c.session = nullptr;
  ::close(c.socket_fd);
  c.socket_fd = -1;
  ::close(c.epoll_fd);
  c.epoll_fd = -1;
  {
    std::lock_guard lock(c.mutex);
    ::close(c.wake_fd);
    c.wake_fd = -1;
  }
  c.ended_queue.Close();
}

}  // namespace

// ---- Impl: setting the loop up and running it

Client::Impl::~Impl() {
  // A loop that never ran (a guest its host refused) leaves these behind.
  if (event != nullptr) {
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
  if (epoll_fd >= 0) ::close(epoll_fd);
  if (wake_fd >= 0) ::close(wake_fd);
  if (session != nullptr) ssh_free(session);
  if (socket_fd >= 0) ::close(socket_fd);
}

void Client::Impl::Prepare() {
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ssh_set_blocking(session, 0);
  ssh_set_message_callback(session, OnMessage, this);
  ssh_set_counters(session, nullptr, &received);
  last_heard = Clock::now();
  keepalive_due = last_heard + settings.keepalive_interval;
  event = ssh_event_new();
  ssh_event_add_session(event, session);
  session_fd = ssh_get_fd(session);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_watch;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
  ev.events = EPOLLIN;
  ev.data.ptr = &session_watch;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, session_fd, &ev);
  session_events = EPOLLIN;
}

void Client::Impl::Start() {
  Prepare();
  alive = true;
  thread = std::thread([this] { Run(); });
}

void Client::Impl::Run() {
  Impl& c = *this;
  loop_id = std::this_thread::get_id();
  epoll_event events[256];
  // Anything libssh already read during the handshake is processed first.
  PumpSession(c);
  while (RunCommands(c)) {
    Service(c);
    RunGuests(c);
    UpdateSessionInterest(c);
    const int n = ::epoll_wait(c.epoll_fd, events, 256, NextTimeout(c));
    if (Dispatch(c, events, n)) PumpSession(c);
  }
  Shutdown(c);
}

// ---- adopting a guest

base::Status Adopt(Impl& host, std::shared_ptr<Impl> guest) {
  guest->Prepare();
  guest->hosted = true;
  guest->host_loop = &host;
  guest->guest_watch.guest = guest.get();
  return CallOnLoop<void>(host, [&host, guest]() -> base::Status {
    if (ShuttingDown(host)) return base::Fail(ClosedText(host));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watch*>(&guest->guest_watch);
    if (::epoll_ctl(host.epoll_fd, EPOLL_CTL_ADD, guest->epoll_fd, &ev) != 0)
      return base::Fail(base::Error::Wrap("watch connection", base::FromErrno(errno)));
    guest->loop_id = std::this_thread::get_id();
    guest->alive = true;
    // Anything libssh already read during the handshake is processed first.
    PumpSession(*guest);
    guest->guest_ready = true;
    host.guests.push_back(guest);
    return {};
  });
}

}  // namespace brovik::ssh
