#pragma once
// Standard Base64 (RFC 4648: "+", "/", "=" padding, no line breaks).

#include <string>
#include <string_view>

namespace lumidra {

std::string base64_encode(std::string_view bytes);
// Appends to `out`, so a prefix ("data:…;base64,") costs no second copy.
void base64_append(std::string& out, std::string_view bytes);

}  // namespace lumidra
