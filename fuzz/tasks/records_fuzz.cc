// The gateway's task records read from arbitrary bytes: no crash, and every
// record that reads is written in its interface form, which reads back as the
// same record and writes the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record.h"
#include "tasks/records.h"

using namespace lumidra;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void round_trip(std::string_view bytes) {
  Result<T> first = json::read_bytes<T>(bytes);
  if (!first.ok()) return;
  const std::string written = json::write(*first);
  Result<T> back = json::read_bytes<T>(written);
  require(back.ok());
  require(json::write(*back) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip<tasks::TaskDetail>(bytes);
  round_trip<tasks::LookupResponse>(bytes);
  round_trip<tasks::TaskListResponse>(bytes);
  round_trip<tasks::SubmitTaskResponse>(bytes);
  round_trip<tasks::VideoQuoteResponse>(bytes);
  round_trip<tasks::MediaUploadResponse>(bytes);
  if (Result<tasks::TaskDetail> task = tasks::read_task_detail(bytes); task.ok()) {
    Result<tasks::TaskDetail> back = tasks::read_task_detail(tasks::write_task_detail(*task));
    require(back.ok() && *back == *task);
  }
  return 0;
}
