/*
 * Runs expat over one complete buffer and turns its callbacks into a flat sequence of items for a
 * visitor. Start and end callbacks close pending text, fill the shared item_ and deliver it, while
 * character data gathers in item_ until other markup closes it. Failures are stored, and run()
 * ranks them once parsing has stopped: the reader's own refusals first, then expat's errors, then
 * the visitor's failure. Handlers also record where their event ended, which parser_error() uses
 * to narrow down malformed input.
 */
#include "office_text/xml.h"

#include <expat.h>

#include <memory>
#include <optional>

#include "common/utf8.h"

namespace lumidra::office_text {
namespace {

// "w:t" gives "t" and "t" stays as it is; only the first colon splits, so "a:b:c" gives "b:c".
std::string_view local_name(std::string_view name) {
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

class Reader {
 public:
  // The visitor is held by reference and must outlive the reader. Naming the encoding here
  // overrides the one in the XML declaration, so expat's byte offsets index bytes_ directly.
  Reader(std::string_view bytes, const std::function<Status(const XmlItem&)>& visit)
      : bytes_(bytes), visit_(visit), parser_(XML_ParserCreate("UTF-8")) {}

  Status run() {
    if (!parser_) return make_error("文档 XML 无效：out of memory");
    XML_Parser p = parser_.get();
    // expat keeps this pointer for its callbacks, so the reader must stay at one address while
    // parsing.
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(p, &Reader::on_text);
    XML_SetCdataSectionHandler(p, &Reader::on_cdata_start, &Reader::on_cdata_end);
    XML_SetCommentHandler(p, &Reader::on_comment);
    XML_SetProcessingInstructionHandler(p, &Reader::on_pi);
    XML_SetStartDoctypeDeclHandler(p, &Reader::on_doctype);
    // A part is at most 8 MiB, well within expat's int length.
    const XML_Status status = XML_Parse(p, bytes_.data(), static_cast<int>(bytes_.size()), XML_TRUE);
    // fail() stops expat, which makes XML_Parse report an error too. The stored refusal is tested
    // first, or it would come out as expat's generic abort message.
    if (failure_) return make_error(*failure_);
    if (status != XML_STATUS_OK) return make_error(parser_error());
    close_text();
    if (failure_) return make_error(*failure_);
    if (visit_failure_) return std::move(*visit_failure_);
    return ok_status();
  }

 private:
  static Reader& self(void* data) { return *static_cast<Reader*>(data); }

  // Moves last_end_ to the byte after the current event. A negative index means expat has no
  // position, and the old value stays.
  void mark() {
    XML_Parser p = parser_.get();
    auto index = XML_GetCurrentByteIndex(p);
    if (index >= 0) last_end_ = static_cast<std::size_t>(index) + static_cast<std::size_t>(XML_GetCurrentByteCount(p));
  }

  // Keeps the first message only. expat may still make a few callbacks after a stop, such as the
  // end of an empty-element tag, so deliver() and the handlers test failure_ themselves.
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  // Counts an item; false once the part holds too many.
  bool count() {
    // Item 500,000 is still accepted; item 500,001 stops the parse.
    if (++items_ > kMaxXmlItems) {
      fail("文档结构过于复杂。");
      return false;
    }
    return true;
  }

  void deliver() {
    // After a visitor failure the items are still parsed and counted but no longer handed out, so
    // a later XML refusal can still be found.
    if (visit_failure_ || failure_) return;
    Status s = visit_(item_);
    if (!s.ok()) visit_failure_ = std::move(s);
  }

  void open_text() {
    if (text_open_) return;
    if (!count()) return;
    text_open_ = true;
    item_.kind = XmlItem::Kind::kText;
    // Only the text is reset. The name and attributes of an earlier element stay in item_, so a
    // visitor has to go by the kind before reading the other fields.
    item_.text.clear();
  }

  void close_text() {
    if (!text_open_) return;
    text_open_ = false;
    deliver();
  }

  void emit(XmlItem::Kind kind, std::string_view name) {
    close_text();
    if (!count()) return;
    item_.kind = kind;
    item_.name.assign(name);
    item_.attributes.clear();
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    Reader& r = self(data);
    r.emit(XmlItem::Kind::kStart, local_name(name));
    // emit() leaves item_ unfilled when the item count is exceeded.
    if (r.failure_) return;
    // expat passes names and values alternately, ended by a null name.
    for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
      std::string_view key = local_name(atts[i]);
      bool replaced = false;
      for (auto& [k, v] : r.item_.attributes) {
        if (k == key) {
          v = atts[i + 1];
          replaced = true;
          break;
        }
      }
      if (!replaced) r.item_.attributes.emplace_back(std::string(key), atts[i + 1]);
    }
    r.deliver();
    r.mark();
  }

  static void XMLCALL on_end(void* data, const XML_Char* name) {
    Reader& r = self(data);
    r.emit(XmlItem::Kind::kEnd, local_name(name));
    if (r.failure_) return;
    r.deliver();
    r.mark();
  }

  static void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    Reader& r = self(data);
    XML_Parser p = r.parser_.get();
    auto index = XML_GetCurrentByteIndex(p);
    // expat reports a reference as ordinary character data, so the source byte at the event tells
    // them apart: "a&amp;b" arrives as "a", "&", "b". Inside CDATA an '&' is literal, hence the
    // flag.
    const bool reference = !r.in_cdata_ && index >= 0 && static_cast<std::size_t>(index) < r.bytes_.size() &&
                           r.bytes_[static_cast<std::size_t>(index)] == '&';
    if (reference) {
      // A reference is a text of its own, never merged with its neighbours.
      r.close_text();
      r.open_text();
      if (r.failure_) return;
      r.item_.text.assign(s, static_cast<std::size_t>(len));
      r.close_text();
    } else {
      r.open_text();
      if (r.failure_) return;
      // expat may split one run of text over several calls; appending joins them into a single
      // item.
      r.item_.text.append(s, static_cast<std::size_t>(len));
    }
    r.mark();
  }

  static void XMLCALL on_cdata_start(void* data) {
    Reader& r = self(data);
    // Text before the section must be delivered before a new one opens, so "a<![CDATA[b]]>c" gives
    // "a", "b" and "c" as three items.
    r.close_text();
    r.in_cdata_ = true;
    r.open_text();  // an empty section is an empty text
    r.mark();
  }

  static void XMLCALL on_cdata_end(void* data) {
    Reader& r = self(data);
    r.in_cdata_ = false;
    r.close_text();
    r.mark();
  }

  static void XMLCALL on_comment(void* data, const XML_Char*) {
    Reader& r = self(data);
    // A comment leaves no item but still splits the text around it: "a<!--x-->b" gives "a" and
    // "b".
    r.close_text();
    r.mark();
  }

  static void XMLCALL on_pi(void* data, const XML_Char*, const XML_Char*) {
    Reader& r = self(data);
    r.close_text();
    r.mark();
  }

  static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    self(data).fail("文档包含不受支持的 DTD。");
  }

  // Where the parser stopped, in the terms of the item list: a reference, an
  // attribute, text encoding, or other malformed markup.
  std::string parser_error() const {
    XML_Parser p = parser_.get();
    const XML_Error code = XML_GetErrorCode(p);
    const std::string generic = std::string("文档 XML 无效：") + XML_ErrorString(code);
    auto raw = XML_GetCurrentByteIndex(p);
    std::size_t pos = raw < 0 ? bytes_.size() : std::min(static_cast<std::size_t>(raw), bytes_.size());
    // Everything before last_end_ was already handled, so a '<' or '&' found earlier than this
    // belongs to finished markup and cannot explain the error.
    std::size_t from = std::min(last_end_, pos);

    // Inside a start tag, past its name: the attributes.
    std::size_t lt = bytes_.rfind('<', pos);
    if (lt != std::string_view::npos && lt >= from && bytes_.substr(lt, 9) == "<!DOCTYPE") return "文档包含不受支持的 DTD。";
    // expat points at the tag itself for an unknown entity in an attribute value.
    if (lt != std::string_view::npos && lt == pos && code == XML_ERROR_UNDEFINED_ENTITY) return "文档 XML 属性无法读取。";
    // For "<a b=1>" stopped at offset 5, lt is 0 and the name ends at offset 2, before the stop,
    // so the error lies among the attributes. A stop within the element name gives the generic
    // message.
    if (lt != std::string_view::npos && lt >= from && lt + 1 < bytes_.size() && lt < pos) {
      char first = bytes_[lt + 1];
      if (first != '/' && first != '!' && first != '?') {
        std::size_t i = lt + 1;
        while (i < pos && !is_space(bytes_[i]) && bytes_[i] != '>' && bytes_[i] != '/') ++i;
        if (i < pos) {
          char quote = 0;
          // Tracks whether the stop lies inside a quoted value. A quote of the other kind within a
          // value is plain text. In "<a b=1>" no quote is open, so the attribute is damaged; after
          // an opening quote the value is unreadable.
          for (std::size_t j = i; j < pos; ++j) {
            char c = bytes_[j];
            if (quote != 0 && c == quote) quote = 0;
            else if (quote == 0 && (c == '"' || c == '\'')) quote = c;
          }
          if (code == XML_ERROR_DUPLICATE_ATTRIBUTE) return "文档 XML 属性损坏。";
          if (quote != 0) return "文档 XML 属性无法读取。";
          return "文档 XML 属性损坏。";
        }
        return generic;
      }
    }
    // The stop lies in markup such as an end tag or a comment, so an '&' there is not taken for a
    // text reference.
    if (lt != std::string_view::npos && lt >= from && lt <= pos) return generic;

    // A reference in text: the nearest '&' with no ';' between it and the error.
    std::size_t amp = bytes_.rfind('&', pos);
    if (amp != std::string_view::npos && amp >= from && bytes_.substr(amp, pos - amp).find(';') == std::string_view::npos) {
      // Scans for the closing semicolon. "&foo;" yields the name "foo" and is reported as a custom
      // entity, "&#xZ;" starts with '#' and is a bad character reference, and "& b" ends at the
      // space and stays generic.
      std::size_t semi = amp + 1;
      while (semi < bytes_.size() && bytes_[semi] != ';' && bytes_[semi] != '<' && bytes_[semi] != '&' &&
             !is_space(bytes_[semi]))
        ++semi;
      if (semi >= bytes_.size() || bytes_[semi] != ';') return generic;  // no closing semicolon
      std::string_view name = bytes_.substr(amp + 1, semi - amp - 1);
      if (!is_valid_utf8(name)) return "文档实体编码无效。";
      if (!name.empty() && name.front() == '#') return "文档字符引用无效。";
      if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") return generic;
      return "不支持文档自定义实体。";
    }
    // The range reaches 4 bytes past the stop, the longest UTF-8 sequence, so a bad sequence
    // beginning there is covered.
    if (code == XML_ERROR_INVALID_TOKEN && !is_valid_utf8(bytes_.substr(from, std::min<std::size_t>(pos + 4, bytes_.size()) - from)))
      return "文档文字编码无效。";
    return generic;
  }

  std::string_view bytes_;
  const std::function<Status(const XmlItem&)>& visit_;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser_;
  XmlItem item_;
  bool text_open_ = false;
  bool in_cdata_ = false;
  std::size_t items_ = 0;
  std::size_t last_end_ = 0;
  std::optional<std::string> failure_;
  std::optional<Status> visit_failure_;
};

}  // namespace

// The pointer leads into this item, so within a visitor it must not be kept after the call
// returns.
const std::string* XmlItem::attribute(std::string_view local) const {
  for (const auto& [k, v] : attributes)
    if (k == local) return &v;
  return nullptr;
}

Status visit_xml_items(std::string_view bytes, const std::function<Status(const XmlItem&)>& visit) {
  Reader reader(bytes, visit);
  return reader.run();
}

Result<std::vector<XmlItem>> extract_xml_text(std::string_view bytes) {
  std::vector<XmlItem> items;
  LUMIDRA_CHECK(visit_xml_items(bytes, [&](const XmlItem& item) {
    // The reader reuses its item for the next event, so the list needs a copy.
    items.push_back(item);
    return ok_status();
  }));
  return items;
}

}  // namespace lumidra::office_text
