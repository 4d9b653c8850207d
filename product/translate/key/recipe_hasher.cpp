#include "translate/key/recipe_hasher.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quimbo::translate {

// Workers may still be hashing while the process exits (a render that outlives the caller): keep
// libcrypto's state to the very end instead of letting its exit handler free it under them.
[[maybe_unused]] const int kCryptoKeptToExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

namespace {

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

RecipeHasher::RecipeHasher() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ctx_ = ctx;
  ok_ = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
}

RecipeHasher::~RecipeHasher() { EVP_MD_CTX_free(as_ctx(ctx_)); }

RecipeHasher::RecipeHasher(RecipeHasher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      ok_(std::exchange(other.ok_, false)),
      fill_(std::exchange(other.fill_, 0)),
      buf_(other.buf_) {}

RecipeHasher& RecipeHasher::operator=(RecipeHasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    ok_ = std::exchange(other.ok_, false);
    fill_ = std::exchange(other.fill_, 0);
    buf_ = other.buf_;
  }
  return *this;
}

void RecipeHasher::flush() {
  if (fill_ == 0) return;
  if (ok_) ok_ = EVP_DigestUpdate(as_ctx(ctx_), buf_.data(), fill_) == 1;
  fill_ = 0;
}

void RecipeHasher::bytes(std::span<const uint8_t> data) {
  if (data.empty()) return;  // an empty list may have no storage at all
  std::size_t at = 0;
  // Top up a partly filled block first; whole blocks then go straight to libcrypto.
  if (fill_ != 0) {
    const std::size_t n = std::min(kBlock - fill_, data.size());
    std::memcpy(buf_.data() + fill_, data.data(), n);
    fill_ += n;
    at = n;
    if (fill_ == kBlock) flush();
  }
  const std::size_t whole = (data.size() - at) / kBlock * kBlock;
  if (whole != 0) {
    if (ok_) ok_ = EVP_DigestUpdate(as_ctx(ctx_), data.data() + at, whole) == 1;
    at += whole;
  }
  if (at < data.size()) {
    std::memcpy(buf_.data() + fill_, data.data() + at, data.size() - at);
    fill_ += data.size() - at;
  }
}

std::optional<Sha256Digest> RecipeHasher::finish() {
  flush();
  Sha256Digest out{};
  unsigned int len = 0;
  const bool done = ok_ && EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len) == 1 && len == out.size();
  ok_ = false;
  if (!done) return std::nullopt;
  return out;
}

std::optional<Sha256Digest> sha256(std::span<const uint8_t> data) {
  RecipeHasher h;
  h.bytes(data);
  return h.finish();
}

}  // namespace quimbo::translate
