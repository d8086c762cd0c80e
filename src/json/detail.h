#pragma once
// The three reading sources and the writer behind "json/record.h". Record
// code never uses these directly; they are here because the field codecs are
// templates.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_sink.h"
#include "json/builder.h"
#include "json/value.h"

namespace lumidra::json::detail {

// A number as the reader holds it: u64, i64 or f64 (kind says which).
struct Number {
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
};

// "integer `5`", "floating point `2.0`": what a message calls a number.
std::string describe(const Number& n);
// What a message calls a value that was found: "null", "boolean `true`",
// "integer `5`", "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string invalid_type(std::string_view found, std::string_view expected);

// Integer fields: checks a number against a width; on failure err holds the
// message. name is what messages call the width ("u32", "usize", "i64").
struct IntSpec {
  std::string_view name;
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
};
bool number_to_int(const Number& n, const IntSpec& spec, std::uint64_t& out, std::string& err);
// Floating-point fields: any finite number.
bool number_to_f64(const Number& n, double& out, std::string& err);

// Enumerated words: the text of the unknown-variant error.
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
// Index of word in words, or -1.
int find_word(std::string_view word, std::span<const std::string_view> words);

// Reading JSON bytes or text in one pass. Every failing call returns false
// with the message, already completed by its position, in error().
class StreamReader {
 public:
  StreamReader(std::string_view input, bool check_utf8, int max_open = kMaxOpen)
      : p_(input.data()), n_(input.size()), depth_(max_open + 1), utf8_(check_utf8), arena_(input.size()) {}

  // Skips whitespace; the next byte, or -1 at the end.
  int peek_ws() {
    while (pos_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  void eat() { ++pos_; }

  // Failures positioned at the last byte read, or at the byte peeked at.
  bool fail(std::string_view message);
  bool fail_peek(std::string_view message);
  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

  // Opening an array or object; fails with "recursion limit exceeded".
  bool enter();
  void leave() { ++depth_; }

  // After the opening quote. The view lives until the next string is read.
  bool parse_string(std::string_view& out);
  // After a 't', 'f' or 'n' was eaten: the rest of the literal.
  bool ident(std::string_view rest);
  // At a '-' or digit (not yet eaten).
  bool parse_number(Number& out);
  // Any value, checked for syntax only (no nesting limit, no UTF-8 check).
  bool skip_value();
  // A free value, with the nesting limit and (bytes) the UTF-8 check.
  bool parse_value(Value& out);

  // Between elements and members, as the containers of a record read them.
  // more is set when another element (member) follows.
  bool next_element(bool& first, bool& more);
  bool next_key(bool& first, bool& more);
  bool colon();
  // After the last element of a fixed-length array: "]" or the error.
  bool end_array();

  // The invalid-type error for the value at hand (consumed when a scalar).
  bool fail_invalid_type(std::string_view expected);
  // Reads a value that must be of some kind; at the end of input fails with
  // "EOF while parsing a value". Returns the peeked byte or -1 on failure.
  int peek_value();

  // After the document: only whitespace may follow.
  bool finish();

 private:
  bool fail_at(std::size_t index, std::string_view message);
  bool parse_escape(std::string& buf);
  bool hex4(std::uint16_t& out);
  bool skip_string();
  bool skip_escape();
  bool skip_number();
  bool parse_array(Value& out);
  bool parse_object(Value& out);

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  int depth_;
  bool utf8_;
  std::string scratch_;
  std::string error_;
  Arena arena_;                  // blocks of the values read
  Scratch<Value> values_;        // elements of the arrays being built
  Scratch<Member> members_;      // members of the objects being built
  std::vector<KeyOrder> order_;  // an unsorted object's key order
};

// Reading an in-memory value. No positions. The nesting limit is on unless
// the caller turned it off.
class ValueReader {
 public:
  ValueReader(bool movable, bool depth_limit) : movable_(movable), limit_(depth_limit) {}
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool fail_invalid_type(const Value& found, std::string_view expected) {
    return fail(invalid_type(describe(found), expected));
  }
  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

  bool enter();
  void leave() { ++depth_; }
  // A free value taken whole: its own arrays and objects count too.
  bool check_depth(const Value& v);
  // Whether the value read from may be moved from (the caller gave it away).
  bool movable() const { return movable_; }

 private:
  bool movable_;
  bool limit_;
  int depth_ = 128;
  std::string error_;
};

// Writing the compact or the indented form into a string or a block sink.
// Writes into a block and hands it on full: one append (or one sink call) per
// block instead of a string call per token. The text is complete in `out`
// (handed to the sink) once the writer is destroyed or finish() was called.
class Writer {
 public:
  Writer(std::string& out, bool indented) : strings_(out), sink_(&strings_), indented_(indented) { start(); }
  Writer(BlockSink& sink, bool indented) : strings_(nullptr), sink_(&sink), indented_(indented) { start(); }
  ~Writer() { finish(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null() { put("null", 4); }
  void boolean(bool b) { b ? put("true", 4) : put("false", 5); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double d);
  void string(std::string_view s);
  void value(const Value& v);
  // Hands the last, partly filled block on; nothing may be written after.
  void finish() {
    if (block_.data() != nullptr) sink_->take(used_);
    block_ = {};
    used_ = 0;
  }

  void begin_object() {
    put('{');
    ++level_;
  }
  void key(bool first, std::string_view k) {
    if (!first) put(',');
    if (indented_) newline();
    string(k);
    if (indented_) {
      put(": ", 2);
    } else {
      put(':');
    }
  }
  // A key already quoted and escaped (a record's field).
  void written_key(bool first, std::string_view quoted) {
    if (!first) put(',');
    if (indented_) newline();
    put(quoted.data(), quoted.size());
    if (indented_) {
      put(": ", 2);
    } else {
      put(':');
    }
  }
  void end_object(bool empty) {
    --level_;
    if (!empty && indented_) newline();
    put('}');
  }
  void begin_array() {
    put('[');
    ++level_;
  }
  void element(bool first) {
    if (!first) put(',');
    if (indented_) newline();
  }
  void end_array(bool empty) {
    --level_;
    if (!empty && indented_) newline();
    put(']');
  }

 private:
  // The string's sink: a block of its own, appended when full.
  class StringSink final : public BlockSink {
   public:
    explicit StringSink(std::string& out) : out_(&out) {}
    explicit StringSink(std::nullptr_t) {}
    std::span<char> first_block() override { return block_; }
    std::span<char> take(std::size_t used) override {
      out_->append(block_, used);
      return block_;
    }

   private:
    std::string* out_ = nullptr;
    char block_[8192];
  };

  void start() {
    block_ = sink_->first_block();
    used_ = 0;
  }
  void flush() {
    block_ = sink_->take(used_);
    used_ = 0;
  }
  void put(char c) {
    if (used_ == block_.size()) flush();
    block_[used_++] = c;
  }
  void put(const char* p, std::size_t n) {
    while (n > block_.size() - used_) {
      std::size_t room = block_.size() - used_;
      std::memcpy(block_.data() + used_, p, room);
      used_ += room;
      p += room;
      n -= room;
      flush();
    }
    std::memcpy(block_.data() + used_, p, n);
    used_ += n;
  }
  void newline();

  StringSink strings_;
  BlockSink* sink_;
  bool indented_;
  int level_ = 0;
  std::size_t used_ = 0;
  std::span<char> block_;
};

}  // namespace lumidra::json::detail
