// The known-hosts store (~/.brovik/known_hosts), a file the user may seed or
// edit with OpenSSH's tools, as the SSH layer reads it: through libssh, set
// up as ssh/connect.cpp sets up every hop (no configuration files, the store
// as the only known-hosts file).
//
// The input is the whole file.
//
// For every input: looking the lab's hosts up never crashes or leaks; a line
// that parses yields a host pattern and a public key that, when it can be
// written, reads back the same; and an entry recorded the way the store records
// one ("[host]:port" or the plain host for port 22, appended at the end) is
// found afterwards whatever the file held before, unless the file is
// refused as a whole (a check error, which the connection reports).
#include <libssh/libssh.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "ssh/internal.hpp"

namespace {

using brovik::fuzz::Escaped;

// A store in memory, named by a path libssh can open.
class Store {
 public:
  explicit Store(std::string_view content) : fd_(::memfd_create("known_hosts", MFD_CLOEXEC)) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < content.size()) {
      const ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    FUZZ_CHECK(fd_ >= 0 && done == content.size(), "cannot write the store to memory");
  }
  ~Store() { ::close(fd_); }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};

ssh_known_hosts_e Lookup(const Store& store, const std::string& host, unsigned int port) {
  std::unique_ptr<ssh_session_struct, SessionFree> session(ssh_new());
  ssh_session s = session.get();
  const int no = 0;
  const int verbosity = SSH_LOG_NOLOG;
  const std::string path = store.Path();
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, path.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  return ssh_session_has_known_hosts_entry(s);
}

// A line that parses: its key must survive being written and read back.
void CheckLine(const std::string& host, const std::string& line) {
  ssh_knownhosts_entry* entry = nullptr;
  if (ssh_known_hosts_parse_line(host.c_str(), line.c_str(), &entry) != SSH_OK) {
    ssh_knownhosts_entry_free(entry);
    return;
  }
  FUZZ_CHECK(entry != nullptr && entry->publickey != nullptr && entry->hostname != nullptr,
             "a parsed line has no host or key: {}", Escaped(line));
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(entry->publickey, &base64) != SSH_OK) {
    // libssh 0.10 accepts some RSA keys it cannot write again (a modulus
    // it reads as empty); no server presents such a key, so the entry can
    // never match and the check refuses the host.
    ssh_knownhosts_entry_free(entry);
    return;
  }
  ssh_key again = nullptr;
  const int read = ssh_pki_import_pubkey_base64(base64, ssh_key_type(entry->publickey), &again);
  FUZZ_CHECK(read == SSH_OK && ssh_key_cmp(again, entry->publickey, SSH_KEY_CMP_PUBLIC) == 0,
             "a parsed key does not read back: {}", Escaped(line));
  ssh_key_free(again);
  ssh_string_free_char(base64);
  ssh_knownhosts_entry_free(entry);
}

// An Ed25519 host key, as the store records it after the host name.
constexpr std::string_view kRecordedKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMjBmXwrzKb9/9nS2boyetr0+Cq+7RmU1nprs8wRSJOB";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  // libssh reads C strings: a NUL ends the file's text for it as for sshd.
  if (content.find('\0') != std::string_view::npos) return 0;

  // The jump host and a sidecar, as the tunnel dials them.
  const std::pair<std::string, unsigned int> hosts[] = {{"localhost", 2222}, {"127.0.0.2", 22}};
  const Store store(content);
  for (const auto& [host, port] : hosts) {
    (void)Lookup(store, host, port);

    const std::string name = brovik::ssh::KnownHostsName(host, static_cast<std::uint16_t>(port));
    std::string recorded(content);
    if (!recorded.empty() && recorded.back() != '\n') recorded.push_back('\n');
    recorded += name + " " + std::string(kRecordedKey) + "\n";
    const ssh_known_hosts_e found = Lookup(Store(recorded), host, port);
    FUZZ_CHECK(found == SSH_KNOWN_HOSTS_OK || found == SSH_KNOWN_HOSTS_ERROR,
               "an entry recorded for {} is not found (result {})\nstore: {}", name, static_cast<int>(found),
               Escaped(recorded));
  }

  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    CheckLine("[localhost]:2222", std::string(content.substr(start, end - start)));
    start = end + 1;
  }
  return 0;
}
