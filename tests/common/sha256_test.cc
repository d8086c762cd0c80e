/*
 * Checks SHA-256 against known digests, then checks that feeding data in pieces, reusing a
 * finished hasher and moving one all agree with the one-shot function. Lower-case hex output is
 * checked as well.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"

namespace lumidra {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
  }
}

TEST(Sha256, StreamingEqualsOneShotForAnySplit) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string expected = sha256_hex(data);
  // Sizes around the 64-byte block test input held over between updates; 299 leaves a last piece
  // of one byte.
  for (std::size_t chunk : {1u, 3u, 63u, 64u, 65u, 299u}) {
    SCOPED_TRACE(chunk);
    Sha256 h;
    for (std::size_t pos = 0; pos < data.size(); pos += chunk) h.update(std::string_view(data).substr(pos, chunk));
    EXPECT_EQ(h.finish_hex(), expected);
  }
}

TEST(Sha256, FinishStartsAFreshHash) {
  Sha256 h;
  h.update("abc");
  Sha256Digest first = h.finish();
  EXPECT_EQ(hex_lower(first), sha256_hex("abc"));
  // Nothing is fed after finish, so the digest of empty input shows that "abc" was cleared.
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));
  Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish(), first);
}

TEST(Sha256, OneChangedByteChangesTheDigest) {
  std::string a(4096, 'x');
  std::string b = a;
  b[2048] = 'y';
  EXPECT_NE(sha256_hex(a), sha256_hex(b));
  std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), sha256_hex("abc"));
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f need their leading zero to keep two digits per byte.
  std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace lumidra
