// The writer's output is what stored files hold: these pin it byte for byte
// where its fast paths could go wrong (escapes at every offset of a scanned
// run, texts split across the blocks of a sink).

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "common/block_sink.h"
#include "json/record.h"
#include "json/value.h"

namespace lumidra::json {
namespace {

// The escaping rules one byte at a time, as the reference.
std::string reference_form(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(Writer, EscapesAtEveryOffsetOfARun) {
  // Bytes that need an escape and neighbours that must not get one.
  const std::string specials = std::string("\"\\\n\x01\x1f\x7f\x80\xff ~", 10) + std::string(1, '\0');
  for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 70u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : specials) {
        std::string text(length, 'a');
        text[at] = special;
        if (at + 3 < length) text[at + 3] = '\t';  // a second escape close behind
        SCOPED_TRACE(testing::Message() << "length " << length << " at " << at << " byte " << int(special));
        ASSERT_EQ(to_compact(Value(text)), reference_form(text));
      }
    }
  }
}

// Lends blocks of a fixed small size and keeps what it is given.
class SmallBlocks final : public BlockSink {
 public:
  explicit SmallBlocks(std::size_t size) : block_(size) {}
  std::span<char> first_block() override { return block_; }
  std::span<char> take(std::size_t used) override {
    out.append(block_.data(), used);
    ++taken;
    return block_;
  }
  std::string out;
  int taken = 0;

 private:
  std::vector<char> block_;
};

TEST(Writer, SinkGetsTheSameBytesWhateverItsBlockSize) {
  Value doc = Value::object({{"texts", Value::array({Value(std::string(5000, 'x') + "\"\n" + std::string(300, 'y')),
                                                     Value("短文本\\"), Value(std::string(40, '\x02'))})},
                             {"n", Value::array({Value(1.5), Value(-3), Value(18446744073709551615ull), Value()})},
                             {"nested", Value::object({{"k", Value::object({{"deep", true}})}})}});
  for (bool indented : {false, true}) {
    const std::string expected = indented ? to_indented(doc) : to_compact(doc);
    for (std::size_t size : {1u, 2u, 3u, 7u, 64u, 4096u, 100000u}) {
      SCOPED_TRACE(testing::Message() << "block " << size << (indented ? " indented" : " compact"));
      SmallBlocks sink(size);
      write_to(sink, doc, indented);
      EXPECT_EQ(sink.out, expected);
      EXPECT_GE(static_cast<std::size_t>(sink.taken), expected.size() / size);
    }
  }
}

}  // namespace
}  // namespace lumidra::json
