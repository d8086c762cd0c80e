#pragma once
// Internal to src/json: building containers straight from the reader's
// scratch stacks, one exact-size block per container, and the chunks the
// reader carves those blocks from.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace lumidra::json::detail {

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

// A chunk of blocks. Each block in it is preceded by the chunk's address;
// `live` counts the blocks not yet freed, plus kFilling while an arena may
// still hand out more. Blocks are freed from any thread, hence the atomic.
struct Chunk {
  static constexpr std::uint64_t kFilling = std::uint64_t{1} << 62;
  std::atomic<std::uint64_t> live{kFilling};
};

inline Chunk* chunk_of(const void* block) {
  Chunk* c;
  std::memcpy(&c, static_cast<const char*>(block) - sizeof(Chunk*), sizeof c);
  return c;
}

// Gives up n references to the chunk; the last one frees it.
inline void drop(Chunk* c, std::uint64_t n) noexcept {
  if (c->live.fetch_sub(n, std::memory_order_acq_rel) == n) {
    c->~Chunk();
    ::operator delete(c);
  }
}

// Hands out the blocks of one reading. Small documents get a small first
// chunk; chunks then double up to kMaxChunk, which stays below the C heap's
// mmap threshold so freed chunks are reused rather than returned. A block of
// more than kLarge bytes gets a heap block of its own (nullptr here).
class Arena {
 public:
  explicit Arena(std::size_t input_bytes);
  ~Arena() { retire(); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* take(std::size_t bytes) {
    std::size_t need = (bytes + sizeof(Chunk*) + 7) & ~std::size_t{7};
    if (need > static_cast<std::size_t>(end_ - cur_) && !refill(need)) return nullptr;
    char* p = cur_;
    cur_ += need;
    ++given_;
    std::memcpy(p, &chunk_, sizeof chunk_);
    return p + sizeof(Chunk*);
  }

 private:
  static constexpr std::size_t kMinChunk = 512;
  static constexpr std::size_t kMaxChunk = 64 * 1024 - 64;
  static constexpr std::size_t kLarge = 2048;

  bool refill(std::size_t need);
  void retire() noexcept {
    if (chunk_) drop(chunk_, Chunk::kFilling - given_);
    chunk_ = nullptr;
  }

  Chunk* chunk_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::uint64_t given_ = 0;
  std::size_t next_ = kMinChunk;
};

// A member's place in the sorted order: its key's first eight bytes (big
// endian, zero padded), which settle most comparisons, then the whole key.
struct KeyOrder {
  std::uint64_t prefix;
  std::string_view key;
  std::uint32_t index;
};

class Releaser;

class ValueBuilder {
 public:
  // A text, in the arena's chunk when it does not fit inline (arena may be
  // null: a block of its own).
  static Value string_in(Arena* arena, std::string_view s);
  // Relocates n values out of first[0..n) into a new array: the range is
  // left raw, to be forgotten, not destroyed.
  static Value array_in(Arena* arena, Value* first, std::size_t n);
  // Relocates n members out of first[0..n) into a new object, sorted by key
  // with the last of a repeated key kept; the range is left raw (dropped
  // duplicates are destroyed). order is scratch space.
  static Value object_in(Arena* arena, Member* first, std::size_t n, std::vector<KeyOrder>& order);
  static Value& key_of(Member& m) { return m.key_; }
  // Frees what v holds, leaving its bytes raw.
  static void release(Value& v) noexcept;

 private:
  static void adopt(Value& v, void* rep, bool in_chunk);
  static void walk(Value& v, Releaser& r) noexcept;
};

// A stack of values or members that moves them by copying their bytes: a
// Value owns nothing through its own address, so its bytes may move
// (relocate) and the old place be forgotten.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
    ::operator delete(data_);
  }
  std::size_t size() const { return size_; }
  T* at(std::size_t i) { return data_ + i; }
  // A null entry on top.
  T& push() {
    if (size_ == cap_) grow();
    return *new (data_ + size_++) T();
  }
  // Entries from base on were relocated elsewhere: forgotten, not destroyed.
  void forget_from(std::size_t base) { size_ = base; }

 private:
  void grow() {
    std::size_t cap = cap_ ? cap_ * 2 : 64;
    T* bigger = static_cast<T*>(::operator new(cap * sizeof(T)));
    if (size_) std::memcpy(static_cast<void*>(bigger), static_cast<const void*>(data_), size_ * sizeof(T));
    ::operator delete(data_);
    data_ = bigger;
    cap_ = cap;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace lumidra::json::detail
