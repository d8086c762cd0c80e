/*
 * Builds HTTP answers as plain data, leaving the sending to a transport. answer_local_file checks
 * the method, then the scope, then the file's size, and lets parse_range decide between the whole
 * file, one slice, several parts or a 416. Whole files and single slices are returned as a
 * FileSlice for the transport to read, while several ranges are read here and assembled in memory.
 * Errors come from status_answer, whose body is the reason phrase.
 */
#include "lib/http_answer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

namespace lumidra::lib {
namespace fs = std::filesystem;

bool http_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7F can have;
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  // The whole text must be digits: "12x", "+5" and a number beyond 64 bits all fail, which makes
  // parse_range ignore the header.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Upper limit, 64 MiB, on the summed ranges of a multipart answer, since that body is held in
// memory in full.
constexpr std::uint64_t kMultipartCap = 64ull << 20;
}  // namespace

// The pointer refers into `headers` and may dangle once a header is added.
const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http_iequals(k, name)) return &v;
  }
  return nullptr;
}

// Replaces the value of a header that exists under any letter case, so a name set through here
// does not appear twice; the first spelling and position stay.
void HttpAnswer::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (http_iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const char* status_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

HttpAnswer status_answer(int status) {
  HttpAnswer a;
  a.status = status;
  a.set_header("Content-Type", "text/plain; charset=utf-8");
  a.body = status_reason(status);
  return a;
}

// For 1000 bytes, "bytes=0-99,-200" gives {0,99} and {800,999}. One malformed item discards the
// whole header, whereas a well-formed item past the end is merely dropped; only when no item is
// left is the result unsatisfiable.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = trim_ows(header);
  if (header.size() < 6 || !http_iequals(header.substr(0, 6), "bytes=")) return out;
  std::string_view rest = header.substr(6);
  std::vector<ByteRange> ranges;
  bool any_syntax = false;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view spec = trim_ows(rest.substr(0, comma));
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = trim_ows(spec.substr(0, dash)), b = trim_ows(spec.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    if (a.empty()) {  // suffix: the last b bytes
      if (!parse_u64(b, last)) return {};
      any_syntax = true;
      // A suffix longer than the file means the whole file: "-500" of 100 bytes gives {0,99}. "-0"
      // is well formed but selects nothing, and an empty file is skipped because size - 1 would
      // wrap.
      if (last > 0 && size > 0) ranges.push_back({size - std::min(last, size), size - 1});
    } else {
      if (!parse_u64(a, first)) return {};
      if (b.empty()) {
        last = size ? size - 1 : 0;
      } else if (!parse_u64(b, last) || last < first) {
        return {};
      }
      any_syntax = true;
      // first < size implies size > 0, so size - 1 cannot wrap here. "990-2000" of 1000 bytes
      // becomes {990,999}.
      if (first < size) ranges.push_back({first, std::min(last, size - 1)});
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!any_syntax) return {};
  out.kind = ranges.empty() ? RangeKind::unsatisfiable : RangeKind::satisfiable;
  out.ranges = std::move(ranges);
  return out;
}

std::string content_type_for(const fs::path& path) {
  std::string ext = path.extension().string();
  // Lower-cased so that ".PNG" and ".png" find the same entry.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},      {".gif", "image/gif"},        {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
      {".webm", "video/webm"},      {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},
      {".glb", "model/gltf-binary"}, {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

HttpAnswer answer_local_file(const AssetScope& scope, std::string_view decoded_path, std::string_view method,
                             std::string_view range_header) {
  bool head = method == "HEAD";
  if (method != "GET" && !head) {
    HttpAnswer a = status_answer(405);
    a.set_header("Allow", "GET, HEAD");
    return a;
  }
  ScopeDecision d = scope.check(decoded_path);
  if (d.verdict == ScopeVerdict::forbidden) return status_answer(403);
  if (d.verdict == ScopeVerdict::missing) return status_answer(404);
  struct stat st {};
  // From here on the path is the one the scope check returned, not the requested text, so the file
  // described is the file that was checked.
  if (::stat(d.real.c_str(), &st) != 0) return status_answer(404);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string type = content_type_for(d.real);

  HttpAnswer a;
  a.head_only = head;
  a.set_header("Accept-Ranges", "bytes");
  a.set_header("Cache-Control", "no-store");
  // An empty or ignored header gives kind none and falls through to the 200 at the end.
  RangeRequest r = parse_range(range_header, size);
  if (r.kind == RangeKind::unsatisfiable) {
    a.status = 416;
    a.set_header("Content-Range", "bytes */" + std::to_string(size));
    return a;
  }
  if (r.kind == RangeKind::satisfiable && r.ranges.size() == 1) {
    const ByteRange& br = r.ranges.front();
    a.status = 206;
    a.set_header("Content-Type", type);
    a.set_header("Content-Range",
                 "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(size));
    // `last` is inclusive, hence the + 1: 0-99 is 100 bytes.
    a.file = FileSlice{d.real, br.first, br.last - br.first + 1};
    return a;
  }
  if (r.kind == RangeKind::satisfiable) {
    std::uint64_t total = 0;
    // Ranges are neither merged nor sorted, so overlapping ones count in full and the total can
    // exceed the file's size. The parts are assembled for HEAD too, which gives it the same length
    // as GET.
    for (const auto& br : r.ranges) total += br.last - br.first + 1;
    if (total <= kMultipartCap) {
      std::ifstream in(d.real, std::ios::binary);
      if (!in) return status_answer(404);
      const std::string boundary = "lumidra-byteranges-5f3a9c";
      std::string body;
      for (const auto& br : r.ranges) {
        body += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(size) + "\r\n\r\n";
        std::string part(br.last - br.first + 1, '\0');
        in.seekg(static_cast<std::streamoff>(br.first));
        in.read(part.data(), static_cast<std::streamsize>(part.size()));
        // A read that comes up short sets the fail state. Without this check, a file truncated
        // since the stat would be sent with zero bytes filling the gap.
        if (!in) return status_answer(500);
        body += part;
        body += "\r\n";
      }
      body += "--" + boundary + "--\r\n";
      a.status = 206;
      a.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
      a.body = std::move(body);
      return a;
    }
    // Too large to assemble: the whole file is a valid answer to any range.
  }
  a.status = 200;
  a.set_header("Content-Type", type);
  a.file = FileSlice{d.real, 0, size};
  return a;
}

}  // namespace lumidra::lib
