/*
 * Builds, copies, edits, compares and frees JSON values that are relocated by copying their raw
 * bytes. Short strings sit inside the value; longer strings, arrays and objects own a block,
 * either from the heap or from a counted arena chunk, and slen_ tells the two apart so that
 * freeing takes the right path. ValueBuilder makes values from strings or runs of finished items,
 * while push_back, set and reserve move a container to a bigger heap block when it runs out of
 * room. Object members stay sorted by key without duplicates, which lookup, insertion, removal and
 * equality all depend on.
 */
#include "json/value.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <new>
#include <vector>

#include "json/builder.h"

namespace lumidra::json {

using detail::Arena;
using detail::ArrRep;
using detail::chunk_of;
using detail::drop;
using detail::KeyOrder;
using detail::ObjRep;
using detail::StrRep;
using detail::ValueBuilder;

namespace {

// Ends the process when a mutating call meets a value of the wrong kind; callers cannot catch it.
[[noreturn]] void misuse() { std::abort(); }

// A block for a rep with room for cap items: in the arena's chunk when there
// is one and the block is not large, else on the heap. in_chunk says which.
template <class Rep, class Item>
Rep* allocate(std::size_t cap, Arena* arena = nullptr, bool* in_chunk = nullptr) {
  // Size and capacity are stored in 32 bits, so a larger count is refused before it could be cut
  // short by the casts.
  if (cap > UINT32_MAX) throw std::bad_alloc();
  std::size_t bytes = sizeof(Rep) + cap * sizeof(Item);
  void* block = arena ? arena->take(bytes) : nullptr;
  if (in_chunk) *in_chunk = block != nullptr;
  if (!block) block = ::operator new(bytes);
  auto* rep = static_cast<Rep*>(block);
  // The item slots are raw memory, and size counts only those that hold an item. The caller raises
  // it once items are in place.
  rep->size = 0;
  rep->cap = static_cast<std::uint32_t>(cap);
  return rep;
}

// Gives back the memory only and runs no item destructors, so the items must already have been
// relocated or destroyed. A chunk block is not deleted by itself; it just takes one off its
// chunk's count.
void free_block(void* block, bool in_chunk) noexcept {
  if (in_chunk) {
    drop(chunk_of(block), 1);
  } else {
    ::operator delete(block);
  }
}

// Grows rep so that one more item fits; items are relocated, never copied.
template <class Rep, class Item>
Rep* grow(Rep* rep, bool in_chunk) {
  std::size_t size = rep ? rep->size : 0;
  std::size_t cap = rep ? rep->cap : 0;
  if (size < cap) return rep;
  // Capacity starts at 4 and then doubles, so a full block of 4 becomes one of 8. No arena is
  // passed, so the new block comes from the heap even when the old one was in a chunk. If this
  // throws, rep is untouched.
  Rep* bigger = allocate<Rep, Item>(cap < 4 ? 4 : cap * 2);
  if (size) std::memcpy(static_cast<void*>(bigger->data()), static_cast<const void*>(rep->data()), size * sizeof(Item));
  bigger->size = static_cast<std::uint32_t>(size);
  if (rep) free_block(rep, in_chunk);
  return bigger;
}

// Packs the first eight bytes with the first byte highest, so comparing the integers orders keys
// as comparing their bytes would. "ab" gives 0x6162000000000000. Shorter keys are padded with
// zeros, so a key and the same key followed by a zero byte get equal prefixes.
std::uint64_t key_prefix(std::string_view key) {
  unsigned char b[8] = {};
  std::memcpy(b, key.data(), std::min<std::size_t>(key.size(), 8));
  std::uint64_t p = 0;
  for (unsigned char c : b) p = (p << 8) | c;
  return p;
}

// Equal prefixes do not prove equal keys, so the full text decides then. Most differing keys are
// settled without touching their text.
bool order_less(const KeyOrder& a, const KeyOrder& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.key < b.key;
}

}  // namespace

namespace detail {

Arena::Arena(std::size_t input_bytes) {
  // Comparing with half the maximum before doubling keeps the multiplication from overflowing for
  // huge inputs.
  std::size_t want = input_bytes < kMaxChunk / 2 ? input_bytes * 2 : kMaxChunk;
  next_ = std::clamp(want, kMinChunk, kMaxChunk);
}

bool Arena::refill(std::size_t need) {
  // Refusing a large block leaves the current chunk in use rather than abandoning its remaining
  // room.
  if (need > kLarge) return false;
  // Must come before the fields below are overwritten, since they still describe the outgoing
  // chunk.
  retire();
  // The chunk header shares the block, so its size is added to need; the maximum makes the request
  // fit even when next_ is smaller.
  std::size_t bytes = std::max(next_, need + sizeof(Chunk));
  void* block = ::operator new(bytes);
  chunk_ = new (block) Chunk();
  cur_ = static_cast<char*>(block) + sizeof(Chunk);
  end_ = static_cast<char*>(block) + bytes;
  given_ = 0;
  // Each refill doubles the next chunk's size up to the limit, so large documents need few chunks.
  next_ = std::min(next_ * 2, kMaxChunk);
  return true;
}

// Frees a tree's blocks. Blocks of one chunk mostly come in a row, so the
// chunk's count is given back once per run rather than once per block; a
// rep is given back only after its items, which keeps its chunk alive while
// they are read.
class Releaser {
 public:
  // Gives back the last run, which no later change of chunk would flush.
  ~Releaser() { flush(); }
  void block(void* b, bool in_chunk) noexcept {
    if (!in_chunk) {
      ::operator delete(b);
      return;
    }
    Chunk* c = chunk_of(b);
    if (c != chunk_) {
      // The count held so far belongs to the previous chunk, so it is given back before switching.
      // Blocks from chunks A, A, B cause a drop of 2 on A here and a drop of 1 on B at the end.
      flush();
      chunk_ = c;
    }
    ++n_;
  }
  void flush() noexcept {
    if (chunk_) drop(chunk_, n_);
    chunk_ = nullptr;
    n_ = 0;
  }

 private:
  Chunk* chunk_ = nullptr;
  std::uint64_t n_ = 0;
};

// Frees everything below v, depth first, without resetting v itself, so the caller must overwrite
// or discard v afterwards. Inline strings and containers with a null rep own no block and are
// passed over.
void ValueBuilder::walk(Value& v, Releaser& r) noexcept {
  switch (v.kind_) {
    case Kind::string:
      if (v.slen_ >= Value::kArenaString) r.block(v.str_rep(), v.slen_ == Value::kArenaString);
      break;
    case Kind::array: {
      ArrRep* rep = v.arr_rep();
      if (!rep) break;
      Value* items = rep->data();
      // Scalars are skipped without a call. The test relies on array and object ranking above
      // string in Kind; otherwise their blocks would not be visited.
      for (std::uint32_t i = 0; i < rep->size; ++i)
        if (items[i].kind_ >= Kind::string) walk(items[i], r);
      r.block(rep, v.slen_ == Value::kInChunk);
      break;
    }
    case Kind::object: {
      ObjRep* rep = v.obj_rep();
      if (!rep) break;
      Member* members = rep->data();
      for (std::uint32_t i = 0; i < rep->size; ++i) {
        if (members[i].key_.slen_ >= Value::kArenaString) walk(members[i].key_, r);
        if (members[i].value.kind_ >= Kind::string) walk(members[i].value, r);
      }
      r.block(rep, v.slen_ == Value::kInChunk);
      break;
    }
    default:
      break;
  }
}

void ValueBuilder::release(Value& v) noexcept {
  Releaser r;
  walk(v, r);
}

// slen_ has two uses for a string: up to sizeof raw_ it is the length of inline text, and from
// kArenaString on it says where the separate block lives. The tag values must therefore stay above
// any inline length.
Value ValueBuilder::string_in(Arena* arena, std::string_view s) {
  Value v;
  v.kind_ = Kind::string;
  if (s.size() <= sizeof v.raw_) {
    if (!s.empty()) std::memcpy(v.raw_, s.data(), s.size());
    v.slen_ = static_cast<std::uint8_t>(s.size());
    return v;
  }
  std::size_t bytes = sizeof(StrRep) + s.size();
  void* block = arena ? arena->take(bytes) : nullptr;
  v.slen_ = block ? Value::kArenaString : Value::kHeapString;
  if (!block) block = ::operator new(bytes);
  auto* rep = static_cast<StrRep*>(block);
  rep->size = s.size();
  std::memcpy(rep->data(), s.data(), s.size());
  v.store(rep);
  return v;
}

namespace {

// A block holding the n items relocated from first.
template <class Rep, class Item>
Rep* relocated(Arena* arena, Item* first, std::size_t n, bool& in_chunk) {
  Rep* rep = allocate<Rep, Item>(n, arena, &in_chunk);
  std::memcpy(static_cast<void*>(rep->data()), static_cast<const void*>(first), n * sizeof(Item));
  rep->size = static_cast<std::uint32_t>(n);
  return rep;
}

}  // namespace

// Expects a freshly made container; a heap block leaves slen_ as it was, since only chunk blocks
// carry a mark.
void ValueBuilder::adopt(Value& v, void* rep, bool in_chunk) {
  v.store(rep);
  if (in_chunk) v.slen_ = Value::kInChunk;
}

Value ValueBuilder::array_in(Arena* arena, Value* first, std::size_t n) {
  Value v = Value::array();
  // An empty container keeps a null rep and costs no block, which is why readers check for null
  // first.
  if (n == 0) return v;
  bool in_chunk = false;
  ArrRep* rep = relocated<ArrRep>(arena, first, n, in_chunk);
  adopt(v, rep, in_chunk);
  return v;
}

Value ValueBuilder::object_in(Arena* arena, Member* first, std::size_t n, std::vector<KeyOrder>& order) {
  Value v = Value::object();
  if (n == 0) return v;
  bool sorted = true;
  // The comparison is strict, so a repeated key counts as unsorted and goes through the duplicate
  // handling below.
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = first[i - 1].key() < first[i].key();
  bool in_chunk = false;
  if (sorted) {
    ObjRep* rep = relocated<ObjRep>(arena, first, n, in_chunk);
    adopt(v, rep, in_chunk);
    return v;
  }
  // Sort the keys' places, not the members: each member then moves once,
  // straight to its slot. Stable, so of a repeated key the last comes last.
  order.clear();
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view k = first[i].key();
    order.push_back({key_prefix(k), k, static_cast<std::uint32_t>(i)});
  }
  // Short lists use an insertion sort in place. An entry moves only past strictly greater ones, so
  // equal keys keep their input order, as they do with stable_sort.
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      KeyOrder cur = order[i];
      std::size_t j = i;
      for (; j > 0 && order_less(cur, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = cur;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), order_less);
  }
  // Equal keys are now neighbours, so each equal pair costs one slot. Input keys b, a, b sort to
  // places 1, 0, 2, giving kept = 2; the member at place 0 is destroyed and those at 1 and 2 are
  // relocated.
  std::size_t kept = n;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (order[i].key == order[i + 1].key) --kept;
  ObjRep* rep = allocate<ObjRep, Member>(kept, arena, &in_chunk);
  Member* out = rep->data();
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Member& m = first[order[i].index];
    // The keys are views that may point into the members themselves. Looking only forward means
    // the text of an already destroyed member is not read again.
    if (i + 1 < n && order[i].key == order[i + 1].key) {
      m.~Member();  // a later one wins
      continue;
    }
    std::memcpy(static_cast<void*>(out + w++), static_cast<const void*>(&m), sizeof(Member));
  }
  rep->size = static_cast<std::uint32_t>(kept);
  adopt(v, rep, in_chunk);
  return v;
}

}  // namespace detail

// Overwrites this value without releasing it, so it must own nothing beforehand. The bytes of v
// move here, and v is then made null so its destructor does not free the same block.
void Value::init_string(std::string_view s) {
  Value v = ValueBuilder::string_in(nullptr, s);
  std::memcpy(static_cast<void*>(this), &v, sizeof(Value));
  v.init_null();
}

void Value::release_slow() noexcept {
  ValueBuilder::release(*this);
  // The walk leaves a stale block pointer behind; becoming null prevents a second release from
  // following it.
  init_null();
}

// Makes a deep copy whose blocks all come from the heap, so the copy does not depend on the
// source's chunks. Like init_string, it overwrites its target without releasing it.
void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::string:
      if (other.slen_ >= kArenaString) {
        init_string(other.as_string());
      } else {
        // An inline string's text lies within the value, so copying the bytes copies all of it.
        std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
      }
      return;
    case Kind::array: {
      init_null();
      kind_ = Kind::array;
      ArrRep* src = other.arr_rep();
      if (!src || src->size == 0) return;
      // Room is taken for the present items only; the source's spare capacity is not carried over.
      ArrRep* rep = allocate<ArrRep, Value>(src->size);
      store(rep);  // owned from here on, so a throwing copy leaks nothing
      for (std::uint32_t i = 0; i < src->size; ++i) {
        new (&rep->data()[i]) Value(src->data()[i]);
        rep->size = i + 1;
      }
      return;
    }
    case Kind::object: {
      init_null();
      kind_ = Kind::object;
      ObjRep* src = other.obj_rep();
      if (!src || src->size == 0) return;
      ObjRep* rep = allocate<ObjRep, Member>(src->size);
      store(rep);
      for (std::uint32_t i = 0; i < src->size; ++i) {
        new (&rep->data()[i]) Member(src->data()[i]);
        rep->size = i + 1;
      }
      return;
    }
    default:
      std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
      return;
  }
}

Value::Value(const Value& other) {
  init_null();
  copy_from(other);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old contents go, so assigning a value from one of its own
    // children works.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value Value::array() {
  Value v;
  v.kind_ = Kind::array;
  return v;
}

Value Value::array(std::initializer_list<Value> items) {
  Value v = array();
  // One reservation up front spares the pushes from growing the block step by step.
  v.reserve(items.size());
  for (const Value& item : items) v.push_back(item);
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::object;
  return v;
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  detail::Scratch<Member> list;
  for (const auto& [key, value] : members) list.push() = Member(key, value);
  std::vector<detail::KeyOrder> order;
  Value v = ValueBuilder::object_in(nullptr, list.at(0), list.size(), order);
  // The members were relocated or destroyed by object_in, so the list must not destroy them again.
  list.forget_from(0);
  return v;
}

std::optional<bool> Value::get_bool() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return as_bool();
}

// Only the u64 kind qualifies; an i64 is refused whatever its value.
std::optional<std::uint64_t> Value::get_u64() const {
  if (kind_ != Kind::u64) return std::nullopt;
  return load<std::uint64_t>();
}

std::optional<std::int64_t> Value::get_i64() const {
  if (kind_ == Kind::i64) return load<std::int64_t>();
  // An unsigned value is accepted only while it fits: 9223372036854775807 converts,
  // 9223372036854775808 yields nullopt.
  if (kind_ == Kind::u64 && load<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(load<std::uint64_t>());
  return std::nullopt;
}

// Accepts all three number kinds. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> Value::get_f64() const {
  switch (kind_) {
    case Kind::u64:
      return static_cast<double>(load<std::uint64_t>());
    case Kind::i64:
      return static_cast<double>(load<std::int64_t>());
    case Kind::f64:
      return load<double>();
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> Value::get_string() const {
  if (kind_ != Kind::string) return std::nullopt;
  return as_string();
}

// Another kind and an empty array both give an empty span, so callers can loop without checking
// first. The span points into the block and is invalid once the array grows into a new one.
std::span<const Value> Value::items() const {
  if (kind_ != Kind::array || !arr_rep()) return {};
  return {arr_rep()->data(), arr_rep()->size};
}

std::span<Value> Value::items() {
  if (kind_ != Kind::array || !arr_rep()) return {};
  return {arr_rep()->data(), arr_rep()->size};
}

std::span<const Member> Value::members() const {
  if (kind_ != Kind::object || !obj_rep()) return {};
  return {obj_rep()->data(), obj_rep()->size};
}

std::span<Member> Value::members() {
  if (kind_ != Kind::object || !obj_rep()) return {};
  return {obj_rep()->data(), obj_rep()->size};
}

std::size_t Value::size() const {
  if (kind_ == Kind::array) return items().size();
  if (kind_ == Kind::object) return members().size();
  return 0;
}

namespace {

// Index of the first member whose key is not less than key.
std::size_t lower_bound_key(std::span<const Member> members, std::string_view key) {
  std::size_t lo = 0, hi = members.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (members[mid].key() < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  std::span<const Member> m = members();
  std::size_t i = lower_bound_key(m, key);
  if (i < m.size() && m[i].key() == key) return &m[i].value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

const Value& Value::operator[](std::string_view key) const {
  // One shared null stands in for a missing key or a value that is not an object, so chained
  // lookups need no checks between steps.
  static const Value kNull;
  const Value* v = find(key);
  return v ? *v : kNull;
}

const Value* Value::at(std::size_t index) const {
  std::span<const Value> v = items();
  return index < v.size() ? &v[index] : nullptr;
}

// A null value turns into an array on first use. The item is taken by value, so it stays valid
// when grow frees the old block. The returned reference lasts only until the block is next
// replaced.
Value& Value::push_back(Value item) {
  if (kind_ == Kind::null) kind_ = Kind::array;
  if (kind_ != Kind::array) misuse();
  ArrRep* rep = grow<ArrRep, Value>(arr_rep(), slen_ == kInChunk);
  store(rep);
  slen_ = 0;
  Value* slot = new (&rep->data()[rep->size]) Value(std::move(item));
  ++rep->size;
  return *slot;
}

Value& Value::set(std::string_view key, Value value) {
  if (kind_ == Kind::null) kind_ = Kind::object;
  if (kind_ != Kind::object) misuse();
  // The index serves both cases: where the key is if present, and otherwise where it must go to
  // keep the order.
  std::size_t i = lower_bound_key(members(), key);
  if (i < members().size() && members()[i].key() == key) {
    members()[i].value = std::move(value);
    return members()[i].value;
  }
  // Built before grow runs, as key may be a view of text inside the block that grow frees.
  Member fresh(key, std::move(value));
  ObjRep* rep = grow<ObjRep, Member>(obj_rep(), slen_ == kInChunk);
  store(rep);
  slen_ = 0;
  Member* data = rep->data();
  // Shift the tail up by one; members relocate by move like any item.
  new (&data[rep->size]) Member();
  // Runs from the top down so no member is overwritten before it has moved. With three members and
  // i = 1, slot 2 goes to 3 and slot 1 to 2, leaving slot 1 for the new member.
  for (std::size_t j = rep->size; j > i; --j) data[j] = std::move(data[j - 1]);
  data[i] = std::move(fresh);
  ++rep->size;
  return data[i].value;
}

bool Value::erase(std::string_view key) {
  std::span<Member> m = members();
  std::size_t i = lower_bound_key(m, key);
  if (i >= m.size() || m[i].key() != key) return false;
  // Closes the gap from the front, which keeps the order; the leftover last slot is then destroyed
  // and dropped from the count. A value that is not an object has no members and has already
  // returned false.
  for (std::size_t j = i; j + 1 < m.size(); ++j) m[j] = std::move(m[j + 1]);
  m[m.size() - 1].~Member();
  --obj_rep()->size;
  return true;
}

namespace {

// A block for at least n items, the present ones relocated into it.
template <class Rep, class Item>
Rep* reserved(Rep* old, bool in_chunk, std::size_t n) {
  std::size_t size = old ? old->size : 0;
  // Never shrinks: a request within the present capacity returns the same block, which the caller
  // recognises by its address.
  if (n <= (old ? old->cap : 0)) return old;
  Rep* rep = allocate<Rep, Item>(n);
  if (size) std::memcpy(static_cast<void*>(rep->data()), static_cast<const void*>(old->data()), size * sizeof(Item));
  rep->size = static_cast<std::uint32_t>(size);
  if (old) free_block(old, in_chunk);
  return rep;
}

}  // namespace

void Value::reserve(std::size_t n) {
  // A null value becomes an array here, so an object must be made as one before room is reserved
  // for it.
  if (kind_ == Kind::null) kind_ = Kind::array;
  void* before = load<void*>();
  void* after = nullptr;
  if (kind_ == Kind::array) {
    after = reserved<ArrRep, Value>(arr_rep(), slen_ == kInChunk, n);
  } else if (kind_ == Kind::object) {
    after = reserved<ObjRep, Member>(obj_rep(), slen_ == kInChunk, n);
  } else {
    misuse();
  }
  if (after != before) {
    store(after);
    // The replacement block came from the heap, so a chunk mark left from the old block would send
    // it down the wrong path when freed.
    slen_ = 0;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match exactly, so the number 1 held as u64 differs from 1.0 held as f64.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.as_bool() == b.as_bool();
    case Kind::u64:
      return a.as_u64() == b.as_u64();
    case Kind::i64:
      return a.as_i64() == b.as_i64();
    case Kind::f64:
      // NaN is unequal to itself, so a container holding one does not equal even its own copy.
      return a.as_f64() == b.as_f64();
    case Kind::string:
      return a.as_string() == b.as_string();
    case Kind::array:
      return std::ranges::equal(a.items(), b.items());
    case Kind::object:
      // Comparing members pairwise is enough because both sides are sorted by key; the order in
      // which they were inserted has no effect.
      return std::ranges::equal(a.members(), b.members(), [](const Member& x, const Member& y) {
        return x.key() == y.key() && x.value == y.value;
      });
  }
  return false;
}

}  // namespace lumidra::json
