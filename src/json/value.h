#pragma once
// The free JSON value: a tree of null, booleans, numbers, texts, arrays and
// objects, held without a fixed shape (canvases, bookkeeping lists, incoming
// command arguments).
//
// - Numbers keep their literal's kind: u64 for a non-negative integer that
//   fits, i64 for a negative one that fits, f64 for everything else (any
//   fraction or exponent, "-0", integers beyond 64 bits).
// - Objects are one sorted vector of members, ascending in the byte order of
//   the UTF-8 keys; a repeated key keeps its last value. Keys therefore come
//   back sorted whatever the input order.
// - A Value is 16 bytes; texts of up to 14 bytes live inside it, longer texts
//   and containers take one block each (no node per member), so a large
//   canvas costs little more than its text. The reader carves a document's
//   blocks out of shared chunks; a chunk is freed once the last block in it
//   is, so any part of a read tree may outlive the rest, on any thread.
//
// Reading from JSON and writing back: parse_bytes / parse_text / to_compact /
// to_indented below, or the generic read_* / write functions of
// "json/record.h", which take Value as well as any declared record.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace lumidra::json {

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Member;

namespace detail {
// A text of more than 14 bytes: its length, then its bytes.
struct StrRep {
  std::size_t size;
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
struct ArrRep;
struct ObjRep;
class ValueBuilder;
}  // namespace detail

class Value {
 public:
  Value() noexcept { init_null(); }
  Value(std::nullptr_t) noexcept { init_null(); }  // NOLINT: implicit by design
  Value(bool b) noexcept {                          // NOLINT
    init_null();
    kind_ = Kind::boolean;
    store(b ? std::uint64_t{1} : std::uint64_t{0});
  }
  // Non-negative integers are held as u64 and negative ones as i64, as the
  // reader does, so equal numbers compare equal whatever their C++ type.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I v) noexcept {  // NOLINT
    init_null();
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        kind_ = Kind::i64;
        store(static_cast<std::int64_t>(v));
        return;
      }
    }
    kind_ = Kind::u64;
    store(static_cast<std::uint64_t>(v));
  }
  Value(double d) noexcept {  // NOLINT
    init_null();
    kind_ = Kind::f64;
    store(d);
  }
  Value(std::string_view s) { init_string(s); }  // NOLINT
  Value(const char* s) { init_string(s); }       // NOLINT
  Value(const std::string& s) { init_string(s); }  // NOLINT

  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
    other.init_null();
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
      other.init_null();
    }
    return *this;
  }
  ~Value() { release(); }

  // Builders. object() sorts its members and keeps the last of a repeated key.
  static Value array();
  static Value array(std::initializer_list<Value> items);
  static Value object();
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_u64() const { return kind_ == Kind::u64; }
  bool is_i64() const { return kind_ == Kind::i64; }
  bool is_f64() const { return kind_ == Kind::f64; }
  bool is_integer() const { return kind_ == Kind::u64 || kind_ == Kind::i64; }
  bool is_number() const { return is_integer() || kind_ == Kind::f64; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // as_*: the held value, or false / 0 / "" / empty for any other kind.
  bool as_bool() const { return kind_ == Kind::boolean && load<std::uint64_t>() != 0; }
  std::uint64_t as_u64() const { return kind_ == Kind::u64 ? load<std::uint64_t>() : 0; }
  std::int64_t as_i64() const { return kind_ == Kind::i64 ? load<std::int64_t>() : 0; }
  double as_f64() const { return kind_ == Kind::f64 ? load<double>() : 0.0; }
  std::string_view as_string() const {
    if (kind_ != Kind::string) return {};
    if (slen_ >= kArenaString) {
      const detail::StrRep* rep = str_rep();
      return {rep->data(), rep->size};
    }
    return {reinterpret_cast<const char*>(raw_), slen_};
  }

  // get_*: the value when it has that kind (get_i64 also takes a u64 that
  // fits, get_f64 any number), else nullopt.
  std::optional<bool> get_bool() const;
  std::optional<std::uint64_t> get_u64() const;
  std::optional<std::int64_t> get_i64() const;
  std::optional<double> get_f64() const;
  std::optional<std::string_view> get_string() const;

  // Containers. items() is empty unless this is an array, members() unless
  // this is an object; size() counts either.
  std::span<const Value> items() const;
  std::span<Value> items();
  std::span<const Member> members() const;
  std::span<Member> members();
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Object look-up by key (binary search); nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The member's value, or a null value when absent.
  const Value& operator[](std::string_view key) const;
  // The element, or nullptr when out of range or not an array.
  const Value* at(std::size_t index) const;

  // Mutation. A null value becomes an empty array / object first; on any
  // other kind these are programming errors and abort.
  Value& push_back(Value item);
  Value& set(std::string_view key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n);

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class detail::ValueBuilder;
  // slen_ of a longer text: in a block of its own, or in a chunk. An array
  // or object whose block is in a chunk has slen_ kInChunk, else 0.
  static constexpr std::uint8_t kHeapString = 0xff;
  static constexpr std::uint8_t kArenaString = 0xfe;
  static constexpr std::uint8_t kInChunk = 1;

  void init_null() noexcept {
    std::memset(raw_, 0, sizeof raw_);
    slen_ = 0;
    kind_ = Kind::null;
  }
  void init_string(std::string_view s);
  void release() noexcept {
    if (kind_ >= Kind::string) release_slow();
  }
  void release_slow() noexcept;
  void copy_from(const Value& other);

  template <class T>
  T load() const {
    T t;
    std::memcpy(&t, raw_, sizeof t);
    return t;
  }
  template <class T>
  void store(T t) {
    std::memcpy(raw_, &t, sizeof t);
  }
  detail::StrRep* str_rep() const { return load<detail::StrRep*>(); }
  detail::ArrRep* arr_rep() const { return load<detail::ArrRep*>(); }
  detail::ObjRep* obj_rep() const { return load<detail::ObjRep*>(); }

  alignas(8) unsigned char raw_[14];
  std::uint8_t slen_;  // inline text length, kHeapString or kArenaString
  Kind kind_;
};

static_assert(sizeof(Value) == 16);

// One object member: a key (a text) and its value. The key is fixed once the
// member is in an object, which keeps the members sorted.
class Member {
 public:
  Member() = default;
  Member(std::string_view key, Value value) : key_(key), value(std::move(value)) {}
  std::string_view key() const { return key_.as_string(); }

 private:
  friend class Value;
  friend class detail::ValueBuilder;
  Value key_;

 public:
  Value value;
};

// Reads one JSON document. parse_bytes checks that every string is UTF-8
// ("invalid unicode code point"); parse_text is for input already known to be
// UTF-8. Errors end with " at line L column C". At most `max_open` arrays
// and objects may be open at once ("recursion limit exceeded").
inline constexpr int kMaxOpen = 127;
Result<Value> parse_bytes(std::string_view bytes, int max_open = kMaxOpen);
Result<Value> parse_text(std::string_view text);

// The compact form (no whitespace) and the indented form (two spaces per
// level, ": " after keys, no line feed at the end).
std::string to_compact(const Value& value);
std::string to_indented(const Value& value);

// The written form of a floating-point number: shortest round trip, "100.0",
// "1e16", "1.5e-7", "0.00001"; non-finite numbers as "null".
std::string format_f64(double d);
void append_f64(std::string& out, double d);

}  // namespace lumidra::json
