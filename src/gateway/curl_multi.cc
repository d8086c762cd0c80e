#include "gateway/curl_multi.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <map>
#include <memory>

namespace lumidra::gateway {
namespace {

// The multi handle of one transfer. Every call into libcurl, and so every
// callback, runs on `strand_`. Its owners are the waits it has pending: when
// a stopping runtime drops them, it goes, and with it the awaiting coroutine
// (held in `done_`), which then answers as dropped.
class MultiTransfer : public std::enable_shared_from_this<MultiTransfer> {
 public:
  using Done = std::function<void(CURLcode)>;

  explicit MultiTransfer(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)), timer_(strand_) {}

  ~MultiTransfer() {
    detach();
    if (multi_) curl_multi_cleanup(multi_);
  }

  void start(CURL* easy, Done done) {
    asio::post(strand_, [self = shared_from_this(), easy, done = std::move(done)]() mutable {
      self->done_ = std::move(done);
      self->multi_ = curl_multi_init();
      if (!self->multi_) return self->finish(CURLE_OUT_OF_MEMORY);
      curl_multi_setopt(self->multi_, CURLMOPT_SOCKETFUNCTION, &MultiTransfer::on_socket);
      curl_multi_setopt(self->multi_, CURLMOPT_SOCKETDATA, self.get());
      curl_multi_setopt(self->multi_, CURLMOPT_TIMERFUNCTION, &MultiTransfer::on_timer);
      curl_multi_setopt(self->multi_, CURLMOPT_TIMERDATA, self.get());
      if (curl_multi_add_handle(self->multi_, easy) != CURLM_OK) return self->finish(CURLE_FAILED_INIT);
      self->easy_ = easy;
      self->settle();
    });
  }

 private:
  struct Watch {
    explicit Watch(const asio::strand<asio::any_io_executor>& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;  // a duplicate of curl's socket, ours to close
    int want = 0;                               // CURL_POLL_IN / _OUT bits
    bool reading = false, writing = false;      // a wait of that kind is pending
    bool gone = false;
  };

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<MultiTransfer*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->forget(s);
    } else if (!self->finished_) {
      self->watch(s, what);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<MultiTransfer*>(user);
    if (timeout_ms < 0 || self->finished_) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self = self->shared_from_this()](const std::error_code& ec) {
      if (ec || self->finished_) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void watch(curl_socket_t s, int what) {
    auto& w = watches_[s];
    if (!w) {
      w = std::make_shared<Watch>(strand_);
      int fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
      std::error_code ec;
      if (fd >= 0) w->descriptor.assign(fd, ec);
      if (fd < 0 || ec) {
        if (fd >= 0 && ec) ::close(fd);
        broken_ = CURLE_OUT_OF_MEMORY;
        return;
      }
    }
    w->want = what;
    arm(s, w);
  }

  void forget(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    it->second->gone = true;
    std::error_code ec;
    it->second->descriptor.close(ec);  // pending waits end as aborted
    watches_.erase(it);
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = shared_from_this(), s, w](const std::error_code& ec) {
                                 w->reading = false;
                                 self->ready(s, w, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                               });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                               [self = shared_from_this(), s, w](const std::error_code& ec) {
                                 w->writing = false;
                                 self->ready(s, w, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                               });
    }
  }

  void ready(curl_socket_t s, const std::shared_ptr<Watch>& w, const std::error_code& ec, int wanted, int event) {
    if (ec == asio::error::operation_aborted || w->gone || finished_ || !(w->want & wanted)) return;
    act(s, ec ? CURL_CSELECT_ERR : event);
    if (!w->gone && !finished_) arm(s, w);
  }

  void act(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    settle();
  }

  // After every call into libcurl: has the transfer ended?
  void settle() {
    if (broken_ != CURLE_OK) return finish(broken_);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) return finish(m->data.result);
    }
  }

  void finish(CURLcode rc) {
    if (finished_) return;
    detach();
    timer_.cancel();
    for (auto& [s, w] : watches_) {
      w->gone = true;
      std::error_code ec;
      w->descriptor.close(ec);
    }
    watches_.clear();
    Done done = std::move(done_);
    if (done) done(rc);
  }

  // Takes the easy handle off the multi handle; libcurl touches it no more.
  void detach() {
    finished_ = true;
    if (easy_ == nullptr) return;
    CURL* easy = easy_;
    easy_ = nullptr;
    curl_multi_remove_handle(multi_, easy);
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool finished_ = false;
  CURLcode broken_ = CURLE_OK;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // The awaiting coroutine; destroyed with the members, after the destructor
  // body has taken its easy handle off and cleaned up the multi handle.
  Done done_;
};

}  // namespace

lib::Async<CURLcode> perform_async(CURL* easy) {
  auto executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<MultiTransfer>(executor);
  // Built in its own statement: GCC 12 destroys a lambda written inside a
  // co_await expression twice.
  auto finished = asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
      [transfer, easy](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        transfer->start(easy, [waiting](CURLcode rc) { lib::detail::post_result(std::move(*waiting), rc); });
      },
      asio::use_awaitable);
  transfer.reset();  // the transfer's owners are its waits
  co_return co_await std::move(finished);
}

}  // namespace lumidra::gateway
