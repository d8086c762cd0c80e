/*
 * Both request methods pass through serve, which logs the call before it looks for a reply, so
 * calls to unscripted routes show in the log too. There is no socket or thread here, and neither
 * log nor routes_ has a lock, so calls must not overlap across threads.
 */
#pragma once
// An in-process Eagle: replies scripted per "METHOD /path", served in turn
// (the last repeats), and a log of every request.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "eagle/transport.h"

namespace lumidra::eagle::test {

struct LoggedRequest {
  std::string method, url, body;
  std::chrono::seconds limit;
};

class ScriptedTransport : public EagleTransport {
 public:
  void script(const std::string& route, std::vector<EagleResult> replies) {
    routes_[route] = std::deque<EagleResult>(replies.begin(), replies.end());
  }
  lib::Async<EagleResult> get(const std::string& url, std::chrono::seconds limit) override {
    co_return serve("GET", url, "", limit);
  }
  lib::Async<EagleResult> post_json(const std::string& url, std::string body, std::chrono::seconds limit) override {
    co_return serve("POST", url, std::move(body), limit);
  }
  std::vector<LoggedRequest> log;

 private:
  EagleResult serve(const std::string& method, const std::string& url, std::string body, std::chrono::seconds limit) {
    log.push_back({method, url, body, limit});
    std::string path = url.substr(url.find('/', 7));
    auto it = routes_.find(method + " " + path);
    if (it == routes_.end() || it->second.empty()) return EagleReply{404, "{}"};
    EagleResult r = it->second.front();
    // Keeping the final reply in the queue is what makes it repeat.
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
  std::map<std::string, std::deque<EagleResult>> routes_;
};

inline EagleReply ok_json(std::string body) { return EagleReply{200, std::move(body)}; }
inline EagleFailure refused() { return EagleFailure{true, false, false, "error sending request: connection refused"}; }

}  // namespace lumidra::eagle::test
