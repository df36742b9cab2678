// The lab simulator as a test fixture: started with a scenario, waited for
// (its ready line), driven through its control API, stopped at destruction.
//
//   test::Labsim lab(R"({"http": {"keys": {"valid": ["bk-..."]}}})");
//   ... run brovik ...
//   auto requests = lab.Requests("/keys/validate");
//
// It listens on port 4000 by default, which the development build talks to;
// tests using it run in a private network namespace (brovik_add_test NETNS).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace brovik::test {

// The key the simulator accepts when its scenario names none.
inline constexpr std::string_view kDemoKey = "bk-labsim-demo-key-0123456789abcdef";

struct HttpReply {
  int status = 0;  // 0: no reply (connection failed)
  std::string body;
};

// A blocking HTTP/1.1 request to 127.0.0.1:port (Connection: close); extra
// headers are given as "Name: value".
HttpReply HttpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::vector<std::string>& headers = {});

// The body of a recorded request, also when it was recorded as base64.
std::string BodyOf(const nlohmann::json& entry);

class Labsim {
 public:
  // Starts the simulator with this scenario (a JSON object as text) and any
  // extra flags; fails the test (gtest fatal failure) if it does not get
  // ready within 10 s.
  explicit Labsim(const std::string& scenario = "{}", std::vector<std::string> extra_args = {},
                  std::uint16_t port = 4000);
  ~Labsim();
  Labsim(const Labsim&) = delete;
  Labsim& operator=(const Labsim&) = delete;

  bool Ready() const { return port_ != 0; }
  std::uint16_t Port() const { return port_; }
  std::string BaseURL() const;

  // Replace or merge (JSON merge patch) the scenario, or read it as it is
  // now (with what the sides added: the SSH side's "ssh" section, a session
  // list the session events changed).
  void SetScenario(const std::string& scenario);
  void MergeScenario(const std::string& patch);
  nlohmann::json Scenario();
  // The session list a join of "sessions:lobby" gets now.
  nlohmann::json Sessions();
  // Sends the event to every open socket connection that has joined the
  // topic (session events of "sessions:lobby" also update the session list);
  // how many connections it went to.
  int Push(const std::string& topic, const std::string& event,
           const nlohmann::json& payload = nlohmann::json::object());
  // What the simulator received (control requests excluded), optionally only
  // for one path and one side.
  std::vector<nlohmann::json> Requests(const std::string& path = "", const std::string& side = "");
  void ClearRequests();
  // The frames of one event the service socket received, in order.
  std::vector<nlohmann::json> Frames(const std::string& event);
  // The simulator's own log (standard error) so far.
  std::string Log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace brovik::test
