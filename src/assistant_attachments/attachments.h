#pragma once
// The assistant's per-turn attachments: images copied into a turn folder
// under the managed "assets" folder (what assistant_chat may then send), the
// text of attached documents read within a purpose's limits, and the removal
// of turn folders.
//
// Layout: <data dir>/assets/assistant-attachments/<turn id>/<uuid>.<ext>,
// turn ids canonical UUIDs, turn folders holding regular files only (the
// copies and, while one is written, its temporary file). No index: the
// start-up sweep removes folders whose newest file is a day old.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"

namespace lumidra::assistant_attachments {

inline constexpr std::size_t kMaxAttachmentsPerTurn = 10;
inline constexpr std::uint64_t kMaxImageBytes = 20'971'520;

struct AttachmentImageItem {
  std::string path;  // the copy's canonical path; empty when it failed
  std::string name;  // the last component of the given path
  std::string status;  // "ready" or "error"
  std::string reason;
};
const json::Table<AttachmentImageItem>& json_table(const AttachmentImageItem*);

struct AttachmentText {
  std::string path;  // as given
  std::string name;
  std::string text;
  bool truncated = false;
  std::string status;  // "ready", "partial", "unsupported" or "error"
  std::string reason;
};
const json::Table<AttachmentText>& json_table(const AttachmentText*);

struct ReadPurpose {
  std::string_view name;
  std::uint64_t max_file_bytes;
  std::size_t max_chars;
};
inline constexpr ReadPurpose kAssistantPurpose{"assistant", 2'097'152, 24'000};
inline constexpr ReadPurpose kSkillPurpose{"skill", 100'000, 100'000};

// <data dir>/assets/assistant-attachments; creates nothing.
std::filesystem::path assistant_attachments_dir();

// attachments/turn_id, after the id is checked ("附件轮次编号无效。",
// "附件轮次编号必须使用规范 UUID。"), the path checks passed and, when the folder
// exists, its real path found inside the attachments folder ("附件目录越界。").
Result<std::filesystem::path> attachment_turn_dir(const std::filesystem::path& attachments, std::string_view turn_id);

// Removes the turn folder with everything in it; a missing folder is removed already.
Status remove_attachment_turn_dir(const std::filesystem::path& attachments, std::string_view turn_id);

// The file's bytes, at most `limit`: checked on the descriptor opened without
// following a link or blocking (a regular file of at most `limit` bytes, else
// "文件超过大小上限（{limit} 字节）或不是普通文件。"), and "文件在读取期间超过大小上限。" when
// it grows while read.
Result<std::string> read_attachment_bounded(const std::filesystem::path& path, std::uint64_t limit);

// One item per path (1 to 10 paths, else "每轮最多添加 10 个附件。" for the call).
Result<std::vector<AttachmentImageItem>> copy_attachment_images(const std::filesystem::path& attachments,
                                                                std::string_view turn_id,
                                                                const std::vector<std::string>& paths);

// Never fails: every outcome is a status and a reason.
AttachmentText read_attachment_text(const std::string& path, std::string_view purpose);

}  // namespace lumidra::assistant_attachments
