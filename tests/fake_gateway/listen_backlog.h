#pragma once
// cpp-httplib listens with a backlog of 5 (fixed in Debian's build): dozens of
// clients connecting at once overflow it, and the ones dropped wait for SYN
// retransmits (1 s, 3 s, 7 s ...) as if the server were gone. Remember the
// listening socket as it is made, then listen on it again with room for all.

#include <httplib.h>
#include <sys/socket.h>

namespace lumidra::test {

class ListenBacklog {
 public:
  explicit ListenBacklog(httplib::Server& server) {
    server.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      fd_ = sock;
    });
  }
  // After bind_to_any_port / bind_to_port.
  void widen(int backlog = 512) const {
    if (fd_ >= 0) ::listen(fd_, backlog);
  }

 private:
  socket_t fd_ = -1;
};

}  // namespace lumidra::test
