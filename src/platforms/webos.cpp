// The webOS handler: the ares tools for "web_os".
#include <fmt/format.h>

#include "base/text.hpp"
#include "config/config.hpp"
#include "platforms/handlers.hpp"
#include "utils/log.hpp"
#include "utils/sys.hpp"

namespace brovik::platforms {
namespace {

// The messages that the shared key-swap logic logs or returns at each step for the webOS key.
const KeySwapTexts kAresTexts{
    .directory_line = "Created .ssh directory",
    .directory_error = "failed to create .ssh directory",
    .backup_line = "Created a backup of webos key",
    .backup_error = "failed to create backup of key",
    .save_error = "failed to save pre-paired key",
    .saved_line = "Saved the new webos key",
    .restored_line = "Restored the original ssh key from backup",
};

// The description quotes its values with "'": a quote or backslash in a
// value must not end the value early.
std::string Quoted(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Each quote or backslash gets a backslash before it: it's becomes it\'s, and a\b becomes
    // a\\b.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  // An empty pattern would match at every position and never end the loop, so the text is returned
  // unchanged.
  if (what.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // matched again.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

WebOS::WebOS(KeyPaths paths) : keys_(std::move(paths), kAresTexts) {}

base::Status WebOS::Setup(const PlatformHandlerConfig& config) {
  // Only this one ares tool is checked, and no alias is looked up. The key and passphrase checks
  // come before the swap, so a missing value leaves the user's key untouched.
  if (!utils::CheckBinaryInstalled("ares-setup-device"))
    return base::Failf(
        "ares CLI 'ares-setup-device' not found in system PATH. Please ensure prerequisite steps for connecting "
        "have been followed: {}/platform/cli/platforms/webos#prerequisites",
        config::DocsBaseURL());
  if (config.PrePairedPrivateKey.empty()) return base::Fail(std::string(kNoPrePairedKey));
  if (config.PrePairedPassphrase.empty())
    return base::Fail("no pre-paired passphrase available, please contact Brovik for support");
  if (auto swapped = updateAresKey(config.PrePairedPrivateKey); !swapped) return swapped;
  // The address and port are fixed; config.DevicePort is not used by this handler.
  if (auto connected = connectAresDevice("127.0.0.1", "9922", config.PrePairedPassphrase); !connected)
    return connected;
  // Fills the list that Instructions shows. A listing failure does not fail the set-up; it is
  // recorded as text in the list.
  ReloadAppList();
  return {};
}

base::Status WebOS::Teardown() {
  restoreAresBackupKey();
  return {};
}

bool WebOS::HasUnrestoredKey() { return keys_.Unrestored(); }

void WebOS::Debug(const std::string&, const std::string&, std::uint16_t, const ssh::ClientPtr&, tunnel::Stop&,
                  std::shared_ptr<ReadyChan>, std::shared_ptr<ErrorChan> errorChan) {
  errorChan->Send(base::Error("explicit debug not implemented for webOS"));
}

base::Status WebOS::updateAresKey(std::string_view newKey) { return keys_.SwapIn(newKey); }

void WebOS::restoreAresBackupKey() { keys_.Restore(); }

base::Status WebOS::connectAresDevice(std::string_view ip, std::string_view port, std::string_view passphrase) {
  const std::string profile(kAresProfile);
  // Removes any earlier profile so that -a creates it afresh. A failed removal is taken to mean
  // the profile did not exist and is only logged.
  if (auto removed = utils::RunProcess({"ares-setup-device", "-r", profile}); !removed.status)
    utils::Logf("ares-setup-device: {} did not exist", profile);

  // The passphrase must reach the tool, but never a log line or an error.
  auto added = utils::RunProcess(
      {"ares-setup-device", "-a", profile, "-i", AresDeviceDescription(ip, port, passphrase, false)});
  if (!added.status) {
    // The tool may echo the description: the passphrase goes, as sent and as
    // given.
    const std::string output =
        ReplaceAll(ReplaceAll(added.output, Quoted(passphrase), "REDACTED"), passphrase, "REDACTED");
    utils::Logf("failed to run 'ares-setup-device -a {} -i {}', got {}\n{}", profile,
                AresDeviceDescription(ip, port, passphrase, true), added.status.error().Text(), output);
    // The returned error carries only the redacted output.
    return base::Failf("failed to run 'ares-setup-device': {}", output);
  }
  utils::Log("Executed 'ares-setup-device' sucessfully");
  return {};
}

std::string AresDeviceDescription(std::string_view ip, std::string_view port, std::string_view passphrase,
                                  bool redact) {
  return fmt::format("{{'username':'prisoner', 'host':'{}', 'port':'{}', 'passphrase': '{}', 'privatekey': "
                     "'brovik_webos'}}",
                     Quoted(ip), Quoted(port), redact ? std::string("REDACTED") : Quoted(passphrase));
}

base::Result<std::vector<std::string>> WebOS::listAllApps() {
  auto run = utils::RunProcess({"ares-install", "--device", std::string(kAresProfile), "--list"});
  // The tool's error is wrapped, and the tool's output is discarded.
  if (!run.status) return base::FailWrap("failed to list all apps", run.status.error());
  return ParseAppList(run.output);
}

std::vector<std::string> ParseAppList(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = output.find('\n', start);
    // The segment after the last newline is kept even when it is empty; the trim step below drops
    // it.
    lines.push_back(output.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> apps;
  // A first line that does not start with the expected header, or no line after it, gives an empty
  // list, just as no apps would. For example, "[Info] Set target device : x\ncom.a\n com.b \n"
  // gives {"com.a", "com.b"}.
  if (lines.size() <= 1 || !lines.front().starts_with("[Info] Set target device")) return apps;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (auto id = base::Trim(lines[i]); !id.empty()) apps.emplace_back(id);
  return apps;
}

void WebOS::ReloadAppList() {
  auto apps = listAllApps();
  // The tool runs before the lock is taken, so Instructions and AppsAndList are not blocked while
  // it runs.
  std::lock_guard lock(mutex_);
  if (!apps) {
    // On failure, apps_ keeps the previous list while the text reports the failure.
    app_list_ = {{"\n  Failed to get list of installed apps."}};
    return;
  }
  apps_ = std::move(*apps);
  if (apps_.empty()) {
    app_list_ = {{"\n  No apps installed."}};
    return;
  }
  app_list_.clear();
  for (const auto& id : apps_) {
    // Each id becomes a newline and "- ", followed by the id in emphasis.
    app_list_.push_back({"\n- "});
    app_list_.push_back({id, true});
  }
}

std::pair<std::vector<std::string>, RichText> WebOS::AppsAndList() const {
  std::lock_guard lock(mutex_);
  // Both are copied under one lock, so the list and its text always come from the same load.
  return {apps_, app_list_};
}

RichText WebOS::Instructions() {
  // The list as last loaded (the set-up loads it): shown, never fetched here.
  RichText text{{"ares", true},
                {" successfully connected. You can now run "},
                {"ares-device -i -d brovik", true},
                {" to confirm that the device was connected successfully.\n\nRun "},
                {"ares-install --device brovik <path-to-ipk>", true},
                {"\nto install a build.\n\nInstalled apps:"}};
  std::lock_guard lock(mutex_);
  text.insert(text.end(), app_list_.begin(), app_list_.end());
  return text;
}

}  // namespace brovik::platforms
