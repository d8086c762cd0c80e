#pragma once
// Trimming by the Unicode White_Space property, as Rust's str::trim does:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. (Not U+200B, U+FEFF or U+180E, which are
// not White_Space.) Ill-formed bytes are never blank, so they stop a trim.

#include <string_view>

namespace lumidra {

bool is_unicode_whitespace(char32_t cp);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Empty, or White_Space only.
inline bool is_blank(std::string_view text) { return trim_start(text).empty(); }

}  // namespace lumidra
