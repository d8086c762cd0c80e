#pragma once
// A loopback TCP server that reads each whole HTTP request (head, then as many
// body bytes as its Content-Length says) and answers it with fixed raw bytes,
// whatever they are: garbage, a broken status line, a bad header. While held,
// it keeps every request it has read unanswered, as a silent Eagle does.
//
//   test::RawHttpServer eagle("HTTP/1.1 200 OK\r\nContent-Length: zz\r\n\r\n{}");
//   ... eagle.url() ...
//   eagle.requests();   // the whole requests read so far, in arrival order
//
//   test::RawHttpServer silent(answer, /*held=*/true);
//   silent.wait_for_requests(64);   // all sixty-four read, none answered
//   silent.release();               // each gets its answer now

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumidra::test {

class RawHttpServer {
 public:
  explicit RawHttpServer(std::string answer, bool held = false);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const;
  // Waits until `n` whole requests have been read; false when `bound` passed
  // first (a bound for a broken client only).
  bool wait_for_requests(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) const;
  void release();

 private:
  void accept_loop();
  void serve(int fd);

  std::string answer_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool held_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::set<int> open_;  // connections not yet closed
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace lumidra::test
