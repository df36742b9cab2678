/*
 * Starts the lab simulator as a child process, waits for the ready line on its standard output,
 * then drives it through blocking HTTP calls on loopback to its /_labsim control endpoints. The
 * constructor writes the scenario into a temporary folder and spawns the simulator with standard
 * output on a pipe and standard error in a log file there; port_ is set only once the ready line
 * is seen. The destructor sends SIGTERM and reaps the process. HttpRequest and BodyOf are free
 * helpers the fixture and tests share.
 */
#include "labsim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace brovik::test {
namespace {

// Keeps letters, digits and "/-_." and percent-escapes every other byte in uppercase hex, so a
// space becomes "%20" and "&" becomes "%26", and a value cannot split the query string.
std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// One request per connection: with Connection: close the read loop runs until the server closes.
// Status stays 0 when the socket or connect fails, or when the reply has no header end or is
// shorter than 12 bytes.
HttpReply HttpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body, const std::vector<std::string>& headers) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  // Every request is labelled JSON; an empty body is sent as "Content-Length: 0".
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view out = request;
  while (!out.empty()) {
    // send may take only part of the data, so the sent prefix is dropped and the loop goes on;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE ending the test process.
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return reply;
  // The code is the three characters after "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives "404", so
  // 404.
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  reply.body = raw.substr(head_end + 4);  // the simulator answers with Content-Length, never chunked
  return reply;
}

// A plain "body" wins; otherwise body_base64 is decoded with a bit accumulator. Each alphabet
// character adds 6 bits, and whenever 8 or more are pending the top 8 become a byte. Characters
// outside the alphabet, "=" padding and line breaks included, are skipped. Four characters give 24
// bits, three bytes; two give 12 bits, one byte, and the 4 bits left over are dropped.
std::string BodyOf(const nlohmann::json& entry) {
  if (entry.contains("body")) return entry["body"].get<std::string>();
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : entry.value("body_base64", "")) {
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

Labsim::Labsim(const std::string& scenario, std::vector<std::string> extra_args, std::uint16_t port) {
  const std::string scenario_path = dir_ / "scenario.json";
  WriteFile(scenario_path, scenario);
  const std::string log_path = dir_ / "labsim.log";
  std::vector<std::string> args = {LabsimPath(), "--port", std::to_string(port), "--scenario", scenario_path};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // argv points into the strings of args, which must stay alive until posix_spawn has run.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // With close-on-exec the simulator inherits only the copy on descriptor 1, because dup2 clears
  // the flag on its target.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Standard error is truncated into labsim.log in the temporary folder, the file Log() reads.
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  stdout_fd_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
    return;
  }
  // Wait for "labsim listening on port N (...)".
  constexpr std::string_view kReady = "labsim listening on port ";
  // Until digits followed by a non-digit have arrived this gives -1, so a partial read like
  // "...port 40" is not taken as port 40; "labsim listening on port 4000 (" gives 4000.
  auto ready_port = [&](const std::string& text) -> int {
    const auto at = text.find(kReady);
    if (at == std::string::npos) return -1;
    const auto digits = at + kReady.size();
    const auto end = text.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end == digits) return -1;  // the line is not complete yet
    return std::stoi(text.substr(digits, end - digits));
  };
  // One deadline for the whole wait; each poll waits only for the time left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen;
  while (ready_port(seen) < 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    // Zero means the simulator closed its output, so no ready line will come.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  if (ready_port(seen) < 0) {
    ADD_FAILURE() << "labsim did not get ready; its log:\n" << Log();
    return;
  }
  // The port comes from the ready line, not from the argument.
  port_ = static_cast<std::uint16_t>(ready_port(seen));
}

// pid_ is -1 when spawning failed, so nothing is signalled; the pipe is closed in either case,
// since stdout_fd_ was set before the spawn result was checked.
Labsim::~Labsim() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string Labsim::BaseURL() const { return "http://localhost:" + std::to_string(port_); }

void Labsim::SetScenario(const std::string& scenario) {
  const auto reply = HttpRequest(port_, "PUT", "/_labsim/scenario", scenario);
  EXPECT_EQ(reply.status, 200) << reply.body;
}

void Labsim::MergeScenario(const std::string& patch) {
  const auto reply = HttpRequest(port_, "PATCH", "/_labsim/scenario", patch);
  EXPECT_EQ(reply.status, 200) << reply.body;
}

nlohmann::json Labsim::Scenario() {
  const auto reply = HttpRequest(port_, "GET", "/_labsim/scenario");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Parsing without exceptions gives a discarded value for a body that is not JSON instead of
  // throwing.
  return nlohmann::json::parse(reply.body, nullptr, false);
}

nlohmann::json Labsim::Sessions() {
  const auto reply = HttpRequest(port_, "GET", "/_labsim/sessions");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return nlohmann::json::parse(reply.body, nullptr, false);
}

int Labsim::Push(const std::string& topic, const std::string& event, const nlohmann::json& payload) {
  const nlohmann::json push = {{"topic", topic}, {"event", event}, {"payload", payload}};
  const auto reply = HttpRequest(port_, "POST", "/_labsim/push", push.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
  // -1 when the answer is not an object with an integer "delivered".
  return answer.is_object() && answer.contains("delivered") && answer["delivered"].is_number_integer()
             ? answer["delivered"].get<int>()
             : -1;
}

std::vector<nlohmann::json> Labsim::Requests(const std::string& path, const std::string& side) {
  // Empty path and side are sent as empty parameters.
  const auto reply = HttpRequest(port_, "GET", "/_labsim/requests?path=" + UrlEncode(path) + "&side=" + UrlEncode(side));
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto list = nlohmann::json::parse(reply.body, nullptr, false);
  if (!list.is_array()) return {};
  return std::vector<nlohmann::json>(list.begin(), list.end());
}

void Labsim::ClearRequests() { EXPECT_EQ(HttpRequest(port_, "DELETE", "/_labsim/requests").status, 200); }

std::string Labsim::Log() const { return ReadFile(dir_ / "labsim.log"); }

// Keeps the recorded requests of the socket side whose "event" matches, in the order the simulator
// lists them.
std::vector<nlohmann::json> Labsim::Frames(const std::string& event) {
  std::vector<nlohmann::json> out;
  for (auto& entry : Requests("", "socket"))
    if (entry.value("event", "") == event) out.push_back(entry);
  return out;
}

}  // namespace brovik::test
