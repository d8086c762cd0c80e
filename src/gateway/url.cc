/*
 * Turns text into a Url and writes one back out as text. parse_url cleans the input and runs a
 * state machine over its bytes, filling scheme, credentials, host, port, path, query and fragment
 * in turn and borrowing leading parts from a base when the text is relative. Host text goes
 * through parse_host, which tells bracketed IPv6, opaque names, IPv4 numbers and domains apart.
 * Each component is percent-encoded with its own EncodeSet while it is stored, so href and the
 * other serializers only join the stored pieces. A failure at any stage ends the parse with an
 * error and no partial Url.
 */
#include "gateway/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/utf8.h"

namespace lumidra::gateway {
namespace {

// Input bytes are widened through unsigned char before they are compared, so byte 0xFF reads as
// 255 and cannot be mistaken for this end marker. The character tests take int for the same reason
// and answer false for it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first; any other character falls through to the last line
// and gives a meaningless number.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Chooses which printable ASCII characters must be escaped in a component. '%' is in none of the
// sets, so an escape already present in the input passes through unchanged and is not encoded
// twice.
enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and all bytes of non-ASCII characters are escaped whatever the set. Encoding
  // works byte by byte, so UTF-8 "é" (C3 A9) becomes "%C3%A9".
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      // The sets build on each other: special query and path extend query, and userinfo extends
      // path. A character added to kQuery is therefore also escaped in those three.
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static const char* kHex = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  for (unsigned char c : s) append_encoded(out, c, set);
  return out;
}

// Malformed escapes are copied literally instead of failing: "%4" and "%zz" stay as they are,
// while "%41" becomes "A". The result may hold arbitrary bytes, including NUL and invalid UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque host check: '%' and the remaining controls are refused too, since a
// domain has already been percent-decoded when it is tested.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Returns at least one part, even for empty input, so callers may use back() without a check.
// Adjacent separators give empty parts. The views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// IPv4 number: decimal, 0x hexadecimal or 0 octal. nullopt on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is a failure, which is how "1..2" is refused as an address.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only the prefix was there, so "0x" counts as zero. A lone "0" never gets here, because it is
  // shorter than two characters and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * radix + d;
    // The cap is far above any IPv4 limit, so a saturated value is still rejected by parse_ipv4,
    // and the next multiplication by 16 still fits in 64 bits however many digits follow.
    if (value > 0xffffffffULL * 16) value = 0xffffffffULL * 16;  // saturate: already too large
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last part fills all the bytes the others leave. "0x7f.1"
// gives 127 and 1, so the 1 covers three bytes and the address is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return make_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return make_error("invalid IPv4 address");
  // The last part may span 5 - count bytes: with four parts the limit is 256, with two it is
  // 16777216, with one it is 2^32. The earlier check for more than four parts keeps the shift
  // positive.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return make_error("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Reads up to eight 16-bit pieces from the text between the brackets. `piece` is the next slot to
// fill and `compress` is the slot right after a "::", or -1 while none was seen.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  const auto fail = [] { return make_error("invalid IPv6 address"); };
  // A leading colon is valid only as part of "::". Both colons are consumed here because the main
  // loop expects a piece to have come before a single one.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      // A second "::" would leave the number of omitted zeros ambiguous, so it is refused.
      if (compress != -1) return fail();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits were just read as hexadecimal; step back to read the same ones again as the
      // first decimal part of an embedded IPv4 address.
      p -= length;
      // The dotted form fills two pieces, so slot 6 is the last one where it can start.
      if (piece > 6) return fail();
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return fail();
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return fail();
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      // The dotted part must be the end of the address. Leaving the loop also skips the store
      // below, which would overwrite or overrun a slot with the stale hexadecimal value.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails; in "1::" the second colon is
      // still there and is handled on the next turn.
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2" compress is 2 and piece is 3, so one swap exchanges slots 2 and 7 and gives
    // 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// RFC 3492 decoding, used only to tell whether an "xn--" label is well formed.
bool punycode_decodes(std::string_view in) {
  // The decoder tracks only the output length, the code point `n` and the insert position `i`; no
  // decoded text is built. For "mnchen-3ya" the digits 29, 24 and 0 give i = 29 + 24 * 35 = 869,
  // and with an output length of 7 that means n = 128 + 124 = 252 at position 1, the "ü" of
  // "münchen".
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  // The last hyphen separates the literal ASCII characters from the encoded digits. Without one,
  // the whole input is digits.
  std::size_t basic = in.rfind('-');
  std::uint64_t out_len = basic == std::string_view::npos ? 0 : basic;
  std::size_t p = basic == std::string_view::npos ? 0 : basic + 1;
  std::uint64_t n = 128, i = 0, bias = 72;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
  };
  while (p < in.size()) {
    std::uint64_t old_i = i, w = 1;
    for (std::uint64_t k = kBase;; k += kBase) {
      if (p >= in.size()) return false;
      int d = digit(in[p++]);
      if (d < 0) return false;
      i += d * w;
      // Bounding i and w here keeps the 64-bit products from wrapping on a long run of large
      // digits.
      if (i > 0x10ffffULL * 64) return false;
      std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (static_cast<std::uint64_t>(d) < t) break;
      w *= kBase - t;
      if (w > 0x10ffffULL * 64) return false;
    }
    ++out_len;
    // Bias adaptation from RFC 3492. It has to follow the standard exactly, since the bias sets
    // the digit thresholds for the next code point and a deviation would misread the rest of the
    // label.
    std::uint64_t delta = old_i == 0 ? (i - old_i) / kDamp : (i - old_i) / 2;
    delta += delta / out_len;
    std::uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    bias = k + (kBase - kTMin + 1) * delta / (delta + kSkew);
    n += i / out_len;
    i %= out_len;
    // Surrogates and values past U+10FFFF are no characters, so a label that yields one is
    // malformed.
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return false;
    ++i;
  }
  return true;
}

bool has_deviation_char(std::string_view s) {
  // U+00DF, U+03C2, U+200C, U+200D map differently in transitional processing.
  return s.find("\xC3\x9F") != std::string_view::npos || s.find("\xCF\x82") != std::string_view::npos ||
         s.find("\xE2\x80\x8C") != std::string_view::npos ||
         s.find("\xE2\x80\x8D") != std::string_view::npos;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One label that holds non-ASCII code points, through libidn2. libidn2 applies
// IDNA2008's repertoire on top of UTS #46, which refuses symbols UTS #46
// allows; transitional processing does not, and gives the same answer as
// non-transitional processing unless a deviation character is present.
Result<std::string> idna_label(const std::string& label) {
  for (int flags : {IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT, IDN2_TRANSITIONAL | IDN2_NFC_INPUT}) {
    // With a deviation character the transitional result would name a different domain, "ß"
    // turning into "ss" for instance, so the label is refused instead of retried.
    if (flags & IDN2_TRANSITIONAL && has_deviation_char(label)) break;
    char* out = nullptr;
    if (idn2_to_ascii_8z(label.c_str(), &out, flags) == IDN2_OK) {
      // Frees the buffer allocated by libidn2 on return, after ascii_lower has copied it.
      std::unique_ptr<char, Idn2Free> holder(out);
      return ascii_lower(out);
    }
  }
  return make_error("invalid international domain name");
}

// UTS #46 ToASCII with the URL Standard's settings (no hyphen checks, no DNS
// length checks, empty labels allowed).
Result<std::string> domain_to_ascii(const std::string& domain) {
  std::string mapped = domain;
  if (!is_ascii(mapped)) {
    // Label separators that UTS #46 maps to "." before splitting.
    for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
      std::size_t pos;
      while ((pos = mapped.find(dot)) != std::string::npos) mapped.replace(pos, dot.size(), ".");
    }
  }
  std::string result;
  bool first = true;
  // Each label is converted separately so that pure ASCII labels bypass libidn2: they are only
  // lower-cased, and names such as "a_b" survive. Empty labels and a trailing dot are kept as
  // written.
  for (auto label_view : split(mapped, '.')) {
    if (!first) result.push_back('.');
    first = false;
    std::string label(label_view);
    if (is_ascii(label)) {
      std::string low = ascii_lower(label);
      if (low.substr(0, 4) == "xn--" && !punycode_decodes(std::string_view(low).substr(4)))
        return make_error("invalid international domain name");
      result += low;
      continue;
    }
    LUMIDRA_TRY(std::string ascii, idna_label(label));
    result += ascii;
  }
  if (result.empty()) return make_error("empty host");
  return result;
}

// Used for schemes outside the special list. The name keeps its case and escapes and is never read
// as IPv4; only controls and non-ASCII bytes are encoded.
Result<UrlHost> parse_opaque_host(std::string_view input) {
  for (unsigned char c : input)
    if (forbidden_host_char(c)) return make_error("invalid domain character");
  UrlHost host;
  host.kind = UrlHost::Kind::kOpaque;
  host.name = encode(input, EncodeSet::kC0);
  return host;
}

// Both "C:" and "C|" count, unless normalized_only is set. Stored paths are tested with that flag
// because kPath rewrites the bar to a colon when it stores a drive.
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The letter pair must end the text or be followed by a delimiter, so "C:/x" matches but "C:foo"
// is an ordinary relative segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Dots are recognised in escaped form too, because path segments are never decoded; otherwise
// "%2e%2e" would be stored as a normal segment.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::string UrlHost::serialize() const {
  if (kind == Kind::kIpv6) return "[" + bare() + "]";
  return bare();
}

std::string UrlHost::bare() const {
  switch (kind) {
    case Kind::kDomain:
    case Kind::kOpaque:
      return name;
    case Kind::kEmpty:
      return "";
    case Kind::kIpv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
             std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
    case Kind::kIpv6: {
      // Compress the first longest run of two or more zero pieces.
      int best = -1, best_len = 1;
      for (int i = 0; i < 8;) {
        if (ipv6[i] != 0) {
          ++i;
          continue;
        }
        int j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        if (j - i > best_len) {
          best = i;
          best_len = j - i;
        }
        i = j;
      }
      std::string out;
      static const char* kHex = "0123456789abcdef";
      for (int i = 0; i < 8; ++i) {
        if (i == best) {
          // The piece before the run has already written one colon, so only one more is needed; at
          // the start of the address both are.
          out += i == 0 ? "::" : ":";
          i += best_len - 1;
          continue;
        }
        std::string piece;
        std::uint16_t v = ipv6[i];
        do {
          piece.insert(piece.begin(), kHex[v & 15]);
          v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out += ":";
      }
      return out;
    }
  }
  return "";
}

Result<UrlHost> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", whose last character is the bracket itself, so the length
    // below cannot go under zero.
    if (input.back() != ']') return make_error("invalid IPv6 address");
    LUMIDRA_TRY(auto v6, parse_ipv6(input.substr(1, input.size() - 2)));
    UrlHost host;
    host.kind = UrlHost::Kind::kIpv6;
    host.ipv6 = v6;
    return host;
  }
  if (opaque) return parse_opaque_host(input);
  // Decoding comes before the domain mapping and the character check, so that an escaped delimiter
  // is seen for what it is: "a%2Fb" becomes "a/b" and is refused.
  std::string domain = utf8_lossy(percent_decode(input));
  LUMIDRA_TRY(std::string ascii, domain_to_ascii(domain));
  for (unsigned char c : ascii)
    if (forbidden_domain_char(c)) return make_error("invalid domain character");
  if (ends_in_number(ascii)) {
    LUMIDRA_TRY(std::uint32_t v4, parse_ipv4(ascii));
    UrlHost host;
    host.kind = UrlHost::Kind::kIpv4;
    host.ipv4 = v4;
    return host;
  }
  UrlHost host;
  host.kind = UrlHost::Kind::kDomain;
  host.name = std::move(ascii);
  return host;
}

bool Url::special() const { return is_special_scheme(scheme); }

// parse_url leaves `port` unset when it equals the scheme's default, so callers that need a number
// to connect to must ask here. The result is empty for a scheme with no known port, such as
// "file".
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

// Each segment is preceded by a slash, so a path holding one empty segment gives "/" while a path
// with no segments gives an empty string.
std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& seg : path) out += "/" + seg;
  return out;
}

std::string Url::host_and_port() const {
  if (!host) return "";
  std::string out = host->serialize();
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a user name is still written, as ":password@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path whose first segment is empty would start with "//" and be read back
    // as an authority. The "/." in front prevents that and disappears when parsed again.
    out += "/.";
  }
  out += pathname();
  // A query that is present but empty still writes its "?", which keeps it distinct from an absent
  // one; the fragment works likewise.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// `base` may be null, in which case relative text is an error. It is only read during the call,
// and the parts taken from it are copied into the result.
Result<Url> parse_url(std::string_view raw, const Url* base) {
  // Strip leading/trailing C0 controls and spaces, then every tab and newline.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  enum class S {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost,
    kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment
  };
  // `buffer` collects the current component and is shared by the states, so a state that finishes
  // a component has to clear it unless the next one is meant to continue with it.
  Url url;
  S state = S::kSchemeStart;
  std::string buffer;
  bool at_seen = false, in_brackets = false, password_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[i]) : kEof;
  };
  auto remaining_starts = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };
  auto rest = [&](std::ptrdiff_t p) {
    return p < n ? std::string_view(input).substr(p) : std::string_view();
  };

  // Each turn handles one byte, or the end marker at p == n. A state that hands over without
  // consuming the byte decrements p, so the increment brings the same byte to the next state.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case S::kSchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = S::kScheme;
        } else {
          state = S::kNoScheme;
          --p;
        }
        break;
      case S::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = S::kFile;
          } else if (url.special() && base && base->scheme == url.scheme) {
            // With a base of the same scheme, "http:foo" counts as relative to it; without one,
            // the branch below reads "foo" as the host.
            state = S::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = S::kSpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = S::kPathOrAuthority;
            ++p;
          } else {
            // No slash follows the scheme, as in "mailto:a", so the rest is kept as one string
            // without segments and dots in it are not resolved.
            url.opaque_path = true;
            state = S::kOpaquePath;
          }
        } else {
          buffer.clear();
          url.scheme.clear();
          state = S::kNoScheme;
          // The text had no scheme after all. The increment brings p back to 0, and the whole
          // input is read again as relative.
          p = -1;
        }
        break;
      case S::kNoScheme:
        // An opaque base has no segments to resolve against, so only a pure fragment reference can
        // be applied to it.
        if (!base || (base->opaque_path && c != '#')) return make_error("relative URL without a base");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = S::kFragment;
        } else if (base->scheme != "file") {
          state = S::kRelative;
          --p;
        } else {
          state = S::kFile;
          --p;
        }
        break;
      case S::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = S::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = S::kRelative;
          --p;
        }
        break;
      case S::kPathOrAuthority:
        if (c == '/') {
          state = S::kAuthority;
        } else {
          state = S::kPath;
          --p;
        }
        break;
      case S::kRelative:
        // This has to come first, because special() below looks at url.scheme.
        url.scheme = base->scheme;
        if (c == '/') {
          state = S::kRelativeSlash;
        } else if (url.special() && c == '\\') {
          state = S::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = S::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = S::kFragment;
          } else if (c != kEof) {
            // A new path replaces the last segment of the base and drops its query: "c" against
            // "/a/b?x" gives "/a/c". Empty input skips this and keeps the base's path and query,
            // though never its fragment.
            url.query.reset();
            shorten_path(url);
            state = S::kPath;
            --p;
          }
        }
        break;
      case S::kRelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = S::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = S::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = S::kPath;
          --p;
        }
        break;
      case S::kSpecialAuthoritySlashes:
        if (c == '/' && remaining_starts(p, '/')) {
          state = S::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = S::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case S::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = S::kAuthority;
          --p;
        }
        break;
      case S::kAuthority:
        if (c == '@') {
          // An earlier "@" was part of the credentials, so it is put back in escaped form: "a@b@h"
          // gives user name "a%40b" and host "h".
          if (at_seen) buffer = "%40" + buffer;
          at_seen = true;
          for (unsigned char ch : buffer) {
            if (ch == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            append_encoded(password_seen ? url.password : url.username, ch, EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_seen && buffer.empty()) return make_error("empty host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = S::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case S::kHost:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !in_brackets) {
          if (buffer.empty()) return make_error("empty host");
          LUMIDRA_TRY(url.host, parse_host(buffer, !url.special()));
          buffer.clear();
          state = S::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return make_error("empty host");
          if (buffer.empty()) {
            url.host = UrlHost{};
          } else {
            LUMIDRA_TRY(url.host, parse_host(buffer, !url.special()));
          }
          buffer.clear();
          state = S::kPathStart;
        } else {
          if (c == '[') in_brackets = true;
          if (c == ']') in_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case S::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
          // Leading zeros are allowed, so length alone proves nothing: "000080" is port 80.
          // Checking on each digit past the fifth keeps the number small enough that std::stoul
          // never throws for range.
          if (buffer.size() > 5 && std::stoul(buffer) > 65535) return make_error("invalid port number");
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long port = std::stoul(buffer);
            if (port > 65535) return make_error("invalid port number");
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = S::kPathStart;
          --p;
        } else {
          return make_error("invalid port number");
        }
        break;
      case S::kFile:
        url.scheme = "file";
        url.host = UrlHost{};
        if (c == '/' || c == '\\') {
          state = S::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = S::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = S::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference that begins with its own drive letter replaces the base path altogether
            // instead of being resolved inside it.
            if (!starts_with_windows_drive_letter(rest(p)))
              shorten_path(url);
            else
              url.path.clear();
            state = S::kPath;
            --p;
          }
        } else {
          state = S::kPath;
          --p;
        }
        break;
      case S::kFileSlash:
        if (c == '/' || c == '\\') {
          state = S::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                is_windows_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = S::kPath;
          --p;
        }
        break;
      case S::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = S::kPath;
          } else if (buffer.empty()) {
            url.host = UrlHost{};
            state = S::kPathStart;
          } else {
            LUMIDRA_TRY(UrlHost host, parse_host(buffer, false));
            // "localhost" is treated as if no host had been written, so both spellings of a local
            // file URL compare equal.
            if (host.kind == UrlHost::Kind::kDomain && host.name == "localhost") host = UrlHost{};
            url.host = host;
            buffer.clear();
            state = S::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case S::kPathStart:
        if (url.special()) {
          state = S::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = S::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = S::kFragment;
        } else if (c != kEof) {
          state = S::kPath;
          if (c != '/') --p;
        }
        break;
      case S::kPath: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the end names a directory, so an empty segment is added to keep the
            // final slash: "/a/b/.." becomes "/a/". When a slash follows, the next segment
            // supplies it.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = S::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = S::kFragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;
      }
      case S::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = S::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = S::kFragment;
        } else if (c == ' ') {
          // Only a space directly before "?" or "#" is escaped; it would become a trailing space,
          // and be stripped on parsing, if the query and fragment were later removed.
          if (at(p + 1) == '?' || at(p + 1) == '#')
            url.opaque += "%20";
          else
            url.opaque += ' ';
        } else if (c != kEof) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::kC0);
        }
        break;
      // The states that lead here first set url.query to an empty string, which the append below
      // relies on. A new transition must do the same, and likewise for url.fragment before
      // kFragment.
      case S::kQuery:
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, url.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = S::kFragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case S::kFragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        break;
    }
    // Tested after the state has run, so the end marker is processed too. A state that stepped
    // back at the end gets another turn, which lets the remaining states finish their components.
    if (p >= n) break;
  }
  return url;
}

}  // namespace lumidra::gateway
