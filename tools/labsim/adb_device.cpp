/*
 * Emulates the device end of adb's TCP handshake. Start turns the trusted PEM texts into OpenSSL
 * keys, binds a listener, opens a wake pipe and hands the Impl to a thread running Run. Run polls
 * the wake pipe, the listener and each accepted connection. Serve cuts each connection's buffered
 * bytes into 24-byte-header messages, and Answer picks each reply from that connection's
 * host_connected and online flags and the token it was last sent. Each signature check bumps one
 * of the owning AdbDevice's atomic counters. Destroying the Impl writes to the wake pipe and joins
 * the thread before any socket is closed.
 */
#include "adb_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace labsim {
namespace {

// Message commands (their four letters, little-endian).
constexpr std::uint32_t kCnxn = 0x4e584e43;
constexpr std::uint32_t kAuth = 0x48545541;
constexpr std::uint32_t kOpen = 0x4e45504f;
constexpr std::uint32_t kOkay = 0x59414b4f;
constexpr std::uint32_t kClse = 0x45534c43;
constexpr std::uint32_t kWrte = 0x45545257;
constexpr std::uint32_t kSync = 0x434e5953;
constexpr std::uint32_t kStls = 0x534c5453;

// The arg0 of an AUTH message: the device sends kAuthToken with a token, and only a host message
// carrying kAuthSignature is checked.
constexpr std::uint32_t kAuthToken = 1;
constexpr std::uint32_t kAuthSignature = 2;

// The protocol version that leaves payload checksums unchecked, and the
// largest payload the device takes.
constexpr std::uint32_t kVersion = 0x01000001;
// Sent to the host as arg1 of the CONNECT reply, and the limit on incoming lengths: a header
// announcing more ends the connection at once.
constexpr std::uint32_t kMaxPayload = 256 * 1024;
// Six 32-bit little-endian words, as Message writes them: command, arg0, arg1, payload length,
// byte sum and the command's complement.
constexpr std::size_t kHeaderSize = 24;
// The token has the length of a SHA-1 digest, which is why SignedBy can hand it to the verify call
// as the digest.
constexpr std::size_t kTokenSize = 20;

// Least significant byte first: bytes 01 00 00 00 read as 1. The caller must have four readable
// bytes at p.
std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void PutLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The sum wraps modulo 2^32; for data "ab" it is 97 + 98 = 195. The final ~command word is the
// check Serve applies at header + 20.
std::string Message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data) {
  std::uint32_t sum = 0;  // older hosts check the payload's byte sum
  for (unsigned char c : data) sum += c;
  std::string out;
  for (std::uint32_t word : {command, arg0, arg1, static_cast<std::uint32_t>(data.size()), sum, ~command})
    PutLe32(out, word);
  out += data;
  return out;
}

// Serve drops a connection whose header names any command outside this set.
bool KnownCommand(std::uint32_t command) {
  for (std::uint32_t c : {kCnxn, kAuth, kOpen, kOkay, kClse, kWrte, kSync, kStls})
    if (c == command) return true;
  return false;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The text is tried first as a public key and then as a private key, whose public half is enough
// to verify. The Key is empty when neither parse succeeds.
Key ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    // Rewinds the memory buffer after the failed public-key read, so the private-key read starts
    // from the beginning of the text.
    BIO_reset(bio.get());
    // No passphrase: a key that has one cannot be read.
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  }
  return Key(key, EVP_PKEY_free);
}

// What adbd checks: the token, taken as a SHA-1 digest, signed with PKCS#1
// v1.5 padding by the private half of the key.
bool SignedBy(EVP_PKEY* key, const unsigned char* token, std::string_view signature) {
  // A missing context or any step that does not return 1 gives false, so a non-RSA key or a
  // signature of the wrong length is a refusal, not an error.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
         EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         token, kTokenSize) == 1;
}

}  // namespace

// All state the server thread touches. After Start hands it over, only that thread uses
// connections.
struct AdbDevice::Impl {
  struct Connection {
    std::string input;
    bool host_connected = false;  // the host's CONNECT came
    bool online = false;          // a trusted key signed a token
    // The last token sent on this connection. The next signature must cover exactly these bytes.
    unsigned char token[kTokenSize] = {};
  };

  // Used only to reach the counters. AdbDevice declares impl_ after them, so the thread is joined
  // before the counters go.
  AdbDevice* owner = nullptr;
  std::string banner;
  std::vector<Key> keys;
  int listener = -1;
  // A byte written to wake[1] makes poll report wake[0], which ends Run.
  int wake[2] = {-1, -1};
  std::map<int, Connection> connections;
  std::thread thread;

  // The thread is woken and joined before any descriptor is closed, so Run never polls a closed or
  // reused descriptor.
  ~Impl() {
    if (thread.joinable()) {
      [[maybe_unused]] auto n = ::write(wake[1], "x", 1);
      thread.join();
    }
    for (auto& [fd, c] : connections) ::close(fd);
    for (int fd : {listener, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  void Run() {
    for (;;) {
      // Rebuilt on every pass because connections change. Index 0 is the wake pipe, 1 the
      // listener, and 2 onward the connections in map order.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (auto& [fd, c] : connections) fds.push_back({fd, POLLIN, 0});
      // A timeout of -1 blocks until an event arrives. EINTR polls again, and any other error ends
      // the thread.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0)
        if (const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) connections[fd] = {};
      // fds is a separate copy, so erasing a connection from the map does not disturb this loop.
      for (std::size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents != 0 && !Serve(fds[i].fd)) {
          ::close(fds[i].fd);
          connections.erase(fds[i].fd);
        }
    }
  }

  // Reads what arrived and answers every whole message; false once the
  // connection is to end.
  bool Serve(int fd) {
    Connection& c = connections[fd];
    char buffer[65536];
    // MSG_DONTWAIT keeps a readiness report with nothing left to read from blocking the thread.
    // EAGAIN and EINTR keep the connection.
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    c.input.append(buffer, static_cast<std::size_t>(n));
    // One recv may carry several messages or part of one. For example, 30 buffered bytes
    // announcing length 10 need 34, so the loop breaks and waits for more.
    while (c.input.size() >= kHeaderSize) {
      const auto* header = reinterpret_cast<const unsigned char*>(c.input.data());
      const std::uint32_t command = Le32(header), arg0 = Le32(header + 4), length = Le32(header + 12);
      // The header alone decides the three fatal cases, so a bad header ends the connection before
      // its payload is awaited.
      if (Le32(header + 20) != ~command || !KnownCommand(command) || length > kMaxPayload) return false;
      if (c.input.size() < kHeaderSize + length) break;
      // Copied out before the erase, which would invalidate anything pointing into input.
      const std::string data = c.input.substr(kHeaderSize, length);
      c.input.erase(0, kHeaderSize + length);
      if (!Answer(fd, c, command, arg0, data)) return false;
    }
    return true;
  }

  bool Answer(int fd, Connection& c, std::uint32_t command, std::uint32_t arg0, const std::string& data) {
    if (command == kCnxn) {
      // A (new) host: it must sign a fresh token before anything else.
      c.host_connected = true;
      // A repeated CONNECT takes the connection offline, so the host must sign a fresh token
      // again.
      c.online = false;
      return SendToken(fd, c);
    }
    if (!c.host_connected) return true;  // nothing counts before the host's CONNECT
    // A signature arriving while already online falls through to the final return and is ignored.
    if (command == kAuth && arg0 == kAuthSignature && !c.online) {
      // Keys are tried in the order of the options. The first one that verifies the signature
      // brings the connection online.
      for (const Key& key : keys) {
        if (SignedBy(key.get(), c.token, data)) {
          ++owner->accepted_;
          c.online = true;
          return Send(fd, Message(kCnxn, kVersion, kMaxPayload, banner));
        }
      }
      // No key matched. A fresh token follows, so a replayed signature cannot match the next
      // check.
      ++owner->refused_;
      return SendToken(fd, c);
    }
    // The host's arg0 is echoed as arg1 of the CLOSE, so the host can tie the refusal to the
    // stream it tried to open.
    if (command == kOpen && c.online) return Send(fd, Message(kClse, 0, arg0, ""));
    // The offered public key (nobody is asked), and stream traffic for
    // streams that do not exist.
    return true;
  }

  bool SendToken(int fd, Connection& c) {
    // If no random bytes can be had, the connection ends rather than sending a predictable token.
    if (RAND_bytes(c.token, kTokenSize) != 1) return false;
    return Send(fd, Message(kAuth, kAuthToken, 0, std::string_view(reinterpret_cast<char*>(c.token), kTokenSize)));
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE,
  // and a zero or failed send gives false.
  static bool Send(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
};

std::unique_ptr<AdbDevice> AdbDevice::Start(const AdbDeviceOptions& options, std::string& error) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<AdbDevice> device(new AdbDevice());
  auto impl = std::make_unique<Impl>();
  impl->owner = device.get();
  // The payload of the CONNECT reply. Only the model comes from the options, and the features list
  // is empty.
  impl->banner = fmt::format("device::ro.product.name=brovik_lab;ro.product.model={};ro.product.device=brovik_lab;"
                             "features=",
                             options.model);
  // Any key that does not parse, or is not RSA, makes Start fail as a whole.
  for (const std::string& pem : options.trusted_keys) {
    Key key = ReadKey(pem);
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
      error = "a trusted key of the adb device is not an RSA key in PEM";
      return nullptr;
    }
    impl->keys.push_back(std::move(key));
  }

  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // IPv4 is tried first. "::1" fails that parse and is taken as IPv6, and a host name fails both.
  if (::inet_pton(AF_INET, options.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options.port);
    length = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, options.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options.port);
    length = sizeof(*v6);
  } else {
    error = fmt::format("adb device address {} is not numeric", options.address);
    return nullptr;
  }
  impl->listener = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Whichever of socket, bind, listen or pipe2 failed, errno describes it. On return the Impl
  // destructor closes whatever was opened; no thread is running yet.
  if (impl->listener < 0 || ::bind(impl->listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(impl->listener, 64) != 0 || ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    error = fmt::format("adb device {}:{}: {}", options.address, options.port, std::strerror(errno));
    return nullptr;
  }
  // The raw pointer stays valid because impl_ owns the Impl for the AdbDevice's lifetime, and the
  // Impl destructor joins this thread.
  impl->thread = std::thread([raw = impl.get()] { raw->Run(); });
  device->impl_ = std::move(impl);
  return device;
}

// Defined here, where Impl is a complete type, so the unique_ptr can destroy it.
AdbDevice::~AdbDevice() = default;

std::string NewAdbKey() {
  Key key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase, so the PEM is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data points into the BIO's own buffer. The string copies those bytes before the
  // BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace labsim
