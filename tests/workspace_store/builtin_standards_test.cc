/*
 * Pins the built-in standards down to their exact texts and bytes, and checks when they are put
 * into a workspace document. Seeding fills a document whose standards list is empty and returns
 * true; with any standard present it returns false and changes nothing. Changing a built-in text,
 * or how the document is written, breaks the size and hash below.
 */
#include "workspace_store/builtin_standards.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "workspace_store/workspace_codec.h"

namespace lumidra::workspace_store {
namespace {

TEST(BuiltinStandards, TextsAreExact) {
  auto texts = builtin_standard_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].id, "builtin-ecommerce-product-main");
  EXPECT_EQ(texts[0].name, "电商商品主图通用规范");
  EXPECT_EQ(texts[1].id, "builtin-ecommerce-marketing-scene");
  EXPECT_EQ(texts[1].name, "电商场景与营销素材通用规范");
  // The spaces around the figures and the en dash (U+2013, bytes E2 80 93).
  EXPECT_EQ(texts[0].rules[1], "单品居中或遵循三分构图，商品占画面约 60%\xE2\x80\x93" "75%，四周保留安全留白，主体边缘清晰。");
  // The literal is split after \x93 because a hex escape takes in every hex digit that follows, so
  // the "30" would become part of it.
  EXPECT_EQ(texts[1].rules[2], "建立清晰的前中后景与视觉焦点，保留约 20%\xE2\x80\x93" "30% 的文案安全区，方便不同渠道二次编辑。");
  EXPECT_EQ(texts[0].rules[4], "以商品真实色为准，整体不超过 3 个主色；饱和度克制，避免偏色、脏灰和廉价滤镜。");
}

TEST(BuiltinStandards, FirstStartDocumentHasTheKnownBytes) {
  WorkspaceData doc;
  ASSERT_TRUE(seed_builtin_standards(doc));
  std::string text = write_workspace_compact(doc);
  EXPECT_EQ(text.size(), 3103u);
  EXPECT_EQ(sha256_hex(text), "0bb24f1d15831ccd3a62bae8233ac79a0f507d47e606826644d816bdd9cf5c0c");
}

TEST(SeedBuiltinStandards, OnlyAnEmptyListIsSeededAndOnlyOnce) {
  WorkspaceData doc;
  // Set beforehand to show that seeding leaves the other members alone.
  doc.known_task_ids = {"k"};
  ASSERT_TRUE(seed_builtin_standards(doc));
  ASSERT_EQ(doc.standards.size(), 2u);
  EXPECT_EQ(doc.standards[0].id, "builtin-ecommerce-product-main");
  EXPECT_EQ(doc.standards[1].id, "builtin-ecommerce-marketing-scene");
  EXPECT_EQ(doc.standards[0].version, 1u);
  EXPECT_EQ(doc.standards[0].status, "active");
  EXPECT_EQ(doc.standards[0].updated_at, "系统内置");
  EXPECT_EQ(doc.standards[0].pending_source, "系统内置");
  EXPECT_EQ(doc.standards[0].tags, (std::vector<std::string>{"电商", "商品主图"}));
  EXPECT_EQ(doc.standards[1].tags, (std::vector<std::string>{"电商", "营销场景"}));
  EXPECT_FALSE(doc.standards[0].folder_id);
  EXPECT_TRUE(doc.standards[0].versions.empty());
  EXPECT_EQ(doc.known_task_ids, (std::vector<std::string>{"k"}));

  WorkspaceData again = doc;
  EXPECT_FALSE(seed_builtin_standards(again));
  EXPECT_EQ(again, doc);

  // One edited built-in is enough to count as a filled list: it is not overwritten, and the
  // missing second one is not added.
  WorkspaceData edited;
  workspace::StandardRecord mine;
  mine.id = "builtin-ecommerce-product-main";
  mine.name = "改过的";
  edited.standards = {mine};
  EXPECT_FALSE(seed_builtin_standards(edited));
  ASSERT_EQ(edited.standards.size(), 1u);
  EXPECT_EQ(edited.standards[0].name, "改过的");
}

}  // namespace
}  // namespace lumidra::workspace_store
