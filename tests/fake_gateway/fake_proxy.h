#pragma once
// A minimal HTTP CONNECT proxy on 127.0.0.1 for tests: it records what each
// client sent to it and either tunnels to a fixed loopback port, answers
// CONNECT with 403, or closes at once.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumidra::test {

class FakeProxy {
 public:
  enum class Mode { kTunnel, kRefuse, kClose };
  FakeProxy(Mode mode, std::uint16_t tunnel_port);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head (request line and headers) of every connection.
  std::vector<std::string> heads() const;

 private:
  void serve(int fd);
  Mode mode_;
  std::uint16_t tunnel_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::thread> workers_;
};

}  // namespace lumidra::test
