#include "json/value.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "json/builder.h"

namespace lumidra::json {

using detail::ArrRep;
using detail::ObjRep;
using detail::StrRep;
using detail::ValueBuilder;

namespace {

[[noreturn]] void misuse() { std::abort(); }

template <class Rep, class Item>
Rep* allocate(std::size_t cap) {
  if (cap > UINT32_MAX) throw std::bad_alloc();
  auto* rep = static_cast<Rep*>(::operator new(sizeof(Rep) + cap * sizeof(Item)));
  rep->size = 0;
  rep->cap = static_cast<std::uint32_t>(cap);
  return rep;
}

template <class Rep, class Item>
void destroy(Rep* rep) {
  if (!rep) return;
  Item* data = rep->data();
  for (std::uint32_t i = 0; i < rep->size; ++i) data[i].~Item();
  ::operator delete(rep);
}

// Grows rep so that one more item fits; items are moved, never copied.
template <class Rep, class Item>
Rep* grow(Rep* rep) {
  std::size_t size = rep ? rep->size : 0;
  std::size_t cap = rep ? rep->cap : 0;
  if (size < cap) return rep;
  Rep* bigger = allocate<Rep, Item>(cap < 4 ? 4 : cap * 2);
  for (std::size_t i = 0; i < size; ++i) {
    new (&bigger->data()[i]) Item(std::move(rep->data()[i]));
    rep->data()[i].~Item();
  }
  bigger->size = static_cast<std::uint32_t>(size);
  if (rep) ::operator delete(rep);
  return bigger;
}

bool key_less(const Member& a, const Member& b) { return a.key() < b.key(); }

}  // namespace

namespace detail {

Value ValueBuilder::array_from(Value* first, std::size_t n) {
  Value v = Value::array();
  if (n == 0) return v;
  ArrRep* rep = allocate<ArrRep, Value>(n);
  for (std::size_t i = 0; i < n; ++i) new (&rep->data()[i]) Value(std::move(first[i]));
  rep->size = static_cast<std::uint32_t>(n);
  v.store(rep);
  return v;
}

Value ValueBuilder::object_from(Member* first, std::size_t n) {
  Value v = Value::object();
  if (n == 0) return v;
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = first[i - 1].key() < first[i].key();
  if (!sorted) {
    std::stable_sort(first, first + n, key_less);
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && first[i].key() == first[i + 1].key()) continue;  // a later one wins
      if (w != i) first[w] = std::move(first[i]);
      ++w;
    }
    n = w;
  }
  ObjRep* rep = allocate<ObjRep, Member>(n);
  for (std::size_t i = 0; i < n; ++i) new (&rep->data()[i]) Member(std::move(first[i]));
  rep->size = static_cast<std::uint32_t>(n);
  v.store(rep);
  return v;
}

}  // namespace detail

void Value::init_string(std::string_view s) {
  init_null();
  kind_ = Kind::string;
  if (s.size() <= sizeof raw_) {
    if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
    slen_ = static_cast<std::uint8_t>(s.size());
    return;
  }
  auto* rep = static_cast<StrRep*>(::operator new(sizeof(StrRep) + s.size()));
  rep->size = s.size();
  std::memcpy(rep->data(), s.data(), s.size());
  slen_ = kHeapString;
  store(rep);
}

void Value::release_slow() noexcept {
  switch (kind_) {
    case Kind::string:
      if (slen_ == kHeapString) ::operator delete(str_rep());
      break;
    case Kind::array:
      destroy<ArrRep, Value>(arr_rep());
      break;
    case Kind::object:
      destroy<ObjRep, Member>(obj_rep());
      break;
    default:
      break;
  }
  init_null();
}

void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::string:
      if (other.slen_ == kHeapString) {
        init_string(other.as_string());
      } else {
        std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
      }
      return;
    case Kind::array: {
      init_null();
      kind_ = Kind::array;
      ArrRep* src = other.arr_rep();
      if (!src || src->size == 0) return;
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
  std::vector<Member> list;
  list.reserve(members.size());
  for (const auto& [key, value] : members) list.emplace_back(key, value);
  return ValueBuilder::object_from(list.data(), list.size());
}

std::string_view Value::as_string() const {
  if (kind_ != Kind::string) return {};
  if (slen_ == kHeapString) {
    StrRep* rep = str_rep();
    return {rep->data(), rep->size};
  }
  return {reinterpret_cast<const char*>(raw_), slen_};
}

std::optional<bool> Value::get_bool() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return as_bool();
}

std::optional<std::uint64_t> Value::get_u64() const {
  if (kind_ != Kind::u64) return std::nullopt;
  return load<std::uint64_t>();
}

std::optional<std::int64_t> Value::get_i64() const {
  if (kind_ == Kind::i64) return load<std::int64_t>();
  if (kind_ == Kind::u64 && load<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(load<std::uint64_t>());
  return std::nullopt;
}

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
  static const Value kNull;
  const Value* v = find(key);
  return v ? *v : kNull;
}

const Value* Value::at(std::size_t index) const {
  std::span<const Value> v = items();
  return index < v.size() ? &v[index] : nullptr;
}

Value& Value::push_back(Value item) {
  if (kind_ == Kind::null) kind_ = Kind::array;
  if (kind_ != Kind::array) misuse();
  ArrRep* rep = grow<ArrRep, Value>(arr_rep());
  store(rep);
  Value* slot = new (&rep->data()[rep->size]) Value(std::move(item));
  ++rep->size;
  return *slot;
}

Value& Value::set(std::string_view key, Value value) {
  if (kind_ == Kind::null) kind_ = Kind::object;
  if (kind_ != Kind::object) misuse();
  std::size_t i = lower_bound_key(members(), key);
  if (i < members().size() && members()[i].key() == key) {
    members()[i].value = std::move(value);
    return members()[i].value;
  }
  Member fresh(key, std::move(value));
  ObjRep* rep = grow<ObjRep, Member>(obj_rep());
  store(rep);
  Member* data = rep->data();
  // Shift the tail up by one; members relocate by move like any item.
  new (&data[rep->size]) Member();
  for (std::size_t j = rep->size; j > i; --j) data[j] = std::move(data[j - 1]);
  data[i] = std::move(fresh);
  ++rep->size;
  return data[i].value;
}

bool Value::erase(std::string_view key) {
  std::span<Member> m = members();
  std::size_t i = lower_bound_key(m, key);
  if (i >= m.size() || m[i].key() != key) return false;
  for (std::size_t j = i; j + 1 < m.size(); ++j) m[j] = std::move(m[j + 1]);
  m[m.size() - 1].~Member();
  --obj_rep()->size;
  return true;
}

void Value::reserve(std::size_t n) {
  if (kind_ == Kind::null) kind_ = Kind::array;
  if (kind_ == Kind::array) {
    ArrRep* old = arr_rep();
    std::size_t size = old ? old->size : 0;
    if (n <= (old ? old->cap : 0)) return;
    ArrRep* rep = allocate<ArrRep, Value>(n);
    for (std::size_t i = 0; i < size; ++i) {
      new (&rep->data()[i]) Value(std::move(old->data()[i]));
      old->data()[i].~Value();
    }
    rep->size = static_cast<std::uint32_t>(size);
    if (old) ::operator delete(old);
    store(rep);
  } else if (kind_ == Kind::object) {
    ObjRep* old = obj_rep();
    std::size_t size = old ? old->size : 0;
    if (n <= (old ? old->cap : 0)) return;
    ObjRep* rep = allocate<ObjRep, Member>(n);
    for (std::size_t i = 0; i < size; ++i) {
      new (&rep->data()[i]) Member(std::move(old->data()[i]));
      old->data()[i].~Member();
    }
    rep->size = static_cast<std::uint32_t>(size);
    if (old) ::operator delete(old);
    store(rep);
  } else {
    misuse();
  }
}

bool operator==(const Value& a, const Value& b) {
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
      return a.as_f64() == b.as_f64();
    case Kind::string:
      return a.as_string() == b.as_string();
    case Kind::array:
      return std::ranges::equal(a.items(), b.items());
    case Kind::object:
      return std::ranges::equal(a.members(), b.members(), [](const Member& x, const Member& y) {
        return x.key() == y.key() && x.value == y.value;
      });
  }
  return false;
}

}  // namespace lumidra::json
