// `brovik tunnel` as a developer runs it: against the lab, until Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lab_fixture.hpp"
#include "utils/net.hpp"

namespace brovik::test {
namespace {

// The binary running in the background, its standard output on a pipe.
class Background {
 public:
  explicit Background(std::vector<std::string> args, const std::string& home) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("BROVIK_LOGGING");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // Reads standard output until it holds text (true) or the program ends.
  bool WaitFor(const std::string& text) {
    while (output_.find(text) == std::string::npos)
      if (!Read()) return false;
    return true;
  }
  // Waits for the program to end by itself; its exit status.
  int Exit() {
    while (Read()) {
    }
    return Reap();
  }
  int Signal(int signo) {
    ::kill(pid_, signo);
    return Reap();
  }
  const std::string& Output() const { return output_; }

 private:
  // One piece of standard output; false at its end (or after 30 s of silence).
  bool Read() {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buffer[256];
    const ssize_t n = ::read(out_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int Reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

RunOptions InHome(const std::string& home) {
  RunOptions options;
  options.env = {{"HOME", home}, {"BROVIK_LOGGING", std::nullopt}};
  return options;
}

class TunnelCommandTest : public LabTest {};

// Ctrl-C and a terminate request stop the tunnel, which is success; a
// closed terminal (SIGHUP) stops it too, but the work was cut short: 128 + 1.
TEST_F(TunnelCommandTest, RunsUntilASignalStopsItThenFreesThePorts) {
  InstallKeyFile();
  const std::pair<int, int> cases[] = {{SIGINT, 0}, {SIGTERM, 0}, {SIGHUP, 129}};
  for (const auto& [signo, status] : cases) {
    SCOPED_TRACE(signo);
    Background brovik({BrovikPath(), "tunnel", "--platform=android_tv", "--target=127.0.0.2", "--tvIP=127.0.0.3"},
                      home_.Path());
    ASSERT_TRUE(brovik.WaitFor("Connection is ready.\n")) << brovik.Output();
    for (std::uint16_t port : {5555, 6466, 6467}) EXPECT_EQ(EchoThrough(port, "over\n"), "over\n") << port;

    EXPECT_EQ(brovik.Signal(signo), status);
    for (std::uint16_t port : {5555, 6466, 6467}) EXPECT_FALSE(utils::IsPortInUse(port)) << port;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("SSH tunnel is ready."), std::string::npos) << log;
  EXPECT_NE(log.find("Shut down tunnel and forwarded ports"), std::string::npos) << log;
  EXPECT_NE(KnownHosts().find("[localhost]:2222 "), std::string::npos);
}

TEST_F(TunnelCommandTest, ATunnelLostAfterReadyEndsWithStatusOneAndSaysWhy) {
  InstallKeyFile();
  Background brovik({BrovikPath(), "tunnel", "--platform=android_tv", "--target=127.0.0.2", "--tvIP=127.0.0.3"},
                    home_.Path());
  ASSERT_TRUE(brovik.WaitFor("Connection is ready.\n")) << brovik.Output();
  ASSERT_TRUE(lab_->StopServer(kSidecar));
  EXPECT_EQ(brovik.Exit(), 1) << brovik.Output();
  // main's error box, on standard output like every fatal error.
  EXPECT_NE(BoxText(brovik.Output()).find("SSH tunnel lost: connection to the sidecar closed: "), std::string::npos)
      << brovik.Output();
  for (std::uint16_t port : {5555, 6466, 6467}) EXPECT_FALSE(utils::IsPortInUse(port)) << port;
}

TEST_F(TunnelCommandTest, SetUpFailureIsReportedWithoutReadyLine) {
  // No key file in the program's directory.
  auto r = test::Run({BrovikPath(), "tunnel", "--platform=tv_os", "--target=127.0.0.2", "--tvIP=127.0.0.3"},
                     InHome(home_.Path()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("Connection is ready."), std::string::npos);
  EXPECT_NE((r.out + r.err).find("failed to connect to jump host"), std::string::npos) << r.out << r.err;
}

TEST(TunnelCommand, RequiredFlagsAreCheckedInOrder) {
  TempDir home;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "platform not provided"},
      {{"--target=127.0.0.2", "--tvIP=1.2.3.4"}, "platform not provided"},
      {{"--platform=tizen"}, "target not provided"},
      {{"--platform=tizen", "--target=127.0.0.2"}, "tvIP not provided"},
  };
  for (const auto& [flags, message] : cases) {
    std::vector<std::string> args = {BrovikPath(), "tunnel"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = test::Run(args, InHome(home.Path()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
  }
  // The command is hidden from the listing.
  auto help = test::Run({BrovikPath(), "--help"}, InHome(home.Path()));
  EXPECT_EQ(help.out.find("tunnel"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace brovik::test
