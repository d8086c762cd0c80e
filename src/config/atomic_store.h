#pragma once
// The one way stored JSON records reach the disk, and the guarded read that
// gets them back: the record codecs over the byte-level writer and reader of
// common/io.h.
//
// atomic_write_json: serialise (outside the lock); take the local write lock;
// create the parent folder (0700); write a fresh "P.json.{uuid}.tmp" (0600) and
// fsync it; when the current file is sound by the record's own test, copy it
// atomically onto "P.json.bak" (a hard link where possible: stored files are
// never changed in place); rename the temporary file over P and fsync the
// folder. Any failure removes the temporary file and leaves P as it was, and a
// damaged current file never overwrites the last good backup.
//
// Records plug in through a codec, JsonCodec<T>. The default serves every
// record declared with a json::Table and free json::Value documents (sound =
// parses as that type; free values: any well-formed JSON); records with a
// soundness test of their own specialise it next to the type:
//   struct JsonCodec<T> {
//     static Result<std::string> serialise(const T&);   // compact JSON
//     static Result<T> parse(std::string_view bytes);    // a whole document
//     static bool is_sound(std::string_view bytes);      // may the file become the backup?
//     static void serialise_to(BlockSink&, const T&);   // optional: the compact JSON, streamed
//   };
// Writers need serialise + is_sound, the guarded read needs parse + serialise.
// A codec with serialise_to (it cannot fail, and its text reads back as T)
// is written straight into the temporary file as it serialises, outside the
// lock, and its own last write of a file, unchanged since, becomes the
// backup without being read and parsed again.
// Lock order: a store's own lock first, then (inside the writer) this one.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.h"
#include "common/result.h"
#include "json/record.h"
#include "json/value.h"

namespace lumidra::config {

template <class T>
struct JsonCodec {
  static Result<std::string> serialise(const T& record) { return json::write(record); }
  static void serialise_to(BlockSink& sink, const T& record) { json::write_to(sink, record); }
  static Result<T> parse(std::string_view bytes) { return json::read_bytes<T>(bytes); }
  static bool is_sound(std::string_view bytes) { return parse(bytes).ok(); }
};

template <class C, class T>
concept JsonWriteCodec = requires(const T& record, std::string_view bytes) {
  { C::serialise(record) } -> std::convertible_to<Result<std::string>>;
  { C::is_sound(bytes) } -> std::convertible_to<bool>;
};

template <class C, class T>
concept JsonReadCodec = requires(const T& record, std::string_view bytes) {
  { C::parse(bytes) } -> std::convertible_to<Result<T>>;
  { C::serialise(record) } -> std::convertible_to<Result<std::string>>;
};

// The byte level lives with the other file primitives (common/io.h).
using lumidra::AtomicWriteTimings;
using lumidra::GuardedReadOutcome;
using lumidra::atomic_write_streamed;
using lumidra::atomic_write_text;
using lumidra::BlockSink;
using lumidra::guarded_read_refusal;
using lumidra::json_backup_paths;
using lumidra::json_file_or_backup_exists;
using lumidra::local_write_lock;
using lumidra::read_guarded_candidates;
using lumidra::replace_file;
using lumidra::with_json_extension;

template <class C, class T>
concept JsonStreamCodec = requires(BlockSink& sink, const T& record) { C::serialise_to(sink, record); };

// An address unique to each codec: what the writer's record of its own last
// writes is keyed by, so that a file is vouched for only by its own type.
template <class C>
inline constexpr char kCodecIdentity = 0;

template <class T, class C = JsonCodec<T>>
  requires JsonWriteCodec<C, T>
Status atomic_write_json(const std::filesystem::path& target, const T& record, AtomicWriteTimings* timings = nullptr) {
  auto is_sound = [](std::string_view bytes) { return static_cast<bool>(C::is_sound(bytes)); };
  if constexpr (JsonStreamCodec<C, T>) {
    return lumidra::atomic_write_streamed(
        target, [&](BlockSink& sink) { C::serialise_to(sink, record); }, is_sound, timings, {},
        &kCodecIdentity<C>);
  } else {
    Result<std::string> text = C::serialise(record);
    if (!text.ok()) return make_error("序列化本地数据失败：" + text.message());
    return atomic_write_text(target, *text, is_sound, timings);
  }
}

// A record, nullopt when no candidate exists, or the refusal above. A
// candidate counts only when it parses as T and its compact form is at most
// `json_cap` bytes. Takes no lock.
template <class T, class C = JsonCodec<T>>
  requires JsonReadCodec<C, T>
Result<std::optional<T>> read_json_guarded(const std::filesystem::path& p, std::string_view label,
                                           std::uint64_t file_cap, std::uint64_t json_cap) {
  std::optional<T> found;
  GuardedReadOutcome outcome = read_guarded_candidates(p, file_cap, [&](std::string_view bytes) {
    Result<T> parsed = C::parse(bytes);
    if (!parsed.ok()) return false;
    Result<std::string> compact = C::serialise(*parsed);
    if (!compact.ok() || compact->size() > json_cap) return false;
    found.emplace(std::move(parsed).value());
    return true;
  });
  if (outcome == GuardedReadOutcome::kRefused) return make_error(guarded_read_refusal(label));
  return found;
}

}  // namespace lumidra::config
