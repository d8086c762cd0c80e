#pragma once
// SHA-256 through OpenSSL's EVP interface: streaming and one-shot.
// OpenSSL fails here only when it cannot allocate; that aborts the process
// rather than yielding a wrong digest.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace lumidra {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  // A moved-from hash may only be destroyed or assigned to.
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // Ends this hash and starts a fresh one, so the object can be reused.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  EVP_MD_CTX* ctx_;
};

Sha256Digest sha256(std::string_view data);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace lumidra
