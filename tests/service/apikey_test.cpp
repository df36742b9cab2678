#include "service/apikey.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support.hpp"

namespace brovik::service {
namespace {

class KeyStore : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.Path().c_str(), 1);
    std::filesystem::create_directories(dir());
  }
  std::string dir() const { return home_ / ".brovik"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename());
    return names;
  }
  test::TempDir home_;
};

TEST_F(KeyStore, StoresExactlyTheKeyWithOwnerOnlyAccess) {
  EXPECT_EQ(keyPath(), dir() + "/api_key.dev");
  ASSERT_TRUE(StoreAPIKey("bk-a-rather-long-key-value-0123456789 "));
  EXPECT_EQ(test::ReadFile(keyPath()), "bk-a-rather-long-key-value-0123456789 ");
  EXPECT_EQ(test::FileMode(keyPath()), 0600);
  EXPECT_EQ(GetAPIKey().value(), "bk-a-rather-long-key-value-0123456789");
  // A shorter key replaces a longer one completely; no temporary file stays.
  ASSERT_TRUE(StoreAPIKey("short"));
  EXPECT_EQ(test::ReadFile(keyPath()), "short");
  EXPECT_EQ(Entries(), std::vector<std::string>{"api_key.dev"});
}

TEST_F(KeyStore, TightensAWiderExistingFile) {
  test::WriteFile(keyPath(), "old-key-with-more-characters", 0666);
  ASSERT_EQ(test::FileMode(keyPath()), 0666);
  ASSERT_TRUE(StoreAPIKey("new"));
  EXPECT_EQ(test::FileMode(keyPath()), 0600);
  EXPECT_EQ(test::ReadFile(keyPath()), "new");
}

TEST_F(KeyStore, ReportsMissingDirectoryAndMissingFile) {
  auto read = GetAPIKey();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "open " + keyPath() + ": No such file or directory");
  std::filesystem::remove_all(dir());
  auto stored = StoreAPIKey("bk-key");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "open " + keyPath() + ": No such file or directory");
  EXPECT_FALSE(test::Exists(dir()));
}

TEST_F(KeyStore, KeepsTheOldKeyWhenTheNewOneCannotBeWritten) {
  ASSERT_TRUE(StoreAPIKey("bk-old"));
  // A file size limit makes the write fail half-way, as a full disk would.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto stored = StoreAPIKey("bk-a-much-longer-new-key");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "write " + keyPath() + ": File too large");
  EXPECT_EQ(test::ReadFile(keyPath()), "bk-old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"api_key.dev"});
}

TEST(WellFormedKey, AcceptsOnlyThePrefixAndAtLeast24AllowedCharacters) {
  const std::string k24(24, 'a');
  struct Case {
    std::string key;
    bool ok;
  };
  const Case cases[] = {
      {"bk-" + k24, true},
      {"bk-" + std::string(23, 'a'), false},
      {"bk-Az09_-" + std::string(18, 'x'), true},
      {"  bk-" + k24 + "\n", true},
      {"bk-" + k24 + ".", false},
      {"bk-" + std::string(12, 'a') + " " + std::string(12, 'a'), false},
      {"bk-" + k24 + "\xc3\xa9", false},
      {"BK-" + k24, false},
      {"xx-" + k24, false},
      {k24, false},
      {"", false},
      {"bk-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WellFormedKey(c.key), c.ok) << "'" << c.key << "'";
}

}  // namespace
}  // namespace brovik::service
