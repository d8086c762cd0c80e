#pragma once
// The one way Eagle is reached: plain HTTP to the local machine, never through
// a proxy, each request with its own time limit for the whole exchange. The
// calls are coroutines: a request waiting on Eagle holds no thread.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "lib/task_runtime.h"

namespace lumidra::eagle {

struct EagleReply {
  int status = 0;
  std::string body;
};

// A request that got no complete reply.
struct EagleFailure {
  bool connect = false;   // no connection was made: nothing reached Eagle
  bool timeout = false;   // the time limit fired
  bool transfer = false;  // failed once the request was on its way: while sending it, or receiving or decoding the reply
  std::string text;       // the client's description
};

using EagleResult = std::variant<EagleReply, EagleFailure>;

class EagleTransport {
 public:
  virtual ~EagleTransport() = default;
  // The transport and `url` must outlive the wait: co_await at once.
  virtual lib::Async<EagleResult> get(const std::string& url, std::chrono::seconds limit) = 0;
  // POST with "Content-Type: application/json".
  virtual lib::Async<EagleResult> post_json(const std::string& url, std::string body, std::chrono::seconds limit) = 0;
};

}  // namespace lumidra::eagle
