/*
 * Decides whether this process becomes the primary or hands over to one already running. acquire
 * picks a private folder, knocks on the socket there and, when nobody answers, competes for a file
 * lock; the winner clears any leftover socket file, binds and listens. The lock stays held for the
 * life of the primary's object, which is why the socket file may be removed both there and in the
 * destructor. Later launches arrive in accept_pending, whose reply ends the wait in knock.
 */
#include "lib/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/io.h"

namespace lumidra::lib {
namespace fs = std::filesystem;

namespace {

bool private_dir_of_user(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a link, so a link to a private folder is refused too. Mode 0700 passes;
  // 0750 leaves 050 under the mask and fails.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

bool peer_is_this_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused as well, because the copy below includes the terminating zero.
  if (path.native().size() >= sizeof addr.sun_path) return make_error("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Knocks on a running instance: true when it took the request.
bool knock(const fs::path& path) {
  auto addr = address_of(path);
  if (!addr.ok()) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) return false;
  if (!peer_is_this_user(fd.get())) return false;
  // The command line is not passed on: a second launch only shows the window.
  if (::send(fd.get(), "show\n", 5, MSG_NOSIGNAL) != 5) return true;  // it took the connection: it runs
  struct pollfd p {fd.get(), POLLIN, 0};
  // Waits at most three seconds for the "ok" from accept_pending. Its content does not matter, and
  // silence still counts as handed over, so a busy primary does not lead to a second one.
  if (::poll(&p, 1, 3000) > 0) {
    char buf[8];
    (void)!::read(fd.get(), buf, sizeof buf);
  }
  return true;
}

fs::path user_cache_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return fs::path(cache);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".cache";
  return {};
}

}  // namespace

Result<fs::path> instance_dir(const fs::path& runtime_dir, std::string_view app_id, const fs::path& cache_dir) {
  if (!runtime_dir.empty() && runtime_dir.is_absolute() && private_dir_of_user(runtime_dir)) return runtime_dir;
  fs::path cache = cache_dir.empty() ? user_cache_dir() : cache_dir;
  if (cache.empty() || !cache.is_absolute()) return make_error("no private folder for the instance socket");
  fs::path dir = cache / (std::string(app_id) + "-instance");
  if (Status made = create_private_directories(dir); !made.ok()) return made.error();
  if (!private_dir_of_user(dir)) return make_error("unsafe instance folder " + dir.string());
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& runtime_dir, std::string_view app_id,
                                                                Role& role) {
  LUMIDRA_TRY(fs::path dir, instance_dir(runtime_dir, app_id));
  fs::path sock = dir / (std::string(app_id) + ".sock");
  fs::path lock = dir / (std::string(app_id) + ".lock");
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  // Up to 50 rounds with 20 ms pauses, so about one second of sleeping before giving up on a lock
  // holder that does not answer.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (knock(sock)) {
      role = Role::handed_over;
      return self;
    }
    // The lock file's presence means nothing, only the flock on it does: the kernel drops that
    // when the holder's descriptors close, even after a crash, so a leftover file does not block
    // the next start.
    LUMIDRA_TRY(self->lock_, open_fd(lock, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (::flock(self->lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
    // Another start holds the lock and is about to listen: knock again soon.
    self->lock_ = UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (self->lock_.get() < 0) return make_error("another instance is starting");
  // Holding the lock: a socket file left here belongs to no one.
  ::unlink(sock.c_str());
  LUMIDRA_TRY(sockaddr_un addr, address_of(sock));
  self->listen_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (self->listen_.get() < 0) return make_error(last_system_error_text());
  if (::bind(self->listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(self->listen_.get(), 8) != 0) {
    return make_error(last_system_error_text());
  }
  // Set only once listening has succeeded: a process that handed over keeps it empty, and its
  // destructor leaves the primary's socket file alone.
  self->socket_path_ = sock;
  role = Role::primary;
  return self;
}

bool SingleInstance::accept_pending() {
  bool show = false;
  while (true) {
    // The listening socket is non-blocking, so an empty queue gives a negative descriptor and ends
    // the loop.
    UniqueFd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer.get() < 0) break;
    if (!peer_is_this_user(peer.get())) continue;
    // What the peer wrote is not read: every knock means "show and focus".
    show = true;
    (void)!::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return show;
}

SingleInstance::~SingleInstance() {
  // Runs before the members are destroyed, so the lock is still held and no successor can have
  // bound a new socket at this path yet.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
}

}  // namespace lumidra::lib
