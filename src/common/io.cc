#include "common/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lumidra {

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string last_system_error_text() { return system_error_text(errno); }

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(last_system_error_text());
  return UniqueFd(fd);
}

Result<std::string> read_fd_to_end(int fd, std::size_t max_bytes, std::string_view too_large_message) {
  std::string out;
  // Room for a regular file's whole content up front: a large file is not
  // copied again each time the string grows.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) < max_bytes)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_system_error_text());
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return make_error(std::string(too_large_message));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status write_fd_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_system_error_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Result<std::string> read_file_to_string(const std::filesystem::path& path, std::size_t max_bytes,
                                        std::string_view too_large_message) {
  LUMIDRA_TRY(UniqueFd fd, open_fd(path, O_RDONLY));
  return read_fd_to_end(fd.get(), max_bytes, too_large_message);
}

}  // namespace lumidra
