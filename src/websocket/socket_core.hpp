// Inside the socket: the state behind the Socket, Channel and PushHandle
// handles. One mutex per socket guards all of it; the connection itself
// (dial, read, write, timers) lives on the socket's I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "websocket/callbacks.hpp"
#include "websocket/frame.hpp"
#include "websocket/socket.hpp"
#include "websocket/transport.hpp"

namespace brovik::websocket::detail {

using Task = std::function<void()>;

struct Hook {
  std::uint64_t id;
  std::string key;  // event name, or reply status
  Callback callback;
  std::shared_ptr<CallbackLane> lane;  // channel bindings: their events in order
};

struct PushCore {
  std::shared_ptr<ChannelCore> channel;
  std::string event;
  // Guarded by the socket's mutex.
  std::uint64_t ref = 0;
  std::uint64_t generation = 0;  // raised by every (re)send, to spot old timers
  bool settled = false;          // a reply or a time-out ended the current send
  std::string status;            // its status ("timeout" when none came in time)
  Json response;
  std::vector<Hook> hooks;
};

// When a push's reply is due. Every send waits the same time, so deadlines
// are taken in order and one timer serves them all.
struct ReplyDeadline {
  std::chrono::steady_clock::time_point due;
  std::weak_ptr<PushCore> push;
  std::uint64_t generation;
};

struct ChannelCore {
  std::shared_ptr<SocketCore> socket;
  std::string topic;
  std::string topic_json;
  // Guarded by the socket's mutex.
  Channel::State state = Channel::State::kClosed;
  bool join_called = false;
  bool removed = false;
  std::optional<std::uint64_t> join_ref;
  int rejoins = 0;  // automatic rejoins since the count last started again
  std::vector<Hook> bindings;
  std::shared_ptr<PushCore> join_push;
  std::map<std::uint64_t, std::shared_ptr<PushCore>> pending;  // by message reference
  // I/O thread only.
  std::unique_ptr<boost::asio::steady_timer> rejoin_timer;
};

enum class ConnState { kClosed, kConnecting, kOpen, kClosing };

struct SocketCore : std::enable_shared_from_this<SocketCore> {
  SocketCore(std::string url, SocketSettings settings);
  ~SocketCore();

  std::uint64_t NextRef() { return ++ref_counter; }

  // --- called from any thread
  base::Status Connect();
  void Disconnect();
  std::shared_ptr<ChannelCore> GetChannel(std::string_view topic);
  base::Result<std::shared_ptr<PushCore>> Join(const std::shared_ptr<ChannelCore>& channel);
  base::Result<std::shared_ptr<PushCore>> Push(const std::shared_ptr<ChannelCore>& channel,
                                               std::string_view event, const Json& payload);
  std::uint64_t Receive(const std::shared_ptr<PushCore>& push, std::string_view status,
                        Callback callback);

  // --- the I/O thread
  void StartDial();
  void OnDialFailed(const base::Error& error);
  void OnOpened(std::shared_ptr<Conn> conn);
  void StartRead(std::shared_ptr<Conn> conn);
  void HandleFrame(std::string_view text);
  void OnConnectionFailed(const base::Error& error);
  // Tells the error handlers and fails every channel; false once stopped.
  bool ReportFailure(const base::Error& error);
  void RequestReconnect();
  void FinishReconnect(const std::shared_ptr<Conn>& conn);
  void KickWriter();
  void ScheduleHeartbeat();
  void HeartbeatDue();
  void ArmReplyTimer();
  void OnReplyTimer();
  void Rejoin(const std::shared_ptr<ChannelCore>& channel);

  // --- with the mutex held
  base::Status WaitForRoomLocked(std::unique_lock<std::mutex>& lock);
  void EnqueueLocked(std::string frame);
  std::shared_ptr<PushCore> SendJoinLocked(const std::shared_ptr<ChannelCore>& channel);
  void ScheduleRejoinLocked(const std::shared_ptr<ChannelCore>& channel);
  void CancelRejoinLocked(ChannelCore& channel);
  void FailChannelsLocked(bool all_states, std::vector<Task>& tasks);
  void CollectBindingsLocked(const ChannelCore& channel, std::string_view event,
                             const std::shared_ptr<const Json>& payload, std::vector<Task>& tasks);
  void SettleLocked(const std::shared_ptr<PushCore>& push, std::string status, Json response,
                    std::vector<Task>& tasks);
  void Kick();
  void AwaitReplyLocked(const std::shared_ptr<PushCore>& push);
  void DropSettledDeadlinesLocked();

  const std::string url;
  const SocketSettings settings;

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<std::uint64_t> ref_counter{0};
  std::atomic<bool> kick_posted{false};

  std::mutex mu;
  std::condition_variable room;  // the outgoing queue has room, or the state changed
  std::atomic<ConnState> state{ConnState::kClosed};
  bool connect_called = false;
  std::atomic<bool> stopped{false};  // read by the I/O thread without the mutex
  std::deque<std::string> outbox;
  std::map<std::string, std::shared_ptr<ChannelCore>, std::less<>> channels;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> on_open, on_close;
  std::vector<std::pair<std::uint64_t, ErrorCallback>> on_error;
  std::deque<ReplyDeadline> reply_deadlines;  // in order of `due`

  // I/O thread only.
  std::optional<Target> target;
  std::shared_ptr<Conn> conn;
  bool writing = false;
  boost::beast::flat_buffer read_buffer;
  std::uint64_t failed_attempts = 0;
  std::optional<std::uint64_t> pending_heartbeat;
  boost::asio::steady_timer heartbeat_timer{io};
  boost::asio::steady_timer redial_timer{io};
  boost::asio::steady_timer close_timer{io};
  boost::asio::steady_timer reply_timer{io};
  std::optional<std::chrono::steady_clock::time_point> reply_timer_due;

  std::shared_ptr<SocketCore> self;  // keeps the socket alive while it runs
};

}  // namespace brovik::websocket::detail
