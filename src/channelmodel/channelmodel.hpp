// What the interactive models share around the service socket: opening the
// socket and joining a channel, the message kinds, the command factories,
// pushes, reply and event decoding, the quit keys and the message pump that
// moves values from a model's queue `sub` into its program. The socket
// itself knows nothing of the UI runtime; this module joins the two.
//
// Commands have the UI runtime's shape (a function run on a worker thread
// whose result, when not empty, is the next message). Callbacks and
// background tasks never touch a model: they post into `sub`, a hand-over
// queue (capacity 0), and the pump hands each value to the program.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "messages/messages.hpp"
#include "tea/tea.hpp"
#include "utils/decode.hpp"
#include "utils/log.hpp"
#include "websocket/socket.hpp"

namespace brovik::channelmodel {

using websocket::Channel;
using websocket::Json;
using Cmd = tea::Cmd;
using Sub = std::shared_ptr<base::Chan<std::any>>;

// A model's queue: capacity 0, shared by every copy of the model.
inline Sub NewSub() { return std::make_shared<base::Chan<std::any>>(0); }

struct InitConnectMsg {};

struct ChannelReady {
  channelmodel::Channel Channel;  // the channel whose join was sent
};

struct ErrMsg {
  base::Error err;
  const std::string& Text() const { return err.Text(); }
  std::string DebugString() const { return "{err:" + err.Text() + "}"; }
};

struct ChannelError {
  std::string reason;
  const std::string& Text() const { return reason; }
  std::string DebugString() const { return "{reason:" + reason + "}"; }
};

// Registers the kinds above, the runtime's key, window size and command
// messages and the spinner's tick with the message log (done by every
// factory below and by setProgram; idempotent).
void RegisterMessageKinds();

Cmd MakeErrMsg(base::Error error);
Cmd MakeChannelReadyMsg(Channel channel);
Cmd MakeInitConnectMsg();

// Decodes a generic payload into a record: exact key first, else without
// regard to letter case; unknown members ignored; absent and null members
// left empty; a member of the wrong JSON type is an error while the other
// members are still filled.
template <utils::JsonRecordType R>
base::Status ConvertResponse(const Json& payload, R& record) {
  return utils::DecodeJSONValue(payload, record);
}

// The payload's "type" when it is an object with a text "type"; else
// "unknown".
std::string EventType(const Json& payload);

// Decodes a payload into R and posts it into sub. When it does not decode,
// what on_error makes of the error goes first; the partly filled record
// follows.
template <typename R, typename OnError>
void PostDecoded(const Sub& sub, const Json& payload, OnError on_error) {
  R record{};
  if (auto status = ConvertResponse(payload, record); !status) sub->Send(std::any(on_error(status.error())));
  sub->Send(std::any(std::move(record)));
}

// The keys that quit every interactive model: q, esc and ctrl+c.
bool IsQuitKey(const tea::KeyMsg& key);

// What a model does with its channel's traffic. Each hook is optional; the
// hooks run on the socket's callback threads, so they only log and post into
// the model's queue.
struct ChannelHooks {
  std::function<void(const Json&)> joined;       // the join's "ok" (again after every rejoin)
  std::function<void(const Json&)> join_error;   // the join's "error"
  std::function<void(const Json&)> join_timeout;  // no answer to the join
  std::function<void(const Json&)> event;        // each "event" push
  std::function<void(const Json&)> error;        // each "error" push
  // Handlers of further events by name, registered in this order.
  std::vector<std::pair<std::string, std::function<void(const Json&)>>> events;
  // Errors of the socket itself (the channel client reconnects on its own).
  std::function<void(const base::Error&)> socket_error;
};

// The common first step of a model: reads the stored API key, opens the
// service socket with it (into `socket`) and joins `topic` with the hooks.
// Returns the command that yields ChannelReady once the join is sent, or
// ErrMsg with the reason.
Cmd ConnectAndJoin(websocket::Socket& socket, std::string_view topic, const ChannelHooks& hooks);

namespace detail {
// Steps shared by Push and PushWithResponse: no channel logs "No Channel";
// a null payload becomes {}; a push error becomes the command's message.
struct PushOutcome {
  websocket::PushHandle handle;
  std::any message;
};
PushOutcome PushNow(const Channel& channel, const std::string& event, Json payload);

template <typename R>
void PostReply(const Sub& sub, const Json& response) {
  PostDecoded<R>(sub, response, MakeErrMsg);
}

template <typename R>
void EnsureKind() {
  if (!messages::FindKind(typeid(R))) messages::RegisterKind<R>(std::string(R::JsonFields().name));
}
}  // namespace detail

// Fire and forget: pushes when the command runs; replies are not watched.
Cmd Push(Channel channel, std::string event, Json payload = nullptr);

template <typename T>
  requires utils::JsonRecordType<T>
Cmd Push(Channel channel, std::string event, const T& payload) {
  return Push(std::move(channel), std::move(event), Json(utils::EncodeJSONValue(payload)));
}

// Pushes and posts the reply into sub: "ok" as R, "error" as
// messages::ErrorResponse, each after a MakeErrMsg command when the reply
// does not decode. A push without reply posts nothing.
template <utils::JsonRecordType R>
Cmd PushWithResponse(Channel channel, std::string event, Json payload, Sub sub) {
  RegisterMessageKinds();
  detail::EnsureKind<R>();
  return [channel = std::move(channel), event = std::move(event), payload = std::move(payload),
          sub = std::move(sub)]() -> std::any {
    auto outcome = detail::PushNow(channel, event, payload);
    if (!outcome.handle) return std::move(outcome.message);
    outcome.handle.Receive("ok", [sub](const Json& response) { detail::PostReply<R>(sub, response); });
    outcome.handle.Receive("error",
                           [sub](const Json& response) { detail::PostReply<messages::ErrorResponse>(sub, response); });
    return {};
  };
}

template <utils::JsonRecordType R, typename T>
  requires utils::JsonRecordType<T>
Cmd PushWithResponse(Channel channel, std::string event, const T& payload, Sub sub) {
  return PushWithResponse<R>(std::move(channel), std::move(event), Json(utils::EncodeJSONValue(payload)),
                             std::move(sub));
}

// Starts the message pump: takes each value from sub (waiting for one) and
// hands it to the sink. The queue is never closed in the program, so the
// pump lives until the process ends; a closed queue ends it (tests).
void StartMessagePump(Sub sub, std::function<void(std::any)> sink);

// The pump for a UI program: anything with Send(std::any) that may be
// copied and outlive its run (the runtime's program handle), so values that
// arrive after the program has finished are dropped by it.
template <typename Program>
  requires requires(Program p, std::any m) { p.Send(std::move(m)); }
void setProgram(Program program, Sub sub) {
  RegisterMessageKinds();
  StartMessagePump(std::move(sub), [program = std::move(program)](std::any m) mutable { program.Send(std::move(m)); });
}

}  // namespace brovik::channelmodel
