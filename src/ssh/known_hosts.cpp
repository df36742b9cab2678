// Host-key check against the known-hosts store (OpenSSH format): a host
// without an entry is recorded with the key it presents (trust on first
// use); a host with an entry must present the recorded key.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "ssh/internal.hpp"

namespace brovik::ssh {
namespace {

// One check-and-record at a time in this process, so two hops never append
// the same host twice.
std::mutex g_store_mutex;

// The directories up to the store (0700) and the store itself (0600).
base::Status EnsureStoreFile(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::Error::Wrap("mkdir " + dir, base::FromErrno(errno)));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::Wrap("open " + path, base::FromErrno(errno)));
  ::close(fd);
  return {};
}

std::string ServerKeyDescription(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return "a key";
  std::string text = fmt::format("{} key", ssh_key_type_to_char(ssh_key_type(key)));
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK) {
    if (char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length)) {
      text += " ";
      text += fingerprint;
      ssh_string_free_char(fingerprint);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return text;
}

}  // namespace

std::string KnownHostsName(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

base::Status VerifyHostKey(ssh_session session, const std::string& store, std::string_view host, std::uint16_t port) {
  std::lock_guard lock(g_store_mutex);
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return base::Failf(
          "host key mismatch for {}: the server presented {}, which is not the key recorded in {} (if the host's key "
          "was changed on purpose, remove its entry from that file)",
          KnownHostsName(host, port), ServerKeyDescription(session), store);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      if (auto made = EnsureStoreFile(store); !made)
        return base::FailWrap("unable to record the host key in " + store, made.error());
      if (ssh_session_update_known_hosts(session) != SSH_OK)
        return base::Failf("unable to record the host key in {}: {}", store, SessionError(session));
      return {};
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return base::Failf("unable to check the host key against {}: {}", store, SessionError(session));
  }
}

}  // namespace brovik::ssh
