#pragma once
// A fake Eagle: plain HTTP on 127.0.0.1:<random>, replies scripted per
// "METHOD /path" and served in turn (the last repeats), and a request log.
// Unscripted routes answer 404. Start one per test:
//
//   test::FakeEagle eagle;
//   eagle.script("GET /api/v2/app/info", {test::EagleScript::json(200, R"({"data":{"version":"4.0"}})")});
//   ... "http://127.0.0.1:" + std::to_string(eagle.port()) ...
//   eagle.requests();   // method, path, body, headers

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumidra::test {

struct EagleScript {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the reply
  bool drop = false;                   // close the connection without a reply

  static EagleScript json(int status, std::string body) { return {status, std::move(body)}; }
};

struct EagleRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeEagle {
 public:
  FakeEagle();
  ~FakeEagle();
  FakeEagle(const FakeEagle&) = delete;
  FakeEagle& operator=(const FakeEagle&) = delete;

  void script(const std::string& route, std::vector<EagleScript> replies);
  std::vector<EagleRequest> requests() const;
  // Called for every request after it is logged (the standalone's log file).
  void set_observer(std::function<void(const EagleRequest&)> observer);
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace lumidra::test
