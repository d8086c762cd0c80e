/*
 * Finds out whether an Eagle on this machine answers and which of its folders receives the
 * archived files. Addresses pass validate_eagle_base_url first, which also yields the form that
 * request paths are appended to. Probing reports trouble as a status that is not connected;
 * connecting turns that into an error, then looks for the archive folder and creates it if absent.
 * Nothing is stored here, so the caller has to save the returned folder id. The blocking versions
 * run the same coroutines on the calling thread.
 */
#include "eagle/connection.h"

#include "common/whitespace.h"

namespace lumidra::eagle {
namespace {

constexpr std::string_view kNotLocalHttp = "Eagle 地址必须使用本机 HTTP 服务。";
constexpr std::string_view kNotLocalHost = "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。";
constexpr std::string_view kOpenEagleFirst = "请先打开 Eagle，然后再次连接";

// Call only after checking that the result is not a reply; std::get throws otherwise.
std::string failure_text(const EagleResult& r) { return std::get<EagleFailure>(r).text; }

// The body of a 2xx reply, or nothing.
lib::Async<std::optional<std::string>> info_body(EagleTransport& http, const std::string& url) {
  EagleResult r = co_await http.get(url, std::chrono::seconds(3));
  auto* reply = std::get_if<EagleReply>(&r);
  if (reply == nullptr || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  co_return std::move(reply->body);
}

}  // namespace

// The unnamed parameter carries only a type, which selects between this overload and the one for
// EagleResponse. The table is built once, on the first call.
const json::Table<EagleStatus>& json_table(const EagleStatus*) {
  static const json::Table<EagleStatus> table("EagleStatus", {
      json::field<&EagleStatus::connected>("connected"),
      json::field<&EagleStatus::version>("version"),
      json::field<&EagleStatus::message>("message"),
      json::field<&EagleStatus::folder_id>("folderId"),
      json::field<&EagleStatus::folder_name>("folderName"),
  });
  return table;
}

std::string eagle_status_json(const EagleStatus& status) { return json::write(status); }

const json::Table<EagleResponse>& json_table(const EagleResponse*) {
  static const json::Table<EagleResponse> table("EagleResponse", {
      json::field<&EagleResponse::status>("status").required(),
      json::field<&EagleResponse::data>("data"),
      json::field<&EagleResponse::message>("message"),
  });
  return table;
}

Result<std::string> validate_eagle_base_url(std::string_view address) {
  std::string_view s = trim(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  constexpr std::string_view kScheme = "http://";
  if (!s.starts_with(kScheme)) return make_error(std::string(kNotLocalHttp));
  std::string_view authority = s.substr(kScheme.size());
  bool local = false;
  // A host counts only if it is the whole authority or is followed by a colon, so "localhost2"
  // does not pass as localhost. The index stays in range because an authority that starts with the
  // host but differs from it is longer.
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"})
    if (authority == host || (authority.starts_with(host) && authority[host.size()] == ':')) local = true;
  // In "localhost:80@other" the real host is "other", although the prefix test accepts it, hence
  // the ban on "@". The other characters would begin a path, query or fragment, and callers append
  // their own path.
  if (!local || authority.find_first_of("/@?#") != std::string_view::npos)
    return make_error(std::string(kNotLocalHost));
  return std::string(s);
}

Result<EagleResponse> read_eagle_response(std::string_view body) { return json::read_bytes<EagleResponse>(body); }

// Searches depth first and returns the first hit. A folder with the right name but no string id is
// not a hit, yet its children are still searched.
std::optional<std::string> find_eagle_folder(const json::Value& entries) {
  for (const json::Value& e : entries.items()) {
    if (!e.is_object()) continue;
    auto id = e["id"].get_string();
    if (e["name"].get_string() == kArchiveFolderName && id) return std::string(*id);
    if (const json::Value* children = e.find("children"); children && children->is_array())
      if (auto hit = find_eagle_folder(*children)) return hit;
  }
  return std::nullopt;
}

lib::Async<EagleStatus> probe_eagle_async(EagleTransport& http, const config::EagleConfig& config) {
  auto base = validate_eagle_base_url(config.base_url);
  if (!base.ok()) co_return EagleStatus{false, "", base.message(), "", ""};
  auto body = co_await info_body(http, *base + "/api/v2/app/info");
  // The second address is tried only when the first gave no 2xx reply, so an Eagle that never
  // answers costs up to 3 + 3 = 6 seconds.
  if (!body) body = co_await info_body(http, *base + "/api/application/info");
  if (!body) co_return EagleStatus{false, "", std::string(kOpenEagleFirst), "", ""};
  auto info = json::parse_bytes(*body);
  // Kept when the body is not JSON or has no version string; the 2xx reply alone is enough to
  // count as connected.
  std::string version = "4.x";
  if (info.ok())
    if (auto v = (*info)["data"]["version"].get_string()) version = std::string(*v);
  // The folder id is the one from the settings and is not looked up in Eagle here.
  EagleStatus status{true, version, "", config.folder_id, ""};
  if (!is_blank(config.folder_id)) {
    status.message = "Eagle 已连接，生成结果将自动归档到 Lumidra";
    status.folder_name = std::string(kArchiveFolderName);
  } else {
    status.message = "Eagle 已检测到，等待创建归档文件夹";
  }
  co_return status;
}

lib::Async<Result<EagleStatus>> connect_to_eagle_async(EagleTransport& http, std::string_view base_url,
                                                       const config::EagleConfig& stored) {
  // Only the address is swapped, in a copy, so the probe tests the new address and the stored
  // settings stay unchanged.
  config::EagleConfig trial = stored;
  trial.base_url = std::string(base_url);
  EagleStatus probe = co_await probe_eagle_async(http, trial);
  if (!probe.connected) co_return make_error(probe.message);
  // The probe accepted this same text, so this call serves to get the trimmed form for the
  // requests below.
  LUMIDRA_CO_TRY(std::string base, validate_eagle_base_url(base_url));

  EagleResult listed = co_await http.get(base + "/api/folder/list", std::chrono::seconds(5));
  if (!std::holds_alternative<EagleReply>(listed)) co_return make_error("读取 Eagle 文件夹失败：" + failure_text(listed));
  auto list = read_eagle_response(std::get<EagleReply>(listed).body);
  if (!list.ok()) co_return make_error("解析 Eagle 文件夹失败：" + list.message());
  // The HTTP status is not looked at here; the status inside the body decides.
  if (list->status != "success")
    co_return make_error(list->message.empty() ? "Eagle 未返回文件夹列表" : list->message);

  std::string verb = "已找到并连接";
  // Looking before creating lets a repeated connection reuse the folder instead of adding a second
  // one.
  std::optional<std::string> folder_id = find_eagle_folder(list->data);
  if (!folder_id) {
    EagleResult created = co_await http.post_json(base + "/api/folder/create", R"({"folderName":"Lumidra"})",
                                                  std::chrono::seconds(5));
    if (!std::holds_alternative<EagleReply>(created))
      co_return make_error("创建 Lumidra 文件夹失败：" + failure_text(created));
    auto made = read_eagle_response(std::get<EagleReply>(created).body);
    if (!made.ok()) co_return make_error("解析 Eagle 创建结果失败：" + made.message());
    if (made->status != "success")
      co_return make_error(made->message.empty() ? "Eagle 未能创建 Lumidra 文件夹" : made->message);
    // Two reply shapes are accepted: the id directly in data, as in {"data":{"id":"A"}}, or one
    // level down, as in {"data":{"folder":{"id":"A"}}}. The direct one is tried first.
    if (auto id = made->data["id"].get_string(); id && made->data.is_object()) {
      folder_id = std::string(*id);
    } else if (auto nested = made->data["folder"]["id"].get_string()) {
      folder_id = std::string(*nested);
    } else {
      co_return make_error("Lumidra 文件夹已创建，但 Eagle 没有返回文件夹 ID");
    }
    verb = "已创建并连接";
  }
  co_return EagleStatus{true, probe.version, verb + " Eagle 文件夹“Lumidra”", *folder_id,
                        std::string(kArchiveFolderName)};
}

EagleStatus probe_eagle(EagleTransport& http, const config::EagleConfig& config) {
  return lib::run_here(probe_eagle_async(http, config));
}

Result<EagleStatus> connect_to_eagle(EagleTransport& http, std::string_view base_url,
                                     const config::EagleConfig& stored) {
  return lib::run_here(connect_to_eagle_async(http, base_url, stored));
}

// False only when enable is explicitly false and the stored flag is false too. A missing enable
// counts as true, and an explicit false does not switch off archiving that is already on.
bool auto_archive_after_connect(std::optional<bool> enable, bool stored) { return enable.value_or(true) || stored; }

}  // namespace lumidra::eagle
