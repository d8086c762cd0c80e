#pragma once
// One libcurl transfer driven through a multi handle whose sockets and timer
// are asio waits, so the coroutine awaiting it holds no thread.

#include <curl/curl.h>

#include "lib/task_runtime.h"

namespace lumidra::gateway {

// Performs the configured `easy` handle and returns its result code, as
// curl_easy_perform would. `easy` and everything its callbacks touch must
// outlive the wait (co_await it at once).
lib::Async<CURLcode> perform_async(CURL* easy);

}  // namespace lumidra::gateway
