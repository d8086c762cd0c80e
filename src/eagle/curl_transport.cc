#include "eagle/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace lumidra::eagle {
namespace {

// Eagle's replies are small JSON documents; a larger body is no Eagle's.
constexpr std::size_t kMaxReplyBytes = 32u << 20;

struct Sink {
  std::string body;
  bool over = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->over = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

EagleResult perform(const std::string& url, const std::string* post_body, std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return EagleFailure{false, false, false, "builder error"};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  Sink sink;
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
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (post_body != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return EagleReply{static_cast<int>(status), std::move(sink.body)};
  }
  curl_off_t connected_at = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_at);
  EagleFailure f;
  f.text = "error sending request for url (" + url + "): " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (sink.over) f.text += " (reply too large)";
  f.connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || connected_at == 0;
  f.timeout = rc == CURLE_OPERATION_TIMEDOUT;
  f.transfer = rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING ||
               rc == CURLE_PARTIAL_FILE || rc == CURLE_WRITE_ERROR;
  return f;
}

}  // namespace

EagleResult CurlEagleTransport::get(const std::string& url, std::chrono::seconds limit) {
  return perform(url, nullptr, cap_.count() > 0 ? std::min<std::chrono::milliseconds>(cap_, limit) : limit);
}

EagleResult CurlEagleTransport::post_json(const std::string& url, std::string body, std::chrono::seconds limit) {
  return perform(url, &body, cap_.count() > 0 ? std::min<std::chrono::milliseconds>(cap_, limit) : limit);
}

}  // namespace lumidra::eagle
