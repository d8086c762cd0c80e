// Text parsers of src/common on arbitrary bytes: no crash, and the stated
// properties hold (round trips, valid output, trims that only remove blanks).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/timestamp.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "common/whitespace.h"

using namespace lumidra;

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}

void check_utf8(std::string_view s) {
  std::string lossy = utf8_lossy(s);
  require(is_valid_utf8(lossy));
  require(is_valid_utf8(s) == (lossy == s));
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, s.size()}) {
    std::string_view cut = utf8_prefix_chars(lossy, n);
    require(utf8_char_count(cut) == std::min(n, utf8_char_count(lossy)));
    require(is_valid_utf8(cut));
    require(is_valid_utf8(utf8_prefix_bytes(lossy, n)));
  }
}

void check_trim(std::string_view s) {
  std::string_view t = trim(s);
  require(trim(t) == t);
  require(trim_start(trim_end(s)) == t);
  require(is_blank(s) == t.empty());
  // What was removed is blank.
  std::size_t offset = static_cast<std::size_t>(t.data() - s.data());
  if (!t.empty()) {
    require(is_blank(s.substr(0, offset)));
    require(is_blank(s.substr(offset + t.size())));
  }
}

void check_uuid(std::string_view s) {
  auto id = Uuid::parse(s);
  if (!id) return;
  require(Uuid::parse(id->to_string()) == id);
  require(Uuid::parse(id->to_simple_string()) == id);
  require(is_canonical_uuid_text(s) == (s == id->to_string()));
}

void check_time(std::string_view s) {
  auto t = parse_rfc3339(s);
  if (!t) return;
  require(t->utc.nanos < 1'000'000'000u);
  auto text = format_rfc3339(t->utc);
  if (!text.ok()) return;  // an offset can move the year out of range
  auto back = parse_rfc3339(*text);
  require(back && back->utc == t->utc);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  check_utf8(s);
  check_trim(s);
  check_uuid(s);
  check_time(s);
  return 0;
}
