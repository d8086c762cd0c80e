#pragma once
// Internal to src/json: building containers straight from the reader's
// scratch stacks, one exact-size allocation per container.

#include <cstddef>
#include <cstdint>

#include "json/value.h"

namespace lumidra::json::detail {

struct StrRep {
  std::size_t size;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

struct ArrRep {
  std::uint32_t size;
  std::uint32_t cap;
  Value* data() { return reinterpret_cast<Value*>(this + 1); }
};

struct ObjRep {
  std::uint32_t size;
  std::uint32_t cap;
  Member* data() { return reinterpret_cast<Member*>(this + 1); }
};

class ValueBuilder {
 public:
  // Moves n values out of first[0..n) into a new array.
  static Value array_from(Value* first, std::size_t n);
  // Moves n members out of first[0..n) into a new object, sorted by key with
  // the last of a repeated key kept. Reorders the range.
  static Value object_from(Member* first, std::size_t n);
  static Value& key_of(Member& m) { return m.key_; }
};

}  // namespace lumidra::json::detail
