#include <charconv>
#include <cmath>
#include <cstring>

#include "json/detail.h"
#include "json/value.h"

namespace lumidra::json {

namespace {

// Escape for each byte: 0 = written as is, 'u' = \u00XX, else the letter
// after the backslash.
constexpr auto kEscape = [] {
  struct Table {
    char e[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.e[c] = 'u';
  t.e[static_cast<unsigned char>('\b')] = 'b';
  t.e[static_cast<unsigned char>('\t')] = 't';
  t.e[static_cast<unsigned char>('\n')] = 'n';
  t.e[static_cast<unsigned char>('\f')] = 'f';
  t.e[static_cast<unsigned char>('\r')] = 'r';
  t.e[static_cast<unsigned char>('"')] = '"';
  t.e[static_cast<unsigned char>('\\')] = '\\';
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the 8 bytes is below 0x20, a quotation mark or a backslash.
inline bool needs_escape(std::uint64_t w) {
  std::uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t quote = (q - kOnes) & ~q & kHighs;
  std::uint64_t slash = (b - kOnes) & ~b & kHighs;
  return (below | quote | slash) != 0;
}

}  // namespace

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits come from to_chars; the layout is ours.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[len++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  // value = 0.d1d2..dn * 10^kk, i.e. digits with the point after kk of them.
  int kk = exp + 1;
  if (kk >= len && kk <= 16) {
    out.append(digits, len);
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, len - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, len);
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, len - 1);
    }
    out += 'e';
    char e[8];
    auto r = std::to_chars(e, e + sizeof e, kk - 1);
    out.append(e, r.ptr);
  }
}

std::string format_f64(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

namespace detail {

void Writer::u64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::string(std::string_view s) {
  out_ += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (needs_escape(w)) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    char e = kEscape.e[c];
    if (!e) {
      ++p;
      continue;
    }
    out_.append(run, p);
    out_ += '\\';
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      out_ += "u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 15];
    } else {
      out_ += e;
    }
    run = ++p;
  }
  out_.append(run, end);
  out_ += '"';
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      null();
      return;
    case Kind::boolean:
      boolean(v.as_bool());
      return;
    case Kind::u64:
      u64(v.as_u64());
      return;
    case Kind::i64:
      i64(v.as_i64());
      return;
    case Kind::f64:
      f64(v.as_f64());
      return;
    case Kind::string:
      string(v.as_string());
      return;
    case Kind::array: {
      begin_array();
      bool first = true;
      for (const Value& item : v.items()) {
        element(first);
        first = false;
        value(item);
      }
      end_array(first);
      return;
    }
    case Kind::object: {
      begin_object();
      bool first = true;
      for (const Member& m : v.members()) {
        key(first, m.key());
        first = false;
        value(m.value);
      }
      end_object(first);
      return;
    }
  }
}

}  // namespace detail

std::string to_compact(const Value& value) {
  std::string out;
  detail::Writer(out, false).value(value);
  return out;
}

std::string to_indented(const Value& value) {
  std::string out;
  detail::Writer(out, true).value(value);
  return out;
}

}  // namespace lumidra::json
