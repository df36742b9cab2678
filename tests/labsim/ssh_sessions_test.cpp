// The simulator with its SSH side (--ssh): the built-in lab's sessions point
// at it, and what they hand out opens both hops to the device.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "labsim.hpp"
#include "lobby.hpp"
#include "support.hpp"

namespace brovik::test {
namespace {

using nlohmann::json;

TEST(LabsimSshSessions, BuiltInLabPointsAtTheSshSide) {
  TempDir dir;
  const std::string key_path = dir / "id_rsa";
  Labsim lab("{}", {"--ssh", "--ssh-key-out", key_path});
  ASSERT_TRUE(lab.Ready()) << lab.Log();
  EXPECT_EQ(FileMode(key_path), 0600);
  const std::string key = ReadFile(key_path);
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);

  Lobby lobby("sessions:lobby");
  auto reply = lobby.Next("join");
  ASSERT_TRUE(reply);
  const json list = (*reply)["sessions"];
  EXPECT_EQ(lab.Sessions(), list);

  struct Expected {
    std::string id, platform;
    bool passphrase;
  };
  const Expected lab_sessions[] = {
      {"lab-android-tv", "android_tv", false},
      {"lab-tizen", "tizen", true},
      {"lab-webos", "web_os", true},
      {"lab-roku", "roku", false},
  };
  ASSERT_EQ(list.size(), std::size(lab_sessions));
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  std::set<std::string> vendor_keys;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Expected& want = lab_sessions[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(list[i]["id"], want.id);
    const json device = list[i]["device"];
    EXPECT_EQ(device["platform"], want.platform);
    EXPECT_FALSE(device.value("name", "").empty());
    EXPECT_TRUE(std::regex_match(device.value("connected_at", ""), rfc3339)) << device["connected_at"];
    EXPECT_EQ(device["mode"], "active");
    EXPECT_EQ(device["sidecar_ip"], "127.0.0.2");
    EXPECT_EQ(device["device_ip"], "127.0.0.3");
    EXPECT_EQ(device["private_key"], key);
    const std::string vendor_key = device.value("device_private_key", "");
    EXPECT_TRUE(vendor_key.starts_with("-----BEGIN PRIVATE KEY-----\n")) << vendor_key;
    EXPECT_TRUE(vendor_key.ends_with("-----END PRIVATE KEY-----\n")) << vendor_key;
    vendor_keys.insert(vendor_key);
    EXPECT_EQ(device.value("device_passphrase", "").empty(), !want.passphrase);
  }
  EXPECT_EQ(vendor_keys.size(), list.size()) << "each platform has a key of its own";

  // The session's key and addresses take OpenSSH's client through the jump
  // host and the sidecar to the device's echo service.
  const json device = list[0]["device"];
  const std::string options = "-F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=no "
                              "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " + key_path;
  RunOptions run;
  run.input = "through both hops\nQUIT\n";
  auto echo = test::Run({"/bin/sh", "-c",
                   "exec ssh " + options + " -o ProxyCommand='ssh " + options +
                       " -p 2222 -W %h:%p dev@localhost' -W " + device["device_ip"].get<std::string>() +
                       ":5555 tunnel@" + device["sidecar_ip"].get<std::string>()},
                  run);
  EXPECT_EQ(echo.exit_code, 0) << echo.err;
  EXPECT_EQ(echo.out, "through both hops\nQUIT\n") << echo.err;
}

}  // namespace
}  // namespace brovik::test

namespace brovik::test {
namespace {

TEST(LabsimSshSessions, ServersCanBeStoppedAndStartedOverHttp) {
  TempDir dir;
  Labsim lab("{}", {"--ssh", "--ssh-key-out", dir / "id_rsa"});
  ASSERT_TRUE(lab.Ready()) << lab.Log();
  const auto sidecar_up = [] {
    return test::Run({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.2/22 && head -c 4 <&3"}).out == "SSH-";
  };
  ASSERT_TRUE(sidecar_up());
  EXPECT_EQ(HttpRequest(lab.Port(), "POST", "/_labsim/ssh/stop?host=127.0.0.2").status, 200);
  EXPECT_FALSE(sidecar_up());
  EXPECT_EQ(HttpRequest(lab.Port(), "POST", "/_labsim/ssh/stop?host=127.0.0.9").status, 404);
  EXPECT_EQ(HttpRequest(lab.Port(), "POST", "/_labsim/ssh/start?host=127.0.0.2").status, 200);
  EXPECT_TRUE(sidecar_up());
}

}  // namespace
}  // namespace brovik::test
