// brovik session download against the lab simulator.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "service_support.hpp"

namespace brovik::test {
namespace {

// Each saved image prints its 1-based number, the path as written and a blank line, e.g.
// Downloaded(2, "shots/b.png") gives "Downloaded image 2:\nshots/b.png\n\n".
std::string Downloaded(int number, const std::string& path) {
  return "Downloaded image " + std::to_string(number) + ":\n" + path + "\n\n";
}

// Stores the key with a trailing newline and mode 0600 in the file the program reads it from.
void SignIn(const TempDir& home, const std::string& key = kGoodKey) { WriteFile(ApiKeyPath(home), key + "\n", 0600); }

// Every entry under dir, files and folders alike, as paths relative to it and sorted, so the
// comparison does not depend on iteration order.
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
  // The two stray arguments are accepted and ignored; the run still exits 0.
  auto r = Brovik(home, {"session", "download", "--id=s-1", "extra", "args"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Without --out, images go to screenshots/<id>/ under the working directory, which Brovik sets
  // to the home.
  EXPECT_EQ(r.out, Downloaded(1, "screenshots/s-1/a.png") + Downloaded(2, "screenshots/s-1/b.png"));
  // a.png is served as base64 and must land on disk decoded, while b.png's raw body is stored as
  // it is.
  EXPECT_EQ(ReadFile(home / "screenshots/s-1/a.png"), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(ReadFile(home / "screenshots/s-1/b.png"), "second image");
  const auto list = lab.Requests("/api/download/s-1/screenshots");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["headers"]["authorization"], std::string("Bearer ") + kGoodKey);
  const auto image = lab.Requests("/images/a.png");
  ASSERT_EQ(image.size(), 1u);
  // Only the session list request carries the bearer key; image URLs are fetched without it.
  EXPECT_FALSE(image[0]["headers"].contains("authorization")) << "images are plain GETs";
  EXPECT_EQ(LogText(home).find(kGoodKey), std::string::npos) << "the key reached the log";
  // No request to the version file: session download does not pass through the access check.
  EXPECT_TRUE(lab.Requests("/cli/version.json").empty()) << "no access gate";
}

TEST(SessionDownload, FailedImagesAreReportedByNumberAndCounted) {
  // Five images: a dropped connection, a.png, a second a.png from another path, a 404 with an HTML
  // body, and a body cut after 4 of its 10 bytes.
  Labsim lab(R"({"http": {
      "screenshots": {"sessions": {"s": ["{base}/gone/x.png", "{base}/images/a.png", "{base}/other/a.png",
                                         "{base}/missing/c.png", "{base}/cut/d.png"]}},
      "images": {"a.png": {"raw": "first a"}},
      "routes": {"GET /gone/x.png": {"drop": true},
                 "GET /other/a.png": {"raw": "second a"},
                 "GET /missing/c.png": {"status": 404, "raw": "<html>not found</html>"},
                 "GET /cut/d.png": {"raw": "0123456789", "truncate_at": 4}}}})");
  TempDir home;
  SignIn(home);
  auto r = Brovik(home, {"session", "download", "--id", "s", "--out", "out/deep/"});
  // Per-image failures are reported but do not fail the command; exit 0 even with one image saved.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string expected_start = "Error occurred while downloading image 1: GET http://localhost:4000/gone/x.png: ";
  EXPECT_TRUE(r.out.starts_with(expected_start)) << r.out;
  // Image 3 is refused before writing because image 2 already took the name a.png; image 4's 404
  // body is not saved; image 5 fails while saving.
  EXPECT_NE(r.out.find(Downloaded(2, "out/deep/a.png") +
                       "Error occurred while creating file out/deep/a.png: an earlier image of this session has the "
                       "same name\n"
                       "Error occurred while downloading image 4: the service answered 404 Not Found\n"
                       "Error occurred while saving image d.png: "),
            std::string::npos)
      << r.out;
  // The folder is echoed as given, trailing slash included, with the count of saved images out of
  // all listed.
  EXPECT_TRUE(r.out.ends_with("Saved 1 of 5 images in out/deep/; the others failed (see above).\n")) << r.out;
  EXPECT_EQ(ReadFile(home / "out/deep/a.png"), "first a") << "a later image of the same name never replaces it";
  EXPECT_FALSE(std::filesystem::exists(home / "out/deep/c.png")) << "an error page is no image";
}

TEST(SessionDownload, FileNamesNeverLeaveTheFolder) {
  // Five URLs whose last segment is empty, "..", "." or holds a NUL, then a bare name with no URL,
  // then an ordinary ok.png.
  Labsim lab(R"({"http": {
      "screenshots": {"sessions": {"s": ["{base}/images/", "{base}/images/..", "{base}/images/.",
                                         "{base}/images/nul\u0000.png", "just-a-name.png", "{base}/images/ok.png"]}},
      "images": {"ok.png": {"raw": "fine"}}}})");
  TempDir home;
  SignIn(home);
  auto r = Brovik(home, {"session", "download", "--id=s", "--out=shots"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The rejected names are reported in list order, the NUL shown as ␀; image 5 fails at download
  // instead.
  EXPECT_TRUE(r.out.starts_with("Error occurred while creating file shots/: unsafe file name\n"
                                "Error occurred while creating file shots/..: unsafe file name\n"
                                "Error occurred while creating file shots/.: unsafe file name\n"
                                "Error occurred while creating file shots/nul␀.png: unsafe file name\n"
                                "Error occurred while downloading image 5: "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(Downloaded(6, "shots/ok.png") + "Saved 1 of 6 images in shots; the others failed (see above).\n")) << r.out;
  // Only ok.png is written; the home holds nothing else beside the key and the log.
  EXPECT_EQ(Files(home.Path()), (std::vector<std::string>{".brovik", ".brovik/api_key.dev", ".brovik/logs",
                                                          ".brovik/logs/brovik.log", "shots", "shots/ok.png"}));
  EXPECT_EQ(lab.Requests("/images/..").size() + lab.Requests("/").size(), 0u) << "unsafe names are not fetched";
}

TEST(SessionDownload, HostileNamesReachTheTerminalMadeSafe) {
  // The one image name holds ESC and BEL control characters.
  Labsim lab(R"({"http": {
      "screenshots": {"sessions": {"s": ["{base}/images/\u001b]52;c;cHduZWQ=\u0007\u001b[2J.png"]}},
      "images": {"\u001b]52;c;cHduZWQ=\u0007\u001b[2J.png": {"raw": "x"}}}})");
  TempDir home;
  SignIn(home);
  auto r = Brovik(home, {"session", "download", "--id=s", "--out=shots"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Neither ESC nor BEL may reach the output; they must show as the control pictures ␛ and ␇.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/images/␛]52;c;cHduZWQ=␇␛[2J.png"), std::string::npos) << r.out;
}

TEST(SessionDownload, EmptyListsAndCommandErrors) {
  // The lab wants a different key, so the stored key will be refused; session "empty" lists no
  // images and "%zz" lists one.
  Labsim lab(R"({"http": {"screenshots": {"require_key": "bk-someone-else-0123456789abcdef",
      "sessions": {"empty": [], "%zz": ["{base}/images/z.png"]}}}})");
  TempDir home;
  // Without --id the command fails with exit 1 and a boxed message.
  auto none = Brovik(home, {"session", "download"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(BoxText(none.out), "🚨 ERROR: session ID is required");
  // An id that would lead out of screenshots/ is refused before any request.
  for (const char* id : {"..", ".", "../../x", "a/b"}) {
    auto bad = Brovik(home, {"session", "download", std::string("--id=") + id});
    EXPECT_EQ(bad.exit_code, 1) << id;
    EXPECT_NE(BoxText(bad.out).find("invalid session ID"), std::string::npos) << bad.out;
  }
  EXPECT_FALSE(std::filesystem::exists(home / "x"));
  // Without a key the list can only be refused: said as the access gate says it.
  auto no_key = Brovik(home, {"session", "download", "--id=empty"});
  EXPECT_EQ(no_key.exit_code, 1);
  // With no key stored the program stops with the access message outside a box, and the lab sees
  // no request at all.
  EXPECT_EQ(no_key.out, "No API key is set, run `brovik auth` for instructions\n\n");
  EXPECT_TRUE(lab.Requests().empty());

  // A refused key is said as what it is, not as a JSON parser's complaint.
  SignIn(home);
  auto refused = Brovik(home, {"session", "download", "--id=empty"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(BoxText(refused.out), "🚨 ERROR: failed to download image: the service answered 401 Unauthorized")
      << refused.out;

  // Merging a null require_key lifts the key check for the rest of the test.
  lab.MergeScenario(R"({"http": {"screenshots": {"require_key": null}}})");
  auto empty = Brovik(home, {"session", "download", "--id=empty"});
  EXPECT_EQ(empty.exit_code, 0);
  // An empty list prints nothing and exits 0, yet still creates the session folder.
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(std::filesystem::is_directory(home / "screenshots/empty"));

  // The id is one segment of the request's path, escaped.
  auto escaped = Brovik(home, {"session", "download", "--id=%zz", "--out=o"});
  EXPECT_EQ(escaped.exit_code, 0) << escaped.out;
  // The lab records exactly one list request under the %zz path segment.
  EXPECT_EQ(lab.Requests("/api/download/%zz/screenshots").size(), 1u);

  WriteFile(home / "blocked", "a file where a folder should be");
  // blocked is a regular file, so making blocked/sub fails at mkdir on blocked with exit 1.
  auto blocked = Brovik(home, {"session", "download", "--id=x", "--out=blocked/sub"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(BoxText(blocked.out), "🚨 ERROR: mkdir blocked: not a directory");

  // SetScenario replaces the whole scenario; a dropped list request fails the command, unlike a
  // dropped image.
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
