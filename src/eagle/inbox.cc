/*
 * Moves one batch at a time through the inbox. consume_inbox_batch claims a file, checks it, and
 * walks its paths by index, taking each result from the saved checkpoint or from
 * import_inbox_asset. acknowledge_inbox_batch later deletes the claimed file or sets it aside, and
 * until then the same batch is handed out again. Both work under inbox_lock and find the progress
 * file by swapping the claimed name's last extension for "state". A batch that cannot be
 * understood is quarantined, so that it does not block the ones behind it.
 */
#include "eagle/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/file_names.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/data_dir.h"
#include "json/value.h"

namespace lumidra::eagle {
namespace {

namespace fs = std::filesystem;
using workspace::ReferenceAsset;

// Marks a claimed batch. It still ends in ".json", so list_candidates finds an interrupted batch
// again, while the ".processing.state" file beside it is not listed.
constexpr std::string_view kClaimedSuffix = ".processing.json";

bool ends_with(const fs::path& p, std::string_view suffix) { return p.string().ends_with(suffix); }

// Replaces the last extension only: "B.processing.json" with "state" gives "B.processing.state",
// and that with "state.tmp" gives "B.processing.state.tmp".
fs::path with_extension(fs::path p, std::string_view ext) { return p.replace_extension(ext); }

// "{file name}：{message}".
std::string warning_text(const std::string& path, std::string_view message) {
  return utf8_lossy(fs::path(path).filename().string()) + "：" + std::string(message);
}

// Digits only, so signs and spaces are refused, and a number too large for size_t yields nullopt
// through from_chars. Leading zeros pass: "07" and "7" both give 7.
std::optional<std::size_t> decimal_index(std::string_view key) {
  std::size_t v = 0;
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || p != key.data() + key.size()) return std::nullopt;
  return v;
}

// The checkpoint as it lies on disk, where JSON object keys are text. read_checkpoint turns them
// into numeric indexes.
struct StoredCheckpoint {
  std::map<std::string, ReferenceAsset> assets;
  std::map<std::string, std::string> warnings;
};

const json::Table<StoredCheckpoint>& json_table(const StoredCheckpoint*) {
  static const json::Table<StoredCheckpoint> table("Checkpoint", {
      json::field<&StoredCheckpoint::assets>("assets").required(),
      json::field<&StoredCheckpoint::warnings>("warnings").required(),
  });
  return table;
}

// stat rather than lstat: a link to a regular file counts, a dangling link does not.
bool is_regular_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Ends a consume step by quarantining the batch with one message.
Error quarantine_with(const fs::path& batch, std::string message) {
  // If the batch could not be moved, that error replaces the message, because the batch is then
  // still in the inbox and will be claimed again.
  if (Status q = quarantine_inbox_batch(batch, {message}); !q.ok()) return std::move(q).error();
  return make_error(std::move(message));
}

Status remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return make_error(last_system_error_text());
  sync_folder_of(p);
  return {};
}

}  // namespace

const json::Table<InboxPayload>& json_table(const InboxPayload*) {
  static const json::Table<InboxPayload> table("InboxPayload", {json::field<&InboxPayload::paths>("paths")});
  return table;
}

const json::Table<InboxBatch>& json_table(const InboxBatch*) {
  static const json::Table<InboxBatch> table("InboxBatch", {
      json::field<&InboxBatch::batch_id>("batchId"),
      json::field<&InboxBatch::assets>("assets"),
      json::field<&InboxBatch::warnings>("warnings"),
  });
  return table;
}

// One static instance shared by consuming and acknowledging, so neither moves a batch's files
// while the other is at work on them.
NamedMutex& inbox_lock() {
  static NamedMutex lock("Eagle 接收器状态异常");
  return lock;
}

fs::path inbox_dir() { return config::resolve_data_dir() / "eagle-inbox"; }
fs::path inbox_queue_file() { return config::resolve_data_dir() / "eagle-inbox.json"; }

bool is_valid_batch_id(std::string_view id) {
  auto uuid = Uuid::parse(id);
  // Comparing the text form with the input refuses other spellings the parser may accept, such as
  // upper case. acknowledge_inbox_batch builds a file name from the id, so one batch must have
  // exactly one spelling.
  return uuid && uuid->version() == 4 && uuid->to_string() == id;
}

Result<InboxPayload> read_inbox_payload(std::string_view bytes) { return json::read_bytes<InboxPayload>(bytes); }

// One bad key fails the whole checkpoint instead of being skipped, since a dropped entry would
// look like an image not yet handled. If two keys name the same index, the later in text order
// wins: "07" is read first, then "7" overwrites it.
Result<Checkpoint> read_checkpoint(std::string_view bytes) {
  LUMIDRA_TRY(StoredCheckpoint stored, json::read_bytes<StoredCheckpoint>(bytes));
  Checkpoint out;
  for (auto& [key, asset] : stored.assets) {
    auto i = decimal_index(key);
    if (!i) return make_error("invalid index `" + key + "`");
    out.assets[*i] = std::move(asset);
  }
  for (auto& [key, warning] : stored.warnings) {
    auto i = decimal_index(key);
    if (!i) return make_error("invalid index `" + key + "`");
    out.warnings[*i] = std::move(warning);
  }
  return out;
}

// Built by hand because the maps have numeric keys: 2 comes before 10 here, where text keys would
// put "10" first. The member names must match the StoredCheckpoint table. An asset at 0 and a
// warning at 2 give {"assets":{"0":{...}},"warnings":{"2":"..."}}.
std::string write_checkpoint(const Checkpoint& checkpoint) {
  std::string out = R"({"assets":{)";
  bool first = true;
  for (const auto& [i, asset] : checkpoint.assets) {
    out += (first ? "\"" : ",\"") + std::to_string(i) + "\":" + json::write(asset);
    first = false;
  }
  out += R"(},"warnings":{)";
  first = true;
  for (const auto& [i, warning] : checkpoint.warnings) {
    out += (first ? "\"" : ",\"") + std::to_string(i) + "\":" + json::write(warning);
    first = false;
  }
  return out + "}}";
}

bool inbox_entry_less(const fs::path& a, const fs::path& b) {
  bool ca = ends_with(a, kClaimedSuffix), cb = ends_with(b, kClaimedSuffix);
  // "b.processing.json" sorts before "a.json", so a batch already begun is finished before a new
  // one is claimed.
  if (ca != cb) return ca;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// The new state is written beside the old one, synced and closed, and only then renamed over it.
// Renaming before the sync could leave the final name on incomplete content after a power loss. A
// temporary file left by an earlier try is truncated and reused.
Status save_inbox_checkpoint(const fs::path& progress, const Checkpoint& checkpoint) {
  fs::path temp = with_extension(progress, "state.tmp");
  auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd.ok()) return make_error("保存 Eagle 接收进度失败：" + fd.message());
  Status written = write_fd_all(fd->get(), write_checkpoint(checkpoint));
  if (written.ok() && ::fsync(fd->get()) != 0) written = make_error(last_system_error_text());
  if (!written.ok()) return make_error("同步 Eagle 接收进度失败：" + written.message());
  if (int err = fd->close(); err != 0) return make_error("同步 Eagle 接收进度失败：" + system_error_text(err));
  if (Status moved = rename_into_place(temp, progress); !moved.ok())
    return make_error("更新 Eagle 接收进度失败：" + moved.message());
  return {};
}

// The batch moves first: once it is in "failed" it is no longer a candidate, even if a later step
// stops. The progress file follows under the matching name, and "B.processing.errors.txt" receives
// the messages, one per line. That record is best effort, so failing to write it does not turn a
// completed move into an error.
Status quarantine_inbox_batch(const fs::path& batch, const std::vector<std::string>& messages) {
  if (!batch.has_parent_path()) return make_error("Eagle 批次路径无效");
  fs::path failed = batch.parent_path() / "failed";
  if (Status made = create_private_directories(failed); !made.ok())
    return make_error("创建 Eagle 失败记录失败：" + made.message());
  if (!batch.has_filename()) return make_error("Eagle 批次名称无效");
  fs::path moved = failed / batch.filename();
  if (::rename(batch.c_str(), moved.c_str()) != 0)
    return make_error("隔离 Eagle 失败批次失败：" + last_system_error_text());
  sync_folder_of(moved);
  fs::path progress = with_extension(batch, "state");
  if (query_presence(progress).presence == Presence::present) {
    fs::path moved_progress = with_extension(moved, "state");
    if (::rename(progress.c_str(), moved_progress.c_str()) != 0)
      return make_error("隔离 Eagle 接收进度失败：" + last_system_error_text());
  }
  std::string record;
  for (std::size_t i = 0; i < messages.size(); ++i) record += (i ? "\n" : "") + messages[i];
  if (auto fd = open_fd(with_extension(moved, "errors.txt"), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
      fd.ok()) {
    (void)write_fd_all(fd->get(), record);
    (void)::fsync(fd->get());
  }
  sync_folder_of(moved);
  return {};
}

namespace {

// The next candidate batch files, sorted.
Result<std::vector<fs::path>> list_candidates(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return make_error("读取 Eagle 批次失败：" + system_error_text(ec.value()));
  std::vector<fs::path> out;
  // Not recursive, so batches in "failed" stay out. An error part way through ends the walk, and
  // the entries found so far are still used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.extension() == ".json" && is_regular_following_links(p)) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), inbox_entry_less);
  return out;
}

// Returns the claimed file, or an empty path when nothing waits. A file that already carries the
// suffix comes from an earlier run or is not yet acknowledged, and is returned without a rename.
// The single queue file is looked at only when the folder holds no candidate.
Result<fs::path> claim_next(const fs::path& dir) {
  LUMIDRA_TRY(std::vector<fs::path> candidates, list_candidates(dir));
  if (!candidates.empty()) {
    const fs::path& first = candidates.front();
    if (ends_with(first, kClaimedSuffix)) return first;
    // A name too long to take the suffix would never be claimed, and would
    // hold back every batch after it: cut, it is claimed and set aside.
    fs::path claimed = dir / fit_file_name("", first.stem().string(), kClaimedSuffix);
    if (::rename(first.c_str(), claimed.c_str()) != 0)
      return make_error("领取 Eagle 批次失败：" + last_system_error_text());
    sync_folder_of(claimed);
    return claimed;
  }
  const fs::path queue = inbox_queue_file();
  if (query_presence(queue).presence == Presence::absent) return fs::path();
  // The queue file's name carries no id, so the batch gets a fresh one here. It stays in the file
  // name, which lets a retry derive the same asset ids.
  fs::path claimed = dir / (new_uuid_v4_string() + std::string(kClaimedSuffix));
  if (::rename(queue.c_str(), claimed.c_str()) != 0)
    return make_error("领取 Eagle 收件队列失败：" + last_system_error_text());
  sync_folder_of(claimed);
  sync_folder_of(queue);
  return claimed;
}

// Strips every occurrence of the suffix, and ends because each pass shortens the name.
// "foo.processing.json" gives "foo", which then fails the id check and is quarantined.
std::string batch_id_of(const fs::path& claimed) {
  std::string name = claimed.filename().string();
  for (std::size_t at; (at = name.find(kClaimedSuffix)) != std::string::npos;) name.erase(at, kClaimedSuffix.size());
  return name;
}

}  // namespace

Result<InboxBatch> consume_inbox_batch(const InboxMedia& media) {
  LUMIDRA_TRY(auto guard, inbox_lock().lock());
  const fs::path dir = inbox_dir();
  if (Status made = create_private_directories(dir); !made.ok())
    return make_error("创建 Eagle 收件目录失败：" + made.message());
  LUMIDRA_TRY(fs::path batch, claim_next(dir));
  if (batch.empty()) return InboxBatch{};

  std::string id = batch_id_of(batch);
  if (!is_valid_batch_id(id)) return quarantine_with(batch, "Eagle 批次编号无效，已隔离；请重新发送。");
  auto opened = open_regular_file(batch, AtName::follow_link);
  if (!opened.ok()) return quarantine_with(batch, "读取 Eagle 批次失败，已隔离：" + opened.message());
  // One byte past the limit is enough to tell a full batch from an oversized one: 262144 bytes are
  // parsed, 262145 are refused.
  auto bytes = read_up_to(opened->fd.get(), kMaxInboxBatchBytes + 1);
  if (!bytes.ok()) return quarantine_with(batch, "读取 Eagle 批次失败，已隔离：" + bytes.message());
  opened->fd.reset();
  auto payload = bytes->size() > kMaxInboxBatchBytes ? Result<InboxPayload>(make_error("too large"))
                                                      : read_inbox_payload(*bytes);
  if (!payload.ok()) return quarantine_with(batch, "Eagle 收件队列格式无效，已隔离；请重新发送。");
  // Checked before the first import, so a batch of 13 stores nothing, while 12 pass.
  if (payload->paths.size() > kMaxInboxPaths)
    return quarantine_with(batch, "Eagle 单次最多发送 12 张参考图，超限批次已隔离。");

  const fs::path progress = with_extension(batch, "state");
  Checkpoint checkpoint;
  // Anything but a certain absence is read, so progress that exists but cannot be read leads to
  // quarantine instead of a silent start from the beginning.
  if (query_presence(progress).presence != Presence::absent) {
    auto stored = read_whole_file(progress);
    if (!stored.ok()) return quarantine_with(batch, "Eagle 接收进度无效，已隔离：" + stored.message());
    auto parsed = read_checkpoint(*stored);
    if (!parsed.ok()) return quarantine_with(batch, "Eagle 接收进度无效，已隔离：" + parsed.message());
    checkpoint = std::move(parsed).value();
  }

  const fs::path assets_dir = config::resolve_data_dir() / "assets";
  InboxBatch out;
  out.batch_id = id;
  for (std::size_t i = 0; i < payload->paths.size(); ++i) {
    // A saved asset is reused only if its id belongs to this batch and index and its file still
    // stands below the assets folder. Otherwise the image is imported again, unless a warning is
    // saved for it.
    if (auto a = checkpoint.assets.find(i); a != checkpoint.assets.end() && a->second.id == inbox_asset_id(id, i) &&
                                            path_is_below(fs::path(a->second.local_path), assets_dir) &&
                                            is_regular_following_links(a->second.local_path)) {
      out.assets.push_back(a->second);
      continue;
    }
    // A failed image is not retried within the batch; its first warning is repeated on each later
    // consume.
    if (auto w = checkpoint.warnings.find(i); w != checkpoint.warnings.end()) {
      out.warnings.push_back(w->second);
      continue;
    }
    const std::string& path = payload->paths[i];
    auto imported = import_inbox_asset(path, id, i, media);
    if (imported.ok()) {
      checkpoint.assets[i] = *imported;
      out.assets.push_back(std::move(imported).value());
    } else {
      std::string warning = warning_text(path, imported.message());
      checkpoint.warnings[i] = warning;
      out.warnings.push_back(std::move(warning));
    }
    // Saved after each new result, not once at the end. If a run stops between the import and this
    // save, the next one finds the stored file under the same name and import_inbox_asset accepts
    // it.
    LUMIDRA_CHECK(save_inbox_checkpoint(progress, checkpoint));
  }
  return out;
}

Status acknowledge_inbox_batch(std::string_view batch_id) {
  if (!is_valid_batch_id(batch_id)) return make_error("Eagle 批次编号无效");
  LUMIDRA_TRY(auto guard, inbox_lock().lock());
  const fs::path claimed = inbox_dir() / (std::string(batch_id) + std::string(kClaimedSuffix));
  // A missing claimed file counts as already acknowledged, so repeating the call succeeds.
  if (query_presence(claimed).presence == Presence::absent) return {};
  const fs::path progress = with_extension(claimed, "state");
  bool has_progress = query_presence(progress).presence != Presence::absent;
  if (has_progress) {
    LUMIDRA_TRY(std::string stored, read_whole_file(progress));
    LUMIDRA_TRY(Checkpoint checkpoint, read_checkpoint(stored));
    // One warning is enough to keep the batch in "failed" with its messages, even if its other
    // images were imported.
    if (!checkpoint.warnings.empty()) {
      std::vector<std::string> messages;
      for (auto& [i, w] : checkpoint.warnings) messages.push_back(w);
      return quarantine_inbox_batch(claimed, messages);
    }
  }
  // The batch goes before its progress. In the other order, a stop in between would leave a batch
  // whose progress is forgotten, and it would be handed out again.
  if (Status removed = remove_file(claimed); !removed.ok())
    return make_error("确认 Eagle 批次失败：" + removed.message());
  if (has_progress) LUMIDRA_CHECK(remove_file(progress));
  return {};
}

// Consumes and acknowledges in one call, one after the other because each takes the lock itself.
// With two images imported and one failed, the two are returned and the warning remains in the
// quarantine record. It is an error only when there are warnings and no asset; an empty inbox
// gives an empty list.
Result<std::vector<ReferenceAsset>> consume_eagle_inbox(const InboxMedia& media) {
  LUMIDRA_TRY(InboxBatch batch, consume_inbox_batch(media));
  if (batch.batch_id) LUMIDRA_CHECK(acknowledge_inbox_batch(*batch.batch_id));
  if (!batch.assets.empty() || batch.warnings.empty()) return std::move(batch.assets);
  std::string joined;
  for (std::size_t i = 0; i < batch.warnings.size(); ++i) joined += (i ? "；" : "") + batch.warnings[i];
  return make_error(std::move(joined));
}

// Leaves the batch claimed: the caller has to acknowledge it by its batchId, or the next consume
// returns it again.
Result<InboxBatch> consume_eagle_inbox_detailed(const InboxMedia& media) { return consume_inbox_batch(media); }

}  // namespace lumidra::eagle
