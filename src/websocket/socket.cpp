// The Phoenix Channels client: connection keeper, heartbeat, outgoing
// queue, reply pairing, channel states and the automatic rejoin.
#include "websocket/socket.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>

#include "config/config.hpp"
#include "utils/log.hpp"
#include "websocket/callbacks.hpp"
#include "websocket/socket_core.hpp"

namespace brovik::websocket {
namespace detail {
namespace {

namespace asio = boost::asio;

// Error texts handed back to callers of Join and Push.
constexpr std::string_view kNotConnected = "cannot Send when not connected or connecting";
constexpr std::string_view kClosing = "cannot Send when closing connection";
constexpr std::string_view kRemoved = "channel removed, create a new Channel";

// n counts from 1 and anything beyond the table reuses its last entry. With {1s, 2s, 5s}, n=1
// gives 1s, n=3 gives 5s and n=7 gives 5s; n=0 gives the first entry and an empty table gives
// zero.
SocketSettings::Duration Pick(const std::vector<SocketSettings::Duration>& table, std::uint64_t n) {
  if (table.empty()) return SocketSettings::Duration(0);
  const std::size_t i = n == 0 ? 0 : std::min<std::uint64_t>(n, table.size()) - 1;
  return table[i];
}

// Each task goes to its own callback thread, so callbacks never run on the I/O thread or under mu.
// The vector is cleared afterwards.
void RunAll(std::vector<Task>& tasks) {
  for (auto& t : tasks) RunCallback(std::move(t));
  tasks.clear();
}

}  // namespace

SocketCore::SocketCore(std::string url_in, SocketSettings settings_in)
    : url(std::move(url_in)), settings(std::move(settings_in)) {}

// Disconnect returns at once if it already ran.
SocketCore::~SocketCore() { Disconnect(); }

// ---------------------------------------------------------------- any thread

base::Status SocketCore::Connect() {
  {
    std::lock_guard lock(mu);
    // Only the first call may start the I/O thread; later calls fail.
    if (connect_called) return base::Fail("connect was already called");
    connect_called = true;
    state = ConnState::kConnecting;
    // The core holds a strong reference to itself while the I/O thread runs; Disconnect releases
    // it.
    self = shared_from_this();
  }
  // The work guard keeps io.run from returning while no handler is queued.
  work.emplace(io.get_executor());
  thread = std::thread([this] { io.run(); });
  // Connect returns before dialing ends. Dial failures reach OnError callbacks rather than the
  // caller, and the state is already kConnecting, so pushes can queue before the socket opens.
  asio::post(io, [this] { StartDial(); });
  return {};
}

void SocketCore::Disconnect() {
  // Channels are moved here so that their teardown finishes after mu is released.
  std::map<std::string, std::shared_ptr<ChannelCore>, std::less<>> dropped;
  std::shared_ptr<SocketCore> keep;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    state = ConnState::kClosed;
    // Queued frames are discarded. Marking channels removed makes later Join and Push fail with
    // kRemoved.
    outbox.clear();
    for (auto& [topic, ch] : channels) ch->removed = true;
    // Keeps the core alive until this function returns, even once self is cleared.
    keep = std::move(self);
  }
  // Senders blocked in WaitForRoomLocked wake, see stopped and fail.
  room.notify_all();
  // The thread is joinable only after Connect, so a socket that never connected skips the I/O
  // teardown.
  if (thread.joinable()) {
    // The connection and timers are only used on the I/O thread, so they are torn down there.
    asio::post(io, [this] {
      if (conn) conn->Abort();
      conn.reset();
      heartbeat_timer.cancel();
      redial_timer.cancel();
      close_timer.cancel();
      reply_timer.cancel();
      std::lock_guard lock(mu);
      reply_deadlines.clear();
      for (auto& [topic, ch] : channels) ch->rejoin_timer.reset();
      // Whatever is still under way (a dial waiting for its time-out) is
      // abandoned rather than awaited.
      io.stop();
    });
    // Dropping the work guard lets io.run return once the posted teardown has stopped it.
    work.reset();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // cannot happen through the public face; be safe
    } else {
      thread.join();
    }
  }
  {
    std::lock_guard lock(mu);
    dropped.swap(channels);
    for (auto& [topic, ch] : dropped) {
      // Break the channel <-> socket and push <-> channel cycles.
      for (auto& [ref, push] : ch->pending) push->channel.reset();
      ch->pending.clear();
      if (ch->join_push) ch->join_push->channel.reset();
      ch->join_push.reset();
      ch->bindings.clear();
    }
  }
  // Handles to these channels now find no socket, so Join and Push fail with kRemoved and GetState
  // reports kClosed.
  for (auto& [topic, ch] : dropped) ch->socket.reset();
}

// One ChannelCore per topic. After Disconnect, each call gives a fresh channel that is already
// removed and is not stored.
std::shared_ptr<ChannelCore> SocketCore::GetChannel(std::string_view topic) {
  std::lock_guard lock(mu);
  auto it = channels.find(topic);
  if (it != channels.end()) return it->second;
  auto ch = std::make_shared<ChannelCore>();
  ch->socket = shared_from_this();
  ch->topic = std::string(topic);
  // The replace handler turns invalid UTF-8 in the topic into U+FFFD instead of throwing.
  ch->topic_json = Json(ch->topic).dump(-1, ' ', false, Json::error_handler_t::replace);
  ch->removed = stopped;
  if (!stopped) channels.emplace(ch->topic, ch);
  return ch;
}

// Blocks while the outbox is at capacity. Queueing is allowed in kConnecting and kOpen; kClosing,
// kClosed and a stopped socket fail.
base::Status SocketCore::WaitForRoomLocked(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    const ConnState st = state.load();
    if (stopped || st == ConnState::kClosed) return base::Fail(std::string(kNotConnected));
    if (st == ConnState::kClosing) return base::Fail(std::string(kClosing));
    if (outbox.size() < settings.send_queue_capacity) return {};
    // KickWriter notifies after taking a frame, and state changes notify all waiters.
    room.wait(lock);
  }
}

void SocketCore::EnqueueLocked(std::string frame) { outbox.push_back(std::move(frame)); }

void SocketCore::Kick() {
  // Coalesces kicks, so many pushes between two I/O turns post a single handler.
  if (kick_posted.exchange(true)) return;
  asio::post(io, [this] {
    // Cleared before the work, so a push arriving during KickWriter posts another kick.
    kick_posted = false;
    KickWriter();
    // Arms the timer for the deadline the new push just added.
    ArmReplyTimer();
  });
}

// The deadline records the push's generation, so it goes stale once the push settles or is resent.
void SocketCore::AwaitReplyLocked(const std::shared_ptr<PushCore>& push) {
  reply_deadlines.push_back(
      ReplyDeadline{std::chrono::steady_clock::now() + settings.reply_timeout, push, push->generation});
}

// Replies mostly come in the order of their pushes, so settled deadlines
// leave from the front and the queue stays short.
void SocketCore::DropSettledDeadlinesLocked() {
  while (!reply_deadlines.empty()) {
    const ReplyDeadline& d = reply_deadlines.front();
    auto push = d.push.lock();
    // Stops at the first live deadline; settled ones behind it stay until they reach the front.
    if (push && !push->settled && push->generation == d.generation) return;
    reply_deadlines.pop_front();
  }
}

// The join push object is reused. Each send gives it a new ref and generation, so a late reply to
// an old ref finds no pending entry and the old deadline is ignored.
std::shared_ptr<PushCore> SocketCore::SendJoinLocked(const std::shared_ptr<ChannelCore>& ch) {
  if (!ch->join_push) {
    ch->join_push = std::make_shared<PushCore>();
    ch->join_push->channel = ch;
    ch->join_push->event = "phx_join";
  }
  auto& push = ch->join_push;
  // Drops the previous attempt's pending entry before the ref changes.
  if (ch->join_ref) ch->pending.erase(push->ref);
  push->ref = NextRef();
  ++push->generation;
  push->settled = false;
  push->status.clear();
  push->response = nullptr;
  ch->join_ref = push->ref;
  ch->state = Channel::State::kJoining;
  ch->pending[push->ref] = push;
  AwaitReplyLocked(push);
  const std::string ref = std::to_string(push->ref);
  // A join frame carries its own ref as both join_ref and ref, and a null payload.
  EnqueueLocked(AssembleFrame(ref, ref, ch->topic_json, "\"phx_join\"", "null"));
  return push;
}

base::Result<std::shared_ptr<PushCore>> SocketCore::Join(const std::shared_ptr<ChannelCore>& ch) {
  std::shared_ptr<PushCore> push;
  {
    std::unique_lock lock(mu);
    if (ch->removed) return base::Fail(std::string(kRemoved));
    if (ch->state == Channel::State::kJoined) return base::Fail("already joined");
    if (ch->state == Channel::State::kJoining) return base::Fail("join already in progress");
    if (!connect_called || stopped) return base::Fail("cannot join before connecting the socket");
    // The wait can release the lock, so removal and join state are checked again afterwards.
    if (auto st = WaitForRoomLocked(lock); !st) return base::Fail(st.error());
    if (ch->removed) return base::Fail(std::string(kRemoved));
    if (ch->state == Channel::State::kJoining || ch->state == Channel::State::kJoined)
      return base::Fail("join already in progress");
    // After this, Push is allowed and a lost connection leads to a rejoin.
    ch->join_called = true;
    push = SendJoinLocked(ch);
  }
  // The kick is posted after the lock is released.
  Kick();
  return push;
}

base::Result<std::shared_ptr<PushCore>> SocketCore::Push(const std::shared_ptr<ChannelCore>& ch,
                                                         std::string_view event,
                                                         const Json& payload) {
  // The payload is written outside the lock; the reference is taken with the
  // lock held so that frames leave in the order of their references.
  auto event_json = WriteJson(Json(event));
  // Encoding failures, such as text that is not UTF-8, are returned before any ref is taken or
  // anything is queued.
  if (!event_json) return base::Fail(event_json.error());
  auto payload_json = WriteJson(payload);
  if (!payload_json) return base::Fail(payload_json.error());
  auto push = std::make_shared<PushCore>();
  push->channel = ch;
  push->event = std::string(event);
  {
    std::unique_lock lock(mu);
    if (ch->removed) return base::Fail(std::string(kRemoved));
    // Pushes are allowed once Join is called, before its reply, and carry the current join ref.
    if (!ch->join_called) return base::Fail("cannot push before calling Join");
    if (auto st = WaitForRoomLocked(lock); !st) return base::Fail(st.error());
    if (ch->removed) return base::Fail(std::string(kRemoved));
    push->ref = NextRef();
    // Ordinary pushes are never resent, so their generation stays 1 until they settle.
    push->generation = 1;
    ch->pending[push->ref] = push;
    AwaitReplyLocked(push);
    const std::string join_ref = ch->join_ref ? std::to_string(*ch->join_ref) : std::string();
    EnqueueLocked(AssembleFrame(join_ref, std::to_string(push->ref), ch->topic_json, *event_json,
                                *payload_json));
  }
  Kick();
  return push;
}

std::uint64_t SocketCore::Receive(const std::shared_ptr<PushCore>& push, std::string_view status,
                                  Callback callback) {
  // Hook ids come from the same counter as refs.
  const std::uint64_t id = NextRef();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu);
    push->hooks.push_back(Hook{id, std::string(status), callback, nullptr});
    if (push->settled && push->status == status) {
      // The response is copied so the task can read it without the lock. A push that has already
      // settled with this status calls back at once, and the hook is still stored.
      auto response = std::make_shared<const Json>(push->response);
      tasks.push_back([callback, response] { callback(*response); });
    }
  }
  RunAll(tasks);
  return id;
}

// ---------------------------------------------------------------- I/O thread

void SocketCore::StartDial() {
  if (stopped) return;
  // The target is parsed once and kept for later dials.
  if (!target) {
    auto t = ParseTarget(url);
    // A bad URL is handled like any dial failure: it is reported and tried again after a delay.
    if (!t) return OnDialFailed(t.error());
    target = std::move(*t);
  }
  // The proxy is looked up again for each attempt.
  auto proxy = ProxyFor(*target);
  if (!proxy) return OnDialFailed(proxy.error());
  AsyncDial(io, *target, std::move(*proxy), settings.handshake_timeout,
            [this](base::Result<std::shared_ptr<Conn>> result) {
              if (stopped) {
                // A connection that completes after Disconnect is aborted at once.
                if (result) (*result)->Abort();
                return;
              }
              if (result) {
                OnOpened(std::move(*result));
              } else {
                OnDialFailed(result.error());
              }
            });
}

// Returns false once stopped, and callers then do nothing further.
bool SocketCore::ReportFailure(const base::Error& error) {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu);
    if (stopped) return false;
    for (auto& [id, cb] : on_error) tasks.push_back([cb, error] { cb(error); });
    // all_states: every channel whose Join was called, whatever its state, is set to errored and
    // its phx_error bindings run.
    FailChannelsLocked(/*all_states=*/true, tasks);
  }
  RunAll(tasks);
  return true;
}

void SocketCore::OnDialFailed(const base::Error& error) {
  if (!ReportFailure(error)) return;
  // failed_attempts picks the delay: the first failure waits the first reconnect delay, the second
  // failure the second, and so on.
  ++failed_attempts;
  redial_timer.expires_after(Pick(settings.reconnect_delays, failed_attempts));
  redial_timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) StartDial();
  });
}

void SocketCore::OnOpened(std::shared_ptr<Conn> c) {
  conn = std::move(c);
  writing = false;
  read_buffer.clear();
  // Per-connection state is reset, so no heartbeat from an earlier connection counts as
  // unanswered.
  pending_heartbeat.reset();
  std::vector<Task> tasks;
  std::vector<std::shared_ptr<ChannelCore>> rejoin;
  {
    std::lock_guard lock(mu);
    state = ConnState::kOpen;
    for (auto& [id, cb] : on_open) tasks.push_back(cb);
    for (auto& [topic, ch] : channels) {
      // Rejoin delays start again from the first entry on each new connection.
      ch->rejoins = 0;
      CancelRejoinLocked(*ch);
      // Only errored channels that had called Join are rejoined; channels closed by the server
      // stay closed.
      if (ch->state == Channel::State::kErrored && ch->join_called) rejoin.push_back(ch);
    }
  }
  // Waiting senders may be blocked on capacity; they recheck now that the state is open.
  room.notify_all();
  ScheduleHeartbeat();
  StartRead(conn);
  // Open callbacks are handed to their threads before the rejoins are queued.
  RunAll(tasks);
  for (auto& ch : rejoin) Rejoin(ch);
  // Writes frames queued while connecting, rejoins included.
  KickWriter();
}

void SocketCore::StartRead(std::shared_ptr<Conn> c) {
  c->AsyncRead(read_buffer, [this, c](boost::beast::error_code ec, bool text) {
    // Reads belonging to a replaced or aborted connection are ignored.
    if (stopped || c != conn) return;
    if (state == ConnState::kClosing) return;  // our own close; the closer carries on
    if (ec) {
      // When the peer closes the connection, the error text is its close reason rather than the
      // generic error message.
      if (ec == boost::beast::websocket::error::closed) return OnConnectionFailed(base::Error(c->CloseText()));
      return OnConnectionFailed(base::Error(ec.message()));
    }
    if (!text) {
      read_buffer.clear();
      // Only text frames are spoken here; 2 is the binary frame type.
      return OnConnectionFailed(base::Error("Got unsupported websocket message type 2"));
    }
    // One frame is handled before the next read is started, so frames are processed in arrival
    // order.
    const auto data = read_buffer.cdata();
    HandleFrame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    read_buffer.clear();
    StartRead(c);
  });
}

void SocketCore::OnConnectionFailed(const base::Error& error) {
  if (!ReportFailure(error)) return;
  RequestReconnect();
}

void SocketCore::RequestReconnect() {
  // Does nothing without a connection, or when a close is already under way.
  if (!conn || state == ConnState::kClosing) return;
  {
    std::lock_guard lock(mu);
    // kClosing makes new sends fail with kClosing and stops reads and writes from reporting
    // errors.
    state = ConnState::kClosing;
  }
  room.notify_all();
  heartbeat_timer.cancel();
  pending_heartbeat.reset();
  auto c = conn;
  // If the close handshake outlasts close_wait, the timer aborts the connection and the close
  // handler still runs.
  close_timer.expires_after(settings.close_wait);
  close_timer.async_wait([c](boost::system::error_code ec) {
    if (!ec) c->Abort();
  });
  c->AsyncClose([this, c](boost::beast::error_code) {
    close_timer.cancel();
    // The connection is aborted whatever the close result, then the socket reconnects.
    c->Abort();
    FinishReconnect(c);
  });
}

void SocketCore::FinishReconnect(const std::shared_ptr<Conn>& c) {
  if (stopped || c != conn) return;
  conn.reset();
  writing = false;
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu);
    state = ConnState::kConnecting;
    for (auto& [id, cb] : on_close) tasks.push_back(cb);
    // Only joined or joining channels are errored here. After OnConnectionFailed they were all
    // errored already, so this mostly matters after a missed heartbeat.
    FailChannelsLocked(/*all_states=*/false, tasks);
  }
  room.notify_all();
  RunAll(tasks);
  // Redials immediately without a delay, and failed_attempts is left unchanged.
  StartDial();  // at once after a requested reconnect
}

void SocketCore::KickWriter() {
  // One write at a time; writes wait while the connection is not open.
  if (writing || !conn || state != ConnState::kOpen) return;
  // The frame lives in a shared pointer so it outlasts the asynchronous write.
  auto frame = std::make_shared<std::string>();
  {
    std::lock_guard lock(mu);
    if (outbox.empty()) return;
    *frame = std::move(outbox.front());
    outbox.pop_front();
  }
  // One outbox slot is free, so one blocked sender can proceed.
  room.notify_one();
  writing = true;
  auto c = conn;
  c->AsyncWrite(*frame, [this, c, frame](boost::beast::error_code ec) {
    if (stopped || c != conn) return;
    writing = false;
    if (ec) {
      // Write errors during a close are ignored; the closer finishes the reconnect.
      if (state == ConnState::kOpen) OnConnectionFailed(base::Error(ec.message()));
      return;
    }
    // Chains to the next queued frame.
    KickWriter();
  });
}

void SocketCore::ScheduleHeartbeat() {
  heartbeat_timer.expires_after(settings.heartbeat_interval);
  heartbeat_timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) HeartbeatDue();
  });
}

void SocketCore::HeartbeatDue() {
  if (stopped) return;
  // While not open, only the timer is rearmed and no heartbeat is sent.
  if (state != ConnState::kOpen) return ScheduleHeartbeat();
  // A heartbeat still unanswered one interval after it was sent means the connection is treated as
  // lost.
  if (pending_heartbeat) {
    // The last heartbeat went unanswered: the connection is gone.
    pending_heartbeat.reset();
    return RequestReconnect();
  }
  {
    std::lock_guard lock(mu);
    const std::uint64_t ref = NextRef();
    // Heartbeats go to topic "phoenix" with no join ref and a null payload.
    EnqueueLocked(AssembleFrame("", std::to_string(ref), "\"phoenix\"", "\"heartbeat\"", "null"));
    pending_heartbeat = ref;
  }
  ScheduleHeartbeat();
  KickWriter();
}

void SocketCore::HandleFrame(std::string_view text) {
  auto frame = DecodeFrame(text);
  // Undecodable frames are dropped silently.
  if (!frame) return;
  // A heartbeat reply is matched by ref alone; its payload is not read.
  if (frame->topic == "phoenix" && pending_heartbeat && frame->ref == pending_heartbeat) {
    pending_heartbeat.reset();
    ScheduleHeartbeat();  // a reply restarts the wait
    return;
  }
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu);
    auto it = channels.find(frame->topic);
    // Frames for topics with no channel are dropped.
    if (it == channels.end()) return;
    const std::shared_ptr<ChannelCore> ch = it->second;
    // A frame with a join ref from an earlier join is dropped; frames with no join ref pass.
    if (frame->join_ref && frame->join_ref != ch->join_ref) return;  // stale
    auto payload = std::make_shared<const Json>(std::move(frame->payload));

    if (frame->event == "phx_reply") {
      // Replies are matched by ref among the channel's pending pushes. Unknown refs settle nothing
      // but still reach bindings.
      auto p = frame->ref ? ch->pending.find(*frame->ref) : ch->pending.end();
      if (p != ch->pending.end()) {
        auto push = p->second;
        const Json& env = *payload;
        if (env.is_object() && env.contains("status") && env["status"].is_string()) {
          const std::string status = env["status"].get<std::string>();
          Json response = env.contains("response") ? env["response"] : Json();
          // A join reply changes the channel state only while the channel is joining; statuses
          // other than "ok" and "error" leave the state as it is.
          if (push == ch->join_push && ch->state == Channel::State::kJoining) {
            if (status == "ok") {
              ch->state = Channel::State::kJoined;
              ch->rejoins = 0;
            } else if (status == "error") {
              ch->state = Channel::State::kErrored;
              // An error reply schedules a rejoin after the next rejoin delay.
              ScheduleRejoinLocked(ch);
            }
          }
          // The push settles, and its hooks for this status are queued.
          SettleLocked(push, status, std::move(response), tasks);
        } else {
          // Not a reply envelope: the timer stops, no callback runs.
          SettleLocked(push, std::string(), nullptr, tasks);
        }
      }
    } else if (frame->event == "phx_error") {
      if (ch->join_push && !ch->join_push->settled && ch->state == Channel::State::kJoining) {
        // The join in flight is void; the rejoin sends a new one.
        ch->pending.erase(ch->join_push->ref);
        ch->join_push->settled = true;
        // Raising the generation voids the deadline of the abandoned join.
        ++ch->join_push->generation;
      }
      ch->state = Channel::State::kErrored;
      ScheduleRejoinLocked(ch);
    } else if (frame->event == "phx_close") {
      ch->state = Channel::State::kClosed;
      ch->rejoins = 0;
      CancelRejoinLocked(*ch);
    }
    // Bindings see every event on the topic, including replies and phx_error.
    CollectBindingsLocked(*ch, frame->event, payload, tasks);
  }
  RunAll(tasks);
}

void SocketCore::SettleLocked(const std::shared_ptr<PushCore>& push, std::string status,
                              Json response, std::vector<Task>& tasks) {
  // channel is null once Disconnect has broken the cycle.
  if (push->channel) push->channel->pending.erase(push->ref);
  push->settled = true;
  ++push->generation;
  // Can drop this push's own deadline if it is at the front.
  DropSettledDeadlinesLocked();
  push->status = std::move(status);
  push->response = std::move(response);
  auto shared = std::make_shared<const Json>(push->response);
  for (const Hook& h : push->hooks)
    if (h.key == push->status) tasks.push_back([cb = h.callback, shared] { cb(*shared); });
}

void SocketCore::CollectBindingsLocked(const ChannelCore& ch, std::string_view event,
                                       const std::shared_ptr<const Json>& payload,
                                       std::vector<Task>& tasks) {
  for (const Hook& b : ch.bindings) {
    if (b.key != event) continue;
    // Frames are handled one at a time, so lanes take them in arrival order.
    if (b.lane) b.lane->Post([cb = b.callback, payload] { cb(*payload); });
    else tasks.push_back([cb = b.callback, payload] { cb(*payload); });
  }
}

void SocketCore::FailChannelsLocked(bool all_states, std::vector<Task>& tasks) {
  // phx_error bindings receive a null payload when the socket itself fails.
  static const auto kNothing = std::make_shared<const Json>();
  for (auto& [topic, ch] : channels) {
    if (!ch->join_called) continue;  // never joined: nothing to rejoin
    const bool live = ch->state == Channel::State::kJoined || ch->state == Channel::State::kJoining;
    if (!all_states && !live) continue;
    ch->state = Channel::State::kErrored;
    // The rejoin count is reset and any pending rejoin is cancelled; OnOpened rejoins these
    // channels.
    ch->rejoins = 0;
    CancelRejoinLocked(*ch);
    CollectBindingsLocked(*ch, "phx_error", kNothing, tasks);
  }
}

void SocketCore::ArmReplyTimer() {
  // Every deadline is now plus the same reply_timeout, so the front deadline is the earliest.
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mu);
    DropSettledDeadlinesLocked();
    if (stopped || reply_deadlines.empty()) return;
    due = reply_deadlines.front().due;
  }
  // Deadlines only ever come later, so an armed timer is never too late.
  if (reply_timer_due) return;
  // Remembers that a wait is armed so later calls do not rearm it.
  reply_timer_due = due;
  reply_timer.expires_at(due);
  reply_timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) OnReplyTimer();
  });
}

void SocketCore::OnReplyTimer() {
  // Cleared first, so the ArmReplyTimer call at the end can arm a new wait.
  reply_timer_due.reset();
  std::vector<Task> tasks;
  bool kick = false;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    const auto now = std::chrono::steady_clock::now();
    while (!reply_deadlines.empty() && reply_deadlines.front().due <= now) {
      const ReplyDeadline d = std::move(reply_deadlines.front());
      reply_deadlines.pop_front();
      auto push = d.push.lock();
      // Deadlines of settled, resent or dropped pushes, or pushes detached from their channel, are
      // skipped.
      if (!push || push->settled || push->generation != d.generation || !push->channel) continue;
      auto ch = push->channel;
      // A join that times out sends phx_leave with no join ref and schedules a rejoin. Every
      // expired push, join or not, settles with status "timeout".
      if (push == ch->join_push && ch->state == Channel::State::kJoining) {
        ch->state = Channel::State::kErrored;
        EnqueueLocked(AssembleFrame("", std::to_string(NextRef()), ch->topic_json, "\"phx_leave\"", "null"));
        kick = true;
        ScheduleRejoinLocked(ch);
      }
      SettleLocked(push, "timeout", nullptr, tasks);
    }
  }
  RunAll(tasks);
  if (kick) KickWriter();
  // Arms the timer for the next live deadline, if any.
  ArmReplyTimer();
}

void SocketCore::ScheduleRejoinLocked(const std::shared_ptr<ChannelCore>& ch) {
  // rejoins picks the delay: the second rejoin in a row uses the second rejoin delay.
  ++ch->rejoins;
  if (!ch->rejoin_timer) ch->rejoin_timer = std::make_unique<asio::steady_timer>(io);
  // The timer is reused per channel, and expires_after cancels any wait still pending on it.
  ch->rejoin_timer->expires_after(Pick(settings.rejoin_delays, static_cast<std::uint64_t>(ch->rejoins)));
  // The handler holds the channel, so it stays alive until the timer fires or is cancelled.
  ch->rejoin_timer->async_wait([this, ch](boost::system::error_code ec) {
    if (!ec) Rejoin(ch);
  });
}

void SocketCore::CancelRejoinLocked(ChannelCore& ch) {
  if (ch.rejoin_timer) ch.rejoin_timer->cancel();
}

void SocketCore::Rejoin(const std::shared_ptr<ChannelCore>& ch) {
  {
    std::lock_guard lock(mu);
    // Only an errored channel on an open connection is rejoined. Otherwise OnOpened does it, or
    // the channel was removed or already recovered.
    if (stopped || ch->removed || ch->state != Channel::State::kErrored ||
        state != ConnState::kOpen)
      return;
    SendJoinLocked(ch);
  }
  ArmReplyTimer();
  KickWriter();
}

}  // namespace detail

// ---------------------------------------------------------------- handles

std::uint64_t PushHandle::Receive(std::string_view status, Callback callback) const {
  // Returns 0 without registering when there is no push or the socket is gone.
  if (!core_) return 0;
  const auto& ch = core_->channel;
  if (!ch || !ch->socket) return 0;
  return ch->socket->Receive(core_, status, std::move(callback));
}

std::string PushHandle::Ref() const {
  if (!core_ || !core_->channel || !core_->channel->socket) return {};
  // The ref is read under mu because a rejoin changes the join push's ref.
  std::lock_guard lock(core_->channel->socket->mu);
  return std::to_string(core_->ref);
}

const std::string& Channel::Topic() const { return core_->topic; }

Channel::State Channel::GetState() const {
  // Disconnect clears the socket, and such a channel reports kClosed.
  if (!core_->socket) return State::kClosed;
  std::lock_guard lock(core_->socket->mu);
  return core_->state;
}

base::Result<PushHandle> Channel::Join() const {
  auto socket = core_ ? core_->socket : nullptr;
  // A channel that was never created or was dropped by Disconnect fails as removed.
  if (!socket) return base::Fail(std::string(detail::kRemoved));
  auto push = socket->Join(core_);
  if (!push) return base::Fail(push.error());
  return PushHandle(std::move(*push));
}

base::Result<PushHandle> Channel::Push(std::string_view event, const Json& payload) const {
  auto socket = core_ ? core_->socket : nullptr;
  if (!socket) return base::Fail(std::string(detail::kRemoved));
  auto push = socket->Push(core_, event, payload);
  if (!push) return base::Fail(push.error());
  return PushHandle(std::move(*push));
}

std::uint64_t Channel::On(std::string_view event, Callback callback) const {
  auto socket = core_ ? core_->socket : nullptr;
  if (!socket) return 0;
  // Each binding gets its own lane, so its events arrive one after another in frame order.
  const std::uint64_t id = socket->NextRef();
  std::lock_guard lock(socket->mu);
  core_->bindings.push_back(
      detail::Hook{id, std::string(event), std::move(callback), std::make_shared<detail::CallbackLane>()});
  return id;
}

void Channel::Off(std::uint64_t registration) const {
  auto socket = core_ ? core_->socket : nullptr;
  if (!socket) return;
  std::lock_guard lock(socket->mu);
  // Events already posted to the binding's lane still run.
  std::erase_if(core_->bindings, [&](const detail::Hook& h) { return h.id == registration; });
}

Socket Socket::Create(std::string url, SocketSettings settings) {
  Socket s;
  s.core_ = std::make_shared<detail::SocketCore>(std::move(url), std::move(settings));
  return s;
}

base::Status Socket::Connect() const { return core_->Connect(); }

void Socket::Disconnect() const { core_->Disconnect(); }

Channel Socket::GetChannel(std::string_view topic) const { return Channel(core_->GetChannel(topic)); }

std::uint64_t Socket::OnOpen(std::function<void()> callback) const {
  const std::uint64_t id = core_->NextRef();
  std::lock_guard lock(core_->mu);
  // Open callbacks run on every open, reconnects included.
  core_->on_open.emplace_back(id, std::move(callback));
  return id;
}

std::uint64_t Socket::OnClose(std::function<void()> callback) const {
  const std::uint64_t id = core_->NextRef();
  std::lock_guard lock(core_->mu);
  core_->on_close.emplace_back(id, std::move(callback));
  return id;
}

std::uint64_t Socket::OnError(ErrorCallback callback) const {
  const std::uint64_t id = core_->NextRef();
  std::lock_guard lock(core_->mu);
  core_->on_error.emplace_back(id, std::move(callback));
  return id;
}

// Reads the atomic state without taking mu.
bool Socket::IsConnected() const { return core_ && core_->state == detail::ConnState::kOpen; }

base::Result<Socket> ConnectWebsocketTo(std::string_view endpoint, std::string_view api_key,
                                        const SocketSettings& settings) {
  // The endpoint only, before the query: the key must never reach the log.
  auto url = detail::BuildSocketURL(endpoint, api_key,
                                    [&] { utils::Logf("Connecting to {}\n", endpoint); });
  if (!url) return base::Fail(url.error());
  Socket socket = Socket::Create(std::move(*url), settings);
  // Succeeds once dialing has started; later connection failures go to OnError callbacks.
  if (auto st = socket.Connect(); !st) return base::Fail(st.error());
  return socket;
}

base::Result<Socket> ConnectWebsocket(std::string_view api_key) {
  // Uses the configured host and default settings.
  return ConnectWebsocketTo(config::WebSocketHost(), api_key, SocketSettings{});
}

}  // namespace brovik::websocket
