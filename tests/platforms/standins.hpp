// Stand-ins for the vendor tools that cannot be installed here (sdb, the
// webOS ares tools) and for adb where the real one cannot show a case: small
// shell scripts that answer exactly the invocations the handlers make.
//
// Each records its arguments, one call per line, in calls/<tool>, and takes
// its behaviour for the next calls from mode/<tool>.<verb> (absent: "ok").
// Connect calls also record the mode and content of the key file that is in
// place at that moment, and so do adb's kill-server and start-server (each
// under its own name).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace brovik::platforms::testing {

class StandIns {
 public:
  StandIns() {
    for (auto d : {"bin", "calls", "mode", "seen"}) std::filesystem::create_directories(dir_ / d);
    Write("sdb", R"SH(
case "$1" in
  connect)
    record_key "$HOME/.tizen/sdbkey"
    case "$(mode connect)" in
      ok) echo "connecting to $2 ..."; echo "connected to $2" ;;
      refused) echo "error: failed to connect to $2" ;;
      noisy) echo "connecting to $2 ..."; echo "error: failed to connect to remote target '$2'"; echo "done" ;;
      fail) echo "* server not running" >&2; exit 1 ;;
      hang) sleep 30 ;;
    esac ;;
  -s)
    shift 4
    case "$1" in
      kill)
        case "$(mode kill)" in
          ok) echo "Package [$2] is Terminated" ;;
          fail) echo "no such package" >&2; exit 1 ;;
        esac ;;
      debug)
        case "$(mode debug)" in
          ok) echo "... successfully launched pid = 4242 with debug 1 port: 12345" ;;
          second) [ "$3" = 300 ] || { echo "timed out" >&2; exit 1; }; echo "launched port: 23456" ;;
          noport) echo "launch failed: app not installed" ;;
          empty) ;;
          fail) echo "closed" >&2; exit 1 ;;
          hang) sleep 30 ;;
        esac ;;
    esac ;;
esac
)SH");
    Write("adb", R"SH(
case "$1" in
  kill-server)
    record_key "$HOME/.android/adbkey" kill-server
    case "$(mode kill-server)" in
      ok) ;;
      none) echo "cannot connect to daemon at tcp:5037: Connection refused"; exit 1 ;;
    esac ;;
  start-server)
    record_key "$HOME/.android/adbkey" start-server
    echo "${ADB_LOCAL_TRANSPORT_MAX_PORT-unset}" > ')SH" + dir_ / "seen/adb.scan" + R"SH('
    case "$(mode start-server)" in
      ok) echo "* daemon not running; starting now at tcp:5037"; echo "* daemon started successfully" ;;
      fail) echo "* failed to start daemon" >&2; exit 1 ;;
    esac ;;
  connect)
    record_key "$HOME/.android/adbkey"
    case "$(mode connect)" in
      ok) echo "connected to $2" ;;
      refused) echo "failed to connect to '$2': Connection refused (100%)" ;;
      refused-key) echo "failed to authenticate to $2" ;;
      daemon-refused) echo "* daemon not running; starting now at tcp:5037" >&2
                      echo "* daemon started successfully" >&2; echo "failed to connect to '$2': Connection refused" ;;
      fail) echo "adb: error" >&2; exit 1 ;;
      slow) sleep 2; echo "connected to $2" ;;
      hang) sleep 30 ;;
    esac ;;
  devices)
    # "emulator N": the first N listings show the forwarded port as an
    # emulator's too, as a server that probed it does.
    echo "List of devices attached"
    set -- $(mode devices)
    [ "$1" = emulator ] && [ "$(grep -c '^devices' ')SH" + dir_ / "calls/adb" + R"SH(')" -le "$2" ] &&
      printf 'emulator-5554\tdevice\n'
    echo ;;
  -s)
    # "then N": offline for the first N asks, then a device.
    state="$(mode get-state)"
    case "$state" in
      then\ *) [ "$(grep -c '^-s' ')SH" + dir_ / "calls/adb" + R"SH(')" -le "${state#then }" ] && state=offline || state=ok ;;
    esac
    case "$state" in
      ok) echo device ;;
      unauthorized) printf 'error: device unauthorized.\nThis adb server'"'"'s $ADB_VENDOR_KEYS is not set\n' >&2; exit 1 ;;
      offline) echo "error: device offline" >&2; exit 1 ;;
      bootloader) echo bootloader ;;
      gone) echo "error: device '$2' not found" >&2; exit 1 ;;
    esac ;;
esac
)SH");
    Write("ares-setup-device", R"SH(
case "$1" in
  -r) [ "$(mode remove)" = ok ] || { echo "[ERR] brovik is not a device" >&2; exit 1; } ;;
  -a)
    record_key "$HOME/.ssh/brovik_webos"
    [ "$(mode add)" = ok ] || { echo "ares-setup-device ERR! invalid device info: $4"; exit 1; } ;;
esac
)SH");
    Write("ares-install", R"SH(
[ "$(mode list)" = ok ] || { echo "ERR! no such device" >&2; exit 1; }
cat ")SH" + dir_ / "apps" + R"SH(" 2>/dev/null
)SH");
  }

  const std::string& Dir() const { return dir_.Path(); }
  std::string Bin() const { return dir_ / "bin"; }
  // PATH with the stand-ins first.
  std::string Path() const { return Bin() + ":/usr/bin:/bin"; }

  void Mode(const std::string& tool, const std::string& verb, const std::string& mode) {
    test::WriteFile(dir_ / ("mode/" + tool + "." + verb), mode);
  }
  void Apps(const std::string& listing) { test::WriteFile(dir_ / "apps", listing); }
  void Remove(const std::string& tool) { std::filesystem::remove(dir_ / ("bin/" + tool)); }

  std::vector<std::string> Calls(const std::string& tool) const {
    std::istringstream in(test::ReadFile(dir_ / ("calls/" + tool)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The key file as the tool saw it at its last connect (or its last call
  // with the given verb, for the adb server's), and its mode.
  std::string KeySeen(const std::string& tool, const std::string& verb = "") const {
    return test::ReadFile(dir_ / ("seen/" + tool + (verb.empty() ? "" : "." + verb) + ".key"));
  }
  // ADB_LOCAL_TRANSPORT_MAX_PORT as adb start-server saw it ("unset" when it was).
  std::string ScanSeen() const {
    std::string v = test::ReadFile(dir_ / "seen/adb.scan");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  std::string KeyModeSeen(const std::string& tool) const {
    std::string m = test::ReadFile(dir_ / ("seen/" + tool + ".mode"));
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }

 private:
  void Write(const std::string& tool, const std::string& body) {
    const std::string header =
        "#!/bin/sh\n"
        "echo \"$*\" >> '" + dir_ / ("calls/" + tool) + "'\n"
        "mode() { cat '" + dir_ / ("mode/" + tool) + "'.\"$1\" 2>/dev/null || echo ok; }\n"
        "record_key() { s=\"${2:+.$2}\"; stat -c %a \"$1\" > '" + dir_ / ("seen/" + tool) + "'\"$s\".mode 2>/dev/null;"
        " cat \"$1\" > '" + dir_ / ("seen/" + tool) + "'\"$s\".key 2>/dev/null; }\n";
    test::WriteFile(dir_ / ("bin/" + tool), header + body, 0755);
  }

  test::TempDir dir_;
};

}  // namespace brovik::platforms::testing
