// The upload model fed as the event loop feeds it, with its commands run by
// hand: the metadata comes back as a message, the transfer runs against the
// simulator's storage, and the bar reads the transfer's progress on a frame.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/upload/model.hpp"
#include "labsim.hpp"
#include "style/style.hpp"
#include "support.hpp"

namespace brovik::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool IsQuit(const tea::Cmd& cmd) {
  auto* fn = cmd ? cmd.target<tea::Msg (*)()>() : nullptr;
  return fn != nullptr && *fn == &tea::Quit;
}

// The commands of a batch, in order (a lone command is its own batch).
std::vector<tea::Cmd> Commands(const tea::Cmd& cmd) {
  if (!cmd || cmd.target<tea::detail::TickCmd>() != nullptr) return {cmd};
  if (IsQuit(cmd)) return {cmd};
  tea::Msg msg = cmd();
  if (const auto* batch = tea::As<tea::detail::BatchMsg>(msg)) return batch->cmds;
  return {[msg] { return msg; }};
}

// What a frame of the bar yields when it fires now.
tea::Msg Fire(const tea::Cmd& frame) {
  const auto* tick = frame.target<tea::detail::TickCmd>();
  EXPECT_NE(tick, nullptr) << "a frame";
  return tick != nullptr ? tick->fn(tea::Clock::now()) : tea::Msg{};
}

class UploadModelTest : public ::testing::Test {
 protected:
  void SetUp() override { style::SetColorProfile(style::Profile::Ascii); }
  void TearDown() override { style::ResetColorProfile(); }

  // A model that has its address: the transfer command and the first frame.
  struct Started {
    tea::Cmd transfer;
    tea::Cmd frame;
  };
  Started Start(uploadModel& m, const std::string& key) {
    const auto cmds = Commands(m.Update(messages::RequestUploadURLResponse{
        lab_.BaseURL() + "/storage/builds/" + key + "?X-Amz-Signature=1", "b-1"}));
    EXPECT_EQ(cmds.size(), 2u);
    if (cmds.size() != 2) return {};
    return {cmds[0], cmds[1]};
  }

  test::Labsim lab_{R"({"storage": {"objects": {"builds/denied": {"status": 403}, "builds/stalled": {"delay_ms": 60000}}}})"};
  test::TempDir dir_;
};

TEST_F(UploadModelTest, TheMetadataIsCollectedByACommandBesideTheSocketAndALateResultAsksNothing) {
  // A `file` that leaves a mark: the event loop itself never runs it.
  test::WriteFile(dir_ / "bin/file", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\necho 'Zip archive data'\n", 0755);
  const std::string path = std::string(getenv("PATH"));
  setenv("PATH", (dir_ / "bin:" + path).c_str(), 1);
  test::WriteFile(dir_ / "app.apk", "build");

  uploadModel m = initialUploadModel(dir_ / "app.apk");
  const auto first = Commands(m.Init());
  ASSERT_EQ(first.size(), 2u) << "the socket and the metadata at once";
  EXPECT_FALSE(test::Exists(dir_ / "bin/ran"));
  const tea::Msg collected = first[1]();
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(test::Exists(dir_ / "bin/ran"));
  const auto* result = tea::As<MetadataCollected>(collected);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Request.Metadata["filename"], dir_ / "app.apk");
  EXPECT_EQ(result->Request.Metadata["type"], "Zip archive data");

  // The push goes with whichever of the two comes last.
  const tea::Msg ready = channelmodel::ChannelReady{};
  for (const auto& order : {std::vector<tea::Msg>{ready, collected}, std::vector<tea::Msg>{collected, ready}}) {
    uploadModel both = initialUploadModel(dir_ / "app.apk");
    EXPECT_FALSE(static_cast<bool>(both.Update(order[0])));
    EXPECT_TRUE(static_cast<bool>(both.Update(order[1]))) << "the push";
  }

  // After a quit key, a signal or an error shown, nothing is asked.
  const std::vector<std::pair<const char*, std::function<void(uploadModel&)>>> endings = {
      {"q", [](uploadModel& late) { EXPECT_TRUE(IsQuit(late.Update(tea::KeyMsg{"q", false}))); }},
      {"SIGTERM", [](uploadModel& late) { uploadQuitFilter(late, tea::QuitMsg{SIGTERM}); }},
      {"error", [](uploadModel& late) { EXPECT_TRUE(IsQuit(late.Update(channelmodel::ErrMsg{base::Error("no key")}))); }},
  };
  for (const auto& [name, end] : endings) {
    uploadModel late = initialUploadModel(dir_ / "app.apk");
    late.Update(ready);
    end(late);
    EXPECT_FALSE(static_cast<bool>(late.Update(collected))) << name;
  }
}

TEST_F(UploadModelTest, TheBarReadsTheProgressOnAFrameAndOnlyTheStoragesAnswerCompletes) {
  test::WriteFile(dir_ / "app.apk", test::RandomBytes(3 * 1000 * 1000));
  uploadModel m = initialUploadModel(dir_ / "app.apk");
  m.Update(tea::WindowSizeMsg{100, 30});
  const Started started = Start(m, "b-1");
  // Nothing sent yet: the frame has nothing to show.
  EXPECT_NE(tea::As<UploadFrame>(Fire(started.frame)), nullptr);
  EXPECT_TRUE(static_cast<bool>(m.Update(UploadFrame{}))) << "the next frame";

  // The whole transfer runs without a turn of the loop.
  tea::Msg end = started.transfer();
  ASSERT_NE(tea::As<service::UploadCompleted>(end), nullptr);

  const tea::Msg reading = Fire(started.frame);
  const auto* update = tea::As<service::UploadProgressUpdate>(reading);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->BytesUploaded, 3 * 1000 * 1000);
  const tea::Cmd next = m.Update(reading);
  EXPECT_NE(next.target<tea::detail::TickCmd>(), nullptr) << "frames go on until the storage answers";
  EXPECT_DOUBLE_EQ(m.percent, 1);
  EXPECT_THAT(m.View(), HasSubstr("100%"));
  EXPECT_THAT(m.View(), Not(HasSubstr("completed")));
  // Unchanged since: a frame the log skips.
  EXPECT_NE(tea::As<UploadFrame>(Fire(next)), nullptr);

  const auto done = Commands(m.Update(end));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_TRUE(IsQuit(done[1]));
  EXPECT_TRUE(m.completed);
  EXPECT_THAT(m.View(), HasSubstr("Uploading '" + dir_ / "app.apk" + "' completed"));
  EXPECT_FALSE(static_cast<bool>(m.Update(UploadFrame{}))) << "no frames after the end";
  m.endTransfer();
}

TEST_F(UploadModelTest, ARefusedTransferIsAnErrorAndQuits) {
  test::WriteFile(dir_ / "app.apk", "build");
  uploadModel m = initialUploadModel(dir_ / "app.apk");
  const Started started = Start(m, "denied");
  const tea::Msg end = started.transfer();
  ASSERT_NE(tea::As<UploadFailed>(end), nullptr);
  EXPECT_TRUE(IsQuit(m.Update(end)));
  ASSERT_TRUE(m.err.has_value());
  EXPECT_EQ(m.err->Text(), "Upload failed: failed to upload file: 403 Forbidden");
  EXPECT_FALSE(m.cancelled);
  EXPECT_FALSE(static_cast<bool>(m.Update(UploadFrame{})));
}

TEST_F(UploadModelTest, AQuitCancelsTheTransferUnderWayAndOneNotYetBegun) {
  test::WriteFile(dir_ / "app.apk", test::RandomBytes(100 * 1000));
  // Under way: the storage never answers.
  uploadModel m = initialUploadModel(dir_ / "app.apk");
  const Started started = Start(m, "stalled");
  std::atomic<bool> returned = false;
  tea::Msg end;
  std::thread worker([&] {
    end = started.transfer();
    returned = true;
  });
  ASSERT_TRUE(test::Eventually([&] { return tea::As<service::UploadProgressUpdate>(Fire(started.frame)) != nullptr; }));
  EXPECT_TRUE(IsQuit(m.Update(tea::KeyMsg{"q", false})));
  EXPECT_TRUE(m.cancelled);
  EXPECT_TRUE(test::Eventually([&] { return returned.load(); }, std::chrono::seconds(3)));
  worker.join();
  const auto* failed = tea::As<UploadFailed>(end);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->err.Text(), "upload cancelled");
  m.Update(end);
  EXPECT_FALSE(m.err.has_value()) << "the quit's own doing is no error";
  EXPECT_THAT(m.View(), HasSubstr("Upload cancelled"));
  EXPECT_FALSE(static_cast<bool>(m.Update(UploadFrame{})));
  m.endTransfer();

  // Not begun (a worker still to pick it up) when a signal came: it never does.
  uploadModel signalled = initialUploadModel(dir_ / "app.apk");
  const Started pending = Start(signalled, "b-2");
  uploadQuitFilter(signalled, tea::QuitMsg{SIGINT});
  signalled.endTransfer();
  const tea::Msg never_begun = pending.transfer();
  const auto* never = tea::As<UploadFailed>(never_begun);
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(never->err.Text(), "upload cancelled");
  EXPECT_TRUE(lab_.Requests("/storage/builds/b-2").empty());
}

}  // namespace
}  // namespace brovik::cmd
