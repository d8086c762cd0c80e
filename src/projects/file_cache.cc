#include "projects/file_cache.h"

#include <time.h>
#include <unistd.h>
#define XXH_STATIC_LINKING_ONLY  // the state's size, so it can live in an object
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <functional>

namespace lumidra::projects {

namespace {
// Well above the coarsest change-time step of the file systems a data folder
// may sit on (FAT keeps 2 s) and the lag of the kernel's coarse clock.
constexpr std::int64_t kSettleNs = 3'000'000'000;
}  // namespace

// XXH3: a document is hashed each time it is read again to be trusted, so
// the hash runs at memory speed rather than at a few bytes a cycle.
std::size_t cached_bytes_hash(std::string_view bytes) {
  static_assert(sizeof(std::size_t) == sizeof(XXH64_hash_t));
  return static_cast<std::size_t>(XXH3_64bits(bytes.data(), bytes.size()));
}

// Held by value, so that making a hasher cannot fail as XXH3_createState can.
struct BytesHasher::State {
  XXH3_state_t xxh;
};

BytesHasher::BytesHasher() : state_(std::make_unique<State>()) {
  XXH3_INITSTATE(&state_->xxh);
  (void)XXH3_64bits_reset(&state_->xxh);
}
BytesHasher::~BytesHasher() = default;

void BytesHasher::update(std::string_view bytes) { (void)XXH3_64bits_update(&state_->xxh, bytes.data(), bytes.size()); }

std::size_t BytesHasher::digest() const { return static_cast<std::size_t>(XXH3_64bits_digest(&state_->xxh)); }

bool file_still_hashes_to(const std::filesystem::path& path, const FileFingerprint& file, std::size_t hash,
                          std::uint64_t cap) {
  Result<OpenedFile> opened = open_regular_file(path);
  if (!opened.ok() || opened->size() > cap || fingerprint_of(opened->info) != file) return false;
  BytesHasher hasher;
  char block[64 << 10];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(opened->fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > cap) return false;
    hasher.update({block, static_cast<std::size_t>(n)});
  }
  return hasher.digest() == hash;
}

std::int64_t cache_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool fingerprint_settled(const FileFingerprint& file, std::int64_t seen_ns) {
  // Any later change stamps a time after `seen_ns`, less the clock's step.
  return seen_ns - std::max(file.mtime_ns, file.ctime_ns) > kSettleNs;
}

}  // namespace lumidra::projects
