/*
 * Turns a Value tree into JSON text. to_compact and to_indented each put a detail::Writer over a
 * fresh string, and Writer::value walks the tree depth first by calling itself, so stack use grows
 * with nesting. Strings are copied in runs between the bytes that need escaping. Floating-point
 * numbers are laid out by f64_chars in a stack buffer, for the writer and append_f64 alike.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Order matters: the control range gets 'u' first, then the bytes with a short escape overwrite
  // it. Bytes from 0x80 up stay 0, so UTF-8 sequences pass through unchanged.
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
  // A byte below 0x20 borrows and gets its high bit set (0x1f - 0x20 gives 0xff); ~w drops bytes
  // that had it set already. The borrow can falsely mark the byte above a hit, so the result tells
  // whether there is a hit, not where.
  std::uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
  // XOR turns the sought byte into zero, which the subtraction of 1 below then detects by its
  // borrow.
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t quote = (q - kOnes) & ~q & kHighs;
  std::uint64_t slash = (b - kOnes) & ~b & kHighs;
  return (below | quote | slash) != 0;
}

// The first byte in [p, end) that needs an escape, or end. Texts are mostly
// long runs of plain bytes: 16 at a time where the machine has SSE2, else 8.
inline const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  // After the flip 0x1f is -97 and the bound is -96, while 0xc3 becomes 67 and is no hit.
  const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned v < 0x20 as a signed compare of both sides shifted by 0x80.
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(v, flip), below),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The byte loop below finds the exact place, and also takes a tail of under 8 bytes.
    if (needs_escape(w)) break;
    p += 8;
  }
  while (p < end && !kEscape.e[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The float form of d in buf (at least kF64Chars long); returns its end.
constexpr std::size_t kF64Chars = 40;
char* f64_chars(char* buf, double d) {
  char* o = buf;
  auto put = [&](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  if (!std::isfinite(d)) {
    put("null");
    return o;
  }
  if (d == 0) {
    // -0.0 compares equal to 0, so only signbit can tell them apart.
    put(std::signbit(d) ? "-0.0" : "0.0");
    return o;
  }
  // Shortest round-trip digits come from to_chars; the layout is ours.
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[len++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars rejects a leading plus, so the one in "e+02" is skipped; a minus it accepts.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  // value = 0.d1d2..dn * 10^kk, i.e. digits with the point after kk of them.
  int kk = exp + 1;
  auto digits_from = [&](int from, int to) { put(std::string_view(digits + from, static_cast<std::size_t>(to - from))); };
  auto zeros = [&](int n) {
    std::memset(o, '0', static_cast<std::size_t>(n));
    o += n;
  };
  // 100 has the digit 1 and kk 3, giving "1", "00", ".0". 1e16 has kk 17 and falls to the exponent
  // form.
  if (kk >= len && kk <= 16) {
    digits_from(0, len);
    zeros(kk - len);
    put(".0");
  } else if (kk > 0 && kk <= 16) {
    // 123.45 has digits 12345 and kk 3, so the point follows the third digit.
    digits_from(0, kk);
    *o++ = '.';
    digits_from(kk, len);
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4: four zeros, then the digit 1.
    put("0.");
    zeros(-kk);
    digits_from(0, len);
  } else {
    *o++ = digits[0];
    if (len > 1) {
      *o++ = '.';
      digits_from(1, len);
    }
    *o++ = 'e';
    // One digit already stands before the point, hence kk - 1: 1.5e-7 has kk -6.
    o = std::to_chars(o, buf + kF64Chars, kk - 1).ptr;
  }
  return o;
}

}  // namespace

void append_f64(std::string& out, double d) {
  char buf[kF64Chars];
  out.append(buf, static_cast<std::size_t>(f64_chars(buf, d) - buf));
}

std::string format_f64(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

namespace detail {

void Writer::u64(std::uint64_t v) {
  // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64(double d) {
  char buf[kF64Chars];
  put(buf, static_cast<std::size_t>(f64_chars(buf, d) - buf));
}

void Writer::newline() {
  put('\n');
  for (int i = 0; i < level_; ++i) put("  ", 2);
}

void Writer::string(std::string_view s) {
  put('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // Start of the plain bytes not yet written; each escape flushes them and moves it past the
  // escaped byte.
  const char* run = p;
  while ((p = find_escape(p, end)) != end) {
    unsigned char c = static_cast<unsigned char>(*p);
    char e = kEscape.e[c];
    put(run, static_cast<std::size_t>(p - run));
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      put(u, 6);
    } else {
      const char two[2] = {'\\', e};
      put(two, 2);
    }
    run = ++p;
  }
  put(run, static_cast<std::size_t>(end - run));
  put('"');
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
      // first is still true only if the loop met no item, which tells end_array that the array is
      // empty.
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
