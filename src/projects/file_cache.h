#pragma once
// What the library made of a stored file's bytes (a checked document without
// its canvas, a checked index), kept in the process so that an unchanged
// file is not parsed again. Every use opens the file and compares what
// fstat(2) says of the descriptor with the fingerprint the bytes were read
// under; any change gives a new fingerprint (a replace by rename a new inode,
// a write in place a new change time), so a reply is what reading the file
// would give.
//
// A file changed shortly before it was seen may still change within the
// same tick of the file system's clock without its fingerprint moving; such
// an entry is trusted only after its bytes, read again, hash to what was
// seen, and becomes settled once its change time lies well in the past.
//
// Bounded: the least recently used entries go first.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/io.h"

namespace lumidra::projects {

// The hash of bytes an entry was made from.
std::size_t cached_bytes_hash(std::string_view bytes);
// The same hash of bytes that come a piece at a time.
class BytesHasher {
 public:
  BytesHasher();
  ~BytesHasher();
  BytesHasher(const BytesHasher&) = delete;
  BytesHasher& operator=(const BytesHasher&) = delete;
  void update(std::string_view bytes);
  // cached_bytes_hash of everything given so far.
  std::size_t digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Whether `path` is still a regular file (not a link) within `cap` with the
// fingerprint `file`, and its bytes hash to `hash`: read a block at a time,
// so that checking a large file makes no buffer its size.
bool file_still_hashes_to(const std::filesystem::path& path, const FileFingerprint& file, std::size_t hash,
                          std::uint64_t cap);
// The realtime clock in ns since the epoch, read before a file is opened.
std::int64_t cache_clock_ns();
// Whether a file with this fingerprint, seen at `seen_ns`, can no longer
// change without its fingerprint changing.
bool fingerprint_settled(const FileFingerprint& file, std::int64_t seen_ns);

template <class T>
class FileCache {
 public:
  struct Entry {
    FileFingerprint file;
    std::size_t hash = 0;
    bool settled = false;
    T value;
  };

  explicit FileCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<Entry> find(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.entry;
  }

  void put(const std::string& key, Entry entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second.entry = std::move(entry);
      order_.splice(order_.begin(), order_, it->second.place);
      return;
    }
    while (entries_.size() >= capacity_ && !order_.empty()) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    entries_.emplace(key, Slot{std::move(entry), order_.begin()});
  }

  // put, unless the key has an entry already or the cache is full: what
  // the process read itself is newer than what it is offered, and worth
  // more than room for it. Taken as the least recently used.
  bool put_if_absent(const std::string& key, Entry entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (entries_.size() >= capacity_ || entries_.contains(key)) return false;
    order_.push_back(key);
    entries_.emplace(key, Slot{std::move(entry), std::prev(order_.end())});
    return true;
  }

  // An entry whose bytes were read again and found the same.
  void settle(const std::string& key, const FileFingerprint& file, std::int64_t seen_ns) {
    if (!fingerprint_settled(file, seen_ns)) return;
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.entry.file == file) it->second.entry.settled = true;
  }

  void forget(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    order_.erase(it->second.place);
    entries_.erase(it);
  }

  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.clear();
    order_.clear();
  }

 private:
  struct Slot {
    Entry entry;
    std::list<std::string>::iterator place;
  };
  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> entries_;
  std::list<std::string> order_;  // most recently used first
};

// The guarded read of `path` (read_guarded_candidates_from) through `cache`,
// under `key` (the path, and whatever else the value was checked against).
// `seen_at_name`, when given, is what lstat(2) said of `path` a moment ago.
// `accept` judges bytes the cache cannot answer for, as the plain read
// would; an accepted value from "path" itself is not yet put in the cache:
// the caller puts it once its checks passed (`fresh`).
// With `defer_bytes_check`, an entry whose fingerprint does not yet pin its
// bytes is answered on its fingerprint alone and marked `unchecked`: the
// caller reads the bytes again (file_still_hashes_to) before it relies on it.
template <class T>
struct CachedRead {
  GuardedReadOutcome outcome = GuardedReadOutcome::kAbsent;
  std::optional<T> value;
  bool from_cache = false;
  // Set when the value came from the bytes of `path` itself.
  std::optional<FileFingerprint> file;
  // Then also: the hash of those bytes, and whether the fingerprint pins
  // them (fingerprint_settled held when they were read).
  std::size_t hash = 0;
  bool settled = false;
  // The entry to put once the value is checked (bytes read from `path`).
  std::optional<typename FileCache<T>::Entry> fresh;
  // Answered from an entry whose bytes are still to be checked.
  bool unchecked = false;
};

template <class T>
CachedRead<T> read_through_cache(
    FileCache<T>& cache, const std::string& key, const std::filesystem::path& path, std::uint64_t file_cap,
    const std::function<std::optional<T>(std::string_view bytes)>& accept, const struct stat* seen_at_name = nullptr,
    bool defer_bytes_check = false) {
  CachedRead<T> out;
  const std::int64_t seen = cache_clock_ns();
  std::optional<typename FileCache<T>::Entry> known = cache.find(key);
  if (known && (known->settled || defer_bytes_check)) {
    // What the guarded read would take first is the file itself, a regular
    // file (not a link) within the cap; unchanged, it needs no reading.
    // lstat(2) tells all of that; `seen_at_name` is what it just said.
    struct stat info {};
    if (seen_at_name == nullptr && ::lstat(path.c_str(), &info) == 0) seen_at_name = &info;
    if (seen_at_name != nullptr && S_ISREG(seen_at_name->st_mode) &&
        static_cast<std::uint64_t>(seen_at_name->st_size) <= file_cap &&
        fingerprint_of(*seen_at_name) == known->file) {
      out.outcome = GuardedReadOutcome::kAccepted;
      out.value = std::move(known->value);
      out.from_cache = true;
      out.file = known->file;
      out.hash = known->hash;
      out.settled = known->settled;
      out.unchecked = !known->settled;
      return out;
    }
  }
  if (known && !known->settled && file_still_hashes_to(path, known->file, known->hash, file_cap)) {
    cache.settle(key, known->file, seen);
    out.outcome = GuardedReadOutcome::kAccepted;
    out.from_cache = true;
    out.file = known->file;
    out.hash = known->hash;
    out.settled = fingerprint_settled(known->file, seen);
    out.value = std::move(known->value);
    return out;
  }
  out.outcome = read_guarded_candidates_from(
      path, file_cap, [&](std::string_view bytes, std::size_t index, const struct stat& info) {
        if (index != 0) {
          std::optional<T> value = accept(bytes);
          if (!value) return false;
          out.value = std::move(value);
          return true;
        }
        FileFingerprint file = fingerprint_of(info);
        std::size_t hash = cached_bytes_hash(bytes);
        if (known && known->file == file && known->hash == hash) {
          cache.settle(key, file, seen);
          out.value = std::move(known->value);
          out.from_cache = true;
          out.file = file;
          out.hash = hash;
          out.settled = fingerprint_settled(file, seen);
          return true;
        }
        std::optional<T> value = accept(bytes);
        if (!value) return false;
        out.file = file;
        out.hash = hash;
        out.settled = fingerprint_settled(file, seen);
        out.fresh.emplace(typename FileCache<T>::Entry{file, hash, out.settled, *value});
        out.value = std::move(value);
        return true;
      });
  return out;
}

// After the caller's own atomic write of `text` to `path`: the entry it
// can answer from, unsettled until the bytes are read back once.
template <class T>
void remember_written(FileCache<T>& cache, const std::string& key, const std::filesystem::path& path,
                      std::size_t text_hash, T value) {
  std::optional<FileFingerprint> file = fingerprint_of(path);
  if (!file) {
    cache.forget(key);
    return;
  }
  cache.put(key, typename FileCache<T>::Entry{*file, text_hash, false, std::move(value)});
}

template <class T>
void remember_written(FileCache<T>& cache, const std::string& key, const std::filesystem::path& path,
                      std::string_view text, T value) {
  remember_written(cache, key, path, cached_bytes_hash(text), std::move(value));
}

}  // namespace lumidra::projects
