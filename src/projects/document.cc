/*
 * Reads, checks, caches and writes the project document, and turns a canvas into text with several
 * threads. A load resolves the project's real folder, reads the file or a backup, and validates
 * the result for the requested id; the head path does the same but drops the canvas and keeps the
 * rest in a process-wide cache, which is also fed by writes and by seeding. Saves hand finished
 * text or a started temporary file to the library's file layer. CanvasText may finish its pieces
 * out of order but hands them out in order.
 */
#include "projects/document.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/spare_threads.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "common/whitespace.h"
#include "projects/file_cache.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using json::field;

const json::Table<ProjectDocument>& json_table(const ProjectDocument*) {
  // The canvas has to stay the last member: document_prefix cuts a fixed five bytes off the end to
  // get the text just before the canvas value.
  static const json::Table<ProjectDocument> table("ProjectDocument", {
      field<&ProjectDocument::schema_version>("schemaVersion").required(),
      field<&ProjectDocument::id>("id").required(),
      field<&ProjectDocument::name>("name").required(),
      field<&ProjectDocument::created_at>("createdAt").required(),
      field<&ProjectDocument::updated_at>("updatedAt").required(),
      field<&ProjectDocument::revision>("revision").required(),
      field<&ProjectDocument::canvas>("canvas").required(),
  });
  return table;
}

std::string write_project_document(const ProjectDocument& doc) { return json::write(doc); }

Result<std::string> validate_project_name(std::string_view text) {
  std::string_view name = trim(text);
  if (name.empty()) return make_error("项目名称不能为空。");
  if (utf8_char_count(name) > 80) return make_error("项目名称不能超过 80 个字符。");
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t len = 1;
    long cp = decode_utf8_at(name, pos, len);
    // 0x7F to 0x9F are DEL and the C1 controls. The C1 ones take two bytes in UTF-8, so the name
    // is decoded instead of scanned byte by byte.
    if ((cp >= 0 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F)) return make_error("项目名称不能包含控制字符。");
    pos += len;
  }
  return std::string(name);
}

Status validate_project_time(std::string_view text) {
  if (!is_rfc3339(text)) return make_error("项目时间格式无效。");
  return ok_status();
}

namespace {

// The writer cannot fail on a parsed value, so only the size is left.
Status check_canvas(const json::Value& canvas, std::uint64_t compact_size) {
  if (!canvas.is_object()) return make_error("项目画布必须是 JSON 对象。");
  if (compact_size > kCanvasCap) return make_error("项目画布超过 8 MiB 安全上限。");
  return ok_status();
}

// The compact size of the canvas inside a document of `compact_size`: the
// document less its other members (written with a null canvas).
std::uint64_t canvas_size_within(const ProjectDocument& doc, std::uint64_t compact_size) {
  ProjectDocument envelope{doc.schema_version, doc.id, doc.name, doc.created_at, doc.updated_at, doc.revision, {}};
  // The null canvas leaves four bytes to take off. With a document of 1000 bytes and an envelope
  // of 154, the canvas is 1000 - (154 - 4) = 850. `compact_size` must be measured on this same
  // document, or the unsigned subtraction can wrap.
  return compact_size - (write_project_document(envelope).size() - 4);  // "null"
}

}  // namespace

Status validate_project_canvas(const json::Value& canvas) { return CanvasText(canvas).checked(); }

Status validate_project_head(const ProjectDocument& doc, std::string_view expected_id) {
  if (doc.schema_version != 1) return make_error("项目数据版本不受支持。");
  LUMIDRA_TRY(std::string id, parse_project_id(doc.id));
  if (id != expected_id) return make_error("项目文件 ID 与目录不一致。");
  LUMIDRA_TRY(std::string name, validate_project_name(doc.name));
  if (name != doc.name) return make_error("项目名称格式无效。");
  if (doc.revision == 0) return make_error("项目版本号无效。");
  LUMIDRA_CHECK(validate_project_time(doc.created_at));
  return validate_project_time(doc.updated_at);
}

Status validate_project_document(const ProjectDocument& doc, std::string_view expected_id,
                                 std::optional<std::uint64_t> compact_size) {
  LUMIDRA_CHECK(validate_project_head(doc, expected_id));
  if (!compact_size) return validate_project_canvas(doc.canvas);
  return check_canvas(doc.canvas, canvas_size_within(doc, *compact_size));
}

Result<std::optional<ReadDocument>> read_project_document(const fs::path& path, std::string_view label) {
  // The guarded read of config::read_json_guarded, keeping the measured size.
  std::optional<ReadDocument> found;
  GuardedReadOutcome outcome = read_guarded_candidates_from(
      path, kProjectFileCap, [&](std::string_view bytes, std::size_t index, const struct stat& info) {
    Result<ProjectDocument> parsed = config::JsonCodec<ProjectDocument>::parse(bytes);
    // Returning false passes over this candidate and lets the next one be tried; a document that
    // parses but whose compact form is over the cap is passed over in the same way.
    if (!parsed.ok()) return false;
    std::uint64_t size = write_project_document(*parsed).size();
    if (size > kProjectJsonCap) return false;
    found.emplace(ReadDocument{std::move(parsed).value(), size, std::nullopt});
    // Index 0 is the file itself. A backup's fingerprint must not be kept, since a later save
    // would take it as proof about the main file.
    if (index == 0) found->file = fingerprint_of(info);
    return true;
  });
  if (outcome == GuardedReadOutcome::kRefused) return make_error(guarded_read_refusal(label));
  return found;
}

Result<ProjectDocument> load_project(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(ReadDocument read, load_project_read(root, id));
  return std::move(read.document);
}

namespace {

// The folder checks of load_project, in its order: the real folder of the
// project `canonical`.
Result<fs::path> checked_project_dir(const fs::path& root, std::string_view canonical) {
  // Asked before the folder is looked for, so a barred id is refused even while an unfinished
  // clean-up has left its folder behind.
  LUMIDRA_CHECK(ensure_not_force_deleted(root, canonical));
  LUMIDRA_TRY(fs::path dir, project_dir_path(root, canonical));
  if (!exists_following_links(dir)) return make_error(std::string(kNoSuchProject));
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return make_error("无法验证项目库目录。");
  fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return make_error("无法验证项目目录。");
  if (!path_is_below(real_dir, real_root)) return make_error("项目目录越出受管项目库，已拒绝访问。");
  return real_dir;
}

// Heads of checked documents; a head is only ever put after its document
// passed validate_project_document for the id in its key.
FileCache<ProjectDocument>& document_cache() {
  static FileCache<ProjectDocument> cache(kCachedHeadsKept);
  return cache;
}

std::string head_key(const fs::path& file, std::string_view canonical) {
  std::string key = file.native();
  key += '\n';
  key += canonical;
  return key;
}

ProjectDocument head_of(const ProjectDocument& doc) {
  return ProjectDocument{doc.schema_version, doc.id, doc.name, doc.created_at, doc.updated_at, doc.revision, {}};
}

}  // namespace

Result<ReadDocument> load_project_read(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(fs::path real_dir, checked_project_dir(root, canonical));
  LUMIDRA_TRY(std::optional<ReadDocument> read, read_project_document(real_dir / "project.json", kProjectFileLabel));
  if (!read) return make_error(std::string(kNoSuchProject));
  LUMIDRA_CHECK(validate_project_document(read->document, canonical, read->compact_size));
  return std::move(*read);
}

Result<ProjectHead> load_project_head(const fs::path& root, std::string_view id, HeadCheck check) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(fs::path real_dir, checked_project_dir(root, canonical));
  return read_project_head(real_dir, canonical, nullptr, check);
}

Result<ProjectHead> read_project_head(const fs::path& real_dir, std::string_view canonical, const struct stat* seen,
                                      HeadCheck check) {
  // read_project_document and the validation of load_project_read, the
  // canvas dropped once checked.
  fs::path path = real_dir / "project.json";
  const std::string key = head_key(path, canonical);
  Status checked = ok_status();
  CachedRead<ProjectDocument> read = read_through_cache<ProjectDocument>(
      document_cache(), key, path, kProjectFileCap, [&](std::string_view bytes) -> std::optional<ProjectDocument> {
        Result<ProjectDocument> parsed = config::JsonCodec<ProjectDocument>::parse(bytes);
        if (!parsed.ok()) return std::nullopt;
        std::uint64_t size = write_project_document(*parsed).size();
        if (size > kProjectJsonCap) return std::nullopt;
        // A document that parses but breaks a rule does not fall back to a backup: the failure is
        // kept in `checked` and returned after the read. Only text that does not parse or is
        // oversized moves on to the next candidate.
        checked = validate_project_document(*parsed, canonical, size);
        return head_of(*parsed);
      },
      seen, check == HeadCheck::later);
  if (read.outcome == GuardedReadOutcome::kRefused) return make_error(guarded_read_refusal(kProjectFileLabel));
  if (!read.value) return make_error(std::string(kNoSuchProject));
  // A cached head is answered without this check; a fresh one is put only after passing it, so
  // that a later hit cannot hide the failure.
  if (!read.from_cache) {
    LUMIDRA_CHECK(checked);
    if (read.fresh) document_cache().put(key, std::move(*read.fresh));
  }
  return ProjectHead{std::move(*read.value), read.file, std::move(path), read.hash, read.settled, read.unchecked};
}

bool project_head_holds(const ProjectHead& head) {
  if (!head.unchecked) return true;
  // The clock is read before the file, so the time given to settle is not later than the read it
  // vouches for; a write that lands during the read is not covered by it.
  const std::int64_t seen = cache_clock_ns();
  if (!head.file || !file_still_hashes_to(head.path, *head.file, head.hash, kProjectFileCap)) return false;
  document_cache().settle(head_key(head.path, head.document.id), *head.file, seen);
  return true;
}

void remember_written_document(const fs::path& path, std::string_view text, const ProjectDocument& doc) {
  remember_written_document(path, cached_bytes_hash(text), doc);
}

void remember_written_document(const fs::path& path, std::size_t text_hash, const ProjectDocument& doc) {
  // The key must match the one a read builds, so `path` has to be the resolved file path and
  // doc.id the canonical id.
  remember_written(document_cache(), head_key(path, doc.id), path, text_hash, head_of(doc));
}

void forget_cached_documents() { document_cache().clear(); }

bool seed_document_head(const fs::path& path, std::string_view canonical, FileCache<ProjectDocument>::Entry entry) {
  // There is no canvas to check here, so the fingerprint has to carry the rest: it must be settled
  // by the clock now, whatever the entry itself claims.
  if (!validate_project_head(entry.value, canonical).ok() || !fingerprint_settled(entry.file, cache_clock_ns()))
    return false;
  entry.value.canvas = json::Value();
  entry.settled = true;
  return document_cache().put_if_absent(head_key(path, canonical), std::move(entry));
}

std::string document_prefix(const ProjectDocument& doc) {
  std::string text = write_project_document(head_of(doc));
  // The head's text ends in "canvas":null} and loses its last five bytes, so the result ends right
  // after the colon and a canvas's text can follow.
  text.resize(text.size() - 5);  // "null}"
  return text;
}

namespace {

// A list of at least twice this many items is written by several threads, a
// run of this many items a piece: small enough that the first piece is soon
// ready for the file, large enough that a thread's turn costs little.
constexpr std::size_t kItemsPerRun = 512;
constexpr unsigned kMaxWriterThreads = 4;

}  // namespace

// `text` starts with the punctuation and key before the piece's value; the
// value is then either the whole of `whole` or the run `items` of a list.
struct CanvasText::Piece {
  std::string text;
  const json::Value* whole = nullptr;
  std::span<const json::Value> items;
  bool done = false;  // under mutex_
};

CanvasText::CanvasText(const json::Value& canvas) : canvas_(&canvas) {
  if (!canvas.is_object()) return;
  bool split = false;
  for (const json::Member& m : canvas.members())
    split = split || (m.value.is_array() && m.value.items().size() >= 2 * kItemsPerRun);
  if (!split) {
    pieces_.push_back(Piece{{}, &canvas, {}, false});
  } else {
    // `lead` holds the punctuation owed before the next piece. For a member "a" that is a number
    // and a list "b" of 1300 items, the leads are {"a": then ,"b":[ then a comma twice, the runs
    // hold 512, 512 and 276 items, and the last piece is ]} alone.
    std::string lead = "{";
    bool first = true;
    for (const json::Member& m : canvas.members()) {
      if (!std::exchange(first, false)) lead += ',';
      json::write_to(lead, std::string(m.key()));
      lead += ':';
      if (!m.value.is_array() || m.value.items().size() < 2 * kItemsPerRun) {
        pieces_.push_back(Piece{std::exchange(lead, {}), &m.value, {}, false});
        continue;
      }
      lead += '[';
      std::span<const json::Value> items = m.value.items();
      for (std::size_t from = 0; from < items.size(); from += kItemsPerRun) {
        if (from > 0) lead += ',';
        std::span<const json::Value> run = items.subspan(from, std::min(kItemsPerRun, items.size() - from));
        pieces_.push_back(Piece{std::exchange(lead, {}), nullptr, run, false});
      }
      lead = "]";
    }
    pieces_.push_back(Piece{lead + '}', nullptr, {}, false});
  }
  // pieces_ is complete by now and is not resized again, so the writers can hold references into
  // it. hardware_concurrency may answer 0, hence the floor of one thread.
  const unsigned threads =
      split ? static_cast<unsigned>(std::min<std::size_t>(
                  {pieces_.size(), kMaxWriterThreads, std::max(1u, std::thread::hardware_concurrency())}))
            : 0;
  unsigned started = 0;
  for (; started < threads; ++started) {
    {
      std::lock_guard lock(mutex_);
      // Counted before the thread starts, so the destructor cannot see zero while a writer is
      // about to run.
      ++writers_;
    }
    auto writer = [this] {
      work();
      std::lock_guard lock(mutex_);
      --writers_;
      // Notified with the mutex held: the destructor cannot go on and destroy the condition
      // variable before this call is over.
      piece_made_.notify_all();
    };
    if (!run_on_spare_thread(writer)) {
      std::lock_guard lock(mutex_);
      --writers_;
      break;  // no thread to be had
    }
  }
  if (started == 0) work();  // a small canvas, or no thread to be had: written here
}

// The writers use pieces_ and the canvas, so neither may go before the last writer is done, even
// when the reader stopped early.
CanvasText::~CanvasText() {
  std::unique_lock lock(mutex_);
  piece_made_.wait(lock, [&] { return writers_ == 0; });
}

void CanvasText::make(Piece& piece) {
  if (piece.whole != nullptr) {
    json::write_to(piece.text, *piece.whole);
  } else {
    // Sized from the runs already written, so that a run is not grown by
    // doubling, which would hold up to twice its size while it is waiting.
    const std::uint64_t items = run_items_, bytes = run_bytes_;
    // The guess is the mean item size plus an eighth plus one byte: after 512 items in 51200 bytes
    // the mean is 100, so 113 bytes an item and 57856 for a full run. The first runs may find no
    // count yet, and the test for it also avoids a division by zero.
    if (items > 0) piece.text.reserve(piece.text.size() + piece.items.size() * (bytes / items + bytes / items / 8 + 1));
    const std::size_t before = piece.text.size();
    for (std::size_t i = 0; i < piece.items.size(); ++i) {
      if (i > 0) piece.text += ',';
      json::write_to(piece.text, piece.items[i]);
    }
    // Bytes are added before items, and the sizing above reads them in the opposite order, so the
    // bytes it sees cover at least the items it sees.
    run_bytes_ += piece.text.size() - before;
    run_items_ += piece.items.size();
  }
  // Leads are counted too, so the sum over all pieces is the compact size of the whole canvas,
  // which checked() compares with the cap.
  size_ += piece.text.size();
}

bool CanvasText::make_one() {
  // The atomic increment gives each piece to one thread only. The counter runs past the end as
  // threads find nothing left, which is harmless.
  const std::size_t i = next_to_make_++;
  if (i >= pieces_.size()) return false;
  make(pieces_[i]);
  std::lock_guard lock(mutex_);
  pieces_[i].done = true;
  ++made_;
  piece_made_.notify_all();
  return true;
}

void CanvasText::work() {
  while (make_one()) {
  }
}

std::optional<std::string_view> CanvasText::next() {
  // taken_ counts the pieces handed out, so taken_ - 1 is the one whose view ends with this call.
  if (taken_ > 0) std::string().swap(pieces_[taken_ - 1].text);  // written out: not kept
  if (taken_ == pieces_.size()) return std::nullopt;
  Piece& piece = pieces_[taken_++];
  // While the piece is still being made, the reader makes later ones rather
  // than wait: the writers may have no processor to run on.
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (piece.done) break;
    }
    // When no unclaimed piece is left, the wanted one is in another thread's hands and will be
    // announced when done, so the wait below has something to wake it.
    if (make_one()) continue;
    std::unique_lock lock(mutex_);
    piece_made_.wait(lock, [&] { return piece.done; });
    break;
  }
  return std::string_view(piece.text);
}

Status CanvasText::checked() {
  if (!canvas_->is_object()) return check_canvas(*canvas_, 0);
  {
    std::unique_lock lock(mutex_);
    // This makes no pieces itself: the constructor has either done them all or left them to
    // running writers. Texts already freed by next() still count in size_.
    piece_made_.wait(lock, [&] { return made_ == pieces_.size(); });
  }
  return check_canvas(*canvas_, size_);
}

Status save_project_document(const Library& lib, const fs::path& path, const ProjectDocument& doc) {
  return save_project_document_text(lib, path, write_project_document(doc), std::nullopt);
}

namespace {

bool document_is_sound(std::string_view bytes) { return config::JsonCodec<ProjectDocument>::is_sound(bytes); }

}  // namespace

Status save_project_document_text(const Library& lib, const fs::path& path, std::string_view text,
                                  std::optional<FileFingerprint> previous) {
  return lib.fs->write_record(path, text, &document_is_sound, unchanged_since(path, previous));
}

Status commit_project_document(const Library& lib, PendingRecord pending, std::optional<FileFingerprint> previous,
                               FolderSyncs* later) {
  // Built while `pending` still holds its target; the next line moves it away.
  std::function<bool()> known_sound = unchanged_since(pending.target(), previous);
  return lib.fs->commit_record(std::move(pending), &document_is_sound, known_sound, later);
}

Status create_skeleton_dirs(const Library& lib, const fs::path& dir) {
  for (const char* sub : {"assets/references", "assets/outputs", "thumbnails", "recovery"}) {
    Status made = lib.fs->make_dirs(dir / sub);
    if (!made.ok()) return make_error("创建项目目录失败：" + made.message());
  }
  return ok_status();
}

Result<fs::path> create_project_skeleton(const Library& lib, std::string_view id) {
  LUMIDRA_TRY(fs::path dir, project_dir_path(lib.root, id));
  LUMIDRA_CHECK(create_skeleton_dirs(lib, dir));
  return dir;
}

std::string revision_conflict(std::uint64_t stored, std::uint64_t sent, std::string_view action) {
  return "项目已在其他位置更新（当前版本 " + std::to_string(stored) + "，提交版本 " + std::to_string(sent) +
         "），已拒绝" + std::string(action) + "。";
}

namespace {

bool status_is_unfinished(std::string_view status) {
  return status == "queued" || status == "running" || status == "pending_confirmation";
}

bool node_is_unfinished(const json::Value& node) {
  if (!node.is_object()) return false;
  const json::Value* status = node.find("status");
  // The node's own status wins when it is a string; only without one is data.status looked at. A
  // node with status "done" and data.status "running" is thus finished.
  if (status == nullptr || !status->is_string()) {
    const json::Value* data = node.find("data");
    status = data != nullptr && data->is_object() ? data->find("status") : nullptr;
  }
  return status != nullptr && status->is_string() && status_is_unfinished(status->as_string());
}

}  // namespace

bool project_has_unfinished_tasks(const json::Value& canvas) {
  const json::Value* nodes = canvas.is_object() ? canvas.find("nodes") : nullptr;
  if (nodes == nullptr) return false;
  // `nodes` may be a list or an object whose values are the nodes; a canvas without it, or with
  // another type there, has nothing unfinished.
  if (nodes->is_array()) {
    for (const json::Value& node : nodes->items())
      if (node_is_unfinished(node)) return true;
  } else if (nodes->is_object()) {
    for (const json::Member& m : nodes->members())
      if (node_is_unfinished(m.value)) return true;
  }
  return false;
}

}  // namespace lumidra::projects

namespace lumidra::config {

Result<std::string> JsonCodec<projects::ProjectDocument>::serialise(const projects::ProjectDocument& doc) {
  return projects::write_project_document(doc);
}

Result<projects::ProjectDocument> JsonCodec<projects::ProjectDocument>::parse(std::string_view bytes) {
  // Unknown keys are only checked for their syntax by the reader, so the
  // whole text is checked for UTF-8 first.
  if (!is_valid_utf8(bytes)) return make_error("invalid UTF-8");
  return json::read_text<projects::ProjectDocument>(bytes);
}

}  // namespace lumidra::config
