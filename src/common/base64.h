#pragma once
// Standard Base64 (RFC 4648: "+", "/", "=" padding, no line breaks).

#include <optional>
#include <string>
#include <string_view>

namespace lumidra {

std::string base64_encode(std::string_view bytes);
// Appends to `out`, so a prefix ("data:…;base64,") costs no second copy.
void base64_append(std::string& out, std::string_view bytes);
// Strict decoding: the standard alphabet only, the length a multiple of four,
// "=" only to fill the last group, the unused bits of the last character zero,
// no blanks or line breaks. Anything else is nullopt.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The same, but the unused bits of a padded last group may be anything.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace lumidra
