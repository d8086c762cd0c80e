#pragma once
// Reading the plain values a page posts through a script message.

#include <string>

typedef struct _JSCValue JSCValue;

namespace lumidra::platform {

// The named property of a JavaScript object when it is a string, else "".
std::string js_string_property(JSCValue* obj, const char* name);

}  // namespace lumidra::platform
