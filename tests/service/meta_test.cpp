// The description of a build sent before its upload.
#include "service/meta.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace brovik::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;


class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_tz_ = tz;
  }
  void TearDown() override {
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(MetadataTest, DescribesTheFileWithSortedMembers) {
  test::TempDir dir;
  const std::string path = dir / "app.apk";
  test::WriteFile(path, "PK\x03\x04 not really a zip");
  struct timespec times[2] = {{1714566896, 0}, {1714566896, 0}};  // 2024-05-01T12:34:56Z
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  auto meta = service::CollectMetadata(path);
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("architecture", "filename", "last_modified", "os", "size", "type"));
  EXPECT_EQ(meta["filename"], path);
  EXPECT_EQ(meta["size"], 21);
  EXPECT_EQ(meta["last_modified"], "2024-05-01T12:34:56Z");
  EXPECT_EQ(meta["os"], "linux");
  EXPECT_EQ(meta["architecture"], service::ArchitectureName());
  EXPECT_FALSE(meta["type"].get<std::string>().empty());
  EXPECT_NE(meta["type"].get<std::string>().back(), '\n');

  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  ::tzset();
  EXPECT_EQ(service::CollectMetadata(path)["last_modified"], "2024-05-01T14:34:56+02:00");
  ::setenv("TZ", "XYZ3:30", 1);
  ::tzset();
  EXPECT_EQ(service::CollectMetadata(path)["last_modified"], "2024-05-01T09:04:56-03:30");
}

TEST_F(MetadataTest, AMissingFileCommandOnlyDropsTheTypeAndAMissingFileGivesNothing) {
  test::TempDir dir;
  const std::string path = dir / "-odd name.tpk";
  test::WriteFile(path, "x");
  const char* saved = ::getenv("PATH");
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", dir.Path().c_str(), 1);
  auto meta = service::CollectMetadata(path);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(meta.contains("type"));
  EXPECT_EQ(meta["filename"], path);
  EXPECT_TRUE(meta.contains("os"));

  // A name that begins with "-" is a file, not an option of `file`.
  const std::string dashed = "-v";
  test::WriteFile(dir / dashed, "hello\n");
  std::string cwd(4096, '\0');
  ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  auto typed = service::CollectMetadata(dashed);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_THAT(typed["type"].get<std::string>(), HasSubstr("text"));

  EXPECT_EQ(service::CollectMetadata(dir / "missing.apk"), nlohmann::ordered_json::object());
}

}  // namespace
}  // namespace brovik::service
