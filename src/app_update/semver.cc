/*
 * Parses version texts and puts them in a total order. parse_semver peels a text from the right,
 * first build metadata, then pre-release, then the three numbers, and gives nullopt on any
 * malformed part. compare_semver weighs the same parts from the left and stops at the first
 * difference. Unlike the Semantic Versioning standard, it lets build metadata decide between
 * otherwise equal versions.
 */
#include "app_update/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace lumidra::app_update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<unsigned long long> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for unsigned long long makes from_chars report an error, so the version is
  // refused, not wrapped.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // An empty identifier fails here, which refuses "a..b", a trailing dot and a bare "-" or "+"
    // suffix.
    if (!identifier_chars(id)) return std::nullopt;
    // "1.0.0-01" is refused while "1.0.0+01" is accepted, as only pre-release numbers forbid
    // leading zeros.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Two numeric texts by value; `longer_wins` breaks a tie of equal values by
// length (build metadata: "01" above "1").
std::strong_ordering compare_numeric(std::string_view a, std::string_view b, bool longer_wins) {
  auto strip = [](std::string_view s) {
    std::size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  std::string_view sa = strip(a), sb = strip(b);
  // Without leading zeros the longer number is the larger, so 10 beats 9. Working on text also
  // avoids overflow, since identifiers have no length limit.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (auto c = sa.compare(sb); c != 0) return c <=> 0;
  return longer_wins ? a.size() <=> b.size() : std::strong_ordering::equal;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                         bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(a[i], b[i], build);
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters or hyphens.
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // With all shared identifiers equal, the longer list wins: "rc" is below "rc.1".
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus is cut off first because build metadata may contain hyphens: in "1.0.0+a-b" the
  // hyphen must not start a pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto b = identifiers(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto p = identifiers(text.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    text = text.substr(0, dash);
  }
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release comes before its release: 1.0.0-rc is less than 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre, false); c != 0) return c;
  // Build metadata works the other way round: 1.0.0 is less than 1.0.0+1.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build, true);
}

}  // namespace lumidra::app_update
