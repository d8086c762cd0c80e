/*
 * Whole-file reads and writes, directory snapshots and FIFO checks for tests, with filesystem
 * errors turned into return values. A snapshot takes each regular file's bytes through read_file,
 * so two snapshots compare by path, type and content and ignore times and permissions. The
 * special-entry helpers plant a FIFO or folder, and returns_without_waiting then runs an operation
 * against it.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <system_error>

namespace lumidra::test {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error is dropped because a folder that could not be made also makes the open below fail.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails late still shows in the returned stream
  // state.
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  // Checked before the open, since opening a FIFO for reading would wait for a writer.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::ostream& operator<<(std::ostream& os, const Entry& entry) {
  switch (entry.type) {
    case EntryType::kFile:
      return os << "file(" << entry.bytes.size() << " bytes: \"" << entry.bytes.substr(0, 80)
                << (entry.bytes.size() > 80 ? "...\")" : "\")");
    case EntryType::kDirectory:
      return os << "directory";
    case EntryType::kSymlink:
      return os << "symlink(-> " << entry.bytes << ")";
    case EntryType::kOther:
      break;
  }
  return os << "other(" << entry.bytes << ")";
}

DirSnapshot snapshot_dir(const fs::path& root) {
  DirSnapshot out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  // A missing root sets ec at construction, so the loop body is not entered.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string key = p.lexically_relative(root).generic_string();
    Entry entry;
    std::error_code sec;
    // symlink_status describes the link itself; a link to a folder would otherwise be recorded as
    // a directory.
    fs::file_status st = fs::symlink_status(p, sec);
    if (fs::is_symlink(st)) {
      entry.type = EntryType::kSymlink;
      entry.bytes = fs::read_symlink(p, sec).string();
    } else if (fs::is_directory(st)) {
      entry.type = EntryType::kDirectory;
    } else if (fs::is_regular_file(st)) {
      entry.type = EntryType::kFile;
      if (auto data = read_file(p)) {
        entry.bytes = std::move(*data);
      } else {
        // Keeps a file that cannot be read distinct from an empty one.
        entry.type = EntryType::kOther;
        entry.bytes = "unreadable file";
      }
    }
    out.emplace(std::move(key), std::move(entry));
  }
  return out;
}

const char* special_entry_name(SpecialEntry kind) { return kind == SpecialEntry::kFifo ? "fifo" : "folder"; }

bool make_special_entry(const fs::path& path, SpecialEntry kind) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (kind == SpecialEntry::kFolder) return fs::create_directory(path, ec);
  return ::mkfifo(path.c_str(), 0600) == 0;
}

bool returns_without_waiting(const std::function<void()>& operation, const std::vector<fs::path>& fifos) {
  std::future<void> done = std::async(std::launch::async, operation);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    // get() rethrows an exception from the operation into the test.
    done.get();
    return true;
  }
  // Opening the writing end lets a waiting open go on; closing it at once
  // ends any read that follows.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const fs::path& fifo : fifos) {
      // With O_NONBLOCK, a FIFO that has no reader makes this open fail at once instead of
      // blocking the rescue loop.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  done.get();
  return false;
}

}  // namespace lumidra::test
