#include "messages/logger.hpp"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "messages/records.hpp"
#include "utils/log.hpp"

namespace brovik::messages {
namespace {

constexpr std::string_view kMask = "********";

struct Registry {
  std::shared_mutex mutex;
  std::map<std::type_index, KindInfo> kinds;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // used by threads until the very end
  return *registry;
}

void RegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterKind<Device>("messages.Device");
    RegisterKind<Session>("messages.Session");
    // Named as the connect model's messages they were first, as logs show them.
    RegisterKind<ListSessions>("cmd.ListSessions");
    RegisterKind<SessionStarted>("cmd.SessionStarted");
    RegisterKind<SessionEnded>("cmd.SessionEnded");
    RegisterKind<SessionConnected>("messages.SessionConnected");
    RegisterKind<UploadBuild>("messages.UploadBuild");
    RegisterKind<UploadBuildResponse>("messages.UploadBuildResponse");
    RegisterKind<RequestUploadURL>("messages.RequestUploadURL");
    RegisterKind<RequestUploadURLResponse>("messages.RequestUploadURLResponse");
    RegisterKind<Constraints>("messages.Constraints");
    RegisterKind<RunTest>("messages.RunTest");
    RegisterKind<RunTestResponse>("messages.RunTestResponse");
    RegisterKind<ErrorResponse>("messages.ErrorResponse");
    RegisterKind<TestCase>("messages.TestCase");
    RegisterKind<TestCasesEvent>("messages.TestCasesEvent");
    RegisterKind<TestUpdate>("messages.TestUpdate");
    RegisterKind<SessionStartedEvent>("messages.SessionStartedEvent");
    RegisterKind<AutomationEvent>("messages.AutomationEvent");
    RegisterKind<base::Error>("error");
    RegisterKind<std::string>("string");
    RegisterKind<nlohmann::json>("json");
    RegisterKind<nlohmann::ordered_json>("json");
  });
}

std::string Demangled(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  // Drop the namespaces of the outer name.
  const std::size_t angle = out.find('<');
  const std::size_t colon = out.rfind("::", angle);
  if (colon != std::string::npos) out.erase(0, colon + 2);
  return out;
}

// Finds a private-key begin or end marker ("-----BEGIN ", a label of
// capitals, digits and blanks, "PRIVATE KEY-----") from pos; its start and
// length.
std::optional<std::pair<std::size_t, std::size_t>> FindMarker(std::string_view text, std::size_t pos,
                                                              std::string_view head) {
  static constexpr std::string_view kTail = "PRIVATE KEY-----";
  for (;;) {
    const std::size_t at = text.find(head, pos);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + head.size();
    const std::size_t limit = std::min(text.size(), i + 64);
    while (i < limit) {
      if (text.substr(i).starts_with(kTail) && (i == at + head.size() || text[i - 1] == ' '))
        return std::make_pair(at, i + kTail.size() - at);
      const char c = text[i];
      if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == ' '))
        break;
      ++i;
    }
    pos = at + 1;
  }
}

std::string MaskKeyBlocks(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (auto begin = FindMarker(text, pos, "-----BEGIN ")) {
    out.append(text.substr(pos, begin->first - pos));
    out.append(kMask);
    auto end = FindMarker(text, begin->first + begin->second, "-----END ");
    if (!end) {
      // A key cut short is still secret: mask it to the end.
      pos = text.size();
      break;
    }
    pos = end->first + end->second;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  out.append(text.substr(pos));
  return out;
}

bool EqualFoldAt(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

// The number of backslashes right before text[at].
std::size_t BackslashesBefore(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at > n && text[at - n - 1] == '\\') ++n;
  return n;
}

std::string MaskPassphrases(std::string_view text) {
  static constexpr std::string_view kName = "device_passphrase";
  std::string out;
  std::size_t pos = 0;
  std::size_t search = 0;
  for (;;) {
    std::size_t at = std::string_view::npos;
    for (std::size_t i = search; i + kName.size() <= text.size(); ++i) {
      if (EqualFoldAt(text, i, kName)) {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) break;
    std::size_t i = at + kName.size();
    search = i;
    // The name's closing quote, plain or escaped, then the colon.
    if (i < text.size() && text[i] == '\\') ++i;
    if (i < text.size() && text[i] == '"') ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i >= text.size()) break;

    std::size_t value_start = i;
    std::size_t value_end = i;
    if (text[i] == '"' || (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"')) {
      // A string, or a string written inside another JSON string.
      const bool nested = text[i] == '\\';
      value_start = i + (nested ? 2 : 1);
      std::size_t j = value_start;
      for (; j < text.size(); ++j) {
        if (text[j] != '"') continue;
        const std::size_t b = BackslashesBefore(text, j);
        // A quote not escaped ends the string the value is written in: a
        // nested value (a name's text can hold what looks like one) never
        // runs past it into a real member, which is masked in its turn.
        if (b % 2 == 0) break;
        if (nested && b % 4 == 1) {
          --j;  // the value ends before the escaping backslash
          break;
        }
      }
      value_end = std::min(j, text.size());
    } else {
      std::size_t j = i;
      while (j < text.size() && std::string_view(",}] \n\t\r").find(text[j]) == std::string_view::npos) ++j;
      value_end = j;
    }
    out.append(text.substr(pos, value_start - pos));
    out.append(kMask);
    pos = value_end;
    search = std::max(search, value_end);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

void RegisterKindInfo(std::type_index type, KindInfo info) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  r.kinds.insert_or_assign(type, std::move(info));
}

const KindInfo* FindKind(std::type_index type) {
  RegisterBuiltins();
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mutex);
  auto it = r.kinds.find(type);
  return it == r.kinds.end() ? nullptr : &it->second;  // entries are never removed
}

std::string KindName(const std::any& message) {
  if (!message.has_value()) return "<nil>";
  if (const KindInfo* k = FindKind(message.type())) return k->name;
  return Demangled(message.type());
}

std::string PrettyString(const std::any& value) {
  const KindInfo* kind = value.has_value() ? FindKind(value.type()) : nullptr;
  std::optional<std::string> json;
  if (!value.has_value()) {
    json = "null";
  } else if (kind) {
    json = kind->json(value);
  }
  std::string text;
  if (!json || *json == "{}") {
    const std::string debug = kind ? kind->debug(value) : (json ? "{}" : "?");
    text = "[" + (kind ? debug : Demangled(value.type())) + "]";
  } else if (json->size() > 100) {
    auto parsed = nlohmann::ordered_json::parse(*json, nullptr, false);
    text = parsed.is_discarded() ? *json : parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    text = std::move(*json);
  }
  return RemovePrivateKey(text);
}

std::string RemovePrivateKey(std::string_view text) { return MaskPassphrases(MaskKeyBlocks(text)); }

std::string MaskedJSON(const nlohmann::json& payload) {
  return RemovePrivateKey(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MaskedJSON(const nlohmann::ordered_json& payload) {
  return RemovePrivateKey(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void LogMsg(const std::any& message) {
  const KindInfo* kind = message.has_value() ? FindKind(message.type()) : nullptr;
  if (kind && kind->tick) return;
  utils::Logf("🛰️ Msg[{}]: {}\n", KindName(message), PrettyString(message));
}

std::string Device::String() const {
  return fmt::format(
      "{{Name: {}, Platform: {}, SidecarIP: {}, DeviceIP: {}, ConnectedAt: {}, Mode: {}, "
      "PrePairedPriveKey: REDACTED, PrivateKey: REDACTED}}",
      Name, Platform, SidecarIP, DeviceIP, ConnectedAt, Mode);
}

}  // namespace brovik::messages
