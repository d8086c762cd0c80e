#include "eagle/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "gateway/curl_multi.h"

namespace lumidra::eagle {
namespace {

// Eagle's replies are small JSON documents; a larger body is no Eagle's.
constexpr std::size_t kMaxReplyBytes = 32u << 20;

struct Exchange {
  std::string body;
  bool over = false;
  bool sending = false;  // a connection stands and the request is going out
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (x->body.size() + n > kMaxReplyBytes) {
    x->over = true;
    return 0;
  }
  x->body.append(data, n);
  return n;
}

int on_request_start(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->sending = true;
  return CURL_PREREQFUNC_OK;
}

// `post_body` null: a GET. Both texts live in the caller's frame until the
// transfer has ended.
lib::Async<EagleResult> perform(const std::string& url, const std::string* post_body,
                                std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) co_return EagleFailure{false, false, false, "builder error"};
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  if (post_body != nullptr) list = curl_slist_append(list, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  Exchange x;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // "" = no proxy, the environment's included
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_request_start);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (post_body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode rc = co_await gateway::perform_async(c);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    co_return EagleReply{static_cast<int>(status), std::move(x.body)};
  }
  EagleFailure f;
  f.text = "error sending request for url (" + url + "): " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (x.over) f.text += " (reply too large)";
  // Once the request has started out, Eagle may have acted on it, whatever
  // broke afterwards: a garbled status line or header is as uncertain as a
  // reset or a silence.
  f.connect = !x.sending;
  f.timeout = rc == CURLE_OPERATION_TIMEDOUT;
  f.transfer = x.sending;
  co_return f;
}

}  // namespace

lib::Async<EagleResult> CurlEagleTransport::get(const std::string& url, std::chrono::seconds limit) {
  co_return co_await perform(url, nullptr, capped(limit));
}

lib::Async<EagleResult> CurlEagleTransport::post_json(const std::string& url, std::string body,
                                                      std::chrono::seconds limit) {
  co_return co_await perform(url, &body, capped(limit));
}

}  // namespace lumidra::eagle
