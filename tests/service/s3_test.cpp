// The presigned upload against the simulator's storage.
#include "service/s3.hpp"

#include <any>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.hpp"
#include "labsim.hpp"
#include "support.hpp"
#include "utils/digest.hpp"

namespace brovik::test {
namespace {

using ::testing::HasSubstr;

TEST(UploadFileToS3Test, StreamsTheFileAndReportsEveryRead) {
  Labsim lab;
  TempDir dir;
  const std::string data = RandomBytes(3 * 1000 * 1000 + 7);
  WriteFile(dir / "app.apk", data);
  auto queue = std::make_shared<base::Chan<std::any>>(0);
  std::vector<std::any> received;
  std::thread reader([&] {
    while (auto v = queue->Recv()) received.push_back(std::move(*v));
  });
  const auto status = service::UploadFileToS3(dir / "app.apk", lab.BaseURL() + "/storage/x/app.apk?sig=1", queue);
  queue->Close();
  reader.join();
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_GE(received.size(), 2u);
  std::int64_t last = 0;
  for (std::size_t i = 0; i + 1 < received.size(); ++i) {
    const auto* p = std::any_cast<service::UploadProgressUpdate>(&received[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p->BytesUploaded, last);
    EXPECT_EQ(p->TotalBytes, static_cast<std::int64_t>(data.size()));
    EXPECT_DOUBLE_EQ(p->Percentage, 100.0 * p->BytesUploaded / p->TotalBytes);
    last = p->BytesUploaded;
  }
  EXPECT_EQ(last, static_cast<std::int64_t>(data.size()));
  EXPECT_NE(std::any_cast<service::UploadCompleted>(&received.back()), nullptr);
  EXPECT_EQ(lab.Requests("", "storage")[0]["sha256"], utils::Sha256Hex(data));
}

TEST(UploadFileToS3Test, EmptyFilesRefusalsAndMissingFiles) {
  Labsim lab(R"({"storage": {"objects": {"denied": {"status": 403}}}})");
  TempDir dir;
  WriteFile(dir / "empty.apk", "");
  auto queue = std::make_shared<base::Chan<std::any>>(16);
  ASSERT_TRUE(service::UploadFileToS3(dir / "empty.apk", lab.BaseURL() + "/storage/empty", queue));
  ASSERT_EQ(queue->Size(), 1u);
  const auto completed = queue->TryRecv();
  ASSERT_TRUE(completed.has_value());
  EXPECT_NE(std::any_cast<service::UploadCompleted>(&*completed), nullptr);

  const auto refused = service::UploadFileToS3(dir / "empty.apk", lab.BaseURL() + "/storage/denied", queue);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "failed to upload file: 403 Forbidden");
  EXPECT_EQ(queue->Size(), 0u);

  const auto missing = service::UploadFileToS3(dir / "none.apk", lab.BaseURL() + "/storage/x", queue);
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
  auto queue = std::make_shared<base::Chan<std::any>>(0);
  std::thread reader([&] {
    while (queue->Recv()) {
    }
  });
  // Longer than the limit, but always moving.
  const auto moving = service::UploadFileToS3(dir / "app.apk", lab.BaseURL() + "/storage/moves?sig=1", queue, options);
  EXPECT_TRUE(moving) << moving.error().Text();
  // The body arrives, then the answer never comes.
  const auto stalled = service::UploadFileToS3(dir / "small.apk", lab.BaseURL() + "/storage/stalls?sig=1", queue, options);
  queue->Close();
  reader.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Text(), "PUT " + lab.BaseURL() + "/storage/stalls: no data moved for 1s");
}

}  // namespace
}  // namespace brovik::test
