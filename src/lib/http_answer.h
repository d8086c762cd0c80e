#pragma once
// A transport-neutral HTTP answer, and the local-file answer of the asset
// protocol (scope check, byte ranges). The GTK scheme handler, the loopback
// media endpoint and the test host all send these.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/asset_scope.h"

namespace lumidra::lib {

struct FileSlice {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;               // sent unless `file` or `static_body` is set
  std::optional<FileSlice> file;  // the body is this part of a file
  // The body is these bytes, which live as long as the program (embedded
  // assets): sent without a copy.
  std::string_view static_body;
  bool head_only = false;  // HEAD: headers as for GET, no body

  const std::string* header(std::string_view name) const;
  void set_header(std::string name, std::string value);
  std::uint64_t body_size() const {
    return file ? file->length : static_body.data() != nullptr ? static_body.size() : body.size();
  }
  // The body's bytes when it is not a file: static_body or body.
  std::string_view body_view() const { return static_body.data() != nullptr ? static_body : std::string_view(body); }
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool http_iequals(std::string_view a, std::string_view b);
// Without the spaces and tabs HTTP allows around a field value.
std::string_view trim_ows(std::string_view s);

HttpAnswer status_answer(int status);
const char* status_reason(int status);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeKind { none, satisfiable, unsatisfiable };

struct RangeRequest {
  RangeKind kind = RangeKind::none;
  std::vector<ByteRange> ranges;
};

// Parses a Range header against a resource of `size` bytes. A header that is
// not a well-formed bytes range is ignored (kind none), as HTTP asks.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// Content type for a local file, by its extension.
std::string content_type_for(const std::filesystem::path& path);

// Answers GET or HEAD for a local file: 403 outside the scope, 404 missing,
// 405 for another method, 200 / 206 / multipart 206 / 416.
HttpAnswer answer_local_file(const AssetScope& scope, std::string_view decoded_path, std::string_view method,
                             std::string_view range_header);

}  // namespace lumidra::lib
