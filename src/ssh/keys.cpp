// The tunnel key: read from the caller's text or from ~/.brovik/id_rsa, and
// parsed (PEM or OpenSSH format; RSA, ECDSA, Ed25519; no passphrase).
#include <libssh/libssh.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "base/io.hpp"
#include "config/config.hpp"
#include "ssh/internal.hpp"
#include "ssh/ssh.hpp"

namespace brovik::ssh {
namespace {

// Whether an "OPENSSH PRIVATE KEY" block names a cipher other than "none".
bool OpenSSHKeyIsEncrypted(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return false;
  std::string b64;
  for (char c : text.substr(begin + kBegin.size(), 200))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') b64 += c;
  // Magic "openssh-key-v1\0", then the cipher name as a length-prefixed string.
  std::string raw;
  unsigned bits = 0;
  int count = 0;
  for (char c : b64) {
    const auto pos = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
    bits = (bits << 6) | static_cast<unsigned>(pos);
    count += 6;
    if (count >= 8) {
      count -= 8;
      raw += static_cast<char>((bits >> count) & 0xff);
    }
  }
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (raw.size() < kMagic.size() + 4 || raw.compare(0, kMagic.size(), kMagic) != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + kMagic.size();
  const std::size_t length = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  const std::string cipher = raw.substr(kMagic.size() + 4, length);
  return cipher != "none";
}

// libssh asks this for a passphrase: never prompt on the terminal.
int RefusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// Why a key text that libssh refused cannot be used, without quoting it.
std::string DescribeUnparsable(std::string_view text) {
  if (text.find("-----BEGIN") == std::string_view::npos) return "no PEM or OpenSSH private key found";
  if (text.find("ENCRYPTED") != std::string_view::npos || OpenSSHKeyIsEncrypted(text))
    return "the key is protected by a passphrase, which is not supported";
  return "the key is damaged or of an unsupported type";
}

}  // namespace

PrivateKey::~PrivateKey() { ssh_key_free(key_); }

base::Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(std::string_view text) {
  const std::string copy(text);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(copy.c_str(), nullptr, RefusePassphrase, nullptr, &key) != SSH_OK || key == nullptr)
    return base::Fail(DescribeUnparsable(text));
  if (!ssh_key_is_private(key)) {
    ssh_key_free(key);
    return base::Fail("the key text holds no private key");
  }
  return std::make_shared<const PrivateKey>(key);
}

base::Result<ClientConfig> loadSSHConfig(std::string_view user, std::string_view privateKey) {
  std::string text(privateKey);
  if (text.empty()) {
    auto file = base::ReadFile(config::BrovikDir() + "/id_rsa");
    if (!file) return base::FailWrap("unable to read private key", file.error());
    text = std::move(*file);
  }
  auto key = ParsePrivateKey(text);
  if (!key) return base::FailWrap("unable to parse private key", key.error());
  return ClientConfig{std::string(user), std::move(*key), config::BrovikDir() + "/known_hosts"};
}

}  // namespace brovik::ssh
