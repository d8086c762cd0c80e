/*
 * Checks the Z85 text encoding, and that invoke keys have a fixed length and alphabet, do not
 * repeat and compare exactly.
 */
#include "lib/z85.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace lumidra::lib {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
  // The test vector of the Z85 definition (ZeroMQ RFC 32).
  const std::array<std::uint8_t, 8> hello{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
}

TEST(Z85, EdgeValuesOfAGroup) {
  // Four bytes form one big-endian number, written as five base-85 digits. 0xFFFFFFFF gives the
  // digits 82, 23, 54, 12, 0, which are "%nSc0" in the alphabet listed below.
  const std::array<std::uint8_t, 8> bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(bytes), "00000%nSc0");
  // Three bytes do not fill a group of four; the result is empty, with no padding.
  const std::array<std::uint8_t, 3> odd{1, 2, 3};
  EXPECT_EQ(z85_encode(odd), "");
}

TEST(InvokeKey, TwentyCharactersOfTheAlphabetAndNewEachTime) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto key = make_invoke_key();
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key->size(), 20u);
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos);
    seen.insert(*key);
  }
  // A set drops duplicates, so 50 entries mean that no key came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(InvokeKey, ComparesExactly) {
  EXPECT_TRUE(keys_equal("abc", "abc"));
  EXPECT_FALSE(keys_equal("abc", "abd"));
  EXPECT_FALSE(keys_equal("abc", "abcd"));
  EXPECT_FALSE(keys_equal("", "a"));
}

}  // namespace
}  // namespace lumidra::lib
