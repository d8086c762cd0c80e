/*
 * Turns JSON text into Value trees and gives record codecs the same parsing one step at a time,
 * along with the wording of type and range errors. A StreamReader moves one cursor, pos_, forward
 * over the input; peek_ws looks at a byte, and a separate step consumes it, so an error can point
 * at either the last byte read or the one ahead. Finished elements and members wait on scratch
 * stacks shared by all nesting levels until their container closes and takes them over in one
 * block. The first failure stores its message with line and column and returns false through every
 * caller, after which the reader is not in a state to go on. ValueReader applies a similar nesting
 * limit to values already in memory.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__) && !defined(LUMIDRA_JSON_PORTABLE)
#include <emmintrin.h>
// Defining LUMIDRA_JSON_PORTABLE selects the eight-byte scanner even where SSE2 exists. Both
// versions of scan_string must return the same index and set bad alike, since their callers do not
// know which one runs.
#define LUMIDRA_JSON_SSE2 1
#endif

#include "common/utf8.h"
#include "json/builder.h"
#include "json/detail.h"

namespace lumidra::json {

namespace detail {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where a string's text stops: the index of the first '"', '\\' or control
// byte from pos on, or n when there is none. With utf8, bad is set when the
// bytes before the stop (or a sequence cut short by it) are not UTF-8.
// Ill-formed bytes never hide a stop, as no sequence takes an ASCII byte.
#ifdef LUMIDRA_JSON_SSE2

// For each byte of x (prev: the 16 bytes before it), whether it breaks
// well-formed UTF-8: a continuation byte where none is due or the reverse,
// a byte that never occurs (C0, C1, F5..FF), or a second byte out of range
// after E0, ED, F0 or F4 (overlong forms, surrogates, beyond U+10FFFF).
inline __m128i utf8_errors(__m128i x, __m128i prev) {
  auto set = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
  // Unsigned order as signed order, for the comparisons SSE2 has.
  const __m128i flip = set(0x80);
  __m128i p1 = _mm_or_si128(_mm_slli_si128(x, 1), _mm_srli_si128(prev, 15));
  __m128i p2 = _mm_or_si128(_mm_slli_si128(x, 2), _mm_srli_si128(prev, 14));
  __m128i p3 = _mm_or_si128(_mm_slli_si128(x, 3), _mm_srli_si128(prev, 13));
  __m128i xf = _mm_xor_si128(x, flip);
  __m128i is_cont = _mm_cmpgt_epi8(set(0xc0), x);  // 80..BF: signed below C0
  __m128i due = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi8(_mm_xor_si128(p1, flip), set(0x3f)),    // p1 >= C0
                                          _mm_cmpgt_epi8(_mm_xor_si128(p2, flip), set(0x5f))),   // p2 >= E0
                             _mm_cmpgt_epi8(_mm_xor_si128(p3, flip), set(0x6f)));                // p3 >= F0
  // A byte is right when "a continuation is due" and "is a continuation" agree, so the exclusive
  // or marks both a missing and a stray one. In E2 82 41 the 41 is due because E2 stands two
  // places before it, yet it is not a continuation, and gets marked.
  __m128i err = _mm_xor_si128(due, is_cont);
  // Clearing the lowest bit folds C0 and C1 together, so one comparison finds both.
  err = _mm_or_si128(err, _mm_cmpeq_epi8(_mm_and_si128(x, set(0xfe)), set(0xc0)));
  err = _mm_or_si128(err, _mm_cmpgt_epi8(xf, set(0x74)));  // F5..FF
  err = _mm_or_si128(err, _mm_and_si128(_mm_cmpeq_epi8(p1, set(0xe0)), _mm_cmpgt_epi8(set(0x20), xf)));  // < A0
  err = _mm_or_si128(err, _mm_and_si128(_mm_cmpeq_epi8(p1, set(0xed)), _mm_cmpgt_epi8(xf, set(0x1f))));  // > 9F
  err = _mm_or_si128(err, _mm_and_si128(_mm_cmpeq_epi8(p1, set(0xf0)), _mm_cmpgt_epi8(set(0x10), xf)));  // < 90
  err = _mm_or_si128(err, _mm_and_si128(_mm_cmpeq_epi8(p1, set(0xf4)), _mm_cmpgt_epi8(xf, set(0x0f))));  // > 8F
  return err;
}

// Works on 16 bytes at a time. bad is only ever set, not cleared, so a caller can carry one flag
// across several calls for the same string.
inline std::size_t scan_string(const char* p, std::size_t pos, std::size_t n, bool utf8, bool& bad) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // What precedes pos is ASCII (the opening quote, or an escape's end).
  __m128i prev = _mm_setzero_si128();
  // Tells whether the block before ended in non-ASCII bytes. Without it, a sequence cut off at a
  // block's end would go unnoticed when the next block is pure ASCII.
  unsigned prev_high = 0;
  for (;;) {
    std::size_t avail = n - pos;
    __m128i x;
    if (avail >= 16) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    } else {
      // The end padded with zeros, which stop the scan as controls do.
      alignas(16) char tail[16] = {};
      std::memcpy(tail, p + pos, avail);
      x = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    auto high = static_cast<unsigned>(_mm_movemask_epi8(x));
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                   _mm_cmpgt_epi8(space, x));  // signed: also every byte from 0x80
    // The signed comparison also caught the bytes from 0x80 on, and masking with ~high takes them
    // out again. Quotes, backslashes and controls have no top bit, so none of them is lost.
    unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(special)) & ~high;
    // A sequence may run on from the last three bytes of the block before.
    if (utf8 && (high | (prev_high >> 13))) {
      // For stops = 01000 in binary, stops - 1 is 00111 and the exclusive or gives 01111. The stop
      // itself is included because an error for a sequence cut short is marked on the byte where
      // the continuation was due; bytes after it are not part of this run.
      unsigned upto = stops ? stops ^ (stops - 1) : 0xffffu;  // up to the first stop, inclusive
      if (static_cast<unsigned>(_mm_movemask_epi8(utf8_errors(x, prev))) & upto) bad = true;
    }
    // The lowest set bit is the earliest byte. When that byte is padding the result is n, which
    // callers read as the end of input.
    if (stops) return std::min(pos + static_cast<std::size_t>(__builtin_ctz(stops)), n);
    prev = x;
    prev_high = high;
    pos += 16;
  }
}

#else

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Bytes that stop the fast scan of a string: below 0x20, '"', '\\', and
// (when UTF-8 is checked) any byte from 0x80.
inline bool stops_scan(std::uint64_t w, bool utf8) {
  std::uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t quote = (q - kOnes) & ~q & kHighs;
  std::uint64_t slash = (b - kOnes) & ~b & kHighs;
  std::uint64_t high = utf8 ? (w & kHighs) : 0;
  return (below | quote | slash | high) != 0;
}

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

inline std::size_t scan_string(const char* p, std::size_t pos, std::size_t n, bool utf8, bool& bad) {
  for (;;) {
    // Returns to whole words after each single byte or sequence handled below, so one accented
    // letter does not slow down the rest of a long string.
    while (n - pos >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + pos, 8);
      if (stops_scan(w, utf8)) break;
      pos += 8;
    }
    if (pos >= n) return n;
    unsigned char c = static_cast<unsigned char>(p[pos]);
    if (c == '"' || c == '\\' || c < 0x20) return pos;
    if (c >= 0x80 && utf8) {
      std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p + pos), n - pos);
      if (len == 0) {
        bad = true;
        // Steps over just the offending byte. Skipping the length its first byte promises could
        // jump over a closing quote.
        len = 1;
      }
      pos += len;
      continue;
    }
    ++pos;
  }
}

#endif

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a float literal whose parse ran out of range was too large (as
// opposed to too small): the decimal exponent of its first non-zero digit.
bool literal_overflows(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long e10 = 0;
  bool found = false;
  long int_digits = 0;
  while (i < lit.size() && is_digit(lit[i])) {
    if (found || lit[i] != '0') {
      found = true;
      ++int_digits;
    }
    ++i;
  }
  if (found) {
    // The first non-zero digit of an integer part with k counted digits stands for 10^(k-1), so
    // 250 gives 2. Leading zeros are not counted.
    e10 = int_digits - 1;
  } else if (i < lit.size() && lit[i] == '.') {
    ++i;
    long zeros = 0;
    while (i < lit.size() && lit[i] == '0') {
      ++zeros;
      ++i;
    }
    e10 = -(zeros + 1);
  }
  while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
  long exp = 0;
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    while (i < lit.size()) {
      // Stops growing once it has nine digits, so at most 999999999 is reached and a long of 32
      // bits cannot overflow. The remaining digits are still walked over.
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  return e10 + exp > 0;
}

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Names the non-finite values itself, so format_f64 is given finite numbers only.
std::string describe_f64(double d) {
  if (d != d) return "floating point `NaN`";
  if (d == std::numeric_limits<double>::infinity()) return "floating point `inf`";
  if (d == -std::numeric_limits<double>::infinity()) return "floating point `-inf`";
  return "floating point `" + format_f64(d) + "`";
}

}  // namespace

std::string describe(const Number& n) {
  switch (n.kind) {
    case Kind::u64:
      return "integer `" + std::to_string(n.u) + "`";
    case Kind::i64:
      return "integer `" + std::to_string(n.i) + "`";
    default:
      return describe_f64(n.d);
  }
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
      return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::i64:
      return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::f64:
      return describe_f64(v.as_f64());
    case Kind::string: {
      std::string s = "string ";
      append_debug_string(s, v.as_string());
      return s;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return {};
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

// An i64 kind is checked against min alone, which suffices because parse_number uses that kind for
// negative numbers only. A negative value is passed on in out as its two's complement bits, to be
// cast back by the caller. A float such as 2.0 is a type error rather than a range error, and so
// is "-0", which parse_number reads as a float. out may already be overwritten when the range
// check fails.
bool number_to_int(const Number& n, const IntSpec& spec, std::uint64_t& out, std::string& err) {
  bool fits = false;
  if (n.kind == Kind::u64) {
    fits = n.u <= spec.max;
    out = n.u;
  } else if (n.kind == Kind::i64) {
    fits = spec.is_signed && n.i >= spec.min;
    out = static_cast<std::uint64_t>(n.i);
  } else {
    err = invalid_type(describe(n), spec.name);
    return false;
  }
  if (!fits) {
    err = "invalid value: " + describe(n) + ", expected " + std::string(spec.name);
    return false;
  }
  return true;
}

// Integers beyond 2^53 are accepted and rounded: 9007199254740993 becomes 9007199254740992.
bool number_to_f64(const Number& n, double& out, std::string& err) {
  if (n.kind == Kind::u64) {
    out = static_cast<double>(n.u);
  } else if (n.kind == Kind::i64) {
    out = static_cast<double>(n.i);
  } else {
    out = n.d;
  }
  // Written as null, a non-finite number would not read back.
  if (!std::isfinite(out)) {
    err = "invalid value: " + describe(n) + ", expected a finite f64";
    return false;
  }
  return true;
}

// The wording follows the number of words: two read "expected `a` or `b`", three read "expected
// one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string s = "unknown variant `";
  s += word;
  s += "`, ";
  if (words.empty()) return s + "there are no variants";
  s += "expected ";
  if (words.size() == 1) return s + "`" + std::string(words[0]) + "`";
  if (words.size() == 2) return s + "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  s += "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) s += ", ";
    s += '`';
    s += words[i];
    s += '`';
  }
  return s;
}

int find_word(std::string_view word, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return static_cast<int>(i);
  return -1;
}

// ---- StreamReader -------------------------------------------------------

bool StreamReader::fail_at(std::size_t index, std::string_view message) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (p_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.assign(message);
  error_ += " at line ";
  error_ += std::to_string(line);
  error_ += " column ";
  error_ += std::to_string(index - line_start);
  return false;
}

bool StreamReader::fail(std::string_view message) { return fail_at(pos_, message); }

// The peeked byte is not yet counted in pos_, hence the + 1; at the end of input there is no such
// byte and the position stays at n_.
bool StreamReader::fail_peek(std::string_view message) { return fail_at(std::min(pos_ + 1, n_), message); }

bool StreamReader::enter() {
  // depth_ starts at max_open + 1, so with a limit of 2 it goes 3, 2, 1 and the third opening
  // reaches 0. Callers enter before eating the bracket, so that the error points at the bracket.
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

bool StreamReader::hex4(std::uint16_t& out) {
  if (n_ - pos_ < 4) {
    // Moves to the end so that the error is placed there and not at the first of the few digits
    // left.
    pos_ = n_;
    return fail("EOF while parsing a string");
  }
  int v = 0;
  bool ok = true;
  // Takes all four characters before judging them, so "invalid escape" is placed after the fourth
  // whichever one was wrong.
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit(p_[pos_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail("invalid escape");
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool StreamReader::parse_escape(std::string& buf) {
  if (pos_ >= n_) return fail("EOF while parsing a string");
  char c = p_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      buf += c;
      return true;
    case 'b':
      buf += '\b';
      return true;
    case 'f':
      buf += '\f';
      return true;
    case 'n':
      buf += '\n';
      return true;
    case 'r':
      buf += '\r';
      return true;
    case 't':
      buf += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  std::uint16_t n;
  if (!hex4(n)) return false;
  if (n >= 0xdc00 && n <= 0xdfff) return fail("lone leading surrogate in hex escape");
  if (n < 0xd800 || n > 0xdbff) {
    append_utf8(buf, n);
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= n_) return fail("EOF while parsing a string");
    if (p_[pos_++] != want) return fail("unexpected end of hex escape");
  }
  std::uint16_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xdc00 || n2 > 0xdfff) return fail("lone leading surrogate in hex escape");
  append_utf8(buf, ((static_cast<char32_t>(n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
  return true;
}

// Without escapes the view points straight into the input and nothing is copied. With them,
// scratch_ collects the text: start marks the run not copied yet, so for a\nb the run "a", the
// decoded newline and the run "b" are appended in turn. Clearing scratch_ here is what ends the
// life of an earlier escaped view.
bool StreamReader::parse_string(std::string_view& out) {
  std::size_t start = pos_;
  bool escaped = false;
  bool bad = false;
  scratch_.clear();
  for (;;) {
    pos_ = scan_string(p_, pos_, n_, utf8_, bad);
    if (pos_ >= n_) return fail("EOF while parsing a string");
    char c = p_[pos_];
    if (c == '"') {
      if (escaped) {
        scratch_.append(p_ + start, pos_ - start);
        out = scratch_;
      } else {
        out = std::string_view(p_ + start, pos_ - start);
      }
      ++pos_;
      // Ill-formed UTF-8 is reported only once the closing quote is found, so a missing end, a
      // control character or a wrong escape later in the string takes precedence.
      if (bad) return fail("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      scratch_.append(p_ + start, pos_ - start);
      ++pos_;
      escaped = true;
      if (!parse_escape(scratch_)) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool StreamReader::skip_escape() {
  if (pos_ >= n_) return fail("EOF while parsing a string");
  switch (p_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint16_t ignored;
      return hex4(ignored);
    }
    default:
      return fail("invalid escape");
  }
}

bool StreamReader::skip_string() {
  bool ignored = false;
  for (;;) {
    pos_ = scan_string(p_, pos_, n_, false, ignored);
    if (pos_ >= n_) return fail("EOF while parsing a string");
    char c = p_[pos_++];
    if (c == '"') return true;
    if (c == '\\') {
      if (!skip_escape()) return false;
    } else {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// Looks at exactly the bytes in rest. In "nullx" the x is left for whatever the caller reads next
// to reject.
bool StreamReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= n_) return fail("EOF while parsing a value");
    if (p_[pos_++] != want) return fail("expected ident");
  }
  return true;
}

// Walks the grammar first and converts afterwards. Integers are summed up in sig on the way, so
// from_chars is needed only for floats and for integers that do not fit.
bool StreamReader::parse_number(Number& out) {
  std::size_t start = pos_;
  bool negative = p_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n_) return fail("EOF while parsing a value");
  char c = p_[pos_++];
  std::uint64_t sig = 0;
  bool wide = false;  // beyond 64 bits
  if (c == '0') {
    // A leading zero must stand alone: "01" is refused here, while "0.1" and "0e1" go on below.
    if (pos_ < n_ && is_digit(p_[pos_])) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (pos_ < n_ && is_digit(p_[pos_])) {
      auto d = static_cast<std::uint64_t>(p_[pos_] - '0');
      // Asks whether sig * 10 + d would pass the maximum, without computing it. At
      // 1844674407370955161 a further 5 still fits and gives 18446744073709551615; a 6 does not.
      // Once wide is set, sig is no longer used, but the digits are still consumed.
      if (!wide && sig > (UINT64_MAX - d) / 10) wide = true;
      if (!wide) sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return fail("invalid number");
  }
  bool is_float = wide;
  if (pos_ < n_ && p_[pos_] == '.') {
    ++pos_;
    is_float = true;
    std::size_t digits = pos_;
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    if (pos_ == digits) return fail_peek(pos_ < n_ ? "invalid number" : "EOF while parsing a value");
  }
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= n_) return fail("EOF while parsing a value");
    if (!is_digit(p_[pos_++])) return fail("invalid number");
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Kind::u64;
      out.u = sig;
      return true;
    }
    // The bound is 2^63, one more than INT64_MAX, to let the lowest i64 in. Subtracting from 0 in
    // unsigned arithmetic gives its bits without a signed overflow. Zero is left out because an
    // integer would lose the sign of "-0".
    if (sig != 0 && sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.kind = Kind::i64;
      out.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    // "-0" and negative integers beyond i64 are floating point.
  }
  out.kind = Kind::f64;
  std::string_view lit(p_ + start, pos_ - start);
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), out.d);
  // from_chars leaves out.d untouched here and does not say which way the number went. Too large
  // is an error; too small, as in 1e-400, becomes a zero with the literal's sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (literal_overflows(lit)) return fail("number out of range");
    out.d = negative ? -0.0 : 0.0;
  }
  return true;
}

// Follows the grammar of parse_number without converting, so 1e999 is passed over here although
// parse_number would refuse it. A literal cut off by the end is "invalid number", as '\0' stands
// in for the missing byte.
bool StreamReader::skip_number() {
  if (p_[pos_] == '-') ++pos_;
  char c = pos_ < n_ ? p_[pos_++] : '\0';
  if (c == '0') {
    if (pos_ < n_ && is_digit(p_[pos_])) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
  } else {
    return fail("invalid number");
  }
  if (pos_ < n_ && p_[pos_] == '.') {
    ++pos_;
    std::size_t digits = pos_;
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    if (pos_ == digits) return fail_peek("invalid number");
  }
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    char d = pos_ < n_ ? p_[pos_++] : '\0';
    if (!is_digit(d)) return fail("invalid number");
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
  }
  return true;
}

// An ignored value: syntax only, iteratively, with no nesting limit.
bool StreamReader::skip_value() {
  // One byte per open bracket takes the place of recursion, so deep nesting uses heap memory
  // rather than the call stack.
  std::string frames;  // the open brackets, innermost last
  for (;;) {
    int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1:
        return fail_peek("EOF while parsing a value");
      case 'n':
        eat();
        if (!ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        eat();
        frames += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // Close what ends here; stop when the outermost value is complete.
    bool accept_comma = !opened;
    // Runs after each value or opening bracket. A comma leaves the loop for another value, a
    // matching bracket closes a frame and counts as a finished value itself, and with no frame
    // left the whole value is done. Right after an opening, a comma is not accepted: "[," falls
    // out of the loop and fails above with "expected value".
    for (;;) {
      if (frames.empty()) return true;
      char frame = frames.back();
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object a key and its colon come before each value, so they are read here and the top
    // of the outer loop sees only values. frames is not empty at this point, as that case has
    // returned.
    if (frames.back() == '{') {
      int d = peek_ws();
      if (d < 0) return fail_peek("EOF while parsing an object");
      if (d != '"') return fail_peek("key must be a string");
      eat();
      if (!skip_string()) return false;
      if (!colon()) return false;
    }
  }
}

// out is assigned only on success. After a failure inside a container leave is not called, so
// depth_ stays lowered.
bool StreamReader::parse_value(Value& out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      if (!ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      eat();
      if (!ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      out = ValueBuilder::string_in(&arena_, s);
      return true;
    }
    case '[':
      if (!enter()) return false;
      eat();
      if (!parse_array(out)) return false;
      leave();
      return true;
    case '{':
      if (!enter()) return false;
      eat();
      if (!parse_object(out)) return false;
      leave();
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        if (n.kind == Kind::u64) {
          out = Value(n.u);
        } else if (n.kind == Kind::i64) {
          out = Value(n.i);
        } else {
          out = Value(n.d);
        }
        return true;
      }
      return fail_peek("expected value");
  }
}

// Nested arrays share values_, each owning the entries from its base up. For [1,[2,3]] the outer
// base is 0 and the inner one 1; the inner array takes 2 and 3, drops the stack back to 1, and the
// outer then pushes the finished array there.
bool StreamReader::parse_array(Value& out) {
  std::size_t base = values_.size();
  bool first = true;
  bool more = false;
  for (;;) {
    if (!next_element(first, more)) return false;
    if (!more) break;
    // The element is read into a local before push, because reading a nested array can grow the
    // stack and move it, leaving a reference into it dangling.
    Value item;
    if (!parse_value(item)) return false;
    values_.push() = std::move(item);
  }
  eat();  // ']'
  out = ValueBuilder::array_in(&arena_, values_.at(base), values_.size() - base);
  // Must follow array_in directly: the entries are now owned by the new array, and the stack's
  // destructor would release them a second time. After a failure they are still on the stack and
  // are released there.
  values_.forget_from(base);
  return true;
}

bool StreamReader::parse_object(Value& out) {
  std::size_t base = members_.size();
  bool first = true;
  bool more = false;
  for (;;) {
    if (!next_key(first, more)) return false;
    if (!more) break;
    eat();  // '"'
    std::string_view k;
    if (!parse_string(k)) return false;
    // The key is stored before the value is read, since k may view scratch_, which the next string
    // overwrites.
    Value key = ValueBuilder::string_in(&arena_, k);
    if (!colon()) return false;
    Value item;
    if (!parse_value(item)) return false;
    Member& m = members_.push();
    ValueBuilder::key_of(m) = std::move(key);
    m.value = std::move(item);
  }
  eat();  // '}'
  // Nested objects have closed by now, so order_ can be shared by all levels.
  out = ValueBuilder::object_in(&arena_, members_.at(base), members_.size() - base, order_);
  members_.forget_from(base);
  return true;
}

// Leaves the closing bracket unread for the caller to eat. first is cleared only when something
// other than the bracket follows, so an empty array ends at once, while a bracket after a comma is
// a "trailing comma".
bool StreamReader::next_element(bool& first, bool& more) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a list");
  more = true;
  if (c == ']') {
    more = false;
  } else if (first) {
    first = false;
  } else if (c == ',') {
    eat();
    c = peek_ws();
    if (c == ']') return fail_peek("trailing comma");
    if (c < 0) return fail_peek("EOF while parsing a value");
  } else {
    return fail_peek("expected `,` or `]`");
  }
  return true;
}

// When more is set, the byte at hand is the key's opening quote, still unread; parse_object eats
// it without looking.
bool StreamReader::next_key(bool& first, bool& more) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing an object");
  more = true;
  if (c == '}') {
    more = false;
  } else if (first) {
    first = false;
    if (c != '"') return fail_peek("key must be a string");
  } else if (c == ',') {
    eat();
    c = peek_ws();
    if (c == '}') return fail_peek("trailing comma");
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c != '"') return fail_peek("key must be a string");
  } else {
    return fail_peek("expected `,` or `}`");
  }
  return true;
}

bool StreamReader::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool StreamReader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  // The comma is eaten first so that the error points at what comes after it: a bracket makes it a
  // trailing comma, anything else an element too many.
  if (c == ',') {
    eat();
    return fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
}

int StreamReader::peek_value() {
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  return c;
}

// Returns false in every case. A scalar is read in full, so its own syntax error takes precedence
// over the type error and the position is its last byte. Arrays and objects are only recognised by
// their bracket, which is not consumed.
bool StreamReader::fail_invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      found = "string ";
      append_debug_string(found, s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe(n);
        break;
      }
      return fail_peek("expected value");
  }
  return fail(invalid_type(found, expected));
}

bool StreamReader::finish() {
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// ---- ValueReader --------------------------------------------------------

bool ValueReader::enter() {
  // With depth_ starting at 128, 127 containers may be open and the next one fails. With the limit
  // off, neither this nor check_depth looks at depth_.
  if (limit_ && --depth_ == 0) return fail("recursion limit exceeded");
  return true;
}

namespace {

// remaining has the meaning of depth_ in enter: at 1, one more container would reach 0. With 2
// left, [1] passes and [[]] does not. The recursion ends at that bound, however deep the value is.
bool deeper_than(const Value& v, int remaining) {
  if (!v.is_array() && !v.is_object()) return false;
  if (remaining <= 1) return true;
  for (const Value& item : v.items())
    if (deeper_than(item, remaining - 1)) return true;
  for (const Member& m : v.members())
    if (deeper_than(m.value, remaining - 1)) return true;
  return false;
}

}  // namespace

bool ValueReader::check_depth(const Value& v) {
  if (limit_ && deeper_than(v, depth_)) return fail("recursion limit exceeded");
  return true;
}

}  // namespace detail

namespace {

Result<Value> parse(std::string_view input, bool check_utf8, int max_open = kMaxOpen) {
  detail::StreamReader r(input, check_utf8, max_open);
  Value v;
  // finish runs only after a complete value, so the error returned is the first one met. The value
  // can outlive the reader, since each arena chunk stays until its last block is freed.
  if (!r.parse_value(v) || !r.finish()) return make_error(r.take_error());
  return v;
}

}  // namespace

Result<Value> parse_bytes(std::string_view bytes, int max_open) { return parse(bytes, true, max_open); }
// Ill-formed UTF-8 in text is not detected and goes into the strings as it stands; use parse_bytes
// for input of unknown encoding.
Result<Value> parse_text(std::string_view text) { return parse(text, false); }

}  // namespace lumidra::json
