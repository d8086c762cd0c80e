#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace lumidra {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Linux releases the descriptor even when close() fails; never retry.
  if (old >= 0) ::close(old);
}

int UniqueFd::close() {
  int old = release();
  if (old < 0) return 0;
  return ::close(old) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace lumidra
