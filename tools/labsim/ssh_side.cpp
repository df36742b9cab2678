// The SSH side of the simulator, behind --ssh: the jump host, the sidecars
// and the device services of ssh_lab.hpp, started with the server and
// stopped with it. The client key it hands out is put into the scenario's
// "ssh" section (read it with GET /_labsim/scenario), where the socket side
// takes it for the sessions' "private_key"; --ssh-key-out also writes it to
// a file (for example ~/.brovik/id_rsa for `brovik tunnel`).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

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

LABSIM_MODULE({
    .name = "ssh",
    .add_flags =
        [](Flags& flags) {
          flags.AddBool("ssh", "also start the SSH side: jump host localhost:2222, sidecars, device services (root)");
          flags.AddString("ssh-sidecars", "127.0.0.2", "sidecar addresses (port 22), comma separated");
          flags.AddString("ssh-devices", "127.0.0.3", "device addresses with echo services, comma separated");
          flags.AddString("ssh-key-out", "", "also write the client private key to this file (mode 0600)");
        },
    .install =
        [](Server& server) {
          if (!server.flags().Bool("ssh")) return;
          SshLabOptions options;
          options.sidecars = SplitList(server.flags().String("ssh-sidecars"));
          options.devices = SplitList(server.flags().String("ssh-devices"));
          std::string error;
          std::shared_ptr<SshLab> lab = SshLab::Start(options, error);
          if (!lab) {
            std::fprintf(stderr, "labsim: the SSH side cannot start: %s\n", error.c_str());
            std::exit(2);
          }
          if (const std::string out = server.flags().String("ssh-key-out"); !out.empty()) {
            std::ofstream file(out, std::ios::trunc);
            file << lab->ClientPrivateKey();
            file.close();
            ::chmod(out.c_str(), 0600);
          }
          json section = {{"private_key", lab->ClientPrivateKey()},
                          {"public_key", lab->ClientPublicKey()},
                          {"jump_host", "localhost:2222"},
                          {"sidecars", options.sidecars},
                          {"devices", options.devices},
                          {"known_hosts", lab->KnownHostsLines()}};
          // Sessions may already name other sidecars and devices: keep theirs.
          json current = server.scenario().Section("ssh");
          if (current.is_object())
            for (auto& [key, value] : current.items())
              if (key != "private_key" && key != "public_key" && key != "known_hosts") section[key] = value;
          server.scenario().Merge({{"ssh", section}});
          std::fprintf(stderr, "labsim ssh: jump host localhost:2222 (user dev), sidecars %s:22 (user tunnel), devices %s\n",
                       server.flags().String("ssh-sidecars").c_str(), server.flags().String("ssh-devices").c_str());
          server.AtShutdown([lab]() mutable { lab->Stop(); });
        },
});

}  // namespace
}  // namespace labsim
