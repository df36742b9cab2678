/*
 * Registers the socket's message kinds once and wraps socket results as commands that yield a
 * message when run. Every command builder calls RegisterMessageKinds first, so no message can be
 * produced before its kind is registered. Push defers the send until the command runs and yields
 * either the push error or an empty value. StartMessagePump feeds a subscription's values to a
 * sink on a detached thread.
 */
#include "websocket/conventions.hpp"

#include <mutex>

#include "tea/spinner.hpp"

namespace brovik::websocket {

void RegisterMessageKinds() {
  // call_once makes repeated and concurrent calls register each kind only once.
  static std::once_flag once;
  std::call_once(once, [] {
    messages::RegisterKind<InitConnectMsg>("websocket.InitConnectMsg");
    messages::RegisterKind<ChannelReady>("websocket.ChannelReady");
    messages::RegisterKind<ErrMsg>("websocket.ErrMsg");
    messages::RegisterKind<ChannelError>("websocket.ChannelError");
    messages::RegisterKind<TickMsg>("websocket.TickMsg", /*tick=*/true);
    messages::RegisterKind<Cmd>("tea.Cmd");
    messages::RegisterKind<tea::SpinnerTickMsg>("spinner.TickMsg", /*tick=*/true);
  });
}

Cmd MakeErrMsg(base::Error error) {
  RegisterMessageKinds();
  return [error = std::move(error)]() -> std::any { return ErrMsg{error}; };
}

Cmd MakeChannelReadyMsg(Channel channel) {
  RegisterMessageKinds();
  return [channel = std::move(channel)]() -> std::any { return ChannelReady{channel}; };
}

Cmd MakeInitConnectMsg() {
  RegisterMessageKinds();
  return []() -> std::any { return InitConnectMsg{}; };
}

std::string EventType(const Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("type");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  // Returned for a payload that is not an object, or whose "type" is missing or not a string.
  return "unknown";
}

namespace detail {

PushOutcome PushNow(const Channel& channel, const std::string& event, Json payload) {
  if (!channel) {
    utils::Log("No Channel");
    return {};
  }
  // A null payload is sent as an empty object.
  if (payload.is_null()) payload = Json::object();
  auto push = channel.Push(event, payload);
  // On failure the message is the error. On success the message is empty and only the handle is
  // returned.
  if (!push) return {PushHandle(), std::any(push.error())};
  return {*push, std::any()};
}

}  // namespace detail

Cmd Push(Channel channel, std::string event, Json payload) {
  RegisterMessageKinds();
  return [channel = std::move(channel), event = std::move(event), payload = std::move(payload)]() -> std::any {
    // The command keeps only the message; the push handle is dropped, so no reply can be awaited
    // through it.
    return detail::PushNow(channel, event, payload).message;
  };
}

void StartMessagePump(Sub sub, std::function<void(std::any)> sink) {
  // The thread ends once Recv returns nothing. It is detached, so nobody waits for it.
  std::thread([sub = std::move(sub), sink = std::move(sink)] {
    while (auto value = sub->Recv()) sink(std::move(*value));
  }).detach();
}

}  // namespace brovik::websocket
