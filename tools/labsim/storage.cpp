// The presigned storage that builds are uploaded to: PUT /storage/<key>
// (the key may hold slashes: builds/build-1)
// (whatever query the address carries). The body is read as it arrives and
// only its length and SHA-256 are kept, so uploads of any size cost no
// memory. Scenario section "storage":
//   put:              <reply> for every upload (default: 200, empty body)
//   objects:          {"<key>": <reply>} for one key, over "put"
//   rate_bytes_per_s: read the body no faster than this (slow networks)
// Each upload is recorded on side "storage" with method, path, key, query,
// declared_length, length, sha256 (hex), complete (the whole declared body
// arrived) and the status answered.
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "labsim.hpp"

namespace labsim {
namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string Hex(const unsigned char* data, unsigned size) {
  std::string out;
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

Outcome Put(Server& server, const Request& request, BodyStream& body) {
  const json rule = server.scenario().Section("storage");
  const std::string& key = request.params.at("*");
  json reply = rule.value("put", json::object());
  if (const json objects = rule.value("objects", json::object()); objects.is_object() && objects.contains(key))
    reply = objects[key];
  const std::uint64_t rate = rule.value("rate_bytes_per_s", std::uint64_t{0});

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(rate > 0 ? std::min<std::uint64_t>(rate / 10 + 1, 1 << 20) : (1 << 20));
  std::uint64_t length = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t n = body.Read(buffer.data(), buffer.size());
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), n);
    length += n;
    if (rate > 0) {
      const auto due = start + std::chrono::microseconds(length * 1000000 / rate);
      std::this_thread::sleep_until(due);
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned sum_size = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sum_size);

  Outcome out = Scripted(reply, TextReply(200, "", "application/xml"), server.BaseURL());
  const auto declared = body.DeclaredLength();
  server.recorder().Add("storage", {{"method", request.method},
                                    {"path", request.path},
                                    {"key", key},
                                    {"query", request.query},
                                    {"declared_length", declared ? json(*declared) : json(nullptr)},
                                    {"length", length},
                                    {"sha256", Hex(sum, sum_size)},
                                    {"complete", !body.Failed() && (!declared || *declared == length)},
                                    {"status", out.drop ? json(nullptr) : json(out.response.result_int())}});
  return out;
}

LABSIM_MODULE({
    .name = "storage",
    .add_flags = nullptr,
    .install =
        [](Server& server) {
          server.StreamRoute("PUT", "/storage/*",
                             [&server](const Request& r, BodyStream& body) { return Put(server, r, body); });
        },
});

}  // namespace
}  // namespace labsim
