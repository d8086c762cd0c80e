// The creation loop once in the real window, through the window's own bridge:
// a prompt typed on the create page becomes two tasks at the in-process fake
// gateway, polled to success, downloaded into the output folder and recorded
// in "workspace.json"; the result opens in the proofing viewer. Screenshots
// of the viewer and then of each page of the rail (create, history,
// standards, settings) are kept as artifacts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fake_gateway/fake_gateway.h"
#include "platform/test_app.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::platform {
namespace {

using test::evaluate;
using test::FakeReply;
using test::pump_for;
using test::wait_for;

// The fake gateway hands these ids out for the two submissions in this order; the listings,
// details, image paths and final checks are all keyed on them.
constexpr const char* kTaskA = "5f1e8c9a-2b3d-4c5e-8f70-a1b2c3d4e5f6";
constexpr const char* kTaskB = "6a2f9d0b-3c4e-4d6f-9a81-b2c3d4e5f6a7";

// A 64 x 48 red PNG.
constexpr const char* kRedPng =
    "iVBORw0KGgoAAAANSUhEUgAAAEAAAAAwCAIAAAAuKetIAAAAY0lEQVR4nO3PQQkAMAzAwMqpfxWTNRF7HINABFzm7H7dcEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAWPXY+gIMS2lVboAAAAAElFTkSuQmCC";

std::string from_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock turns every 4 characters into 3 bytes and counts padding as data, so the
  // padding is taken off afterwards. "TQ==" decodes to 3 bytes, and 3 - 2 leaves the single real
  // one.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// A file that does not exist yet reads as an empty string, which lets the test poll
// "workspace.json" before the app has written it.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The gateway's answer for one finished task: a single succeeded item whose result address ends in
// the task's id.
std::string detail(const std::string& id) {
  return R"({"id":")" + id + R"(","status":"succeeded","model":"img-a","prompt":"红色椅子","mediaType":"image","items":[{"index":0,"status":"succeeded","resultUrl":"https://dl.example.net/)" +
         id + R"("}],"reservedCents":10,"createdAt":"2026-06-01T00:00:00Z","completedAt":"2026-06-01T00:00:08Z"})";
}

// Clicks the first button whose text is `label`; "1" when there was one.
std::string click(WebKitWebView* view, const std::string& label) {
  // A button also matches by its aria-label, which is how icon buttons are found. A disabled first
  // match gives "0" just like a missing one, so callers can assert on "1".
  return evaluate(view, "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === '" + label +
                            "' || x.getAttribute('aria-label') === '" + label + "'); if (!b || b.disabled) return '0'; b.click(); return '1'; })()");
}

TEST(CreateLoop, TwoImagesFromThePromptToTheHistoryAndTheViewer) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  const char* home_env = std::getenv("HOME");
  ASSERT_NE(home_env, nullptr);
  const std::filesystem::path home(home_env);
  const auto out = home / "out";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(home / ".lumidra");
  // The output folder is set before the app opens, so the downloads can be counted in a folder
  // that belongs to this test.
  ASSERT_TRUE(test::write_file(home / ".lumidra/config.json", R"({"output_dir":")" + out.string() + R"("})"));

  test::FakeGateway fake;
  const std::string png = from_base64(kRedPng);
  fake.script("GET /v1/balance", {FakeReply::json(200, R"({"balanceCredits":100000})")});
  fake.script("GET /v1/capabilities", {FakeReply::json(200, R"({"operations":{"imageGenerate":true,"brainPrompt":true}})")});
  fake.script("GET /v1/catalog",
              {FakeReply::json(200, R"({"maintenance":{"enabled":false,"message":""},"flags":{"imageGenerate":true},)"
                                    R"("models":[{"id":"img-a","name":"图像 A","shortName":"图像 A","mediaType":"image","status":"enabled",)"
                                    R"("aspects":["1:1"],"imageSizes":["2K"],"prices":[{"quality":"2k","credits":10}]}]})")});
  // Two submissions get two different ids; the same id twice would make the two tasks impossible
  // to tell apart in the saved workspace.
  fake.script("POST /v1/tasks", {FakeReply::json(201, std::string(R"({"taskId":")") + kTaskA + R"(","status":"queued"})"),
                                 FakeReply::json(201, std::string(R"({"taskId":")") + kTaskB + R"(","status":"queued"})")});
  // Both tasks are listed with the same status. `row` starts with the quote that closes the id, so
  // it can follow either id directly.
  auto listed = [](const std::string& status) {
    const std::string row = std::string("\",\"status\":\"") + status + "\",\"model\":\"img-a\",\"createdAt\":\"2026-06-01T00:00:00Z\"}";
    return FakeReply::json(200, std::string("{\"items\":[{\"id\":\"") + kTaskA + row + ",{\"id\":\"" + kTaskB + row + "]}");
  };
  // Nothing is listed before the page submits (the start-up would take listed tasks up).
  fake.script("GET /v1/tasks", {FakeReply::json(200, R"({"items":[]})"), FakeReply::json(200, R"({"items":[]})"), listed("running"),
                                listed("succeeded")});
  fake.script(std::string("GET /v1/tasks/") + kTaskA, {FakeReply::json(200, detail(kTaskA))});
  fake.script(std::string("GET /v1/tasks/") + kTaskB, {FakeReply::json(200, detail(kTaskB))});
  // Both tasks download the same picture, so the files are told apart by number and not by
  // content.
  fake.script(std::string("GET /v1/tasks/") + kTaskA + "/items/0/image", {FakeReply::text(200, png, "image/png")});
  fake.script(std::string("GET /v1/tasks/") + kTaskB + "/items/0/image", {FakeReply::text(200, png, "image/png")});
  fake.script("POST /v1/tasks/lookup", {FakeReply::json(200, R"({"items":[]})")});

  test::TempDir dir;
  test::TestApp app(assembly::assets_dir());
  // The token and the fake network must be in place before the app opens, because the start-up may
  // already use them.
  app.secrets.put("backend-access-token-api-key", "tok-gui");
  app.services.network = fake.environment();
  ASSERT_EQ(app.open(dir.path()), "");
  if (!app.table.find("submit_task") || !app.table.find("download_task_image")) GTEST_SKIP() << "the shell has no task commands yet";
  WebKitWebView* view = app.view();

  ASSERT_TRUE(wait_for(view, "document.querySelector('.create-page')", 20)) << "the create page did not show";
  ASSERT_TRUE(wait_for(view, "document.querySelector('[data-value=\"img-a\"]')", 20)) << "no model from the catalogue";
  ASSERT_EQ(click(view, "经典生图"), "1");
  pump_for(300);
  // Sets the text through the prototype's own setter and then fires a bubbling input event. A page
  // framework that wraps the field's value would otherwise not notice a change made by script.
  evaluate(view,
           "(() => { const t = document.querySelector('textarea[placeholder=\"输入要提交给生图模型的完整提示词。\"]');"
           "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, '红色椅子');"
           "t.dispatchEvent(new Event('input', { bubbles: true })); return '1'; })()");
  // One click on "more" before submitting: the single press of the start button below must then
  // produce two tasks.
  ASSERT_EQ(click(view, "增加数量"), "1");
  pump_for(200);
  ASSERT_EQ(click(view, "开始生成"), "1");

  const auto workspace = home / ".lumidra/workspace.json";
  // The monotonic clock counts microseconds, so this is 40 seconds from now and is not moved by
  // changes to the wall clock.
  gint64 end = g_get_monotonic_time() + 40 * G_USEC_PER_SEC;
  // Leaves early once both ids are saved. Running out of time is no failure here; the expectations
  // below report it with the trace attached.
  while (g_get_monotonic_time() < end) {
    std::string text = read_text(workspace);
    if (text.find(std::string(R"("sourceTaskId":")") + kTaskA) != std::string::npos &&
        text.find(std::string(R"("sourceTaskId":")") + kTaskB) != std::string::npos)
      break;
    pump_for(250);
  }
  const std::string saved = read_text(workspace);
  std::string seen;
  for (const auto& r : fake.requests()) seen += r.method + " " + r.path + "\n";
  // Each failure from here on also prints the requests made, the notices shown and the task cards,
  // which tells a gateway problem from a page problem.
  SCOPED_TRACE("requests:\n" + seen + "notices: " +
               evaluate(view, "[...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | ')") + "\ncards: " +
               evaluate(view, "[...document.querySelectorAll('.create-task-card')].map((t) => t.textContent).join(' | ')"));
  EXPECT_NE(saved.find(std::string(R"("sourceTaskId":")") + kTaskA), std::string::npos) << saved;
  EXPECT_NE(saved.find(std::string(R"("sourceTaskId":")") + kTaskB), std::string::npos);
  // Both submissions were answered, so no key may be left waiting for confirmation.
  EXPECT_NE(saved.find(R"("unconfirmedKeys":[])"), std::string::npos);
  // One image for each task: anything but two files means a lost or a repeated download.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(out)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
  std::size_t posted = 0;
  // The path is compared whole, so a lookup posted to "/v1/tasks/lookup" does not count. More than
  // two would mean that a task was submitted again.
  for (const auto& r : fake.requests()) posted += (r.method == "POST" && r.path == "/v1/tasks") ? 1 : 0;
  EXPECT_EQ(posted, 2u);

  ASSERT_TRUE(wait_for(view, "document.querySelector('[aria-label=\"放大查看任务 1\"], [aria-label=\"放大查看结果 1\"]')", 15));
  // The picture can be opened from a task card or from a result. The first label is tried, and "0"
  // for a missing button leads to the second.
  if (click(view, "放大查看任务 1") != "1") {
    ASSERT_EQ(click(view, "放大查看结果 1"), "1");
  }
  EXPECT_TRUE(wait_for(view, "document.querySelector('.proofing-viewer')", 10));
  pump_for(800);
  // The macro is a string literal, joined to the file name at compile time; the folder is made
  // before the first picture is written.
  std::filesystem::create_directories(LUMIDRA_ARTIFACTS_DIR);
  test::save_snapshot(view, LUMIDRA_ARTIFACTS_DIR "/create-loop.png");

  // The pages as they look in the window, with this run's two results in them.
  ASSERT_EQ(click(view, "关闭预览"), "1");
  // The viewer must be gone before the rail is used, or it would also cover the page pictures.
  ASSERT_TRUE(wait_for(view, "!document.querySelector('.proofing-viewer')", 5));
  // Each rail item with the element that proves its page is showing.
  const struct {
    const char* page;
    const char* shown;
  } pages[] = {{"create", ".create-page"}, {"history", ".history-page"}, {"standards", ".standards-page"}, {"settings", ".settings-page"}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page);
    ASSERT_EQ(evaluate(view, std::string("(() => { const b = document.querySelector('.sidebar-item[data-page=\"") + p.page +
                                 "\"]'); if (!b) return '0'; b.click(); return '1'; })()"),
              "1");
    EXPECT_TRUE(wait_for(view, std::string("document.querySelector('") + p.shown + "')", 10));
    // An empty library gets a standard, so the editor shows too.
    if (std::string(p.page) == "standards" && click(view, "创建空白规范") == "1") {
      EXPECT_TRUE(wait_for(view, "document.querySelector('.standard-editor')", 5));
    }
    // Gives the page time to settle, so the picture does not catch it halfway through a change.
    pump_for(600);
    test::save_snapshot(view, std::string(LUMIDRA_ARTIFACTS_DIR "/page-") + p.page + ".png");
  }
}

}  // namespace
}  // namespace lumidra::platform
