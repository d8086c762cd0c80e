/*
 * Drives the reading and writing of records and word enums from run-time tables, so the typed
 * templates need only supply a table or word list and a pointer to the target. Each read exists
 * twice, once over a character stream and once over an in-memory value, and both follow the same
 * rules. A record read maps a key or array position to a field descriptor, whose function pointers
 * reach and fill the member. Errors are stored in the reader and signalled by false, which each
 * caller passes straight up. Members are filled as they are met, so a failed read leaves the
 * record partly changed.
 */
#include "json/record.h"

#include <cstdlib>

namespace lumidra::json::detail {

TableBase::TableBase(std::string_view name, std::vector<FieldDesc> list) : fields(std::move(list)) {
  // The seen-keys mask of a record read is one 64-bit word.
  if (fields.size() > 64) std::abort();
  // Holds indexes into fields, not copies. With three fields of which the second is write-only,
  // order is {0, 2} and the length text says "with 2 elements".
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].readable) order.push_back(static_cast<std::uint16_t>(i));
  expected = "struct " + std::string(name);
  length_expected = expected + " with " + std::to_string(order.size()) + " elements";
  // Quoted once here rather than scanned for escapes at every write.
  written_keys.reserve(fields.size());
  for (const FieldDesc& f : fields) {
    std::string quoted;
    Writer(quoted, false).string(f.key);
    written_keys.push_back(std::move(quoted));
  }
}

// Searches readable fields only, so a write-only key gives -1 and is skipped like an unknown one.
// The result indexes fields, not order.
int TableBase::find(std::string_view key) const {
  for (std::uint16_t i : order) {
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  }
  return -1;
}

namespace {

bool read_field(StreamReader& r, const FieldDesc& f, void* rec) {
  void* member = f.get(rec);
  // A hook takes precedence over null_default: it receives a null itself and decides what that
  // means.
  if (f.hook) {
    Value v;
    if (!r.parse_value(v)) return false;
    Status s = f.apply_hook(f.hook, v, member);
    if (!s.ok()) return r.fail(s.message());
    return true;
  }
  if (f.null_default) {
    int c = r.peek_value();
    if (c < 0) return false;
    // No other JSON value starts with n, so one character settles it; ident then checks the rest.
    // The member is left untouched.
    if (c == 'n') {
      r.eat();
      return r.ident("ull");
    }
  }
  return f.read_stream(r, member);
}

bool read_field(ValueReader& r, const FieldDesc& f, const Value& v, void* rec) {
  void* member = f.get(rec);
  if (f.hook) {
    // No codec walks a value given to a hook, so its depth has to be checked here.
    if (!r.check_depth(v)) return false;
    Status s = f.apply_hook(f.hook, v, member);
    if (!s.ok()) return r.fail(s.message());
    return true;
  }
  if (f.null_default && v.is_null()) return true;
  return f.read_value(r, v, member);
}

std::string quoted(std::string_view what, std::string_view key) {
  std::string s(what);
  s += " `";
  s += key;
  s += '`';
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// The first required field at or after position from of the array form.
int first_required(const TableBase& t, std::size_t from) {
  // Returns a position in order, which equals the number of elements that would come before the
  // missing one. The array errors report it as the length.
  for (std::size_t j = from; j < t.order.size(); ++j)
    if (t.fields[t.order[j]].required) return static_cast<int>(j);
  return -1;
}

// Returns an index into fields, matching the bit numbers in seen. With fields 0 to 2 all required
// and seen = 0b101, the result is 1.
int first_missing(const TableBase& t, std::uint64_t seen) {
  for (std::uint16_t i : t.order)
    if (t.fields[i].required && !((seen >> i) & 1)) return i;
  return -1;
}

}  // namespace

bool read_record(StreamReader& r, const TableBase& t, void* rec) {
  int c = r.peek_value();
  if (c < 0) return false;
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    std::uint64_t seen = 0;
    bool first = true;
    bool more = false;
    for (;;) {
      if (!r.next_key(first, more)) return false;
      if (!more) break;
      r.eat();
      std::string_view key;
      if (!r.parse_string(key)) return false;
      int i = t.find(key);
      if (i < 0) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      // Tested before the value is read, so a repeat never overwrites the member. The message
      // names the main key even if the alias was used.
      if ((seen >> i) & 1) return r.fail(quoted("duplicate field", t.fields[i].key));
      seen |= std::uint64_t{1} << i;
      if (!r.colon() || !read_field(r, t.fields[i], rec)) return false;
    }
    r.eat();  // '}'
    r.leave();
    // Runs only once the object has closed, so an error inside it is reported ahead of a missing
    // field.
    int missing = first_missing(t, seen);
    if (missing >= 0) return r.fail(quoted("missing field", t.fields[missing].key));
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    // Starts true for a table with no readable fields: the loop body never runs and the array must
    // still be closed through end_array.
    bool more = true;
    std::size_t i = 0;
    for (; i < t.order.size(); ++i) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      if (!read_field(r, t.fields[t.order[i]], rec)) return false;
    }
    // True here means every position was filled, so only the closing bracket may follow. Otherwise
    // the array ended early at i: with three fields, the first and third required, ["a"] stops at
    // i = 1 and reports length 2.
    if (more) {
      if (!r.end_array()) return false;
    } else {
      r.eat();  // ']'
      int missing = first_required(t, i);
      if (missing >= 0) return r.fail(invalid_length(static_cast<std::size_t>(missing), t.length_expected));
    }
    r.leave();
    return true;
  }
  return r.fail_invalid_type(t.expected);
}

bool read_record(ValueReader& r, const TableBase& t, const Value& v, void* rec) {
  if (v.is_object()) {
    if (!r.enter()) return false;
    std::uint64_t seen = 0;
    for (const Member& m : v.members()) {
      int i = t.find(m.key());
      if (i < 0) continue;
      // Keys of a value are unique, but a key and its alias may both be there.
      if ((seen >> i) & 1) return r.fail(quoted("duplicate field", t.fields[i].key));
      seen |= std::uint64_t{1} << i;
      if (!read_field(r, t.fields[i], m.value, rec)) return false;
    }
    r.leave();
    int missing = first_missing(t, seen);
    if (missing >= 0) return r.fail(quoted("missing field", t.fields[missing].key));
    return true;
  }
  if (v.is_array()) {
    if (!r.enter()) return false;
    std::span<const Value> items = v.items();
    // Fields within range are read first, so a bad element is reported ahead of a surplus one.
    std::size_t n = std::min(items.size(), t.order.size());
    for (std::size_t i = 0; i < n; ++i)
      if (!read_field(r, t.fields[t.order[i]], items[i], rec)) return false;
    r.leave();
    if (items.size() > t.order.size())
      return r.fail(invalid_length(items.size(), "fewer elements in array"));
    int missing = first_required(t, n);
    if (missing >= 0) return r.fail(invalid_length(static_cast<std::size_t>(missing), t.length_expected));
    return true;
  }
  return r.fail_invalid_type(v, t.expected);
}

void write_record(Writer& w, const TableBase& t, const void* rec) {
  w.begin_object();
  bool first = true;
  // Walks fields rather than order, because write-only fields are absent from order. The index
  // also selects the matching entry of written_keys.
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const FieldDesc& f = t.fields[i];
    if (!f.writable) continue;
    const void* member = f.cget(rec);
    if (f.omit == Omit::empty && f.is_empty(member)) continue;
    w.written_key(first, t.written_keys[i]);
    // Cleared only after a key is really written, so skipped leading fields do not count as the
    // first.
    first = false;
    f.write(w, member);
  }
  w.end_object(first);
}

// Yields the word's position in words, which the enum codec casts to the enumerator. An unknown
// word leaves out negative, so out is usable only when the result is true.
bool read_enum(StreamReader& r, std::span<const std::string_view> words, int& out) {
  int c = r.peek_value();
  if (c < 0) return false;
  std::string_view word;
  if (c == '"') {
    r.eat();
    if (!r.parse_string(word)) return false;
    out = find_word(word, words);
    if (out < 0) return r.fail(unknown_variant(word, words));
    return true;
  }
  if (c != '{') return r.fail_peek("expected value");
  // The externally tagged form: {"word":null}.
  if (!r.enter()) return false;
  r.eat();
  int d = r.peek_ws();
  if (d < 0) return r.fail_peek("EOF while parsing an object");
  if (d == '}') return r.fail_peek("expected value");
  if (d != '"') return r.fail_peek("key must be a string");
  r.eat();
  if (!r.parse_string(word)) return false;
  out = find_word(word, words);
  if (out < 0) return r.fail(unknown_variant(word, words));
  if (!r.colon()) return false;
  int e = r.peek_value();
  if (e < 0) return false;
  if (e != 'n') return r.fail_invalid_type("unit");
  r.eat();
  if (!r.ident("ull")) return false;
  // The closing brace must come right after the null, so a second key is refused.
  int f = r.peek_ws();
  if (f < 0) return r.fail("EOF while parsing an object");
  if (f != '}') return r.fail("expected value");
  r.eat();
  r.leave();
  return true;
}

bool read_enum(ValueReader& r, const Value& v, std::span<const std::string_view> words, int& out) {
  if (v.is_string()) {
    out = find_word(v.as_string(), words);
    if (out < 0) return r.fail(unknown_variant(v.as_string(), words));
    return true;
  }
  if (!v.is_object()) return r.fail_invalid_type(v, "string or map");
  // Also guards the access to the first member below against an empty object.
  if (v.size() != 1) return r.fail("invalid value: map, expected map with a single key");
  if (!r.enter()) return false;
  const Member& m = v.members()[0];
  out = find_word(m.key(), words);
  if (out < 0) return r.fail(unknown_variant(m.key(), words));
  if (!m.value.is_null()) return r.fail_invalid_type(m.value, "unit");
  r.leave();
  return true;
}

}  // namespace lumidra::json::detail
