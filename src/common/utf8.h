#pragma once
// UTF-8 helpers. A "character" is one Unicode scalar value (what Rust's
// chars() yields), not a UTF-16 unit and not a grapheme.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumidra {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Number of characters. Meant for valid text; in other bytes every byte that
// is not a continuation byte counts as one.
std::size_t utf8_char_count(std::string_view text);

// The first `max_chars` characters (all of `text` when it has fewer). Never
// splits a character.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that does not split a
// character.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

// Decodes one character at `pos`. On success returns the code point and sets
// `len` to its byte length; on an ill-formed sequence returns -1 and sets
// `len` to the length of the maximal ill-formed subpart (at least 1), so
// that a caller can replace it by one U+FFFD as Unicode recommends.
long decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& len);

// `text` with each ill-formed subpart replaced by U+FFFD (as Rust's
// String::from_utf8_lossy does); valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// True when valid UTF-8 `text` holds a C0 control (U+0000..U+001F), DEL or a
// C1 control (U+0080..U+009F): the characters refused in ids and names.
bool contains_control_character(std::string_view text);

// Appends the UTF-8 form of a scalar value (surrogates and values above
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

}  // namespace lumidra
