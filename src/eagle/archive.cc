/*
 * Sends each path to Eagle in its own request and turns the answer into one delivery record, in
 * the order of the paths. The coroutine builds a body, awaits the post and lets outcome judge the
 * result, with classify_failure sorting transport failures. A file that fails does not stop the
 * ones after it. Only a refused base address makes the whole call an error, and that happens
 * before anything is sent.
 */
#include "eagle/archive.h"

#include <algorithm>
#include <array>

#include "common/whitespace.h"
#include "eagle/connection.h"
#include "gateway/http.h"
#include "json/value.h"

namespace lumidra::eagle {
namespace {

using workspace::DeliveryStatus;
using workspace::EagleFileDelivery;

// Works inwards: transport, HTTP status, readable JSON, then Eagle's own status. The first layer
// that fails decides the record.
EagleFileDelivery outcome(const std::string& path, const EagleResult& result) {
  if (auto* f = std::get_if<EagleFailure>(&result))
    return {path, classify_failure(*f), "连接 Eagle 失败：" + f->text};
  const EagleReply& reply = std::get<EagleReply>(result);
  if (reply.status < 200 || reply.status > 299)
    return {path, DeliveryStatus::kFailed,
            "Eagle 回存失败：HTTP " + gateway::status_text(reply.status)};
  auto envelope = read_eagle_response(reply.body);
  // A 2xx reply shows the request arrived, so an unreadable body leaves it open whether the file
  // was added.
  if (!envelope.ok()) return {path, DeliveryStatus::kUnknown, "解析 Eagle 响应失败：" + envelope.message()};
  if (envelope->status != "success")
    return {path, DeliveryStatus::kFailed, envelope->message.empty() ? "Eagle 未接受文件" : envelope->message};
  return {path, DeliveryStatus::kSucceeded, std::nullopt};
}

}  // namespace

// The position is appended to the trimmed project name: " Shop " at position 2 is sent as
// "Shop-2".
std::string archive_request_body(const std::string& path, std::size_t position, const std::string& project_name,
                                 const std::string& standard_name, const std::string& folder_id) {
  json::Value body = json::Value::object({
      {"annotation", "由绘枢 Lumidra 生成，使用规范：" + standard_name},
      {"name", std::string(trim(project_name)) + "-" + std::to_string(position)},
      {"path", path},
      {"tags", json::Value::array({"Lumidra", "绘枢", standard_name})},
  });
  // A blank folder id leaves the key out altogether instead of sending an empty one.
  if (std::string_view id = trim(folder_id); !id.empty()) body.set("folderId", id);
  return json::to_compact(body);
}

// The order matters: without a connection the request cannot have arrived, so a failure flagged
// both connect and timeout is still kFailed. The text is searched only when no flag is set.
DeliveryStatus classify_failure(const EagleFailure& failure) {
  if (failure.connect) return DeliveryStatus::kFailed;
  if (failure.timeout || failure.transfer) return DeliveryStatus::kUnknown;
  std::string lower = failure.text;
  // Folds ASCII letters only, which leaves the bytes of Chinese text intact and does not depend on
  // the locale. "Connection Reset by peer" then matches "connection reset".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::array<std::string_view, 12> kAscii = {
      "timeout",         "timed out",   "deadline has elapsed", "connection reset", "connection closed",
      "connection aborted", "broken pipe", "unexpected eof",     "incomplete message", "body error",
      "malformed json",  "invalid json"};
  static constexpr std::array<std::string_view, 4> kChinese = {"解析 Eagle 响应失败", "连接中断", "连接重置", "断连"};
  for (auto m : kAscii)
    if (lower.find(m) != std::string::npos) return DeliveryStatus::kUnknown;
  for (auto m : kChinese)
    if (failure.text.find(m) != std::string::npos) return DeliveryStatus::kUnknown;
  return DeliveryStatus::kFailed;
}

lib::Async<Result<std::vector<EagleFileDelivery>>> archive_to_eagle_async(EagleTransport& http,
                                                                        const config::EagleConfig& config,
                                                                        const std::vector<std::string>& paths,
                                                                        const std::string& project_name,
                                                                        const std::string& standard_name) {
  std::vector<EagleFileDelivery> out;
  // Tested before the address, so a bad address is not reported while archiving is switched off.
  if (!config.auto_archive) {
    for (const std::string& p : paths) out.push_back({p, DeliveryStatus::kNotRequested, std::nullopt});
    co_return out;
  }
  LUMIDRA_CO_TRY(std::string base, validate_eagle_base_url(config.base_url));
  const std::string url = base + "/api/item/addFromPath";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string body = archive_request_body(paths[i], i + 1, project_name, standard_name, config.folder_id);
    // Each file has its own limit of 8 seconds, so three unanswered requests can take about 24
    // seconds in all.
    EagleResult sent = co_await http.post_json(url, std::move(body), std::chrono::seconds(8));
    out.push_back(outcome(paths[i], sent));
  }
  co_return out;
}

Result<std::vector<EagleFileDelivery>> archive_to_eagle(EagleTransport& http, const config::EagleConfig& config,
                                                        const std::vector<std::string>& paths,
                                                        const std::string& project_name,
                                                        const std::string& standard_name) {
  return lib::run_here(archive_to_eagle_async(http, config, paths, project_name, standard_name));
}

}  // namespace lumidra::eagle
