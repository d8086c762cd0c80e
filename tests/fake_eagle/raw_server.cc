/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, one request
 * per connection. A request counts as read once its head and declared body are in; its thread then
 * waits on changed_ until nothing is held, and sends the fixed answer. mu_ guards the flags, the
 * request list, the open descriptors and the thread list.
 */
#include "fake_eagle/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace lumidra::test {
namespace {

// The declared body length of a request head, 0 when none.
std::size_t content_length(const std::string& head) {
  std::size_t at = 0;
  // Looks only after a CRLF, so the request line is never taken for a header.
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    constexpr char kName[] = "content-length:";
    if (::strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0)
      return std::strtoull(head.c_str() + at + sizeof kName - 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

RawHttpServer::RawHttpServer(std::string answer, bool held) : answer_(std::move(answer)), held_(held) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 512) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw server: cannot listen on loopback");
  // The bind asked for port 0, so the real port is known only from getsockname.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    held_ = false;
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  // With the acceptor gone, connections_ can no longer grow, so it can be walked below without the
  // lock. Holding mu_ during those joins would deadlock, as serve takes it to finish.
  acceptor_.join();
  {
    std::lock_guard l(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // wakes their reads
  }
  ::close(listen_fd_);
  for (auto& t : connections_) t.join();
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

bool RawHttpServer::wait_for_requests(std::size_t n, std::chrono::seconds bound) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, bound, [&] { return requests_.size() >= n; });
}

void RawHttpServer::release() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

void RawHttpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard l(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawHttpServer::serve(int fd) {
  std::string got;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  bool whole = false;
  for (;;) {
    if (head_end == std::string::npos) head_end = got.find("\r\n\r\n");
    // For "POST / HTTP/1.1", "Content-Length: 5" and a blank line, head_end is 34, so 34 + 4 + 5 =
    // 43 bytes make it whole.
    if (head_end != std::string::npos && got.size() >= head_end + 4 + content_length(got.substr(0, head_end + 2))) {
      whole = true;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (whole) {
    std::unique_lock l(mu_);
    requests_.push_back(got);
    changed_.notify_all();
    changed_.wait(l, [&] { return !held_; });
    l.unlock();
    for (std::size_t sent = 0; sent < answer_.size();) {
      ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Reads until the client closes: closing with unread input could reset the connection and lose
    // the answer.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  // Erased and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has been reused.
  std::lock_guard l(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace lumidra::test
