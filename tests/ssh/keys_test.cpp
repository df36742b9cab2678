// Loading the tunnel's private key: every format ssh-keygen writes, the
// key file used when no key text is given, and what a bad key reports.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/ssh.hpp"
#include "logged_home.hpp"
#include "support.hpp"
#include "utils/log.hpp"

namespace brovik::test {
namespace {

using KeysTest = LoggedHomeTest;

// Keys as ssh-keygen writes them, in every format the tunnel accepts.
TEST_F(KeysTest, LoadsKeysOfEveryTypeAndFormat) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-t", "ed25519"}, true, ""},
      {{"-t", "rsa", "-b", "2048"}, true, ""},
      {{"-t", "rsa", "-b", "2048", "-m", "PEM"}, true, ""},
      {{"-t", "ecdsa", "-b", "256", "-m", "PEM"}, true, ""},
      {{"-t", "ecdsa", "-b", "384"}, true, ""},
      {{"-t", "ed25519", "-N", "secret"}, false,
       "unable to parse private key: the key is protected by a passphrase, which is not supported"},
      {{"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret"}, false,
       "unable to parse private key: the key is protected by a passphrase, which is not supported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = home_ / ("key" + std::to_string(n++));
    std::vector<std::string> args = {"/usr/bin/ssh-keygen", "-q", "-f", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(args.begin(), args.end(), "-N") == args.end()) args.insert(args.end(), {"-N", ""});
    ASSERT_EQ(test::Run(args).exit_code, 0);
    const std::string text = ReadFile(path);
    auto loaded = ssh::loadSSHConfig("dev", text);
    EXPECT_EQ(static_cast<bool>(loaded), c.ok) << testing::PrintToString(c.args);
    if (!c.ok && !loaded) {
      EXPECT_EQ(loaded.error().Text(), c.error);
      EXPECT_EQ(loaded.error().Text().find("PRIVATE KEY"), std::string::npos) << "never quotes the key";
    }
    if (loaded) {
      EXPECT_EQ(loaded->user, "dev");
      EXPECT_EQ(loaded->known_hosts_file, home_ / ".brovik/known_hosts");
    }
  }
}

TEST_F(KeysTest, KeyFileIsReadWhenNoKeyTextIsGiven) {
  auto missing = ssh::loadSSHConfig("dev", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "unable to read private key: open " + home_ / ".brovik/id_rsa" + ": No such file or directory");
  ASSERT_EQ(test::Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", home_ / ".brovik/id_rsa"}).exit_code, 0);
  EXPECT_TRUE(ssh::loadSSHConfig("tunnel", ""));
  auto garbage = ssh::loadSSHConfig("dev", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Text(), "unable to parse private key: the key is damaged or of an unsupported type");
}

}  // namespace
}  // namespace brovik::test
