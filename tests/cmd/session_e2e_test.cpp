// brovik session download against the lab simulator.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "service_support.hpp"

namespace brovik::test {
namespace {

std::string Downloaded(int number, const std::string& path) {
  return "Downloaded image " + std::to_string(number) + ":\n" + path + "\n\n";
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    names.push_back(std::filesystem::relative(e.path(), dir));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SessionDownload, SavesIntoScreenshotsByIdWithTheKey) {
  Labsim lab(std::string(R"({"http": {"screenshots": {"require_key": ")") + kGoodKey + R"(",
      "sessions": {"s-1": ["{base}/images/a.png", "{base}/images/b.png"]}},
      "images": {"a.png": {"base64": "iVBORw0KGgo="}, "b.png": {"raw": "second image"}}}})");
  TempDir home;
  WriteFile(ApiKeyPath(home), std::string(kGoodKey) + "\n", 0600);
  auto r = Brovik(home, {"session", "download", "--id=s-1", "extra", "args"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, Downloaded(1, "screenshots/s-1/a.png") + Downloaded(2, "screenshots/s-1/b.png"));
  EXPECT_EQ(ReadFile(home / "screenshots/s-1/a.png"), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(ReadFile(home / "screenshots/s-1/b.png"), "second image");
  const auto list = lab.Requests("/api/download/s-1/screenshots");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["headers"]["authorization"], std::string("Bearer ") + kGoodKey);
  const auto image = lab.Requests("/images/a.png");
  ASSERT_EQ(image.size(), 1u);
  EXPECT_FALSE(image[0]["headers"].contains("authorization")) << "images are plain GETs";
  EXPECT_EQ(LogText(home).find(kGoodKey), std::string::npos) << "the key reached the log";
  EXPECT_TRUE(lab.Requests("/cli/version.json").empty()) << "no access gate";
}

TEST(SessionDownload, OutFolderSameNamesErrorBodiesAndNumbering) {
  Labsim lab(R"({"http": {
      "screenshots": {"sessions": {"s": ["{base}/gone/x.png", "{base}/images/a.png", "{base}/other/a.png",
                                         "{base}/missing/c.png", "{base}/cut/d.png"]}},
      "images": {"a.png": {"raw": "first a"}},
      "routes": {"GET /gone/x.png": {"drop": true},
                 "GET /other/a.png": {"raw": "second a"},
                 "GET /missing/c.png": {"status": 404, "raw": "<html>not found</html>"},
                 "GET /cut/d.png": {"raw": "0123456789", "truncate_at": 4}}}})");
  TempDir home;
  auto r = Brovik(home, {"session", "download", "--id", "s", "--out", "out/deep/"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string expected_start = "Error occurred while downloading image 1: GET http://localhost:4000/gone/x.png: ";
  EXPECT_TRUE(r.out.starts_with(expected_start)) << r.out;
  EXPECT_NE(r.out.find(Downloaded(2, "out/deep/a.png") + Downloaded(3, "out/deep/a.png") +
                       Downloaded(4, "out/deep/c.png") + "Error occurred while saving image d.png: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(home / "out/deep/a.png"), "second a") << "the later image of the same name wins";
  EXPECT_EQ(ReadFile(home / "out/deep/c.png"), "<html>not found</html>");
  EXPECT_EQ(lab.Requests("/api/download/s/screenshots").at(0)["headers"]["authorization"], "Bearer")
      << "no key: the header holds the bare scheme (blanks at the end do not travel)";
}

TEST(SessionDownload, FileNamesNeverLeaveTheFolder) {
  Labsim lab(R"({"http": {
      "screenshots": {"sessions": {"s": ["{base}/images/", "{base}/images/..", "{base}/images/.",
                                         "{base}/images/nul\u0000.png", "just-a-name.png", "{base}/images/ok.png"]}},
      "images": {"ok.png": {"raw": "fine"}}}})");
  TempDir home;
  auto r = Brovik(home, {"session", "download", "--id=s", "--out=shots"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("Error occurred while creating file shots/: unsafe file name\n"
                                "Error occurred while creating file shots/..: unsafe file name\n"
                                "Error occurred while creating file shots/.: unsafe file name\n"
                                "Error occurred while creating file shots/nul\\0.png: unsafe file name\n"
                                "Error occurred while downloading image 5: "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(Downloaded(6, "shots/ok.png"))) << r.out;
  EXPECT_EQ(Files(home.Path()), (std::vector<std::string>{".brovik", ".brovik/logs", ".brovik/logs/brovik.log", "shots",
                                                          "shots/ok.png"}));
  EXPECT_EQ(lab.Requests("/images/..").size() + lab.Requests("/").size(), 0u) << "unsafe names are not fetched";
}

TEST(SessionDownload, EmptyListsAndCommandErrors) {
  Labsim lab(R"({"http": {"screenshots": {"require_key": "bk-someone-else-0123456789abcdef",
      "sessions": {"empty": []}}}})");
  TempDir home;
  auto none = Brovik(home, {"session", "download"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(BoxText(none.out), "🚨 ERROR: session ID is required");
  EXPECT_TRUE(lab.Requests().empty());

  // A bad key gets an HTML page: a decoding error.
  auto html = Brovik(home, {"session", "download", "--id=empty"});
  EXPECT_EQ(html.exit_code, 1);
  EXPECT_NE(BoxText(html.out).find("invalid JSON"), std::string::npos) << html.out;

  lab.MergeScenario(R"({"http": {"screenshots": {"require_key": null}}})");
  auto empty = Brovik(home, {"session", "download", "--id=empty"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(std::filesystem::is_directory(home / "screenshots/empty"));

  WriteFile(home / "blocked", "a file where a folder should be");
  auto blocked = Brovik(home, {"session", "download", "--id=x", "--out=blocked/sub"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(BoxText(blocked.out), "🚨 ERROR: mkdir blocked: not a directory");

  auto bad_id = Brovik(home, {"session", "download", "--id=%zz", "--out=o"});
  EXPECT_EQ(bad_id.exit_code, 1);
  EXPECT_NE(BoxText(bad_id.out).find("failed to create request: parse"), std::string::npos) << bad_id.out;
  EXPECT_NE(BoxText(bad_id.out).find("invalid URL escape \"%zz\""), std::string::npos) << bad_id.out;

  lab.SetScenario(R"({"http": {"routes": {"GET /api/download/gone/screenshots": {"drop": true}}}})");
  auto gone = Brovik(home, {"session", "download", "--id=gone"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(BoxText(gone.out).find("failed to download image: GET"), std::string::npos) << gone.out;
}

TEST(SessionDownload, SessionAloneShowsHelp) {
  TempDir home;
  auto r = Brovik(home, {"session"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("download    Download session screenshots"), std::string::npos) << r.out;
  auto help = Brovik(home, {"session", "download", "--help"});
  EXPECT_NE(help.out.find("brovik session download --id=<session-id> --out=<target-folder>"), std::string::npos);
  EXPECT_NE(help.out.find("Output folder (default: './screenshots/<id>')"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace brovik::test
