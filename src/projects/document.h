#pragma once
// The project document, "project.json" of a project folder: its record, its
// checks, the guarded read with fall-back to the backup copies, the atomic
// write, and the one way to open a project of the library by id.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/atomic_store.h"
#include "json/record.h"
#include "json/value.h"
#include "projects/file_cache.h"
#include "projects/library.h"

namespace lumidra::projects {

struct ProjectDocument {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 1;
  json::Value canvas;  // written with every object's keys in ascending order
};
const json::Table<ProjectDocument>& json_table(const ProjectDocument*);

inline constexpr std::uint64_t kProjectFileCap = 37'748'736;
inline constexpr std::uint64_t kProjectJsonCap = 9'437'184;
inline constexpr std::uint64_t kCanvasCap = 8'388'608;
inline constexpr std::uint64_t kRevisionMax = UINT64_MAX;

inline constexpr std::string_view kProjectFileLabel = "项目文件";
inline constexpr std::string_view kNoSuchProject = "项目不存在。";
inline constexpr std::string_view kRevisionAtLimit = "项目版本号已达上限。";

// The compact JSON form (file, size checks and replies).
std::string write_project_document(const ProjectDocument& doc);

// The trimmed name, or "项目名称不能为空。", "项目名称不能超过 80 个字符。",
// "项目名称不能包含控制字符。".
Result<std::string> validate_project_name(std::string_view text);
// "项目时间格式无效。" unless an RFC 3339 date-time.
Status validate_project_time(std::string_view text);
// A JSON object of at most 8 MiB in compact form.
Status validate_project_canvas(const json::Value& canvas);
// The rules of a stored document before its canvas, first failure wins: what
// a head kept without its canvas must pass.
Status validate_project_head(const ProjectDocument& doc, std::string_view expected_id);
// The rules of a stored document, first failure wins. `compact_size`, the
// size of the document's compact form when the caller has it, spares
// writing the canvas out again to measure it.
Status validate_project_document(const ProjectDocument& doc, std::string_view expected_id,
                                 std::optional<std::uint64_t> compact_size = std::nullopt);

// A read document, the size of its compact form, and, when it came from the
// file itself (not a backup), what that file was: a writer that finds it
// unchanged knows it is sound without reading it again.
struct ReadDocument {
  ProjectDocument document;
  std::uint64_t compact_size = 0;
  std::optional<FileFingerprint> file;
};

// The guarded read of one document file under `label`: the document, absent
// when none of the three candidates exists, or the damaged-file message.
Result<std::optional<ReadDocument>> read_project_document(const std::filesystem::path& path, std::string_view label);

// A validated project of the library by id. Takes no lock.
Result<ProjectDocument> load_project(const std::filesystem::path& root, std::string_view id);
// The same with what was read.
Result<ReadDocument> load_project_read(const std::filesystem::path& root, std::string_view id);

// A checked document without its canvas: what the listing, a save's
// revision check and an activation need of it. While the file is unchanged
// it is answered from the process's cache (projects/file_cache.h).
struct ProjectHead {
  ProjectDocument document;  // its canvas is null
  std::optional<FileFingerprint> file;
  std::filesystem::path path;  // the file read, below the real library root
  // With `file`: the hash of its bytes, and whether the fingerprint pins them.
  std::size_t hash = 0;
  bool settled = false;
  // Taken on trust (HeadCheck::later): project_head_holds says whether it is
  // what a read would have given.
  bool unchecked = false;
};

// How sure a head must be when it is answered. `later`: a head this process
// wrote moments ago may be answered on the file's fingerprint alone, its
// bytes checked by project_head_holds while the caller gets on with it.
enum class HeadCheck { now, later };

// load_project without the canvas.
Result<ProjectHead> load_project_head(const std::filesystem::path& root, std::string_view id,
                                      HeadCheck check = HeadCheck::now);
// The same once the project's folder passed load_project's checks: `real_dir`
// is its canonical path, `canonical` its id; `seen`, when given, what
// lstat(2) said of its "project.json" a moment ago.
Result<ProjectHead> read_project_head(const std::filesystem::path& real_dir, std::string_view canonical,
                                      const struct stat* seen = nullptr, HeadCheck check = HeadCheck::now);
// Whether a head taken on trust is still what its file holds (reading the
// file); true for any other head.
bool project_head_holds(const ProjectHead& head);
// After `text`, the compact form of `doc`, was written to `path` (the file a
// head was read from): the cache answers for it until it changes.
void remember_written_document(const std::filesystem::path& path, std::string_view text, const ProjectDocument& doc);
// The same with cached_bytes_hash(text) already worked out.
void remember_written_document(const std::filesystem::path& path, std::size_t text_hash, const ProjectDocument& doc);
// Empties the cache of documents (a cold read in benchmarks and tests).
void forget_cached_documents();

// How many heads the cache keeps.
inline constexpr std::size_t kCachedHeadsKept = 4096;
// Takes a settled head kept by an earlier process for `path`, unless the
// cache knows that file already; refused (false) unless the head passes
// validate_project_head for `canonical` and its fingerprint is settled now.
bool seed_document_head(const std::filesystem::path& path, std::string_view canonical,
                        FileCache<ProjectDocument>::Entry entry);

// A canvas's compact form written in pieces, in order: a large canvas's
// long lists are split into runs of items that several threads write, and
// the reader takes each piece as soon as it is done (a file being written)
// while later ones are still being made. Taken together, the pieces are the
// bytes of json::write_to.
class CanvasText {
 public:
  // Starts writing `canvas`, which must outlive the object; a canvas with no
  // list long enough to split is written here, at once.
  explicit CanvasText(const json::Value& canvas);
  ~CanvasText();  // waits for its writers
  CanvasText(const CanvasText&) = delete;
  CanvasText& operator=(const CanvasText&) = delete;
  // The next piece, once it is written; absent after the last. A piece
  // lives until the next call. For one reader.
  std::optional<std::string_view> next();
  // Once every piece is written: what validate_project_canvas says of it.
  Status checked();

 private:
  struct Piece;
  void make(Piece& piece);
  bool make_one();  // the next piece no one has taken yet, if any
  void work();
  const json::Value* canvas_;
  std::vector<Piece> pieces_;
  std::size_t taken_ = 0;
  std::atomic<std::size_t> next_to_make_{0};
  std::atomic<std::uint64_t> size_{0};
  std::atomic<std::uint64_t> run_bytes_{0}, run_items_{0};  // of the runs written so far
  std::size_t made_ = 0;     // under mutex_
  unsigned writers_ = 0;     // under mutex_: threads still running work()
  std::mutex mutex_;
  std::condition_variable piece_made_;
};

// The members before the canvas, the last member: the document's compact
// form is this, the canvas's, then "}".
std::string document_prefix(const ProjectDocument& doc);

// The atomic JSON write of a document to a "project.json" path. `previous`,
// the file a load found there, spares reading it again for the backup step
// while it is unchanged.
Status save_project_document(const Library& lib, const std::filesystem::path& path, const ProjectDocument& doc);
Status save_project_document_text(const Library& lib, const std::filesystem::path& path, std::string_view text,
                                  std::optional<FileFingerprint> previous);
// The second step of the same write, for a document whose temporary file
// lib.fs->prepare_record started; `later` takes the folder sync.
Status commit_project_document(const Library& lib, PendingRecord pending, std::optional<FileFingerprint> previous,
                               FolderSyncs* later = nullptr);

// The four empty folders of a new project, below `dir` ("创建项目目录失败：{}").
Status create_skeleton_dirs(const Library& lib, const std::filesystem::path& dir);
// <root>/<id> with its skeleton; its path.
Result<std::filesystem::path> create_project_skeleton(const Library& lib, std::string_view id);

// "项目已在其他位置更新（当前版本 {stored}，提交版本 {sent}），已拒绝{action}。"
std::string revision_conflict(std::uint64_t stored, std::uint64_t sent, std::string_view action);

// Whether a canvas node is still queued, running or waiting for confirmation.
bool project_has_unfinished_tasks(const json::Value& canvas);

}  // namespace lumidra::projects

namespace lumidra::config {
template <>
struct JsonCodec<projects::ProjectDocument> {
  static Result<std::string> serialise(const projects::ProjectDocument& doc);
  static Result<projects::ProjectDocument> parse(std::string_view bytes);
  static bool is_sound(std::string_view bytes) { return parse(bytes).ok(); }
};
}  // namespace lumidra::config
