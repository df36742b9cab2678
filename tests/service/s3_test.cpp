// The presigned upload against the simulator's storage.
#include "service/s3.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "labsim.hpp"
#include "support.hpp"
#include "utils/digest.hpp"

namespace brovik::test {
namespace {

using ::testing::HasSubstr;

// Whether this process holds the file open.
bool HoldsOpen(const std::string& path) {
  const auto wanted = std::filesystem::canonical(path);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == wanted) return true;
  }
  return false;
}

TEST(UploadFileToS3Test, StreamsTheFileWhileItsProgressIsReadAtAnyTime) {
  Labsim lab;
  TempDir dir;
  const std::string data = RandomBytes(3 * 1000 * 1000 + 7);
  WriteFile(dir / "app.apk", data);
  service::UploadProgress progress;
  // A reader that never waits for the transfer, nor the transfer for it.
  std::atomic<bool> done = false;
  bool ordered = true;
  std::thread reader([&] {
    std::int64_t last = 0;
    while (!done) {
      const auto reading = progress.Read();
      ordered = ordered && reading.BytesUploaded >= last && reading.BytesUploaded <= reading.TotalBytes;
      last = reading.BytesUploaded;
    }
  });
  const auto status = service::UploadFileToS3(dir / "app.apk", lab.BaseURL() + "/storage/x/app.apk?sig=1", progress);
  done = true;
  reader.join();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(ordered);
  const auto reading = progress.Read();
  EXPECT_EQ(reading.BytesUploaded, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(reading.TotalBytes, static_cast<std::int64_t>(data.size()));
  EXPECT_DOUBLE_EQ(reading.Percentage, 100);
  EXPECT_EQ(lab.Requests("", "storage")[0]["sha256"], utils::Sha256Hex(data));
}

TEST(UploadFileToS3Test, EmptyFilesRefusalsAndMissingFiles) {
  Labsim lab(R"({"storage": {"objects": {"denied": {"status": 403}}}})");
  TempDir dir;
  WriteFile(dir / "empty.apk", "");
  service::UploadProgress progress;
  ASSERT_TRUE(service::UploadFileToS3(dir / "empty.apk", lab.BaseURL() + "/storage/empty", progress));
  EXPECT_EQ(progress.Read().BytesUploaded, 0);
  EXPECT_EQ(progress.Read().Percentage, 0) << "nothing to show for an empty file until it is accepted";

  const auto refused = service::UploadFileToS3(dir / "empty.apk", lab.BaseURL() + "/storage/denied", progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "failed to upload file: 403 Forbidden");

  const auto missing = service::UploadFileToS3(dir / "none.apk", lab.BaseURL() + "/storage/x", progress);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("none.apk"));
}

TEST(UploadFileToS3Test, OnlyATransferThatStopsMovingRunsOutOfTime) {
  // The program allows 60 s without progress; scaled down to 1 s here.
  const service::UploadOptions options{.limits = {.connect = std::chrono::seconds(1), .stall = std::chrono::seconds(1)}};
  // Fast enough that the kernel's socket buffers (a few MB on loopback) drain well within the limit
  // once the last byte has left the program, slow enough that the whole body takes three limits.
  Labsim lab(R"({"storage": {"rate_bytes_per_s": 10000000,
                             "objects": {"stalls": {"status": 200, "delay_ms": 3000}}}})");
  TempDir dir;
  WriteFile(dir / "app.apk", RandomBytes(30 * 1000 * 1000));
  WriteFile(dir / "small.apk", RandomBytes(100 * 1000));
  service::UploadProgress progress;
  // Longer than the limit, but always moving.
  const auto moving =
      service::UploadFileToS3(dir / "app.apk", lab.BaseURL() + "/storage/moves?sig=1", progress, nullptr, options);
  EXPECT_TRUE(moving) << moving.error().Text();
  // The body arrives, then the answer never comes.
  const auto stalled =
      service::UploadFileToS3(dir / "small.apk", lab.BaseURL() + "/storage/stalls?sig=1", progress, nullptr, options);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Text(), "PUT " + lab.BaseURL() + "/storage/stalls: no data moved for 1s");
}

// A storage that takes a byte a second: once the socket buffers are full the
// transfer waits on the network, where no read callback can notice a cancel.
constexpr const char* kStoppedStorage = R"({"storage": {"rate_bytes_per_s": 1}})";

TEST(UploadTest, ACancelEndsATransferTheStorageStoppedReadingAndNothingOutlivesTheOwner) {
  Labsim lab(kStoppedStorage);
  TempDir dir;
  WriteFile(dir / "app.apk", RandomBytes(30 * 1000 * 1000));
  std::optional<service::Upload> upload;
  upload.emplace(dir / "app.apk", lab.BaseURL() + "/storage/builds/b-1?X-Amz-Signature=1");
  const auto progress = upload->Progress();
  std::optional<base::Status> ended;
  std::thread worker([&, transfer = upload->Transfer()] { ended = transfer(); });
  // Stuck: the count has stopped growing.
  std::int64_t seen = -1;
  ASSERT_TRUE(Eventually([&] {
    const std::int64_t now = progress->Read().BytesUploaded;
    const bool stuck = now > 0 && now == seen;
    seen = now;
    usleep(200000);
    return stuck;
  }, std::chrono::seconds(10)));
  EXPECT_LT(seen, 30 * 1000 * 1000);

  upload->Cancel();
  // Prompt, though nothing moves: a liveness bound, far below any time-out.
  EXPECT_TRUE(Eventually([&] { return !HoldsOpen(dir / "app.apk"); }, std::chrono::seconds(3)));
  upload.reset();  // waits for the transfer's return
  EXPECT_FALSE(HoldsOpen(dir / "app.apk"));
  worker.join();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().Text(), "upload cancelled");
}

TEST(UploadTest, ATransferItsOwnerGaveUpBeforeItBeganNeverReachesTheStorage) {
  Labsim lab;
  TempDir dir;
  WriteFile(dir / "app.apk", "build");
  std::function<base::Status()> cancelled_first;
  std::function<base::Status()> owner_gone;
  {
    service::Upload upload(dir / "app.apk", lab.BaseURL() + "/storage/builds/b-1?sig=1");
    cancelled_first = upload.Transfer();
    upload.Cancel();
    upload.Wait();  // nothing under way: returns at once
  }
  {
    service::Upload upload(dir / "app.apk", lab.BaseURL() + "/storage/builds/b-2?sig=1");
    owner_gone = upload.Transfer();
  }
  for (auto* transfer : {&cancelled_first, &owner_gone}) {
    const auto status = (*transfer)();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "upload cancelled");
  }
  EXPECT_TRUE(lab.Requests("", "storage").empty());

  // Run once: a second run is refused, whatever the first gave.
  service::Upload upload(dir / "app.apk", lab.BaseURL() + "/storage/builds/b-3?sig=1");
  const auto transfer = upload.Transfer();
  EXPECT_TRUE(transfer());
  EXPECT_FALSE(transfer());
  EXPECT_EQ(lab.Requests("", "storage").size(), 1u);
}

}  // namespace
}  // namespace brovik::test
