/*
 * Shared socket steps for interactive models. Each command factory registers the message kinds
 * first and returns a closure that builds its message when the runtime runs it. ConnectAndJoin
 * goes from key to socket, channel, join and hooks, stopping at the first failure with an ErrMsg
 * command. Push sends through detail::PushNow and yields its message, if any. StartMessagePump
 * forwards values on a detached thread.
 */
#include "channelmodel/channelmodel.hpp"

#include <mutex>

#include "tea/spinner.hpp"
#include "service/apikey.hpp"

namespace brovik::channelmodel {

void RegisterMessageKinds() {
  static std::once_flag once;
  // call_once runs the registrations once, even when factories are called from several threads at
  // the same time.
  std::call_once(once, [] {
    messages::RegisterKind<InitConnectMsg>("websocket.InitConnectMsg");
    messages::RegisterKind<ChannelReady>("websocket.ChannelReady");
    messages::RegisterKind<ErrMsg>("websocket.ErrMsg");
    messages::RegisterKind<ChannelError>("websocket.ChannelError");
    messages::RegisterKind<Cmd>("tea.Cmd");
    messages::RegisterKind<tea::SpinnerTickMsg>("spinner.TickMsg", /*tick=*/true);
    messages::RegisterKind<tea::KeyMsg>("tea.KeyMsg");
    messages::RegisterKind<tea::WindowSizeMsg>("tea.WindowSizeMsg");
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
    // A non-object payload, a missing "type" or a non-text "type" gives "unknown"; for example,
    // {"type": 3} gives "unknown".
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

bool IsQuitKey(const tea::KeyMsg& key) { return key.name == "q" || key.name == "esc" || key.name == "ctrl+c"; }

Cmd ConnectAndJoin(websocket::Socket& socket, std::string_view topic, const ChannelHooks& hooks) {
  auto key = service::GetAPIKey();
  if (!key) return MakeErrMsg(key.error());
  auto connected = websocket::ConnectWebsocket(*key);
  if (!connected) return MakeErrMsg(connected.error());
  // The caller's socket is replaced only after the connection succeeds. A failed key or connect
  // leaves it as it was.
  socket = *connected;

  Channel channel = socket.GetChannel(topic);
  auto join = channel.Join();
  if (!join) return MakeErrMsg(join.error());
  // Absent hooks register nothing. The named events follow event and error, in the vector's order.
  if (hooks.socket_error) socket.OnError(hooks.socket_error);
  if (hooks.joined) join->Receive("ok", hooks.joined);
  if (hooks.join_error) join->Receive("error", hooks.join_error);
  if (hooks.join_timeout) join->Receive("timeout", hooks.join_timeout);
  if (hooks.event) channel.On(messages::kEventEvent, hooks.event);
  if (hooks.error) channel.On(messages::kErrorEvent, hooks.error);
  for (const auto& [name, handler] : hooks.events) channel.On(name, handler);
  return MakeChannelReadyMsg(channel);
}

namespace detail {

PushOutcome PushNow(const Channel& channel, const std::string& event, Json payload) {
  // With no channel the outcome is empty: no handle and no message, so the command yields nothing
  // after the log line.
  if (!channel) {
    utils::Log("No Channel");
    return {};
  }
  if (payload.is_null()) payload = Json::object();
  auto push = channel.Push(event, payload);
  // A failed push gives an empty handle, and the push error wrapped as the command's message.
  if (!push) return {websocket::PushHandle(), std::any(push.error())};
  return {*push, std::any()};
}

}  // namespace detail

Cmd Push(Channel channel, std::string event, Json payload) {
  RegisterMessageKinds();
  return [channel = std::move(channel), event = std::move(event), payload = std::move(payload)]() -> std::any {
    // Only the message is kept. The handle is dropped, so no reply is watched.
    return detail::PushNow(channel, event, payload).message;
  };
}

void StartMessagePump(Sub sub, std::function<void(std::any)> sink) {
  // The detached thread owns sub and sink. It ends only when Recv yields nothing.
  std::thread([sub = std::move(sub), sink = std::move(sink)] {
    while (auto value = sub->Recv()) sink(std::move(*value));
  }).detach();
}

}  // namespace brovik::channelmodel
