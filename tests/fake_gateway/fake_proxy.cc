/*
 * Accepts connections on one thread and gives each its own worker running serve, which reads the
 * request head, records it and then refuses or tunnels. The stopping_ flag ends the loops: they
 * wait in poll for at most 50 ms at a time, so the destructor can join the threads without waking
 * them. mu_ guards the recorded heads and the list of workers.
 */
#include "fake_gateway/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace lumidra::test {
namespace {

// Sends may be partial, so this loops until all is out and gives up silently on an error.
// MSG_NOSIGNAL keeps a peer that has closed from killing the test with SIGPIPE.
void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

int connect_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FakeProxy::FakeProxy(Mode mode, std::uint16_t tunnel_port) : mode_(mode), tunnel_port_(tunnel_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 16) != 0)
    std::abort();
  // sin_port was left at 0, so the kernel chose a free port; getsockname reads it back.
  socklen_t len = sizeof sa;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeProxy::~FakeProxy() {
  stopping_ = true;
  // The accept thread goes first, so no worker can be added after the list is taken. The workers
  // are joined without mu_ held, because serve locks it to record its head.
  accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  close(listen_fd_);
}

std::vector<std::string> FakeProxy::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void FakeProxy::serve(int fd) {
  // This mode closes before reading, so such a connection adds nothing to heads().
  if (mode_ == Mode::kClose) {
    close(fd);
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_ || poll(&p, 1, 50) < 0) break;
    if (!(p.revents & POLLIN)) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t end = head.find("\r\n\r\n");
  // Bytes after the blank line already belong to the tunnel, such as an early TLS hello; they are
  // passed on once the upstream is connected.
  std::string rest = end == std::string::npos ? "" : head.substr(end + 4);
  {
    std::lock_guard lock(mu_);
    // Recorded before any answer is written, so a client that has its answer finds its head in
    // heads(). If the head was cut short, end is npos and all that arrived is kept.
    heads_.push_back(head.substr(0, end));
  }
  if (mode_ == Mode::kRefuse || head.rfind("CONNECT ", 0) != 0) {
    write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(fd);
    return;
  }
  int up = connect_loopback(tunnel_port_);
  if (up < 0) {
    write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    close(fd);
    return;
  }
  write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  if (!rest.empty()) write_all(up, rest);
  pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  while (!stopping_) {
    int r = poll(fds, 2, 50);
    if (r < 0) break;
    if (r == 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      // The other end is at 1 - i: what comes from the client (0) goes upstream (1) and the
      // reverse. End of file or an error on either side ends the whole tunnel.
      write_all(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
    }
    if (done) break;
  }
  close(up);
  close(fd);
}

}  // namespace lumidra::test
