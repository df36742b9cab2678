// `brovik dev platform-setup` as a developer runs it: the pre-paired key from
// a file swapped in for the user's own key, the vendor tool (stand-ins on
// PATH) connected, and the user's key back after Enter, on failure and on a
// terminate request.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../platforms/standins.hpp"
#include "support.hpp"

extern char** environ;

namespace brovik::test {
namespace {

const std::string kUserKey = "the user's own key\n";
const std::string kLabKey = "-----BEGIN RSA PRIVATE KEY-----\nlab\n-----END RSA PRIVATE KEY-----\n";

class PlatformSetup : public ::testing::Test {
 protected:
  PlatformSetup() {
    WriteFile(home_ / ".brovik/id_rsa", kLabKey, 0600);
    WriteFile(home_ / ".android/adbkey", kUserKey, 0600);
    WriteFile(home_ / ".tizen/sdbkey", kUserKey, 0600);
    WriteFile(home_ / ".ssh/brovik_webos", kUserKey, 0600);
  }

  RunResult Brovik(std::vector<std::string> args, std::string input = "\n") {
    args.insert(args.begin(), {BrovikPath(), "dev", "platform-setup"});
    RunOptions options;
    options.env = {{"HOME", home_.Path()}, {"PATH", tools_.Path()}, {"BROVIK_LOGGING", std::nullopt}};
    options.input = std::move(input);
    return test::Run(args, options);
  }

  void ExpectUserKeysInPlace() {
    for (auto key : {".android/adbkey", ".tizen/sdbkey", ".ssh/brovik_webos"}) {
      EXPECT_EQ(ReadFile(home_ / key), kUserKey) << key;
      EXPECT_FALSE(Exists(home_ / (std::string(key) + ".bak"))) << key;
    }
  }

  TempDir home_;
  platforms::testing::StandIns tools_;
};

TEST_F(PlatformSetup, TizenConnectsSdbWithThePrePairedKeyAndRestoresAfterEnter) {
  auto r = Brovik({"tizen"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "HandlePlatformSetup tizen with {PrePairedPriveKey: REDACTED, PrePairedPassphrase: REDACTED, "
            "DevicePort: 0}\n"
            "GetPlatformConfigs tizen\n"
            "Created a backup of sdb key\n"
            "Saved the new sdb key\n"
            "attempting to run command: 'sdb connect 127.0.0.1:26101'\n"
            "successfully ran command: 'sdb connect 127.0.0.1:26101'\n"
            "Press 'Enter' to continue...\n"
            "HandlePlatformTeardown tizen\n"
            "Restored the original sdb key from backup\n"
            "RestoreCursor\n");
  EXPECT_EQ(tools_.KeySeen("sdb"), kLabKey);
  EXPECT_EQ(tools_.KeyModeSeen("sdb"), "600");
  ExpectUserKeysInPlace();
}

TEST_F(PlatformSetup, AndroidWithAKeyFileUnderTheHomeDirectory) {
  WriteFile(home_ / "keys/lab_adbkey", "adb lab key\n", 0600);
  for (auto ident : {std::vector<std::string>{"-i", "~/keys/lab_adbkey"},
                     std::vector<std::string>{"--ident=" + home_ / "keys/lab_adbkey"}}) {
    ident.insert(ident.begin(), "fire_tv");
    auto r = Brovik(ident, "");  // end of input serves as Enter
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("successfully ran command: 'adb connect 127.0.0.1:5555'\n"), std::string::npos) << r.out;
    EXPECT_EQ(tools_.KeySeen("adb"), "adb lab key\n");
    EXPECT_EQ(tools_.KeyModeSeen("adb"), "600");
    ExpectUserKeysInPlace();
  }
}

TEST_F(PlatformSetup, FailuresEndWithStatusOneAndTheUsersKeysInPlace) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the end of standard output
  };
  tools_.Mode("adb", "connect", "refused");
  const Case cases[] = {
      {{"web_os"},
       "Platform setup failed: no pre-paired passphrase available, please contact Brovik for support\n"
       "HandlePlatformTeardown web_os\n"},
      {{"android_tv"}, "Platform setup failed: failed to connect to '127.0.0.1:5555': Connection refused (100%)\n"
                       "HandlePlatformTeardown android_tv\n"
                       "Restored the original adb key from backup\n"
                       "Stopping the adb server so that the next one uses the original adb key\n"
                       "attempting to run command: 'adb kill-server'\n"
                       "successfully ran command: 'adb kill-server'\n"
                       "Stopped the adb server\n"},
      {{"tizen", "-i", "/no/such/key"},
       "Failed to read private key from file: open /no/such/key: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = Brovik(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.line)) << r.out;
    EXPECT_EQ(r.out.find("Press 'Enter'"), std::string::npos);
    ExpectUserKeysInPlace();
  }
}

TEST_F(PlatformSetup, APlatformWithoutAHandlerDoesNothingAndWaitsForEnter) {
  auto r = Brovik({"internal"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "HandlePlatformSetup internal with {PrePairedPriveKey: REDACTED, PrePairedPassphrase: REDACTED, "
            "DevicePort: 0}\n"
            "GetPlatformConfigs internal\n"
            "Press 'Enter' to continue...\n"
            "HandlePlatformTeardown internal\n"
            "RestoreCursor\n");
  ExpectUserKeysInPlace();

  auto none = Brovik({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE((none.out + none.err).find("accepts 1 arg(s), received 0"), std::string::npos) << none.err;
}

TEST_F(PlatformSetup, ATerminateRequestWhileWaitingPutsTheKeyBack) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    // Started with its input left open, so that only the signal ends it.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string home = "HOME=" + home_.Path(), path = "PATH=" + tools_.Path();
    std::vector<std::string> env_strings{home, path, "TERM=dumb"};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{BrovikPath(), "dev", "platform-setup", "tizen"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    std::string output;
    char buffer[4096];
    while (output.find("Press 'Enter' to continue...\n") == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(ReadFile(home_ / ".tizen/sdbkey"), kLabKey);
    ::kill(pid, signo);
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(in[1]);
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signo);
    EXPECT_TRUE(output.ends_with("Restored the original sdb key from backup\n")) << output;
    ExpectUserKeysInPlace();
  }
}

}  // namespace
}  // namespace brovik::test
