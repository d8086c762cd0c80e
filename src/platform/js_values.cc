/*
 * Copies a string property of a JavaScript object into a std::string, releasing the JavaScriptCore
 * value and the GLib string on the way.
 */
#include "platform/js_values.h"

#include <jsc/jsc.h>

namespace lumidra::platform {

std::string js_string_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace lumidra::platform
