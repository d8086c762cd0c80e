/*
 * Reads JSON text into Value trees, writes them back compact or indented and compares whole
 * strings, so one check covers reader and writer together. Small helpers turn text into a tree,
 * into rewritten text, or into the message of a refused parse, and the tables of cases run through
 * them. Later tests build and change trees by hand, or take parts out of a read tree and free them
 * on other threads. Two entry points are used: parse_bytes refuses malformed UTF-8, parse_text
 * takes it as it stands.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"

namespace lumidra::json {
namespace {

// A refused text is recorded as a failure with its message, and a null Value comes back so that
// the caller can go on. ASSERT_TRUE would not compile here, because it returns without a value.
Value parsed(std::string_view text) {
  auto v = parse_bytes(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.message();
  return v.ok() ? std::move(v).value() : Value();
}

std::string round_trip(std::string_view text) { return to_compact(parsed(text)); }

// The mirror of parsed(): a text that is accepted by mistake fails here and yields an empty
// string, so the caller's comparison with a message fails too.
std::string error_of(std::string_view bytes) {
  auto v = parse_bytes(bytes);
  EXPECT_FALSE(v.ok()) << bytes;
  return v.ok() ? std::string() : v.message();
}

TEST(Value, IsSmall) { EXPECT_EQ(sizeof(Value), 16u); }

TEST(Value, ObjectsComeBackSortedWithTheLastDuplicate) {
  EXPECT_EQ(round_trip(R"({"b":1,"a":{"d":true,"c":null}})"), R"({"a":{"c":null,"d":true},"b":1})");
  EXPECT_EQ(round_trip(R"({"b":1,"b":2})"), R"({"b":2})");
  // The last value wins for each key, however the duplicates interleave: b goes 1, 2, 4 and a goes
  // 0, 3, which leaves a=3 and b=4.
  EXPECT_EQ(round_trip(R"({"b":1,"a":0,"b":2,"a":3,"b":4})"), R"({"a":3,"b":4})");
  // Byte order: a prefix first, upper case before lower case, raw UTF-8 last.
  EXPECT_EQ(round_trip(R"({"é":1,"ab":2,"a":3,"B":4})"), R"({"B":4,"a":3,"ab":2,"é":1})");
}

TEST(Value, NumbersKeepTheirKind) {
  // An integer without a minus sign is u64 while it fits, a negative one is i64 while it fits, and
  // anything else becomes f64. So 18446744073709551615, the largest u64, stays exact, and one more
  // turns into 1.8446744073709552e19. "-0" has to be f64 because an integer cannot hold the sign.
  // Too small a number such as 1e-400 becomes zero and is no error, unlike 1e400 in the syntax
  // cases below.
  struct Case {
    const char* in;
    Kind kind;
    const char* out;
  } cases[] = {
      {"5", Kind::u64, "5"},
      {"-5", Kind::i64, "-5"},
      {"0", Kind::u64, "0"},
      {"-0", Kind::f64, "-0.0"},
      {"1e2", Kind::f64, "100.0"},
      {"1.0", Kind::f64, "1.0"},
      {"18446744073709551615", Kind::u64, "18446744073709551615"},
      {"18446744073709551616", Kind::f64, "1.8446744073709552e19"},
      {"-9223372036854775808", Kind::i64, "-9223372036854775808"},
      {"-9223372036854775809", Kind::f64, "-9.223372036854776e18"},
      {"1e-400", Kind::f64, "0.0"},
      {"-1e-400", Kind::f64, "-0.0"},
      {"5e-324", Kind::f64, "5e-324"},
      {"0e99999", Kind::f64, "0.0"},
      {"1E+2", Kind::f64, "100.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Value v = parsed(c.in);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(to_compact(v), c.out);
  }
  // -0.0 == 0.0 is true in C++, so a comparison could not show a lost sign; the sign bit can.
  EXPECT_TRUE(std::signbit(parsed("-0").as_f64()));
}

TEST(Value, FloatsInTheirShortestForm) {
  // The switch to an exponent lies between 1e15 and 1e16 at the top and between 1e-5 and 1e-6 at
  // the bottom. 1.2345678901234567e16 prints with a final 8 because doubles of that size are 2
  // apart: the odd integer ...567 lies midway between ...566 and ...568 and rounds to the latter.
  struct Case {
    double d;
    const char* out;
  } cases[] = {
      {100.0, "100.0"},     {0.0, "0.0"},        {-0.0, "-0.0"},        {1e16, "1e16"},
      {1.5e20, "1.5e20"},   {1e15, "1000000000000000.0"},               {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},   {1e-5, "0.00001"},   {123.456, "123.456"},  {0.1, "0.1"},
      {-2.5, "-2.5"},       {1.7976931348623157e308, "1.7976931348623157e308"},
      {1.2345678901234567e16, "1.2345678901234568e16"},                 {NAN, "null"},
      {INFINITY, "null"},   {-INFINITY, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_f64(c.d), c.out);
    // NaN and the infinities are written as null, so no number can be read back from them; finite
    // values must return exactly.
    if (std::isfinite(c.d)) {
      EXPECT_EQ(parsed(c.out).as_f64(), c.d);
    }
  }
}

TEST(Value, TextsAreEscapedMinimally) {
  // The length is given because the text holds a zero byte, where a plain string_view of the
  // literal would stop. é takes two of the 15 bytes. The slash and 0x7f stay unescaped.
  Value v(std::string_view("\t\"é/\\\x7f\x1b\x01\b\f\n\r\0x", 15));
  EXPECT_EQ(to_compact(v), "\"\\t\\\"é/\\\\\x7f\\u001b\\u0001\\b\\f\\n\\r\\u0000x\"");
  EXPECT_EQ(parsed(to_compact(v)), v);
  // Long runs go through the fast path unchanged.
  std::string long_text(1000, 'a');
  // The quote at index 997 of 1000 has 997 plain bytes before it and two after, so an escape near
  // the end of a long run is covered.
  long_text[997] = '"';
  EXPECT_EQ(to_compact(Value(long_text)), "\"" + long_text.substr(0, 997) + "\\\"aa\"");
}

TEST(Value, EscapesAreDecoded) {
  // The pair d83d, de00 is one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which is four
  // bytes in UTF-8.
  EXPECT_EQ(parsed(R"("\u00e9\/\b\u0041\ud83d\ude00")").as_string(), "é/\bA\xF0\x9F\x98\x80");
  EXPECT_EQ(parsed(R"("\uFFFF")").as_string(), "\xEF\xBF\xBF");
}

TEST(Value, IndentedLayout) {
  // Keys are sorted here too, so "n" comes before "tags" although it was read after it. Empty
  // containers stay on one line.
  Value v = parsed(R"({"id":"a","tags":[],"n":{"x":[1,{}]}})");
  EXPECT_EQ(to_indented(v),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"n\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"tags\": []\n"
            "}");
  EXPECT_EQ(to_indented(Value::array()), "[]");
  EXPECT_EQ(to_indented(Value(5)), "5");
}

TEST(Value, SyntaxErrorsWithTheirPositions) {
  // Columns count bytes from 1. A wrong byte is reported at its own column, while an end of input
  // gives the number of bytes read on that line, hence column 0 for empty text. Some errors show
  // up later than their cause: a number out of range is reported at its last digit (column 6 in
  // "[1e400]"), a bad surrogate at the last hex digit, and malformed UTF-8 at the closing quote. A
  // line feed starts a new line, so the last case counts four lines.
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n  \"\xff\"\n]", "invalid unicode code point at line 2 column 5"},
      {"[\r\n1,\n\n 2 3]", "expected `,` or `]` at line 4 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(error_of(c.in), c.message);
  }
}

TEST(Value, TextSourceDoesNotCheckUtf8) {
  auto v = parse_text("\"\xff\"");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string(), "\xff");
  EXPECT_EQ(error_of("\"\xc3\x28\""), "invalid unicode code point at line 1 column 4");
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. F4 8F BF BF below is
  // U+10FFFF, the highest code point, and must pass.
  EXPECT_EQ(error_of("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5");
  EXPECT_EQ(parsed("\"\xf4\x8f\xbf\xbf\"").as_string(), "\xf4\x8f\xbf\xbf");
}

// The string scan takes 16 bytes at a time: every sequence, well-formed or
// not, at every offset around a block boundary, cut short by the closing
// quote, an escape or the end, and before a control byte.
TEST(Value, Utf8CheckedAtEveryOffset) {
  const char* sequences[] = {"\xc3\xa9", "\xe5\x93\x81", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
                             "\xe4\xb8",  "\xed\xa0\x80", "\xc0\xaf",        "\xc1\xbf",    "\xe0\x9f\xbf",
                             "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\x80", "\xbf\x80", "\xff",
                             "\xe5\x93\x81\x93", "\xf0\x9f\x98"};
  for (const char* seq : sequences) {
    // Leads of 0 to 35 move the sequence across the block boundaries at 16 and 32.
    for (std::size_t lead = 0; lead < 36; ++lead) {
      // No tail starts with a continuation byte, so a cut sequence cannot be completed by what
      // follows. The literal is split before "abc" because a hex escape would otherwise swallow
      // those letters as further digits.
      for (const char* tail : {"", "a", "\\n", "\xe5\x93\x81" "abcdefghijklmnop",
                               "\xe5\x93\x81\xe5\x93\x81\xe5\x93\x81\xe5\x93\x81\xe5\x93\x81\xe5\x93\x81"}) {
        std::string text = std::string(lead, 'x') + seq + tail;
        std::string doc = "\"" + text + "\"";
        SCOPED_TRACE(doc);
        // The tail is left out because the escape \n shrinks to one byte when decoded; only the
        // part before it compares byte for byte.
        std::string raw = std::string(lead, 'x') + seq;
        auto v = parse_bytes(doc);
        if (is_valid_utf8(raw)) {
          ASSERT_TRUE(v.ok()) << v.message();
          EXPECT_EQ(v->as_string().substr(0, raw.size()), raw);
        } else {
          ASSERT_FALSE(v.ok());
          // The closing quote is the last byte of doc, so its column is the size of doc: for
          // "\xff" between quotes, column 3.
          EXPECT_EQ(v.message(), "invalid unicode code point at line 1 column " + std::to_string(doc.size()));
        }
        // A control byte or the end comes first, whatever the bytes before.
        EXPECT_EQ(error_of("\"" + text + "\x1f\""),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                      std::to_string(text.size() + 2));
        // The opening quote and the text have been read, so a text of 3 bytes ends at column 4;
        // the control byte above would sit at column 5.
        EXPECT_EQ(error_of("\"" + text), "EOF while parsing a string at line 1 column " + std::to_string(text.size() + 1));
        // The text source takes the bytes as they are.
        auto t = parse_text(doc);
        ASSERT_TRUE(t.ok()) << t.message();
        EXPECT_EQ(t->as_string().substr(0, raw.size()), raw);
      }
    }
  }
}

TEST(Value, LongTextsAndManyContainersRead) {
  std::string doc = "[";
  for (int i = 0; i < 400; ++i) {
    if (i) doc += ',';
    // Lengths for "a" run from 0 to 399 * 11 = 4389 in steps of 11, so the modulo by 4400 does not
    // wrap. "a" is written last but must come first among the members.
    doc += R"({"z":")" + std::string(static_cast<std::size_t>(i % 50), 'z') + R"(","品牌主视觉名称":[)" +
           std::to_string(i) + R"(,1.5],"a":")" + std::string(static_cast<std::size_t>(i * 11 % 4400), 'a') + "\"}";
  }
  doc += "]";
  Value v = parsed(doc);
  // Stops the test here on a wrong size, since the next lines index up to 399.
  ASSERT_EQ(v.size(), 400u);
  EXPECT_EQ(v.items()[399]["a"].as_string(), std::string(399 * 11 % 4400, 'a'));
  EXPECT_EQ(v.items()[7].members()[0].key(), "a");
  EXPECT_EQ(v.items()[7]["品牌主视觉名称"].items()[0].as_u64(), 7u);
  EXPECT_EQ(to_compact(parsed(to_compact(v))), to_compact(v));
}

// Parts of a read tree taken out live on after the tree, and read trees
// change like any other (ASan checks the memory).
TEST(Value, PartsOfAReadTreeOutliveIt) {
  Value part, text, list;
  {
    Value doc = parsed(R"({"b":{"x":"a text longer than fourteen bytes","y":[1,2]},"a":[{"k":"v"}],)"
                       R"("c":"another text longer than fourteen"})");
    // Two parts are moved out and one is copied, so both ways of leaving the tree are covered
    // before doc is destroyed at the end of the block.
    part = std::move(*doc.find("b"));
    text = doc["c"];
    list = std::move(*doc.find("a"));
  }
  EXPECT_EQ(to_compact(part), R"({"x":"a text longer than fourteen bytes","y":[1,2]})");
  EXPECT_EQ(text.as_string(), "another text longer than fourteen");
  part.set("w", "added after the document went");
  part.find("y")->push_back(3);
  EXPECT_TRUE(part.erase("x"));
  list.push_back(Value("one more"));
  list.reserve(10);
  EXPECT_EQ(to_compact(part), R"({"w":"added after the document went","y":[1,2,3]})");
  EXPECT_EQ(to_compact(list), R"([{"k":"v"},"one more"])");
  Value copy = list;
  list = Value();
  EXPECT_EQ(to_compact(copy), R"([{"k":"v"},"one more"])");
}

TEST(Value, PartsOfAReadTreeFreedOnOtherThreads) {
  std::string doc = "[";
  for (int i = 0; i < 2000; ++i) doc += std::string(i ? "," : "") + R"({"text":"a text longer than fourteen bytes"})";
  doc += "]";
  for (int round = 0; round < 4; ++round) {
    Value v = parsed(doc);
    std::vector<Value> halves(2);
    // The halves start as null and become arrays on the first push_back. Neighbouring items go to
    // different halves, so what was read side by side is freed by two threads at once.
    for (std::size_t i = 0; i < v.size(); ++i) halves[i % 2].push_back(std::move(v.items()[i]));
    // Drops the document's own tree first, so the threads free parts whose tree is already gone.
    v = Value();
    std::thread a([h = std::move(halves[0])]() mutable { h = Value(); });
    std::thread b([h = std::move(halves[1])]() mutable { h = Value(); });
    a.join();
    b.join();
  }
}

TEST(Value, NestingLimit) {
  // The limit is hit at the opening bracket that exceeds it: the 128th, hence column 128.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_bytes(nested(127)).ok());
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(Value, BuildersAndAccessors) {
  Value v = Value::object({{"name", "画布"}, {"n", 3}, {"neg", -2}, {"list", Value::array({1, "x", nullptr})}});
  EXPECT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(to_compact(v), R"({"list":[1,"x",null],"n":3,"name":"画布","neg":-2})");
  EXPECT_EQ(v["name"].as_string(), "画布");
  // A non-negative int is stored as u64, yet the getters convert where the value fits: 3 reads as
  // u64, i64 and f64. A string yields an empty optional.
  EXPECT_EQ(v["n"].get_u64(), 3u);
  EXPECT_EQ(v["neg"].get_i64(), -2);
  EXPECT_EQ(v["n"].get_i64(), 3);
  EXPECT_EQ(v["n"].get_f64(), 3.0);
  EXPECT_FALSE(v["name"].get_u64());
  // Indexing gives null for an absent key, so it cannot tell absence from a stored null; find()
  // can, by returning nullptr.
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v["list"].at(1)->as_string(), "x");
  EXPECT_EQ(v["list"].at(3), nullptr);

  v.set("a", true);
  // set() replaces an existing value even with one of another kind, and puts a new key at its
  // sorted place.
  v.set("n", 4.5);
  EXPECT_TRUE(v.erase("neg"));
  EXPECT_FALSE(v.erase("neg"));
  v.find("list")->push_back(Value::object());
  EXPECT_EQ(to_compact(v), R"({"a":true,"list":[1,"x",null,{}],"n":4.5,"name":"画布"})");

  Value copy = v;
  EXPECT_EQ(copy, v);
  copy.set("a", false);
  EXPECT_NE(copy, v);
  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT: a moved-from value is null
  EXPECT_EQ(moved["a"], Value(false));

  Value list;
  // Item 99 repeats 'a' + 99 % 26 = 'a' + 21, which is 'v'.
  for (int i = 0; i < 100; ++i) list.push_back(std::string(20, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(list.size(), 100u);
  EXPECT_EQ(list.items()[99].as_string(), std::string(20, 'v'));
  Value obj;
  // Keys arrive in descending number order, so the members come out sorted only if set() inserts
  // in place. A null Value becomes an object on the first set().
  for (int i = 99; i >= 0; --i) obj.set("k" + std::to_string(i), i);
  EXPECT_EQ(obj.members().front().key(), "k0");
  EXPECT_EQ(obj["k42"].as_u64(), 42u);
}

TEST(Value, EqualNumbersOfOneKind) {
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(-5), parsed("-5"));
  // Equality needs the same kind: 5 is u64 and 5.0 is f64, so they differ although the numbers
  // match.
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_EQ(Value(std::string(30, 'x')), Value(std::string(30, 'x')));
}

}  // namespace
}  // namespace lumidra::json
