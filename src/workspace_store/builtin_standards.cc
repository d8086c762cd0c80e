/*
 * Keeps the texts of two standards as compile-time string views and turns them into owning records
 * on request. One function exposes the raw table, the next copies each entry into a fresh
 * StandardRecord, and seeding puts those records into a document. Nothing here is mutable, so the
 * calls depend on no order.
 */
#include "workspace_store/builtin_standards.h"

namespace lumidra::workspace_store {

namespace {

// Goes into both updated_at and pending_source, so updated_at of a built-in holds this label and
// not a time.
constexpr std::string_view kBuiltinStamp = "系统内置";

// The exact texts: full-width punctuation, a space on each side of the
// figures and the en dash U+2013 in the ranges are part of the content.
constexpr BuiltinStandardText kBuiltins[] = {
    {
        "builtin-ecommerce-product-main",
        "电商商品主图通用规范",
        "适用于商品主图：突出真实商品与材质细节，保证构图留白、色彩准确和可编辑的营销信息位。",
        {"电商", "商品主图"},
        {
        "先保证商品主体准确、完整、比例真实：不得缺件、变形、错位、文字乱码或出现无关配件。",
        "单品居中或遵循三分构图，商品占画面约 60%–75%，四周保留安全留白，主体边缘清晰。",
        "背景简洁并与商品形成明确对比；仅保留能说明材质、功能或使用方式的必要元素。",
        "使用柔和主光和轻微轮廓光，控制高光不过曝、暗部有细节，让材质纹理清晰可辨。",
        "以商品真实色为准，整体不超过 3 个主色；饱和度克制，避免偏色、脏灰和廉价滤镜。",
        "预留标题、卖点和价格的后期编辑位置；不得生成不可编辑文字、Logo、水印、二维码或夸张促销字样。",
        "道具只服务于卖点且不能抢主体；场景、季节和人群气质需与品类一致。",
        "输出应高清、干净、层次明确，并适合 1:1、4:5、3:4 等电商常用比例的二次裁切。",
        },
    },
    {
        "builtin-ecommerce-marketing-scene",
        "电商场景与营销素材通用规范",
        "适用于详情页、横幅与推广素材：以单一卖点驱动场景叙事，同时保留统一品牌感与可编辑文案空间。",
        {"电商", "营销场景"},
        {
        "先明确目标人群、使用时刻和一个核心卖点；一张图只表达一个清晰的购买理由。",
        "商品必须是视觉主角，人物、环境和动势只用于提供尺度、情绪与使用说明，不能遮挡关键结构。",
        "建立清晰的前中后景与视觉焦点，保留约 20%–30% 的文案安全区，方便不同渠道二次编辑。",
        "场景风格、道具、服饰和光线须与品牌定位一致，避免为了丰富画面而堆砌无关元素。",
        "可用色彩、光影和季节元素营造营销氛围，但不得直接生成不可编辑文案、价格、平台标识或水印。",
        "人物肤色、手部和商品接触关系要自然可信；多主体时焦点唯一，避免彼此争抢注意力。",
        "画面应明确采用真实商业摄影或高品质商业插画其中一种风格，避免风格混杂和廉价合成感。",
        "交付前检查商品形态、材质和品牌色是否一致，并排除畸形肢体、错乱文字、Logo、二维码和过度锐化。",
        },
    },
};

}  // namespace

// The span points into the static table and stays valid for the whole run.
std::span<const BuiltinStandardText> builtin_standard_texts() { return kBuiltins; }

std::vector<workspace::StandardRecord> builtin_standards() {
  std::vector<workspace::StandardRecord> out;
  for (const BuiltinStandardText& text : kBuiltins) {
    workspace::StandardRecord record;
    record.id = std::string(text.id);
    record.name = std::string(text.name);
    record.version = 1;
    record.status = "active";
    record.updated_at = std::string(kBuiltinStamp);
    // The arrays are fixed at 8 rules and 2 tags: a table entry with fewer texts would still
    // compile and append empty strings here.
    for (std::string_view rule : text.rules) record.rules.emplace_back(rule);
    record.pending_source = std::string(kBuiltinStamp);
    record.summary = std::string(text.summary);
    for (std::string_view tag : text.tags) record.tags.emplace_back(tag);
    out.push_back(std::move(record));
  }
  return out;
}

bool seed_builtin_standards(workspace::WorkspaceData& doc) {
  // Emptiness is the only test, not the ids: a document with one standard of its own is left
  // alone, while one whose standards were all removed gets both again.
  if (!doc.standards.empty()) return false;
  doc.standards = builtin_standards();
  return true;
}

}  // namespace lumidra::workspace_store
