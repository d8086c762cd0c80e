/*
 * Runs a cpp-httplib server on its own thread and answers GET and POST from a table of scripted
 * replies. Each request is recorded and its reply chosen under mu, but the lock is gone before any
 * sleep or write, so a delayed reply does not hold up other requests. Scripts, the log and the
 * observer share that lock and may be used while the server runs.
 */
#include "fake_eagle/fake_eagle.h"

#include <sys/socket.h>

#include <deque>
#include <httplib.h>

namespace lumidra::test {

struct FakeEagle::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::deque<EagleScript>> routes;
  std::vector<EagleRequest> log;
  std::function<void(const EagleRequest&)> observer;

  void handle(const httplib::Request& req, httplib::Response& res) {
    EagleScript reply;
    bool found = false;
    {
      std::lock_guard l(mu);
      EagleRequest r{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      // Runs under mu, before the request joins the log. An observer that calls script, requests
      // or set_observer on this object would deadlock.
      if (observer) observer(r);
      log.push_back(std::move(r));
      auto it = routes.find(req.method + " " + req.path);
      if (it != routes.end() && !it->second.empty()) {
        found = true;
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content(R"({"status":"error","message":"not found"})", "application/json");
      return;
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.drop) {
      res.status = 500;
      res.set_header("Connection", "close");
      // Promises 1000 bytes and delivers none: the provider's false ends the transfer, so the
      // client sees the body break off.
      res.set_content_provider(
          1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  }
};

FakeEagle::FakeEagle() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  port_ = static_cast<std::uint16_t>(impl_->server.bind_to_any_port("127.0.0.1"));
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeEagle::~FakeEagle() {
  impl_->server.stop();
  // The thread sits in listen_after_bind until stop, and its handlers use impl_, so it must end
  // before the members go.
  impl_->thread.join();
}

void FakeEagle::script(const std::string& route, std::vector<EagleScript> replies) {
  std::lock_guard l(impl_->mu);
  impl_->routes[route] = std::deque<EagleScript>(replies.begin(), replies.end());
}

std::vector<EagleRequest> FakeEagle::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->log;
}

}  // namespace lumidra::test

namespace lumidra::test {
void FakeEagle::set_observer(std::function<void(const EagleRequest&)> observer) {
  std::lock_guard l(impl_->mu);
  impl_->observer = std::move(observer);
}
}  // namespace lumidra::test
