#include "formats/bytes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quimbo::formats {

// Workers may still be hashing while the process exits (a render that outlives the caller): keep
// libcrypto's state to the very end instead of letting its exit handler free it under them.
[[maybe_unused]] const int kCryptoKeptToExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

void append_latin1(std::string& out, std::uint8_t byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

std::string latin1_field(Bytes bytes, std::size_t offset, std::size_t max_len) {
  std::string out;
  if (offset >= bytes.size()) return out;
  const std::size_t end = offset + std::min(max_len, bytes.size() - offset);
  for (std::size_t i = offset; i < end && bytes[i] != 0; ++i) append_latin1(out, bytes[i]);
  return out;
}

namespace {

void sha256(Bytes bytes, unsigned char (&digest)[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  // Only an out-of-memory condition makes the digest fail; there is no identity to give then.
  if (!ok) throw std::runtime_error("SHA-256 digest failed");
}

std::string hex_digits(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string content_sha256_hex(Bytes bytes) {
  unsigned char digest[32];
  sha256(bytes, digest);
  return hex_digits(digest, 6);
}

std::string sha256_hex(Bytes bytes) {
  unsigned char digest[32];
  sha256(bytes, digest);
  return hex_digits(digest, 32);
}

std::string tag_byte_list(Bytes tag4) {
  std::string out = "[";
  for (std::size_t i = 0; i < tag4.size(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%02x", i == 0 ? "" : ", ", static_cast<unsigned>(tag4[i]));
    out += buf;
  }
  out += "]";
  return out;
}

std::string tag_text(std::uint32_t tag) {
  std::string out;
  for (int i = 0; i < 4; ++i) append_latin1(out, static_cast<std::uint8_t>(tag >> (8 * i)));
  return out;
}

}  // namespace quimbo::formats
