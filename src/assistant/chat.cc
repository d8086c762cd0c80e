/*
 * Prepares what a chat turn sends and judges what comes back. On the way out the payload is
 * checked, local images are validated, decoded and re-encoded as JPEG data URLs, and the list is
 * added to the payload. On the way back the content type tells an event stream from a single
 * object, and error bodies are turned into a message.
 */
#include "assistant/chat.h"

#include <algorithm>

#include "assistant/reply_stream.h"
#include "common/io.h"
#include "config/media_roots.h"
#include "gateway/text_service.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "media/data_url.h"

namespace lumidra::assistant {
namespace {

// The bytes of a managed file through its checked canonical path, on a
// descriptor that is itself checked (a swapped-in FIFO cannot block it).
Result<std::string> read_checked(const std::filesystem::path& path, std::uint64_t cap) {
  LUMIDRA_TRY(OpenedFile file, open_regular_file(path));
  return read_fd_to_end(file.fd.get(), static_cast<std::size_t>(cap), "素材为空、不是文件或超过大小上限。");
}

}  // namespace

// The size test is strict, so an image 1024 wide and 700 high keeps its size, while one 1025 wide
// is scaled down.
Result<std::string> chat_reference_jpeg(const imaging::Image& image) {
  imaging::Image rgb = imaging::to_rgb8(image);
  if (std::max(image.width, image.height) > kChatImageLongestSide)
    rgb = imaging::resize(rgb, imaging::fit_into_square({image.width, image.height}, kChatImageLongestSide),
                          imaging::Filter::kTriangle);
  return imaging::encode_jpeg(rgb, 85);
}

Status check_chat_payload(const json::Value& payload) {
  LUMIDRA_CHECK(gateway::check_payload_size(payload));
  // with_reference_images fills this key itself, so a caller cannot use it to get around the
  // managed-media checks.
  if (payload.find("referenceImages")) return make_error("参考图必须通过已导入的本地素材传入。");
  return ok_status();
}

Result<std::vector<std::string>> prepare_assistant_images(const std::vector<std::string>& paths,
                                                          const std::vector<std::filesystem::path>& roots,
                                                          const ReferenceJpeg& encode) {
  std::vector<std::string> images;
  // Refused before any file is opened.
  if (paths.size() > kMaxChatImages) return make_error("智能助手最多接受 6 张参考图。");
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    // The read below uses the canonical path that was validated, not the path as given.
    LUMIDRA_TRY(std::filesystem::path canonical, config::validate_managed_media(path, roots, kMaxChatImageFileBytes));
    LUMIDRA_TRY(std::string bytes, read_checked(canonical, kMaxChatImageFileBytes));
    std::string jpeg;
    {
      // One decoded image at a time: each is freed before the next is read.
      LUMIDRA_TRY(imaging::Image image, imaging::decode_image_bounded(std::string_view(bytes)));
      // Frees the file's bytes before encoding, so they are not held beside the decoded image and
      // its JPEG.
      bytes = std::string();
      LUMIDRA_TRY(jpeg, encode(image));
    }
    // Counts JPEG bytes, not the longer base64 text. Three images of 3 MiB each fail at the third,
    // with 9 MiB; a sum of exactly 8 MiB passes.
    total += jpeg.size();
    if (total > kMaxChatJpegBytes) return make_error("参考图总大小超过 8 MiB。");
    images.push_back(media::jpeg_data_url(jpeg));
  }
  return images;
}

json::Value with_reference_images(json::Value payload, const std::vector<std::string>& images) {
  // With no images the key is left out, not sent as an empty list.
  if (images.empty()) return payload;
  json::Value list = json::Value::array();
  for (const auto& image : images) list.push_back(std::string_view(image));
  payload.set("referenceImages", std::move(list));
  return payload;
}

// "text/event-stream; charset=utf-8" passes; "Text/Event-Stream" does not, nor does a value with
// any control or non-ASCII byte.
bool is_event_stream_type(std::string_view content_type) {
  for (unsigned char c : content_type)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return content_type.find("text/event-stream") != std::string_view::npos;
}

Result<json::Value> read_single_reply(std::string_view body) {
  auto parsed = json::parse_bytes(body);
  if (!parsed.ok()) return make_error(std::string(kChatLabel) + "响应解析失败。");
  // Used only as a check: its result is dropped and the caller gets the whole parsed object.
  LUMIDRA_CHECK(assistant_final_reply(*parsed));
  return std::move(parsed).value();
}

std::string chat_status_message(std::string_view error_body) {
  auto parsed = json::parse_bytes(error_body);
  return assistant_error_event(parsed.ok() ? *parsed : json::Value());
}

}  // namespace lumidra::assistant
