/*
 * Reads a local reference file under path and size checks, then uploads its raw bytes in one POST
 * whose query string carries the model, media type and file name. reference_upload_limit supplies
 * a byte cap per media type, and read_reference_file takes such a cap and returns the name and
 * bytes together. That pair is handed to the send by value, which checks the reply before
 * returning it.
 */
#include "tasks/upload.h"

#include <cerrno>
#include <filesystem>

#include "common/io.h"
#include "common/whitespace.h"
#include "config/data_dir.h"
#include "config/media_roots.h"
#include "gateway/host_check.h"
#include "gateway/hosted.h"
#include "tasks/messages.h"

namespace lumidra::tasks {
namespace fs = std::filesystem;

namespace {

// The figures restate the caps in reference_upload_limit, 50 × 1048576 = 52428800 and 30 × 1048576
// = 31457280, so both places must change together.
std::string size_message(std::string_view media_type) {
  return std::string("参考文件必须为不超过 ") + (media_type == "video" ? "50" : "30") + " MB 的非空文件。";
}

// Appends in HTML form encoding: "a b/é" in UTF-8 becomes "a+b%2F%C3%A9". The unsigned char
// matters, since a negative char would index kHex out of range for bytes from 0x80 up.
void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

Result<std::uint64_t> reference_upload_limit(std::string_view media_type) {
  if (media_type == "video") return std::uint64_t{52428800};
  if (media_type == "image" || media_type == "audio") return std::uint64_t{31457280};
  return make_error("不支持的参考文件类型。");
}

// The model is trimmed but the file name is kept as it is; "my cat.png" ends the address as
// "filename=my+cat.png".
std::string media_upload_url(std::string_view base, std::string_view model, std::string_view media_type,
                             std::string_view filename) {
  std::string url = gateway::endpoint_url(base, "/v1/media/upload");
  url += "?model=";
  form_encode(url, trim(model));
  url += "&type=";
  form_encode(url, media_type);
  url += "&filename=";
  form_encode(url, filename);
  return url;
}

Result<ReferenceFile> read_reference_file(const std::string& path, std::string_view media_type, std::uint64_t limit) {
  // Only media the system put in place may leave the machine: the path must
  // be safe and lie under a managed root.
  LUMIDRA_CHECK(config::ensure_safe_path(fs::path(path)));
  // Asked before the managed-media check so that a missing file gets the system's own not-found
  // text.
  if (query_presence(fs::path(path)).presence == Presence::absent)
    return make_error("读取参考文件失败：" + system_error_text(ENOENT));
  auto managed = config::validate_managed_media(fs::path(path), config::managed_media_roots(), limit);
  if (!managed.ok()) {
    // Matched by exact wording to swap in the message with this type's size; any other text passes
    // through unchanged.
    if (managed.message() == "素材为空、不是文件或超过大小上限。") return make_error(size_message(media_type));
    return make_error(managed.message());
  }
  const fs::path real = std::move(managed).value();
  std::string name = real.filename().string();
  if (name.empty()) return make_error("参考文件名无效。");
  auto file = open_for_reading(real, AtName::refuse_link);
  // The validated path is opened without following a link, and kind and size are tested again on
  // the open file, because the name may have come to mean something else since validation.
  if (!file.ok()) return make_error("读取参考文件失败：" + file.message());
  if (!file->regular() || file->size() < 1 || file->size() > limit) return make_error(size_message(media_type));
  const std::string too_large = size_message(media_type);
  // The cap applies again while reading, as the file can grow after the size test. The message
  // passed in doubles as a marker that tells an oversized file from a read error, which gets a
  // prefix.
  auto bytes = read_fd_to_end(file->fd.get(), limit, too_large);
  if (!bytes.ok()) {
    if (bytes.message() == too_large) return make_error(too_large);
    return make_error("读取参考文件失败：" + bytes.message());
  }
  // The file may also have been cut to nothing since its size was taken.
  if (bytes->empty()) return make_error(size_message(media_type));
  return ReferenceFile{std::move(name), std::move(bytes).value()};
}

// media_type is compared after the network wait, so the text behind the view must live until the
// operation completes, as must services and config.
lib::Async<Result<MediaUploadResponse>> send_reference_upload_async(const TaskServices& services,
                                                                    const config::AppConfig& config,
                                                                    std::string_view model, std::string_view media_type,
                                                                    ReferenceFile file) {
  auto token = gateway::stored_access_token(services.gateway.secrets);
  if (!token) co_return make_error(std::string(gateway::kMissingCredentialMessage));
  const std::string url = media_upload_url(config.backend_url, model, media_type, file.name);
  LUMIDRA_CO_TRY(gateway::HttpClient client,
                 gateway::build_http_client(services.limits.upload_timeout_s, services.gateway.net));
  gateway::Request request = gateway::make_request("POST", url);
  gateway::add_header(request, "Authorization", "Bearer " + *token, true);
  gateway::add_header(request, "Content-Type", "application/octet-stream");
  // Moved, so a file of up to 50 MB is not held twice.
  request.body = std::move(file.bytes);
  gateway::SendResult sent = co_await client.send_async(request);
  if (!sent.ok()) co_return make_error("上传参考文件失败：" + gateway::error_chain_text(sent.error()));
  LUMIDRA_CO_TRY(MediaUploadResponse reply, read_success<MediaUploadResponse>(sent.response(), "上传参考文件",
                                                                             RetryAfter::kHidden, "解析上传响应失败："));
  // A reply that decoded well is still refused unless it names an asset, repeats the media type
  // sent and reports a size other than zero.
  if (reply.asset_id.empty() || reply.type != media_type || reply.size == 0)
    co_return make_error("上传响应无有效资产标识。");
  co_return reply;
}

Result<MediaUploadResponse> send_reference_upload(const TaskServices& services, const config::AppConfig& config,
                                                  std::string_view model, std::string_view media_type,
                                                  ReferenceFile file) {
  return lib::run_here(send_reference_upload_async(services, config, model, media_type, std::move(file)));
}

}  // namespace lumidra::tasks
