/*
 * Streams bytes through an OpenSSL digest context owned by the object, or hashes a whole buffer in
 * one call. The constructor leaves the context ready for input, update() adds to it, and finish()
 * takes the digest and readies it again. A failed digest call aborts, so callers have no error to
 * handle.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/hex.h"

namespace lumidra {

namespace {
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "lumidra: OpenSSL SHA-256 %s failed\n", what);
  std::abort();
}

void init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) die("init");
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) die("context allocation");
  init(ctx_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context, which its destructor can still pass to EVP_MD_CTX_free.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may hold a null pointer, and adding nothing would not change the digest.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) die("update");
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) die("final");
  // After EVP_DigestFinal_ex the context takes no more data until it is initialised again.
  init(ctx_);
  return out;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    die("digest");
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string sha256_hex(std::span<const std::uint8_t> data) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace lumidra
