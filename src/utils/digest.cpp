/*
 * Hashes the data with OpenSSL's one-shot SHA-256 digest and writes each byte as two lower-case
 * hex digits; a failed digest yields an empty string.
 */
#include "utils/digest.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace brovik::utils {

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), sum, &size, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}

}  // namespace brovik::utils
