// The assistant's event-stream reader on arbitrary bytes: no crash, and
// splits change nothing but what a fault pre-empts. A chunk is split whole
// before its events are handled, so a fault anywhere in it drops the events
// (and a result or error) it completed; fed whole, a stream without a fault
// must read exactly as fed in pieces, and with one, the pieces may only hand
// on more of the same events first.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/reply_stream.h"

using namespace lumidra;

namespace {

struct Reading {
  std::string events;
  std::string end;
};

Reading reading(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  assistant::AssistantStreamReader reader;
  Reading out;
  auto forward = [&out](const json::Value& e) { out.events += json::to_compact(e) + "\n"; };
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t stop = i < cuts.size() ? cuts[i] : bytes.size();
    if (auto end = reader.feed(bytes.substr(at, stop - at), forward)) {
      out.end = end->ok() ? "=" + json::to_compact(**end) : "!" + end->message();
      return out;
    }
    at = stop;
  }
  out.end = "…";
  return out;
}

bool is_fault(const std::string& end) {
  for (const char* m : {"助手回复超过大小上限。", "助手回复文字编码无效。", "助手回复事件格式无效。", "助手最终回复缺少有效内容。"})
    if (end == std::string("!") + m) return true;
  return false;
}

// `coarse` read in fewer chunks than `fine`, each of its cuts also one of fine's.
void consistent(const Reading& coarse, const Reading& fine) {
  if (fine.events.compare(0, coarse.events.size(), coarse.events) != 0) std::abort();
  if (!is_fault(coarse.end) && (fine.end != coarse.end || fine.events != coarse.events)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 13 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Reading whole = reading(bytes, {});
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < bytes.size(); at += step) cuts.push_back(at);
  const Reading split = reading(bytes, cuts);
  consistent(whole, split);
  if (bytes.size() < 4096) {
    std::vector<std::size_t> every;
    for (std::size_t at = 1; at < bytes.size(); ++at) every.push_back(at);
    const Reading bytewise = reading(bytes, every);
    consistent(whole, bytewise);
    consistent(split, bytewise);
  }
  return 0;
}
