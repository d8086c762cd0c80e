#pragma once
// One XML part of an Office file as a flat list of element starts, element
// ends and texts (expat underneath, the input always read as UTF-8).
//
// Names are local names: everything up to and including the first ':' is
// dropped, so WordprocessingML elements match whatever their prefix.
// Attributes are keyed by local name too; a later one with the same local
// name replaces an earlier one. An empty-element tag gives a Start and an
// End. Character data comes as one Text per run of text or CDATA section;
// each entity or character reference is a Text of its own. Comments, the XML
// declaration and processing instructions are skipped.
//
// Refusals: "文档包含不受支持的 DTD。" (any document type declaration),
// "不支持文档自定义实体。", "文档字符引用无效。", "文档实体编码无效。", "文档文字编码无效。",
// "文档 XML 属性损坏。", "文档 XML 属性无法读取。", "文档结构过于复杂。" (more than 500,000
// items), and "文档 XML 无效：{}" with the parser's description for any other
// malformed markup.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace lumidra::office_text {

inline constexpr std::size_t kMaxXmlItems = 500'000;

struct XmlItem {
  enum class Kind { kStart, kEnd, kText };
  Kind kind = Kind::kText;
  std::string name;  // Start and End: the local name
  std::vector<std::pair<std::string, std::string>> attributes;  // Start: local name -> value
  std::string text;  // Text

  // The value of the attribute with this local name, or nullptr.
  const std::string* attribute(std::string_view local_name) const;
};

// Hands every item to `visit` as it is read (the item is reused between
// calls). The first visitor failure stops the visiting but not the reading:
// an XML refusal later in the part still wins, as when the whole list is read
// first; otherwise the visitor's failure is the result.
Status visit_xml_items(std::string_view bytes, const std::function<Status(const XmlItem&)>& visit);

// The whole list.
Result<std::vector<XmlItem>> extract_xml_text(std::string_view bytes);

}  // namespace lumidra::office_text
