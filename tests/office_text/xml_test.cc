/*
 * Checks how extract_xml_text and visit_xml_items turn XML into start, end and text items, and
 * which documents they refuse. items_of flattens a result, or its error message, into one string,
 * so an expectation shows the item boundaries as well as the content. The cap and visitor tests
 * call the functions directly, because they care about the number of items and about which error
 * is returned.
 */
#include "office_text/xml.h"

#include <gtest/gtest.h>

namespace lumidra::office_text {
namespace {

// The items in a compact form: <name a=v>, </name>, "text".
std::string items_of(std::string_view xml) {
  auto r = extract_xml_text(xml);
  if (!r.ok()) return "error: " + r.message();
  std::string out;
  for (const auto& item : *r) {
    switch (item.kind) {
      case XmlItem::Kind::kStart:
        out += "<" + item.name;
        for (const auto& [k, v] : item.attributes) out += " " + k + "=" + v;
        out += ">";
        break;
      case XmlItem::Kind::kEnd:
        out += "</" + item.name + ">";
        break;
      case XmlItem::Kind::kText:
        // Each text item gets its own quotes, so two items side by side stay distinguishable from
        // one joined item.
        out += "\"" + item.text + "\"";
        break;
    }
  }
  return out;
}

TEST(XmlItems, LocalNamesAttributesAndEmptyElements) {
  EXPECT_EQ(items_of(R"(<?xml version="1.0"?><w:p xmlns:w="u" w:a="1"><w:br/></w:p>)"),
            "<p w=u a=1><br></br></p>");
  // A prefixed and an unprefixed attribute with one local name: the later wins.
  EXPECT_EQ(items_of(R"(<a x:id="1" id="2" xmlns:x="u"/>)"), "<a id=2 x=u></a>");
  // Attribute values are unescaped and normalised.
  EXPECT_EQ(items_of("<a v=\"x&amp;y&#x41;\tz\nw\"/>"), "<a v=x&yA z w></a>");
}

TEST(XmlItems, ReferencesAreItemsOfTheirOwn) {
  EXPECT_EQ(items_of("<t>A &amp; B</t>"), "<t>\"A \"\"&\"\" B\"</t>");
  EXPECT_EQ(items_of("<t>&lt;&gt;&apos;&quot;&#65;&#x41;</t>"), "<t>\"<\"\">\"\"'\"\"\"\"\"A\"\"A\"</t>");
  EXPECT_EQ(items_of("<t> x </t>"), "<t>\" x \"</t>");
  // CDATA is an item of its own. The comment and the processing instruction yield no item, yet
  // they still split b from d.
  EXPECT_EQ(items_of("<t>a<![CDATA[<&>]]>b<!-- c --><?pi x?>d</t>"), "<t>\"a\"\"<&>\"\"b\"\"d\"</t>");
  EXPECT_EQ(items_of("<t><![CDATA[&amp;]]></t>"), "<t>\"&amp;\"</t>");
  EXPECT_EQ(items_of("\xEF\xBB\xBF<a>\xE4\xB8\x80</a>"), "<a>\"\xE4\xB8\x80\"</a>");
}

TEST(XmlItems, Refusals) {
  struct Case {
    const char* xml;
    const char* message;
  };
  // Writing b twice is refused, although x:id and id, which share only their local name, are
  // accepted above.
  const Case cases[] = {
      {"<!DOCTYPE a><a/>", "文档包含不受支持的 DTD。"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "文档包含不受支持的 DTD。"},
      {"<a>&nbsp;</a>", "不支持文档自定义实体。"},
      {"<a>&#0;</a>", "文档字符引用无效。"},
      {"<a>&#xD800;</a>", "文档字符引用无效。"},
      {"<a>&#x110000;</a>", "文档字符引用无效。"},
      {"<a>&#X41;</a>", "文档字符引用无效。"},
      {"<a>&#-1;</a>", "文档字符引用无效。"},
      {"<a>&\xFF\xFE;</a>", "文档实体编码无效。"},
      {"<a>x \xFF y</a>", "文档文字编码无效。"},
      {"<a b=\"1\" b=\"2\"/>", "文档 XML 属性损坏。"},
      {"<a b/>", "文档 XML 属性损坏。"},
      {"<a b=1/>", "文档 XML 属性损坏。"},
      {"<a b=\"&foo;\"/>", "文档 XML 属性无法读取。"},
      {"<a b=\"\xFF\"/>", "文档 XML 属性无法读取。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(items_of(c.xml), std::string("error: ") + c.message);
  }
  for (const char* xml : {"<a></b>", "</a>", "<a>x & y</a>", "<a>", "<a><b></a>"}) {
    SCOPED_TRACE(xml);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // detail after the colon open.
    EXPECT_EQ(items_of(xml).rfind("error: 文档 XML 无效：", 0), 0u) << items_of(xml);
  }
}

TEST(XmlItems, ItemCap) {
  // <r> + n × <x/> (two items each) + </r>
  auto doc = [](std::size_t n) {
    std::string s = "<r>";
    for (std::size_t i = 0; i < n; ++i) s += "<x/>";
    return s + "</r>";
  };
  // The root takes two items and each <x/> two more. With a cap of 10, four children make exactly
  // 10 items and a fifth makes 12.
  EXPECT_TRUE(extract_xml_text(doc((kMaxXmlItems - 2) / 2)).ok());
  auto deep = extract_xml_text(doc((kMaxXmlItems - 2) / 2 + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message(), "文档结构过于复杂。");
}

TEST(XmlItems, AnXmlRefusalLaterInThePartWinsOverTheVisitor) {
  int seen = 0;
  // The visitor fails on the start of <a> and is not called again, but parsing goes on to &bad;,
  // whose error replaces the visitor's.
  Status s = visit_xml_items("<a><b/><c/>&bad;</a>", [&](const XmlItem&) -> Status {
    ++seen;
    return make_error("visitor");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "不支持文档自定义实体。");
  EXPECT_EQ(seen, 1);
  s = visit_xml_items("<a><b/></a>", [](const XmlItem&) -> Status { return make_error("visitor"); });
  EXPECT_EQ(s.message(), "visitor");
}

}  // namespace
}  // namespace lumidra::office_text
