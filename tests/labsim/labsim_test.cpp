// The lab simulator's core and HTTP side, spoken to over plain HTTP.
#include "labsim.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace brovik::test {
namespace {

using nlohmann::json;

json Body(const HttpReply& r) { return json::parse(r.body, nullptr, false); }

TEST(Labsim, ServesTheDefaultsAndRecordsWhatItReceived) {
  Labsim lab;
  ASSERT_TRUE(lab.Ready());
  EXPECT_EQ(lab.Port(), 4000);
  auto manifest = HttpRequest(4000, "GET", "/cli/version.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(Body(manifest), json({{"current_cli_version", "0.1.26"}, {"minimum_required_version", ">= 0.1.0"}}));
  auto list = HttpRequest(4000, "GET", "/api/download/demo/screenshots");
  EXPECT_EQ(Body(list)["screenshots"][0], "http://localhost:4000/images/demo-1.png");
  auto image = HttpRequest(4000, "GET", "/images/demo-1.png");
  EXPECT_EQ(image.status, 200);
  EXPECT_TRUE(image.body.starts_with("\x89PNG"));
  EXPECT_EQ(HttpRequest(4000, "GET", "/images/none.png").status, 404);
  EXPECT_EQ(HttpRequest(4000, "GET", "/nowhere").status, 404);

  HttpRequest(4000, "POST", "/api/diagnostics?x=1", R"({"api_key":"","text":"hi"})");
  auto seen = lab.Requests("/api/diagnostics");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["query"], "x=1");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["body"], R"({"api_key":"","text":"hi"})");
  EXPECT_EQ(lab.Requests().size(), 6u) << "control requests are not recorded";
  lab.ClearRequests();
  EXPECT_TRUE(lab.Requests().empty());
}

TEST(Labsim, ValidatesKeysAsScripted) {
  Labsim lab(R"({"http": {"keys": {"valid": ["bk-good"]}}})");
  auto ask = [](const std::string& key) { return Body(HttpRequest(4000, "POST", "/keys/validate", json{{"key", key}}.dump())); };
  EXPECT_EQ(ask("bk-good"), json({{"valid", true}}));
  EXPECT_EQ(ask(" bk-good\t"), json({{"valid", true}})) << "blanks around a key are ignored";
  EXPECT_EQ(ask("bk-other"), json({{"valid", false}}));
  EXPECT_EQ(HttpRequest(4000, "POST", "/keys/validate", "not json").status, 400);

  lab.MergeScenario(R"({"http": {"keys": {"members": {"user": "ann"}}}})");
  EXPECT_EQ(ask("bk-good"), json({{"valid", true}, {"user", "ann"}}));
  lab.MergeScenario(R"({"http": {"keys": {"status": 502, "raw": "<html>Bad gateway</html>"}}})");
  auto raw = HttpRequest(4000, "POST", "/keys/validate", R"({"key":"bk-good"})");
  EXPECT_EQ(raw.status, 502);
  EXPECT_EQ(raw.body, "<html>Bad gateway</html>");
  // Replacing the scenario forgets the scripted failure.
  lab.SetScenario(R"({"http": {"keys": {"valid": ["bk-new"]}}})");
  EXPECT_EQ(ask("bk-new"), json({{"valid", true}}));
  EXPECT_EQ(ask("bk-good"), json({{"valid", false}}));
}

TEST(Labsim, ScriptedRoutesCanFailInEveryWay) {
  Labsim lab(R"({"http": {"routes": {
      "GET /teapot": {"status": 418, "raw": "at {base}", "headers": {"X-Extra": "1"}},
      "GET /drop": {"drop": true},
      "GET /cut": {"raw": "0123456789", "truncate_at": 4},
      "PUT /store/a b": {"status": 201}
  }}})");
  auto teapot = HttpRequest(4000, "GET", "/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "at http://localhost:4000");
  EXPECT_EQ(HttpRequest(4000, "GET", "/drop").status, 0);
  EXPECT_EQ(HttpRequest(4000, "GET", "/cut").body, "0123");
  EXPECT_EQ(HttpRequest(4000, "PUT", "/store/a%20b", "data").status, 201);
  EXPECT_EQ(lab.Requests("/store/a b").at(0)["body"], "data");
  EXPECT_EQ(lab.Requests("/drop").size(), 1u) << "dropped requests are still recorded";
}

TEST(Labsim, ScreenshotListsPerSessionWithOptionalKeyCheck) {
  Labsim lab(R"({"http": {"screenshots": {"require_key": "bk-k",
      "sessions": {"s1": ["{base}/images/a.png"], "broken": {"status": 500, "raw": "<html>oops</html>"}}}}})");
  EXPECT_EQ(HttpRequest(4000, "GET", "/api/download/s1/screenshots").status, 401);
  EXPECT_EQ(HttpRequest(4000, "GET", "/api/download/s1/screenshots", "", {"Authorization: Bearer bk-x"}).status, 401);
  EXPECT_EQ(HttpRequest(4000, "GET", "/api/download/s1/screenshots", "", {"Authorization: Bearer bk-k"}).status, 200);
  lab.MergeScenario(R"({"http": {"screenshots": {"require_key": null}}})");
  EXPECT_EQ(Body(HttpRequest(4000, "GET", "/api/download/s1/screenshots"))["screenshots"][0],
            "http://localhost:4000/images/a.png");
  EXPECT_EQ(Body(HttpRequest(4000, "GET", "/api/download/unknown/screenshots")), json({{"screenshots", json::array()}}));
  auto broken = HttpRequest(4000, "GET", "/api/download/broken/screenshots");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "<html>oops</html>");
}

TEST(Labsim, RefusesBadScenariosAndFlags) {
  Labsim lab;
  EXPECT_EQ(HttpRequest(4000, "PUT", "/_labsim/scenario", "[1]").status, 400);
  EXPECT_EQ(HttpRequest(4000, "PATCH", "/_labsim/scenario", "{broken").status, 400);
  EXPECT_EQ(HttpRequest(4000, "GET", "/_labsim/health").body, "ok\n");

  TempDir dir;
  WriteFile(dir / "bad.json", "{not json");
  auto bad = test::Run({LabsimPath(), "--port", "0", "--scenario", dir / "bad.json"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("is not a JSON object"), std::string::npos);
  EXPECT_EQ(test::Run({LabsimPath(), "--nope"}).exit_code, 2);
  // The port is taken by the running simulator.
  auto busy = test::Run({LabsimPath(), "--port", "4000"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_NE(busy.err.find("cannot listen on 127.0.0.1"), std::string::npos) << busy.err;
}

TEST(Labsim, PicksAFreePortWhenAskedFor) {
  Labsim lab("{}", {}, 0);
  ASSERT_TRUE(lab.Ready());
  EXPECT_NE(lab.Port(), 0);
  EXPECT_EQ(HttpRequest(lab.Port(), "GET", "/_labsim/health").status, 200);
}

}  // namespace
}  // namespace brovik::test
