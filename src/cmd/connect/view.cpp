// The two screens of the connect model: the session list and the status of
// the chosen session.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "cmd/connect/model.hpp"
#include "config/config.hpp"
#include "platforms/platforms.hpp"
#include "ui/ui.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

// A terminal wider than this shows the two status boxes side by side.
constexpr int kWideAbove = 80;

// Digits at text[at, at+n) as a number within [low, high].
bool ReadNumber(std::string_view text, std::size_t at, std::size_t n, int low, int high) {
  // from_chars must consume all n characters. A leading '-' parses, but the range check rejects
  // every negative value used here.
  if (at + n > text.size()) return false;
  int value = 0;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + n, value);
  return ec == std::errc() && end == first + n && value >= low && value <= high;
}

// "YYYY-MM-DDThh:mm:ss[.frac](Z|±hh:mm)" (T and Z in either case).
bool IsRFC3339(std::string_view t) {
  // 20 is the shortest valid form: 19 characters of date and time plus "Z".
  if (t.size() < 20) return false;
  // Seconds may reach 60, which allows a leap second.
  if (!ReadNumber(t, 0, 4, 0, 9999) || t[4] != '-' || !ReadNumber(t, 5, 2, 1, 12) || t[7] != '-' ||
      !ReadNumber(t, 8, 2, 1, 31) || (t[10] != 'T' && t[10] != 't') || !ReadNumber(t, 11, 2, 0, 23) ||
      t[13] != ':' || !ReadNumber(t, 14, 2, 0, 59) || t[16] != ':' || !ReadNumber(t, 17, 2, 0, 60))
    return false;
  std::size_t at = 19;
  if (t[at] == '.') {
    // A fraction needs at least one digit after the dot.
    const std::size_t digits_from = ++at;
    while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) ++at;
    if (at == digits_from) return false;
  }
  // The offset is required; a time without Z or ±hh:mm is rejected.
  if (at == t.size()) return false;
  if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
  if (t[at] != '+' && t[at] != '-') return false;
  // The offset is exactly six characters, such as "+05:30", and nothing may follow it.
  return t.size() == at + 6 && ReadNumber(t, at + 1, 2, 0, 23) && t[at + 3] == ':' && ReadNumber(t, at + 4, 2, 0, 59);
}

// The value is appended unchanged; callers make it safe first.
std::string Label(std::string_view label, const std::string& value) { return ui::Bold(label) + value; }

// The handler's text, its emphasized parts in bold. It may quote the
// device (webOS app ids), so it is shown without control characters.
std::string Styled(const platforms::RichText& text) {
  std::string out;
  for (const auto& part : text) {
    // Each part is made safe before bold is applied, so the bold escapes themselves survive.
    const std::string safe = utils::SafeText(part.text);
    out += part.emphasized ? ui::Bold(safe) : safe;
  }
  return out;
}

}  // namespace

std::string ConnectionTime(const std::string& connectedAt) {
  // The wall-clock time as written: no conversion to local time.
  if (IsRFC3339(connectedAt)) return connectedAt.substr(0, 10) + " " + connectedAt.substr(11, 8);
  return LocalTimeNow();
}

std::string DevicesPageLink() {
  const std::string url = std::string(config::SiteBaseURL()) + "/app/devices";
  // Off a terminal there are no escape sequences: the address is written out.
  if (style::ColorProfile() == style::Profile::Ascii) return "the devices page (" + url + ")";
  // An OSC 8 hyperlink: the address goes in the opening sequence, and an empty one closes the link
  // after the visible words.
  return "\x1b]8;;" + url + "\x1b\\the devices page\x1b]8;;\x1b\\";
}

std::string ShownErrorText(const base::Error& error) {
  // An error may quote the service: shown without its control characters,
  // except for our own link to the devices page.
  const std::string link = DevicesPageLink();
  std::string text = utils::SafeText(error.Text());
  // SafeText would break the link's escapes. Its neutralised form is found in the text and the
  // first occurrence is swapped back. With the Ascii profile the link has no escapes, so nothing
  // is replaced.
  const std::string neutralised = utils::SafeText(link);
  if (neutralised != link)
    if (const auto at = text.find(neutralised); at != std::string::npos) text.replace(at, neutralised.size(), link);
  return text;
}

std::string connectModel::View() const {
  // Off a terminal the unattended mode writes lines instead.
  if (unattended && unattended->plain) return "";
  switch (currentScreen) {
    case MainScreen:
      return renderMainScreen();
    case StatusScreen:
      return renderStatusScreen();
  }
  // Reached only for a value outside the enum.
  return "Unknown screen";
}

std::string connectModel::renderMainScreen() const {
  const std::size_t n = sessions.size();
  std::string view;
  // Three states: loading before the initial list, "no sessions" after it, and the table once
  // sessions exist.
  if (n == 0 && receivedInitialSessions) {
    view += ui::InfoStyle().Render("\nNo active sessions\n");
  } else if (n == 0) {
    view += "\n" + initStatus.View() + ui::InfoStyle().Render("Loading sessions...\n");
  }
  if (n > 0) {
    view += ui::TableFrameStyle().Render(table.View()) + "\n";
    view += "Select session to connect to.\n";
  }
  if (err) view += ui::ErrorStyle().Render(fmt::format("\nError: {}\n", ShownErrorText(*err)));
  if (!unrestoredPlatformKeys.empty()) {
    view += ui::WarningStyle().Render(
        fmt::format("\nUnrestored key found for platform(s) {}. brovik connect may have exited improperly.\n",
                    fmt::join(unrestoredPlatformKeys, ", ")));
  }
  view += "\n";
  for (const auto& hint : KeyHints()) view += hint + "\n";
  return view;
}

std::string connectModel::renderStatusScreen() const {
  const auto found = sessions.find(selectedSessionID);
  // The session has ended: only the quit hint is left to show.
  if (found == sessions.end()) {
    return ui::ErrorStyle().Render(fmt::format("\nSession {} has ended.\nPress ", utils::SafeLine(selectedSessionID)) +
                                   ui::Bold("q") + " to quit.\n");
  }
  const messages::Session& session = found->second;
  const messages::Device& device = session.Device;
  const std::string platform = utils::SafeLine(device.Platform);

  std::vector<std::string> lines = {
      Label("Device:            ", utils::SafeLine(device.Name)),
      Label("Platform:          ", platform),
      Label("Device IP:         ", utils::SafeLine(device.DeviceIP)),
      Label("Connected at:      ", ConnectionTime(device.ConnectedAt)),
      Label("Device status:     ", utils::SafeLine(device.Mode)),
      Label("SSH tunnel:        ", sshStatus.View()),
      Label("Vendor connection: ", vendorStatus.View()),
      Label("Debugger:          ", debugStatus.View()),
  };
  // The sidecar address is shown in development mode only.
  if (config::IsDevMode()) lines.push_back(Label("Sidecar IP:        ", utils::SafeLine(device.SidecarIP)));
  const std::string block =
      "Status for session\n" + utils::SafeLine(session.ID) + "\n\n" + fmt::format("{}", fmt::join(lines, "\n"));

  // The platform's instructions replace the progress text once the vendor connection is up.
  const std::string connection =
      vendorStatus.Status == status::Success
          ? Styled(instructions)
          : fmt::format("The brovik CLI is establishing a connection with the target device using the platform SDK ({})",
                        platform);

  const bool wide = width > kWideAbove;
  const std::string left = ui::BoxStyle().Render(block);
  // The right box takes the width minus 60 when wide, else minus 10, never below 0. For example,
  // width 100 gives 40 and width 70 gives 60.
  const std::string right = ui::BoxStyle()
                                .Height(10)
                                .MarginLeft(wide ? 1 : 0)
                                .Width(std::max(0, width - (wide ? 60 : 10)))
                                .Align(style::Left)
                                .Render(connection);
  std::string view = wide ? style::JoinHorizontal(style::Top, {left, right})
                          : style::JoinVertical(style::Left, {left, right});

  if (err) view += "\n" + ui::ErrorBox(width - 10).Render("ERROR: " + ShownErrorText(*err));

  // The status screen joins its hints with spaces, where the main screen puts each hint on its own
  // line.
  view += fmt::format("\n\n{}\n", fmt::join(KeyHints(), " "));
  return view;
}

}  // namespace brovik::cmd
