// The SSH side of the simulator, behind --ssh: the jump host, the sidecars
// and the device services of ssh_lab.hpp, started with the server and
// stopped with it. The client key it hands out is put into the scenario's
// "ssh" section (read it with GET /_labsim/scenario), where the socket side
// takes it for the sessions' "private_key"; --ssh-key-out also writes it to
// a file (for example ~/.brovik/id_rsa for `brovik tunnel`). With
// --ssh-adb-device the device's port 5555 is an adb device (adb_device.hpp)
// that trusts a key made at start, which the built-in Android session hands
// out as its pre-paired key ("adb_key" in the section), so the real adb
// authenticates through the tunnel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>

#include <boost/asio/post.hpp>

#include "adb_device.hpp"
#include "labsim.hpp"
#include "ssh_lab.hpp"

namespace labsim {
namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Writes the client key to path, mode 0600 from the moment the file exists,
// owned by the owner of its folder (so a key written by root into a user's
// ~/.brovik is that user's). An error text, empty on success.
std::string WriteClientKey(const std::string& path, const std::string& key) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::strerror(errno);
  std::string error;
  if (::fchmod(fd, 0600) != 0) error = std::strerror(errno);
  const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  struct stat owner {};
  if (error.empty() && ::stat(folder.c_str(), &owner) == 0 && ::fchown(fd, owner.st_uid, owner.st_gid) != 0 &&
      errno != EPERM)
    error = std::strerror(errno);
  for (std::size_t at = 0; error.empty() && at < key.size();) {
    const ssize_t n = ::write(fd, key.data() + at, key.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = std::strerror(errno);
    else at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  return error;
}

LABSIM_MODULE({
    .name = "ssh",
    .add_flags =
        [](Flags& flags) {
          flags.AddBool("ssh", "also start the SSH side: jump host localhost:2222, sidecars, device services (root)");
          flags.AddString("ssh-sidecars", "127.0.0.2", "sidecar addresses (port 22), comma separated");
          flags.AddString("ssh-devices", "127.0.0.3", "device addresses with echo services, comma separated");
          flags.AddString("ssh-key-out", "", "also write the client private key to this file (mode 0600)");
          flags.AddBool("ssh-adb-device",
                        "port 5555 of the devices is an adb device trusting the Android session's pre-paired key");
        },
    .install =
        [](Server& server) {
          if (!server.flags().Bool("ssh")) return;
          SshLabOptions options;
          options.sidecars = SplitList(server.flags().String("ssh-sidecars"));
          options.devices = SplitList(server.flags().String("ssh-devices"));
          std::string adb_key;
          if (server.flags().Bool("ssh-adb-device")) {
            adb_key = NewAdbKey();
            if (adb_key.empty()) {
              std::fprintf(stderr, "labsim: cannot make the adb device's key\n");
              std::exit(2);
            }
            options.adb_keys = {adb_key};
          }
          std::string error;
          std::shared_ptr<SshLab> lab = SshLab::Start(options, error);
          if (!lab) {
            std::fprintf(stderr, "labsim: the SSH side cannot start: %s\n", error.c_str());
            std::exit(2);
          }
          if (const std::string out = server.flags().String("ssh-key-out"); !out.empty()) {
            if (const std::string err = WriteClientKey(out, lab->ClientPrivateKey()); !err.empty()) {
              std::fprintf(stderr, "labsim: cannot write the client key to %s: %s\n", out.c_str(), err.c_str());
              lab->Stop();
              std::exit(2);
            }
          }
          json section = {{"private_key", lab->ClientPrivateKey()},
                          {"public_key", lab->ClientPublicKey()},
                          {"jump_host", "localhost:2222"},
                          {"sidecars", options.sidecars},
                          {"devices", options.devices},
                          {"known_hosts", lab->KnownHostsLines()}};
          if (!adb_key.empty()) section["adb_key"] = adb_key;
          // Sessions may already name other sidecars and devices: keep theirs.
          json current = server.scenario().Section("ssh");
          if (current.is_object())
            for (auto& [key, value] : current.items())
              if (key != "private_key" && key != "public_key" && key != "known_hosts" && key != "adb_key")
                section[key] = value;
          server.scenario().Merge({{"ssh", section}});
          std::fprintf(stderr, "labsim ssh: jump host localhost:2222 (user dev), sidecars %s:22 (user tunnel), devices %s\n",
                       server.flags().String("ssh-sidecars").c_str(), server.flags().String("ssh-devices").c_str());
          // Take a server down as a crash would, and bring it back with the
          // same host key: ?host=localhost (the jump host) or a sidecar
          // address. Started on the server's own long-lived thread, since an
          // sshd ends with the thread that started it.
          server.Route("POST", "/_labsim/ssh/stop", [lab](const Request& r) {
            const bool stopped = lab->StopServer(r.QueryValue("host"));
            return JsonReply(stopped ? 200 : 404, {{"stopped", stopped}});
          });
          server.Route("POST", "/_labsim/ssh/start", [lab, &server](const Request& r) {
            std::promise<std::string> outcome;
            auto result = outcome.get_future();
            boost::asio::post(server.io(), [lab, host = r.QueryValue("host"), &outcome] {
              std::string error;
              outcome.set_value(lab->StartServer(host, error) ? std::string() : (error.empty() ? "not started" : error));
            });
            const std::string error = result.get();
            return JsonReply(error.empty() ? 200 : 409, {{"started", error.empty()}, {"error", error}});
          });
          server.AtShutdown([lab]() mutable { lab->Stop(); });
        },
});

}  // namespace
}  // namespace labsim
