#pragma once
// Records declared as tables, read and written by one generic driver.
//
// Usage
// -----
//   // folder.h
//   struct StandardFolder {
//     std::string id;
//     std::string name;
//     bool collapsed = false;              // a default is the member's initial value
//   };
//   const json::Table<StandardFolder>& json_table(const StandardFolder*);
//
//   // folder.cc
//   const json::Table<StandardFolder>& json_table(const StandardFolder*) {
//     static const json::Table<StandardFolder> table("StandardFolder", {
//         json::field<&StandardFolder::id>("id").required(),
//         json::field<&StandardFolder::name>("name").required(),
//         json::field<&StandardFolder::collapsed>("collapsed"),
//     });
//     return table;
//   }
//
//   // anywhere
//   Result<StandardFolder> f = json::read_bytes<StandardFolder>(bytes);
//   std::string out = json::write(folder);            // {"id":..,"name":..,"collapsed":false}
//
// The table lists the fields in declaration order: the order of the written
// keys and of the elements of the array form. json_table is found by
// argument-dependent lookup, so declare it in the record's own namespace.
//
// Member types and their JSON:
//   std::string                 a string ("a string")
//   bool                        true / false ("a boolean")
//   uint8_t .. uint64_t, int32_t, int64_t, json::Usize
//                               an integer of that width ("u32", "usize" ...);
//                               fractions, exponents and -0 are refused
//   double                      any finite number ("f64"); written in the float
//                               form ("0.0", "5.0", "1e16")
//   std::vector<T>              an array of T ("a sequence")
//   std::map<std::string, T>    an object with free keys ("a map"); the last of a
//                               repeated key wins; written in ascending key order
//   std::optional<T>            null or a missing key is absent; written as null
//                               unless omitted (below)
//   json::Value                 any JSON value, kept whole (a free value)
//   a record (has json_table)   an object, or the array form ("struct Name")
//   an enum with json_words     one of a fixed set of words, e.g.
//       enum class DeliveryStatus { not_requested, succeeded, failed, unknown };
//       inline std::span<const std::string_view> json_words(const DeliveryStatus*) {
//         static constexpr std::string_view w[] = {"not_requested", "succeeded", "failed", "unknown"};
//         return w;
//       }
//     (the enumerators must be 0, 1, 2 ... in the order of the words)
//
// Field rules (chain them: field<&R::m>("key").required().omit_empty()):
//   (none)           missing key: the member keeps its initial value (the default)
//   .required()      missing key: "missing field `key`"; in the array form the
//                    first missing required field gives "invalid length N, ..."
//   .alias("k")      "k" is read as this field too; "key" and "k" together are
//                    "duplicate field `key`"; only "key" is written
//   .null_default()  JSON null keeps the default instead of being refused
//   .omit_empty()    not written when empty: "", [], an absent optional, null Value
//   .omit_absent()   for optionals: not written when absent (an empty text or list is present)
//   .write_only()    never read: the key is passed over like a foreign one and
//                    takes no place in the array form
//   .read_only()     never written
//   .read_with(fn)   a reader of its own: Status fn(const json::Value&, T& member).
//                    The value is first read whole as a free value (nesting limit and
//                    UTF-8 checks apply), then handed over; an error from fn fails the
//                    read (bytes and text add the position). Use it for lenient fields:
//                    cut texts, drop bad entries, null as empty, and so on.
//
// Reading (all or nothing; the first problem met, in reading order, wins):
//   read_bytes<T>(bytes)   JSON bytes: every string that is read must be UTF-8
//   read_text<T>(text)     text already known to be UTF-8
//   read_value<T>(value)   an in-memory value (e.g. a command's argument): keys are
//                          visited in ascending order, messages carry no position.
//                          Pass an rvalue to let free values move out instead of copying.
//   Unknown keys are passed over (syntax check only: no nesting limit and no UTF-8
//   check inside them); a known key given twice is "duplicate field `key`".
//   Nesting: at most 127 arrays and objects open at once, the root counted. The
//   in-memory source applies the same limit by default, so that whatever it accepts
//   can be written and read back from bytes; ValueOptions{.depth_limit = false}
//   lifts it.
// Writing (cannot fail): write(v) compact, write_indented(v) two spaces per level;
// write_to(out or sink, v) into a string or a block sink.
// Every function takes json::Value too: read_bytes<Value> equals parse_bytes.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "json/detail.h"
#include "json/value.h"

namespace lumidra::json {

// An index field: an unsigned 64-bit integer that messages call "usize".
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(std::uint64_t v) : value(v) {}  // NOLINT: implicit by design
  constexpr operator std::uint64_t() const { return value; }
};

template <class T>
class Table;

namespace detail {

enum class Omit : std::uint8_t { never, empty };

struct FieldDesc {
  std::string_view key;
  std::string_view alias;  // a second key read as the same field; never written
  bool required = false;
  bool readable = true;
  bool writable = true;
  bool null_default = false;
  Omit omit = Omit::never;
  void* (*get)(void* rec) = nullptr;
  const void* (*cget)(const void* rec) = nullptr;
  bool (*read_stream)(StreamReader&, void* member) = nullptr;
  bool (*read_value)(ValueReader&, const Value&, void* member) = nullptr;
  void (*write)(Writer&, const void* member) = nullptr;
  bool (*is_empty)(const void* member) = nullptr;
  void (*hook)() = nullptr;
  Status (*apply_hook)(void (*hook)(), const Value&, void* member) = nullptr;
};

class TableBase {
 public:
  TableBase(std::string_view name, std::vector<FieldDesc> fields);
  // Index of the readable field with this key, or -1.
  int find(std::string_view key) const;

  std::string expected;         // "struct Name"
  std::string length_expected;  // "struct Name with N elements"
  std::vector<FieldDesc> fields;
  std::vector<std::uint16_t> order;  // readable fields, in declaration order
  std::vector<std::string> written_keys;  // each field's key as written: quoted, escaped
};

bool read_record(StreamReader& r, const TableBase& t, void* rec);
bool read_record(ValueReader& r, const TableBase& t, const Value& v, void* rec);
void write_record(Writer& w, const TableBase& t, const void* rec);
bool read_enum(StreamReader& r, std::span<const std::string_view> words, int& out);
bool read_enum(ValueReader& r, const Value& v, std::span<const std::string_view> words, int& out);

template <class T>
concept HasTable = requires(const T* p) {
  { json_table(p) } -> std::convertible_to<const TableBase&>;
};

template <class T>
concept HasWords = std::is_enum_v<T> && requires(const T* p) {
  { json_words(p) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(StreamReader& r, std::string& out) {
    int c = r.peek_value();
    if (c < 0) return false;
    if (c != '"') return r.fail_invalid_type("a string");
    r.eat();
    std::string_view s;
    if (!r.parse_string(s)) return false;
    out.assign(s);
    return true;
  }
  static bool read(ValueReader& r, const Value& v, std::string& out) {
    if (!v.is_string()) return r.fail_invalid_type(v, "a string");
    out.assign(v.as_string());
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<bool> {
  static bool read(StreamReader& r, bool& out) {
    int c = r.peek_value();
    if (c < 0) return false;
    if (c == 't' || c == 'f') {
      r.eat();
      out = c == 't';
      return r.ident(out ? "rue" : "alse");
    }
    return r.fail_invalid_type("a boolean");
  }
  static bool read(ValueReader& r, const Value& v, bool& out) {
    if (!v.is_bool()) return r.fail_invalid_type(v, "a boolean");
    out = v.as_bool();
    return true;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static bool empty(bool) { return false; }
};

// The number held by an in-memory value; false when it holds no number.
inline bool value_number(const Value& v, Number& n) {
  if (v.is_u64()) {
    n.kind = Kind::u64;
    n.u = v.as_u64();
  } else if (v.is_i64()) {
    n.kind = Kind::i64;
    n.i = v.as_i64();
  } else if (v.is_f64()) {
    n.kind = Kind::f64;
    n.d = v.as_f64();
  } else {
    return false;
  }
  return true;
}

template <class I>
constexpr IntSpec int_spec() {
  constexpr bool s = std::is_signed_v<I>;
  constexpr std::string_view names[2][4] = {{"u8", "u16", "u32", "u64"}, {"i8", "i16", "i32", "i64"}};
  constexpr int w = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
  return IntSpec{names[s][w], s, s ? static_cast<std::int64_t>(std::numeric_limits<I>::min()) : 0,
                 static_cast<std::uint64_t>(std::numeric_limits<I>::max())};
}

template <class I>
inline constexpr IntSpec kIntSpec = int_spec<I>();
inline constexpr IntSpec kUsizeSpec{"usize", false, 0, UINT64_MAX};

template <class I, const IntSpec& Spec>
struct IntCodec {
  static bool read(StreamReader& r, I& out) {
    int c = r.peek_value();
    if (c < 0) return false;
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(Spec.name);
    Number n;
    if (!r.parse_number(n)) return false;
    return take(n, out, [&](std::string& e) { return r.fail(e); });
  }
  static bool read(ValueReader& r, const Value& v, I& out) {
    Number n;
    if (!value_number(v, n)) return r.fail_invalid_type(v, Spec.name);
    return take(n, out, [&](std::string& e) { return r.fail(std::move(e)); });
  }
  template <class Fail>
  static bool take(const Number& n, I& out, Fail fail) {
    std::uint64_t raw = 0;
    std::string err;
    if (!number_to_int(n, Spec, raw, err)) return fail(err);
    out = static_cast<I>(raw);
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static bool empty(I) { return false; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> : IntCodec<I, kIntSpec<I>> {};

template <>
struct Codec<Usize> {
  using Base = IntCodec<std::uint64_t, kUsizeSpec>;
  static bool read(StreamReader& r, Usize& out) { return Base::read(r, out.value); }
  static bool read(ValueReader& r, const Value& v, Usize& out) { return Base::read(r, v, out.value); }
  static void write(Writer& w, Usize v) { w.u64(v.value); }
  static bool empty(Usize) { return false; }
};

template <>
struct Codec<double> {
  static bool read(StreamReader& r, double& out) {
    int c = r.peek_value();
    if (c < 0) return false;
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("f64");
    Number n;
    if (!r.parse_number(n)) return false;
    return take(n, out, [&](std::string& e) { return r.fail(e); });
  }
  static bool read(ValueReader& r, const Value& v, double& out) {
    Number n;
    if (!value_number(v, n)) return r.fail_invalid_type(v, "f64");
    return take(n, out, [&](std::string& e) { return r.fail(std::move(e)); });
  }
  template <class Fail>
  static bool take(const Number& n, double& out, Fail fail) {
    std::string err;
    if (!number_to_f64(n, out, err)) return fail(err);
    return true;
  }
  static void write(Writer& w, double d) { w.f64(d); }
  static bool empty(double) { return false; }
};

template <>
struct Codec<Value> {
  static bool read(StreamReader& r, Value& out) { return r.parse_value(out); }
  static bool read(ValueReader& r, const Value& v, Value& out) {
    if (!r.check_depth(v)) return false;
    if (r.movable()) {
      out = std::move(const_cast<Value&>(v));  // the caller handed the tree over
    } else {
      out = v;
    }
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static bool empty(const Value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(StreamReader& r, std::optional<T>& out) {
    int c = r.peek_value();
    if (c < 0) return false;
    if (c == 'n') {
      r.eat();
      out.reset();
      return r.ident("ull");
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static bool read(ValueReader& r, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(r, v, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(StreamReader& r, std::vector<T>& out) {
    int c = r.peek_value();
    if (c < 0) return false;
    if (c != '[') return r.fail_invalid_type("a sequence");
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    bool more = false;
    for (;;) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      if (!Codec<T>::read(r, out.emplace_back())) return false;
    }
    r.eat();  // ']'
    r.leave();
    return true;
  }
  static bool read(ValueReader& r, const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return r.fail_invalid_type(v, "a sequence");
    if (!r.enter()) return false;
    out.clear();
    out.reserve(v.size());
    for (const Value& item : v.items())
      if (!Codec<T>::read(r, item, out.emplace_back())) return false;
    r.leave();
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    bool first = true;
    for (const T& item : v) {
      w.element(first);
      first = false;
      Codec<T>::write(w, item);
    }
    w.end_array(first);
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

// A JSON object whose keys are free ("a map"); a repeated key keeps its
// last value, and keys are written in ascending byte order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(StreamReader& r, std::map<std::string, T>& out) {
    int c = r.peek_value();
    if (c < 0) return false;
    if (c != '{') return r.fail_invalid_type("a map");
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    bool more = false;
    for (;;) {
      if (!r.next_key(first, more)) return false;
      if (!more) break;
      r.eat();
      std::string_view k;
      if (!r.parse_string(k)) return false;
      T& slot = out[std::string(k)];
      slot = T{};
      if (!r.colon() || !Codec<T>::read(r, slot)) return false;
    }
    r.eat();  // '}'
    r.leave();
    return true;
  }
  static bool read(ValueReader& r, const Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return r.fail_invalid_type(v, "a map");
    if (!r.enter()) return false;
    out.clear();
    for (const Member& m : v.members())
      if (!Codec<T>::read(r, m.value, out[std::string(m.key())])) return false;
    r.leave();
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    bool first = true;
    for (const auto& [key, item] : v) {
      w.key(first, key);
      first = false;
      Codec<T>::write(w, item);
    }
    w.end_object(first);
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <HasTable T>
struct Codec<T> {
  static bool read(StreamReader& r, T& out) { return read_record(r, json_table(&out), &out); }
  static bool read(ValueReader& r, const Value& v, T& out) { return read_record(r, json_table(&out), v, &out); }
  static void write(Writer& w, const T& v) { write_record(w, json_table(&v), &v); }
  static bool empty(const T&) { return false; }
};

template <HasWords E>
struct Codec<E> {
  static bool read(StreamReader& r, E& out) {
    int i = 0;
    if (!read_enum(r, json_words(&out), i)) return false;
    out = static_cast<E>(i);
    return true;
  }
  static bool read(ValueReader& r, const Value& v, E& out) {
    int i = 0;
    if (!read_enum(r, v, json_words(&out), i)) return false;
    out = static_cast<E>(i);
    return true;
  }
  static void write(Writer& w, E v) { w.string(json_words(&v)[static_cast<std::size_t>(v)]); }
  static bool empty(E) { return false; }
};

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Type = F;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// The readers' words for code that checks a value by hand (command
// arguments, lenient readers): what a message calls the value found
// ("integer `5`", "string \"x\"", "map"), and the whole invalid-type text.
inline std::string describe(const Value& found) { return detail::describe(found); }
inline std::string invalid_type_message(const Value& found, std::string_view expected) {
  return detail::invalid_type(detail::describe(found), expected);
}

// One field of a record table (made by json::field).
template <class R>
class Field {
 public:
  explicit Field(detail::FieldDesc d) : d_(d) {}
  const detail::FieldDesc& desc() const { return d_; }

 private:
  detail::FieldDesc d_;
};

template <auto M>
class FieldOf {
  using Rec = typename detail::MemberOf<decltype(M)>::Class;
  using T = typename detail::MemberOf<decltype(M)>::Type;
  using C = detail::Codec<T>;

 public:
  explicit FieldOf(std::string_view key) {
    d_.key = key;
    d_.get = [](void* rec) -> void* { return &(static_cast<Rec*>(rec)->*M); };
    d_.cget = [](const void* rec) -> const void* { return &(static_cast<const Rec*>(rec)->*M); };
    d_.read_stream = [](detail::StreamReader& r, void* m) { return C::read(r, *static_cast<T*>(m)); };
    d_.read_value = [](detail::ValueReader& r, const Value& v, void* m) {
      return C::read(r, v, *static_cast<T*>(m));
    };
    d_.write = [](detail::Writer& w, const void* m) { C::write(w, *static_cast<const T*>(m)); };
    d_.is_empty = [](const void* m) { return C::empty(*static_cast<const T*>(m)); };
  }

  FieldOf required() const { return with([](detail::FieldDesc& d) { d.required = true; }); }
  // Also read from `other_key` (a snake_case spelling, say); both keys in one
  // object are a duplicate of this field. Only the main key is written.
  FieldOf alias(std::string_view other_key) const {
    FieldOf f = *this;
    f.d_.alias = other_key;
    return f;
  }
  FieldOf null_default() const { return with([](detail::FieldDesc& d) { d.null_default = true; }); }
  FieldOf omit_empty() const { return with([](detail::FieldDesc& d) { d.omit = detail::Omit::empty; }); }
  FieldOf omit_absent() const {
    static_assert(detail::IsOptional<T>::value, "omit_absent is for std::optional members");
    return omit_empty();
  }
  FieldOf write_only() const { return with([](detail::FieldDesc& d) { d.readable = false; }); }
  FieldOf read_only() const { return with([](detail::FieldDesc& d) { d.writable = false; }); }
  FieldOf read_with(Status (*reader)(const Value&, T&)) const {
    FieldOf f = *this;
    f.d_.hook = reinterpret_cast<void (*)()>(reader);
    f.d_.apply_hook = [](void (*hook)(), const Value& v, void* m) -> Status {
      return reinterpret_cast<Status (*)(const Value&, T&)>(hook)(v, *static_cast<T*>(m));
    };
    return f;
  }

  operator Field<Rec>() const { return Field<Rec>(d_); }  // NOLINT: implicit by design

 private:
  template <class F>
  FieldOf with(F change) const {
    FieldOf f = *this;
    change(f.d_);
    return f;
  }
  detail::FieldDesc d_;
};

template <auto M>
FieldOf<M> field(std::string_view key) {
  return FieldOf<M>(key);
}

// A record's table: its name (as messages call it) and its fields in
// declaration order. Keys must outlive the table (string literals do).
template <class R>
class Table : public detail::TableBase {
 public:
  Table(std::string_view name, std::initializer_list<Field<R>> fields)
      : detail::TableBase(name, descs(fields)) {}

 private:
  static std::vector<detail::FieldDesc> descs(std::initializer_list<Field<R>> fields) {
    std::vector<detail::FieldDesc> out;
    out.reserve(fields.size());
    for (const Field<R>& f : fields) out.push_back(f.desc());
    return out;
  }
};

struct ValueOptions {
  // The byte source's limit of 127 open arrays and objects, root counted.
  bool depth_limit = true;
};

template <class T>
Result<T> read_bytes(std::string_view bytes) {
  detail::StreamReader r(bytes, true);
  T out{};
  if (!detail::Codec<T>::read(r, out) || !r.finish()) return make_error(r.take_error());
  return out;
}

template <class T>
Result<T> read_text(std::string_view text) {
  detail::StreamReader r(text, false);
  T out{};
  if (!detail::Codec<T>::read(r, out) || !r.finish()) return make_error(r.take_error());
  return out;
}

template <class T>
Result<T> read_value(const Value& v, ValueOptions options = {}) {
  detail::ValueReader r(false, options.depth_limit);
  T out{};
  if (!detail::Codec<T>::read(r, v, out)) return make_error(r.take_error());
  return out;
}

// Free values inside v are moved into the record rather than copied.
template <class T>
Result<T> read_value(Value&& v, ValueOptions options = {}) {
  detail::ValueReader r(true, options.depth_limit);
  T out{};
  if (!detail::Codec<T>::read(r, v, out)) return make_error(r.take_error());
  return out;
}

template <class T>
void write_to(std::string& out, const T& v, bool indented = false) {
  detail::Writer w(out, indented);
  detail::Codec<T>::write(w, v);
}

// The same text handed to `sink` a block at a time (e.g. straight into a file).
template <class T>
void write_to(BlockSink& sink, const T& v, bool indented = false) {
  detail::Writer w(sink, indented);
  detail::Codec<T>::write(w, v);
}

template <class T>
std::string write(const T& v) {
  std::string out;
  write_to(out, v, false);
  return out;
}

template <class T>
std::string write_indented(const T& v) {
  std::string out;
  write_to(out, v, true);
  return out;
}

}  // namespace lumidra::json
