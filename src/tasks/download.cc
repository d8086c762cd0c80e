/*
 * Fetches a finished task's image or video and stores it in the output directory, returning the
 * stored path as text. Each download first tries to build a gateway address from the task id and
 * index; that route sends the access credential and accepts only status 200. Without such an
 * address it requests the passed-in one, sends no credential and follows redirects by hand. Images
 * are buffered whole and then saved, while videos stream through VideoSink into a writer that is
 * finished only after a complete reply. Both routes end in the optional preview authorisation.
 */
#include "tasks/download.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "common/utf8.h"
#include "common/uuid.h"
#include "gateway/download.h"
#include "gateway/host_check.h"
#include "gateway/hosted.h"
#include "gateway/text_service.h"
#include "tasks/exchange.h"
#include "tasks/result_files.h"

namespace lumidra::tasks {
namespace fs = std::filesystem;

namespace {

// One first request plus five redirects. The loops compare before sending, so `made` is the number
// of requests already sent: values 0 to 5 send, and 6 stops.
constexpr int kMaxRequests = 6;

// An empty string passes, and a single byte of 128 or more, as in UTF-8 text, fails the whole
// value.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

// A header as text when it is visible ASCII and tabs, else empty.
std::string header_text(const gateway::ResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value || !visible_ascii(*value)) return "";
  return *value;
}

// Changes ASCII letters only and does not depend on the locale: "clip.MOV" becomes "clip.mov", and
// other bytes stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The whole 3xx range counts, so a 304 without a Location ends with the missing Location message
// rather than a plain status error.
bool is_redirect(int status) { return status >= 300 && status <= 399; }

// Runs once the file is already stored. When the authorisation hook is set, its refusal becomes
// the result of the download. The hook and the caller receive the same text, in which path bytes
// that are not valid UTF-8 have been replaced.
Result<std::string> finish_download(const TaskServices& services, const fs::path& stored) {
  std::string path = utf8_lossy(stored.string());
  if (services.authorize_preview) LUMIDRA_CHECK(services.authorize_preview(path));
  return path;
}

// The output directory made on the blocking pool.
lib::Async<Result<fs::path>> output_dir_async(const config::AppConfig& config, std::string_view invalid,
                                              std::string_view create_failure, bool with_cause = true) {
  // The lambda borrows the arguments, which is sound because the operation is awaited here.
  // `create_failure` is used twice: for a directory that cannot be made and for a failure of the
  // pool job itself.
  auto op = on_blocking_pool(
      [&] { return prepare_output_dir(config.output_dir, invalid, create_failure, with_cause); }, create_failure);
  co_return co_await std::move(op);
}

// The Location of a redirect resolved against the address that answered.
Result<std::string> redirect_target(const gateway::Response& response, const std::string& current) {
  auto location = response.header("Location");
  if (!location || !visible_ascii(*location)) return make_error("重定向缺少 Location 头");
  auto base = gateway::parse_url(current);
  if (!base.ok()) return make_error("重定向地址解析失败");
  auto next = gateway::parse_url(*location, &*base);
  if (!next.ok()) return make_error("重定向地址解析失败");
  return next->href();
}

// GET of a result item from the gateway with the access credential, through
// the secure download client; the send's outcome, or why nothing was sent.
lib::Async<Result<gateway::SendResult>> send_item_get(const TaskServices& services, const std::string& url,
                                                      std::uint64_t timeout_s, gateway::BodyPolicy policy) {
  auto made = gateway::secure_download_client_async(url, timeout_s, services.gateway.net);
  LUMIDRA_CO_TRY(gateway::HttpClient client, co_await std::move(made));
  // The credential is looked up only after a client for this address has been obtained, so a
  // refused address never gets as far as the token.
  auto token = gateway::stored_access_token(services.gateway.secrets);
  if (!token) co_return make_error(std::string(gateway::kMissingCredentialMessage));
  gateway::Request request = gateway::make_request("GET", url);
  gateway::add_header(request, "Authorization", "Bearer " + *token, true);
  request.body_policy = std::move(policy);
  gateway::SendResult sent = co_await client.send_async(request);
  co_return sent;
}

// One GET of a passed-in address without any credential, through a secure
// download client checked for that address.
lib::Async<Result<gateway::SendResult>> send_plain_get(const TaskServices& services, const std::string& url,
                                                       std::uint64_t timeout_s, gateway::BodyPolicy policy) {
  auto made = gateway::secure_download_client_async(url, timeout_s, services.gateway.net);
  LUMIDRA_CO_TRY(gateway::HttpClient client, co_await std::move(made));
  gateway::Request request = gateway::make_request("GET", url);
  request.body_policy = std::move(policy);
  gateway::SendResult sent = co_await client.send_async(request);
  co_return sent;
}

// Only 200 is a result; the interface reads "busy" and "failed" from these.
Status judge_item_status(int status, std::string_view unavailable) {
  if (status == 401 || status == 403) return make_error(std::string(kCredentialRefusedMessage));
  if (status == 429) return make_error(std::string(kBusyMessage));
  // Redirects and other 2xx codes such as 206 end here too, since the gateway route does not
  // follow a Location and a partial reply is no result.
  if (status != 200) return make_error(std::string(unavailable));
  return ok_status();
}

// --- images ---------------------------------------------------------------

gateway::BodyPolicy image_body(std::uint64_t limit, bool gateway_source) {
  // The policy holds copies of its two values because it is called later, once the head arrives. A
  // body with an unwanted status or a declared length above the limit is dropped unread. A body
  // without a declared length is still buffered, with the limit as its cap.
  return [limit, gateway_source](const gateway::ResponseHead& head) {
    const bool wanted = gateway_source ? head.status == 200 : head.status >= 200 && head.status <= 299;
    if (!wanted || (head.content_length && *head.content_length > limit)) return gateway::BodyPlan::discard();
    return gateway::BodyPlan::buffer(limit);
  };
}

// The image writer on the blocking pool.
lib::Async<Result<fs::path>> store_image(const std::string& body, const std::string& content_type, const fs::path& base,
                                         std::uint64_t limit) {
  auto op = on_blocking_pool([&] { return save_result_image(body, content_type, base, limit); }, "保存临时图片失败：");
  co_return co_await std::move(op);
}

lib::Async<Result<fs::path>> image_from_gateway(const TaskServices& services, const config::AppConfig& config,
                                                const std::string& url, const std::string& task_id,
                                                std::uint64_t index) {
  const Limits& limits = services.limits;
  LUMIDRA_CO_TRY(gateway::SendResult sent,
                 co_await send_item_get(services, url, limits.image_timeout_s, image_body(limits.image_bytes, true)));
  if (!sent.ok()) co_return make_error("下载任务图片失败：" + gateway::error_chain_text(sent.error()));
  const gateway::Response& response = sent.response();
  const std::string name = "lumidra_" + task_fingerprint(task_id) + "_" + std::to_string(index);
  // The status has to be judged before the body is read: for anything but 200 the policy dropped
  // the body, and the status is what explains the failure.
  LUMIDRA_CO_CHECK(judge_item_status(response.status, "原任务图片暂时无法下载，请稍后重试下载。"));
  LUMIDRA_CO_TRY(std::string body, gateway::read_body_capped(response, limits.image_bytes));
  if (!is_accepted_result_image(body)) co_return make_error("下载内容不是支持的图片，已拒绝保存。");
  // The type comes from the bytes, not from the reply's header. An extension "jpg" gives
  // "image/jpeg", "webp" would give "image/webp", and "png" or no known extension keeps
  // "image/png".
  std::string content_type = "image/png";
  if (auto ext = image_extension_of(body)) {
    if (*ext == "jpg") content_type = "image/jpeg";
    else if (*ext != "png") content_type = "image/" + std::string(*ext);
  }
  // The directory is prepared only now, so a refused or unsupported reply creates no folder.
  LUMIDRA_CO_TRY(fs::path dir, co_await output_dir_async(config, "图片输出目录无效。", "创建输出目录失败："));
  co_return co_await store_image(body, content_type, dir / name, limits.image_bytes);
}

lib::Async<Result<fs::path>> image_from_address(const TaskServices& services, const config::AppConfig& config,
                                                const std::string& url, const std::string& task_id,
                                                std::uint64_t index) {
  const Limits& limits = services.limits;
  // Unlike the gateway route, this prepares the directory first, so an unusable output folder
  // fails before any request is sent.
  LUMIDRA_CO_TRY(fs::path dir, co_await output_dir_async(config, "图片输出目录无效。", "创建输出目录失败："));
  const fs::path base = dir / ("lumidra_" + task_fingerprint(task_id) + "_" + std::to_string(index));
  std::string current = url;
  int last_status = 0;
  for (int made = 0;; ++made) {
    if (made == kMaxRequests)
      co_return make_error("下载图片重定向次数过多（>5），已停止。HTTP " + std::to_string(last_status));
    LUMIDRA_CO_TRY(gateway::SendResult sent,
                   co_await send_plain_get(services, current, limits.image_timeout_s, image_body(limits.image_bytes, false)));
    if (!sent.ok()) co_return make_error("下载图片失败：" + gateway::error_chain_text(sent.error()));
    const gateway::Response& response = sent.response();
    // Kept outside the loop body because the reply is gone by the time the redirect limit is
    // reported.
    last_status = response.status;
    if (response.status >= 200 && response.status <= 299) {
      // The policy has already dropped a body with such a declared length. Testing it here, before
      // the body is read, gives the user the size message.
      if (response.content_length && *response.content_length > limits.image_bytes)
        co_return make_error("生成图片超过 50 MB，已停止下载。");
      // May be empty when the header is absent or holds other than plain text; the image writer
      // gets it as it is.
      const std::string content_type = header_text(response, "Content-Type");
      LUMIDRA_CO_TRY(std::string body, gateway::read_body_capped(response, limits.image_bytes));
      co_return co_await store_image(body, content_type, base, limits.image_bytes);
    }
    if (!is_redirect(response.status))
      co_return make_error("下载图片失败，HTTP " + gateway::status_text(response.status));
    // From here `current` is the redirect's target, which is both the next address to request and
    // the base for the next relative Location.
    LUMIDRA_CO_TRY(current, redirect_target(response, current));
    LUMIDRA_CO_TRY(gateway::Url parsed, gateway::parse_https_url(current));
    // Each new target must be an https address and pass the download check before the loop comes
    // round to request it. A failure ends the download at this hop.
    auto check = gateway::check_download_url_async(parsed, services.gateway.net);
    LUMIDRA_CO_CHECK(co_await std::move(check));
  }
}

// --- videos ---------------------------------------------------------------

// The stream of one accepted video reply into its writer. The writer is made
// when the head is accepted, so a refused reply leaves no file at all. The
// callbacks run on a task thread and do only short file work (a folder, a new
// file, buffered writes); the final sync and rename go to the blocking pool.
struct VideoSink {
  std::function<Result<fs::path>(const gateway::ResponseHead&)> accept;  // the target, or why not
  std::uint64_t limit = 0;
  // Empty until a head has been accepted and its file opened, so an empty writer also tells
  // `finish` that there is nothing to store.
  std::optional<VideoWriter> writer;
  // Why the reply was refused or a write failed. The callbacks can only answer the client with a
  // plan or a bool, so the message waits here for `finish`.
  std::optional<std::string> failure;

  // The returned callbacks hold `this`, so the sink must neither move nor go away until the send
  // is over. The callers keep it as a local of the coroutine that awaits the send.
  gateway::BodyPolicy policy() {
    return [this](const gateway::ResponseHead& head) {
      auto target = accept(head);
      if (!target.ok()) {
        failure = target.message();
        return gateway::BodyPlan::discard();
      }
      // The opener gets both the declared length, which may be absent, and the limit, so an
      // opening failure is recorded before any of the body is taken.
      auto opened = VideoWriter::open(std::move(target).value(), head.content_length, limit);
      if (!opened.ok()) {
        failure = opened.message();
        return gateway::BodyPlan::discard();
      }
      writer.emplace(std::move(opened).value());
      return gateway::BodyPlan::stream([this](std::string_view chunk) {
        Status written = writer->write(chunk);
        if (!written.ok()) failure = written.message();
        // Returning false tells the client that the chunk was not taken; the reason stays in
        // `failure`.
        return written.ok();
      });
    };
  }

  lib::Async<Result<fs::path>> finish(const gateway::Response& response) {
    // A recorded failure goes first because it is more exact than the general read error. An
    // incomplete reply stops at the next line and never reaches the writer's final sync and
    // rename, so a cut-off video does not appear under its target name.
    if (failure) co_return make_error(*failure);
    if (!writer || response.body_state != gateway::BodyState::kComplete) co_return make_error("读取视频响应失败。");
    auto op = on_blocking_pool([this] { return writer->finish(); }, "保存视频失败。");
    co_return co_await std::move(op);
  }
};

// The match is exact, including case and parameters: "video/mp4" is accepted, but "video/mp4;
// codecs=x" is refused, as is a missing header.
Result<std::string> gateway_video_extension(const gateway::ResponseHead& head) {
  const std::string type = header_text(head, "Content-Type");
  if (type == "video/mp4") return std::string("mp4");
  if (type == "video/quicktime") return std::string("mov");
  return make_error("下载内容不是支持的视频，已拒绝保存。");
}

lib::Async<Result<fs::path>> video_from_gateway(const TaskServices& services, const config::AppConfig& config,
                                                const std::string& url, const std::string& task_id,
                                                std::uint64_t index) {
  const Limits& limits = services.limits;
  const std::string name = "lumidra_video_" + task_fingerprint(task_id) + "_" + std::to_string(index);
  VideoSink sink;
  sink.limit = limits.video_bytes;
  sink.accept = [&](const gateway::ResponseHead& head) -> Result<fs::path> {
    if (head.status != 200) return make_error("");  // judged below, after the send
    LUMIDRA_TRY(std::string ext, gateway_video_extension(head));
    // Made inside the callback, after status and type have passed, so a refused reply creates no
    // folder. It is called directly because the callback cannot await the blocking pool.
    LUMIDRA_TRY(fs::path dir, prepare_output_dir(config.output_dir, "视频输出目录无效。", "创建视频输出目录失败。", false));
    return dir / (name + "." + ext);
  };
  LUMIDRA_CO_TRY(gateway::SendResult sent,
                 co_await send_item_get(services, url, limits.gateway_video_timeout_s, sink.policy()));
  if (!sent.ok()) co_return make_error("下载原任务视频失败，请稍后重试下载。");
  const gateway::Response& response = sent.response();
  // Must come before `finish`: for a status other than 200 the sink holds only the empty message
  // set above, which would tell the user nothing.
  LUMIDRA_CO_CHECK(judge_item_status(response.status, "原任务视频暂时无法下载，请稍后重试下载。"));
  co_return co_await sink.finish(response);
}

lib::Async<Result<fs::path>> video_from_address(const TaskServices& services, const config::AppConfig& config,
                                                const std::string& url) {
  const Limits& limits = services.limits;
  LUMIDRA_CO_TRY(fs::path dir, co_await output_dir_async(config, "视频输出目录无效。", "创建输出目录失败："));
  std::string current = url;
  for (int made = 0;; ++made) {
    if (made == kMaxRequests) co_return make_error("下载视频重定向次数过多（>5），已停止。");
    // Each request gets a new sink. A redirect reply leaves a failure in its own sink, and reusing
    // that sink would make the final, good reply fail as well.
    VideoSink sink;
    sink.limit = limits.video_bytes;
    sink.accept = [&](const gateway::ResponseHead& head) -> Result<fs::path> {
      // This empty message is not shown: a status outside 2xx leaves the loop body through the
      // redirect or status branch below, before `finish` is called.
      if (head.status < 200 || head.status > 299) return make_error("");
      // Lowercased so that "Video/MP4" is accepted. Parameters may follow a "video/" type, but
      // "application/octet-stream" must stand alone to match.
      const std::string type = ascii_lower(header_text(head, "Content-Type"));
      if (type.size() < 6 || !(type.starts_with("video/") || type == "application/octet-stream"))
        return make_error("下载内容不是视频，已拒绝保存。");
      // The extension is "mp4" unless something points to QuickTime: first the type, then the last
      // path segment of the address that answered. An octet-stream reply from "/files/clip.MOV" is
      // therefore stored as "mov".
      std::string ext = "mp4";
      if (type.find("quicktime") != std::string::npos) {
        ext = "mov";
      } else if (auto answered = gateway::parse_url(current); answered.ok() && !answered->path.empty() &&
                                                             ascii_lower(answered->path.back()).ends_with(".mov")) {
        ext = "mov";
      }
      // A random name, as this route is not given the task id or index. Downloading the same
      // address twice gives two files.
      return dir / ("lumidra_video_" + new_uuid_v4_string() + "." + ext);
    };
    LUMIDRA_CO_TRY(gateway::SendResult sent,
                   co_await send_plain_get(services, current, limits.passed_video_timeout_s, sink.policy()));
    if (!sent.ok()) co_return make_error("下载视频失败：" + gateway::error_chain_text(sent.error()));
    const gateway::Response& response = sent.response();
    if (response.status >= 200 && response.status <= 299) co_return co_await sink.finish(response);
    if (!is_redirect(response.status))
      co_return make_error("下载视频失败，HTTP " + gateway::status_text(response.status));
    LUMIDRA_CO_TRY(current, redirect_target(response, current));
  }
}

}  // namespace

lib::Async<Result<std::string>> download_task_image_async(const TaskServices& services,
                                                          const config::AppConfig& config, const std::string& url,
                                                          const std::string& task_id, std::uint64_t index) {
  // Three outcomes: an error ends the download, a value selects the gateway route, and an empty
  // optional falls back to the passed-in `url`. When the gateway route is chosen, `url` is not
  // used, and a failure there does not fall back to it.
  LUMIDRA_CO_TRY(std::optional<std::string> item, build_result_item_url(config.backend_url, task_id, index, "image"));
  Result<fs::path> stored = make_error("");
  if (item)
    stored = co_await image_from_gateway(services, config, *item, task_id, index);
  else
    stored = co_await image_from_address(services, config, url, task_id, index);
  LUMIDRA_CO_TRY(fs::path path, std::move(stored));
  co_return finish_download(services, path);
}

lib::Async<Result<std::string>> download_task_video_async(const TaskServices& services,
                                                          const config::AppConfig& config, const std::string& url,
                                                          const std::string& task_id, std::uint64_t index) {
  LUMIDRA_CO_TRY(std::optional<std::string> item, build_result_item_url(config.backend_url, task_id, index, "video"));
  // Only a starting value; one of the two branches replaces it. The address route takes neither
  // the task id nor the index, because its file name does not depend on them.
  Result<fs::path> stored = make_error("");
  if (item)
    stored = co_await video_from_gateway(services, config, *item, task_id, index);
  else
    stored = co_await video_from_address(services, config, url);
  LUMIDRA_CO_TRY(fs::path path, std::move(stored));
  co_return finish_download(services, path);
}

// The blocking form for callers outside a coroutine. The references passed in are used until the
// download ends, which is when this returns.
Result<std::string> download_task_image(const TaskServices& services, const config::AppConfig& config,
                                        const std::string& url, const std::string& task_id, std::uint64_t index) {
  return lib::run_here(download_task_image_async(services, config, url, task_id, index));
}

Result<std::string> download_task_video(const TaskServices& services, const config::AppConfig& config,
                                        const std::string& url, const std::string& task_id, std::uint64_t index) {
  return lib::run_here(download_task_video_async(services, config, url, task_id, index));
}

}  // namespace lumidra::tasks
