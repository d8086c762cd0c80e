/*
 * Both entry points share one loop over getrandom that gives 0 or an errno value; they differ in
 * whether a failure becomes a Status or ends the process.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/io.h"

namespace lumidra {

namespace {
int fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The kernel may deliver fewer bytes than asked for, so the next call continues after those
    // already written.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
  if (int err = fill(out); err != 0) return make_error(system_error_text(err));
  return ok_status();
}

void fill_random_or_die(std::span<std::uint8_t> out) {
  if (int err = fill(out); err != 0) {
    std::fprintf(stderr, "lumidra: system random source failed: %s\n", system_error_text(err).c_str());
    std::abort();
  }
}

}  // namespace lumidra
