// The HTTP layer against the lab simulator.
#include "service/http.hpp"
#include "service/version.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "labsim.hpp"

namespace brovik::service::http {
namespace {

using nlohmann::json;

class Http : public testing::Test {
 protected:
  test::Labsim lab_{R"({"http": {"routes": {
      "GET /status/500": {"status": 500, "raw": "<html>boom</html>"},
      "GET /redirect": {"status": 302, "headers": {"Location": "/status/500"}},
      "GET /elsewhere": {"status": 302, "headers": {"Location": "http://127.0.0.1:4000/status/500"}},
      "GET /drop": {"drop": true},
      "GET /cut": {"raw": "0123456789", "truncate_at": 3},
      "GET /slow": {"raw": "late", "delay_ms": 3000},
      "PUT /upload": {"status": 200}
  }}})"};
};

TEST_F(Http, PostsTheBodyAsGivenAndReportsAnyStatus) {
  auto reply = Post("http://localhost:4000/api/diagnostics", "application/json", "{\"a\":1}\n");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true}\n");
  EXPECT_EQ(reply->Header("content-type"), "application/json");
  const auto seen = lab_.Requests("/api/diagnostics");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], "{\"a\":1}\n");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));

  auto error_page = Get("http://localhost:4000/status/500");
  ASSERT_TRUE(error_page) << "a status code is never a failure";
  EXPECT_EQ(error_page->status, 500);
  EXPECT_EQ(error_page->body, "<html>boom</html>");
}

TEST_F(Http, FollowsRedirectsWithoutCarryingAuthorizationElsewhere) {
  auto same = NewRequest("GET", "http://localhost:4000/redirect");
  same->SetHeader("Authorization", "Bearer secret");
  auto reply = Do(*same);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(lab_.Requests("/status/500").at(0)["headers"]["authorization"], "Bearer secret");
  lab_.ClearRequests();

  auto other = NewRequest("GET", "http://localhost:4000/elsewhere");
  other->SetHeader("Authorization", "Bearer secret");
  ASSERT_TRUE(Do(*other));
  const auto seen = lab_.Requests("/status/500");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]["headers"].contains("authorization")) << seen[0].dump();
}

TEST_F(Http, TransportFailuresNameMethodAndAddressWithoutQuery) {
  auto dropped = Get("http://localhost:4000/drop?signature=secret");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Text().starts_with("GET http://localhost:4000/drop: ")) << dropped.error().Text();
  EXPECT_EQ(dropped.error().Text().find("secret"), std::string::npos);

  auto refused = Get("http://localhost:4001/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("GET http://localhost:4001/: ")) << refused.error().Text();

  EXPECT_FALSE(Get("localhost:4000/x")) << "no scheme";
  for (const char* url : {"file:///etc/passwd", "ftp://localhost/x"}) {
    auto other = Get(url);
    ASSERT_FALSE(other) << url;
    EXPECT_NE(other.error().Text().find("unsupported protocol scheme"), std::string::npos) << other.error().Text();
  }

  auto request = NewRequest("GET", "http://localhost:4000/slow");
  request->timeout = std::chrono::milliseconds(200);
  auto late = Do(*request);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "GET http://localhost:4000/slow: no answer within 200ms");
}

TEST_F(Http, TheServiceLimitsEndAStalledReply) {
  // The program allows 10 s to connect and 30 s without data; scaled down.
  const ServiceLimits limits{.connect = std::chrono::milliseconds(500), .stall = std::chrono::seconds(1)};
  auto stalled = Get("http://localhost:4000/slow?key=secret", limits);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Text(), "GET http://localhost:4000/slow: no data moved for 1s");
  EXPECT_TRUE(Get("http://localhost:4000/status/500", limits)) << "a prompt reply is untouched";

  // The access gate's manifest goes through the same limits.
  lab_.MergeScenario(R"({"http": {"manifest": {"delay_ms": 3000,
      "json": {"current_cli_version": "0.1.26", "minimum_required_version": ">= 0.1.0"}}}})");
  auto manifest = GetVersionInfo(limits);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().Text(),
            "error fetching remote version: GET http://localhost:4000/cli/version.json: no data moved for 1s");
}

TEST_F(Http, ACancelFromAnotherThreadEndsARequestWaitingOnThePeer) {
  CancelToken token;
  auto request = NewRequest("GET", "http://localhost:4000/slow?key=secret");
  request->token = &token;
  std::atomic<bool> returned = false;
  std::optional<base::Result<Response>> reply;
  std::thread caller([&] {
    reply = Do(*request);
    returned = true;
  });
  ASSERT_TRUE(test::Eventually([&] { return !lab_.Requests("/slow").empty(); }));
  token.Cancel();
  // Long before the reply's 3 s.
  EXPECT_TRUE(test::Eventually([&] { return returned.load(); }, std::chrono::milliseconds(1500)));
  caller.join();
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().Text(), "GET http://localhost:4000/slow: cancelled");

  // A request made with a cancelled token never leaves.
  lab_.ClearRequests();
  auto late = NewRequest("GET", "http://localhost:4000/status/500");
  late->token = &token;
  ASSERT_FALSE(Do(*late));
  EXPECT_TRUE(lab_.Requests("/status/500").empty());
}

TEST_F(Http, RefusesAddressesThatAreNoRequestTarget) {
  const std::pair<const char*, const char*> cases[] = {
      // The address may be the service's: quoted made safe for the terminal.
      {"http://localhost:4000/a\nb", R"(parse "http://localhost:4000/a␊b": invalid control character in URL)"},
      {"http://localhost:4000/%zz/x", R"(parse "http://localhost:4000/%zz/x": invalid URL escape "%zz")"},
      {"http://localhost:4000/%4", R"(parse "http://localhost:4000/%4": invalid URL escape "%4")"},
  };
  for (const auto& [url, error] : cases) {
    auto request = NewRequest("GET", url);
    ASSERT_FALSE(request) << url;
    EXPECT_EQ(request.error().Text(), error);
  }
  // Blanks and other bytes that may not appear raw are escaped on the way.
  auto spaced = Get("http://localhost:4000/api/download/a b\xc3\xa9/screenshots");
  ASSERT_TRUE(spaced);
  const auto seen = lab_.Requests("/api/download/a b\xc3\xa9/screenshots");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/api/download/a%20b%C3%A9/screenshots");
}

TEST_F(Http, StreamsBodiesBothWays) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::size_t offset = 0;
  std::uint64_t last_progress = 0;
  auto put = NewRequest("PUT", "http://localhost:4000/upload");
  put->reader = [&](char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, n);
    offset += n;
    return n;
  };
  put->body_size = data.size();
  put->progress = [&](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t up_now) {
    last_progress = up_now;
    return true;
  };
  auto reply = Do(*put);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(last_progress, data.size());
  const auto seen = lab_.Requests("/upload");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["content-length"], std::to_string(data.size()));
  EXPECT_TRUE(test::BodyOf(seen[0]) == data) << "the body arrives byte for byte";

  // A reader may cancel.
  auto cancelled = NewRequest("PUT", "http://localhost:4000/upload");
  cancelled->reader = [](char*, std::size_t) { return kAbort; };
  cancelled->body_size = 10;
  EXPECT_FALSE(Do(*cancelled));

  // The reply streams into a sink once it has begun; a cut reply fails after that.
  std::string got;
  long started = 0;
  auto cut = NewRequest("GET", "http://localhost:4000/cut");
  cut->on_reply = [&](long status) {
    started = status;
    return true;
  };
  cut->sink = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto cut_reply = Do(*cut);
  EXPECT_FALSE(cut_reply);
  EXPECT_EQ(started, 200);
  EXPECT_EQ(got, "012");

  // Empty bodies still start the reply.
  started = 0;
  auto empty = NewRequest("PUT", "http://localhost:4000/upload");
  empty->on_reply = cut->on_reply;
  ASSERT_TRUE(Do(*empty));
  EXPECT_EQ(started, 200);
}

}  // namespace
}  // namespace brovik::service::http
