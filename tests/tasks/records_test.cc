// The task records: strict types, lenient keys, and the interface form with
// every key in declared order.

#include <gtest/gtest.h>

#include "json/record.h"
#include "tasks/records.h"

namespace lumidra::tasks {
namespace {

// Only "id", "status" and "model" are required; the text below shows what each other field becomes
// when its key is absent.
TEST(TaskRecords, MinimalTaskTakesItsDefaults) {
  auto task = read_task_detail(R"({"id":"t1","status":"queued","model":"m"})");
  ASSERT_TRUE(task.ok()) << task.message();
  EXPECT_EQ(write_task_detail(*task),
            R"({"id":"t1","status":"queued","model":"m","prompt":"","mediaType":null,"idempotencyKey":null,)"
            R"("items":[],"reservedCents":0,"settledCents":null,"createdAt":"","startedAt":null,)"
            R"("completedAt":null,"updatedAt":null})");
}

TEST(TaskRecords, FullTaskKeepsItsValuesAndDropsUnknownKeys) {
  // The keys come in reverse of the written order, with blanks and a newline around the object, so
  // reading may depend on neither. "newerField" and the item's "extra" are unknown and skipped,
  // nested values included.
  auto task = read_task_detail(
      R"( {"newerField":{"x":[1]},"updatedAt":"u","completedAt":"c","startedAt":"s","createdAt":"a",)"
      R"("settledCents":0,"reservedCents":-5,"items":[{"status":"done","index":-1,"resultUrl":"https://r/1",)"
      R"("extra":1},{"index":1,"status":"failed","failureReason":"nsfw"},{"index":2,"status":"queued"}],)"
      R"("idempotencyKey":"k","mediaType":"video","prompt":"p","model":"m","status":"ok","id":"t"} )"
      "\n");
  ASSERT_TRUE(task.ok()) << task.message();
  // A settled amount of 0 stays 0 and does not turn into null, which would mean that no amount was
  // given. Negative amounts and indexes pass through, as no range below zero is enforced here.
  EXPECT_EQ(write_task_detail(*task),
            R"({"id":"t","status":"ok","model":"m","prompt":"p","mediaType":"video","idempotencyKey":"k",)"
            R"("items":[{"index":-1,"status":"done","resultUrl":"https://r/1","failureReason":null},)"
            R"({"index":1,"status":"failed","resultUrl":null,"failureReason":"nsfw"},)"
            R"({"index":2,"status":"queued","resultUrl":null,"failureReason":null}],)"
            R"("reservedCents":-5,"settledCents":0,"createdAt":"a","startedAt":"s","completedAt":"c","updatedAt":"u"})");
}

TEST(TaskRecords, NullAndAbsentOptionalsAreTheSame) {
  auto absent = read_task_detail(R"({"id":"t","status":"s","model":"m"})");
  // This holds for fields written as null when empty. Fields with a plain default, such as
  // "prompt", refuse a null, as the next test shows.
  auto null = read_task_detail(R"({"id":"t","status":"s","model":"m","settledCents":null,"mediaType":null})");
  ASSERT_TRUE(absent.ok() && null.ok());
  // Comparing the written texts covers all fields at once.
  EXPECT_EQ(write_task_detail(*absent), write_task_detail(*null));
}

TEST(TaskRecords, UnreadableTaskReplies) {
  // Each body breaks a single rule. The first three lack a required key. A default stands in for
  // an absent key only, so null is refused for "prompt", "reservedCents" and "items". Integers
  // must be written as plain digits: 1e3 is refused although its value is whole. 2147483648 is one
  // above the largest 32-bit index. A bad second item spoils the whole task, as do a repeated key
  // and text after the closing brace.
  const char* cases[] = {
      R"({"status":"s","model":"m"})",
      R"({"id":"t","model":"m"})",
      R"({"id":"t","status":"s"})",
      R"({"id":"t","status":"s","model":"m","prompt":null})",
      R"({"id":"t","status":"s","model":"m","reservedCents":2.5})",
      R"({"id":"t","status":"s","model":"m","reservedCents":1e3})",
      R"({"id":"t","status":"s","model":"m","reservedCents":"5"})",
      R"({"id":"t","status":"s","model":"m","reservedCents":null})",
      R"({"id":"t","status":"s","model":"m","items":null})",
      R"({"id":"t","status":"s","model":"m","items":{}})",
      R"({"id":"t","status":"s","model":"m","items":[{"index":2147483648,"status":"x"}]})",
      R"({"id":"t","status":"s","model":"m","items":[{"status":"x"}]})",
      R"({"id":"t","status":"s","model":"m","items":[{"index":0}]})",
      R"({"id":"t","status":"s","model":"m","items":[{"index":0,"status":"x"},{"index":1,"status":3}]})",
      R"({"id":"t","status":"s","status":"s2","model":"m"})",
      R"({"id":7,"status":"s","model":"m"})",
      R"({"id":"t","status":"s","model":"m"} x)",
      R"({"id":"t","status":"s","model":"m"}{})",
      "",
      "not json",
  };
  for (const char* body : cases) {
    // Names the body in the output when the check below fails.
    SCOPED_TRACE(body);
    EXPECT_FALSE(read_task_detail(body).ok());
  }
}

TEST(TaskRecords, ItemList) {
  // The item list can also be read on its own, as a bare array without a task around it.
  auto items = read_task_item_detail(R"([{"index":0,"status":"done"}])");
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  // An absent "resultUrl" leaves the optional empty, not an empty string.
  EXPECT_FALSE((*items)[0].result_url);
  EXPECT_FALSE(read_task_item_detail(R"([{"index":0}])").ok());
}

TEST(TaskRecords, SubmitResponse) {
  auto r = read_submit_task_response(R"({"status":"queued","taskId":"t1","unknown":true})");
  ASSERT_TRUE(r.ok());
  // Written in declared order, with "taskId" first although the reply had it second; the two
  // absent fields take 0 and "".
  EXPECT_EQ(write_submit_task_response(*r), R"({"taskId":"t1","status":"queued","reservedCents":0,"createdAt":""})");
  EXPECT_FALSE(read_submit_task_response(R"({"status":"queued"})").ok());
  // Leaving "createdAt" out gives "", but an explicit null is an error.
  EXPECT_FALSE(read_submit_task_response(R"({"taskId":"t","status":"q","createdAt":null})").ok());
}

TEST(TaskRecords, ListAndLookupReplies) {
  auto list = json::read_bytes<TaskListResponse>(
      R"({"items":[{"id":"a","status":"s","model":"m","extra":1},{"id":"b","status":"s","model":"m","createdAt":"c"}]})");
  ASSERT_TRUE(list.ok());
  // Only the inner list is written, so the interface gets a bare array without the "items"
  // wrapper.
  EXPECT_EQ(json::write(list->items),
            R"([{"id":"a","status":"s","model":"m","createdAt":""},{"id":"b","status":"s","model":"m","createdAt":"c"}])");
  // Here "items" is required: an empty object fails, whereas a task without "items" reads as one
  // with an empty list. As with tasks, a single bad entry or a repeated key fails the whole reply.
  for (const char* bad : {R"({})", R"({"items":null})", R"({"items":[{"id":"a","status":"s"}]})",
                          R"({"items":[{"id":"a","status":null,"model":"m"}]})", R"({"items":[],"items":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::read_bytes<TaskListResponse>(bad).ok());
  }
  // An empty list is a valid answer, distinct from an unreadable one.
  auto lookup = json::read_bytes<LookupResponse>(R"({"items":[]})");
  ASSERT_TRUE(lookup.ok());
  EXPECT_TRUE(lookup->items.empty());
  // Lookup entries are held to the required keys of a full task, and this one has no "model".
  EXPECT_FALSE(json::read_bytes<LookupResponse>(R"({"items":[{"id":"t","status":"s"}]})").ok());
}

TEST(VideoRecords, RequestBodiesInTheirOrders) {
  // The request is read from an already parsed value because it arrives as one argument inside a
  // command's JSON. Null "quoteId" and "method" count as absent.
  auto request = json::read_value<VideoTaskRequest>(json::parse_bytes(
      R"({"model":"v","prompt":"p","aspectRatio":"16:9","resolution":"720p","durationSeconds":-1,)"
      R"("quoteId":null,"method":null,"unknown":1})").value());
  ASSERT_TRUE(request.ok()) << request.message();
  // Empty optionals are left out of a request body altogether, unlike task records, which write
  // them as null. Lists are written even when empty, and -1 is kept as the duration.
  EXPECT_EQ(write_video_task_request(*request),
            R"({"referenceImageRoles":[],"model":"v","prompt":"p","aspectRatio":"16:9","resolution":"720p",)"
            R"("durationSeconds":-1,"referenceImages":[],"referenceVideos":[],"referenceImageAssetIds":[],)"
            R"("referenceVideoAssetIds":[],"referenceAudios":[]})");
  // The quote body has its own order, with the roles after the asset ids, and carries neither the
  // quote id nor the inline images, videos and audios.
  EXPECT_EQ(write_video_quote_request(*request),
            R"({"model":"v","prompt":"p","aspectRatio":"16:9","resolution":"720p","durationSeconds":-1,)"
            R"("referenceImageAssetIds":[],"referenceVideoAssetIds":[],"referenceImageRoles":[]})");

  // All fields are set and given in the order of the task body, so writing it must return the same
  // text. "generateAudio" is false to show that false is written and not mistaken for absent.
  auto full = json::read_value<VideoTaskRequest>(json::parse_bytes(
      R"({"referenceImageRoles":["first_frame"],"quoteId":"q1","model":"v","prompt":"雪","aspectRatio":"1:1",)"
      R"("resolution":"1080p","durationSeconds":5,"method":"omni","generationMode":"pro","referenceImages":["a"],)"
      R"("referenceVideos":["b"],"referenceImageAssetIds":["i1"],"referenceVideoAssetIds":["v1"],)"
      R"("referenceAudios":["c"],"generateAudio":false})").value());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(write_video_task_request(*full),
            R"({"referenceImageRoles":["first_frame"],"quoteId":"q1","model":"v","prompt":"雪","aspectRatio":"1:1",)"
            R"("resolution":"1080p","durationSeconds":5,"method":"omni","generationMode":"pro","referenceImages":["a"],)"
            R"("referenceVideos":["b"],"referenceImageAssetIds":["i1"],"referenceVideoAssetIds":["v1"],)"
            R"("referenceAudios":["c"],"generateAudio":false})");
  // "q1" and the inline references "a", "b" and "c" disappear, while the asset ids "i1" and "v1"
  // remain.
  EXPECT_EQ(write_video_quote_request(*full),
            R"({"model":"v","prompt":"雪","aspectRatio":"1:1","resolution":"1080p","durationSeconds":5,)"
            R"("method":"omni","generationMode":"pro","referenceImageAssetIds":["i1"],"referenceVideoAssetIds":["v1"],)"
            R"("referenceImageRoles":["first_frame"],"generateAudio":false})");
}

TEST(VideoRecords, RefusedRequests) {
  const char* base = R"("model":"v","prompt":"p","aspectRatio":"1:1","resolution":"r")";
  // Each tail completes the shared fields with one fault: a fraction, a string, a number one above
  // the 32-bit maximum of 2147483647, a null list, no duration at all, and text where a boolean
  // belongs.
  for (std::string tail : {R"(,"durationSeconds":5.5)", R"(,"durationSeconds":"5")", R"(,"durationSeconds":2147483648)",
                           R"(,"durationSeconds":5,"referenceImages":null)", R"()",
                           R"(,"durationSeconds":5,"generateAudio":"yes")"}) {
    SCOPED_TRACE(tail);
    auto v = json::parse_bytes("{" + std::string(base) + tail + "}");
    // The text must parse as JSON, so that the refusal below is owed to the record's types and not
    // to syntax.
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(json::read_value<VideoTaskRequest>(*v).ok());
  }
}

TEST(VideoRecords, QuoteAndUploadReplies) {
  // Credits are text and are passed on digit for digit, so no rounding can occur. An absent
  // "billingMode" is left out when written.
  auto quote = json::read_bytes<VideoQuoteResponse>(R"({"quoteId":"q","credits":"12.5","expiresAt":"e","x":1})");
  ASSERT_TRUE(quote.ok());
  EXPECT_EQ(json::write(*quote), R"({"quoteId":"q","credits":"12.5","expiresAt":"e"})");
  auto billed = json::read_bytes<VideoQuoteResponse>(R"({"quoteId":"q","credits":"1","expiresAt":"e","billingMode":"b"})");
  ASSERT_TRUE(billed.ok());
  EXPECT_EQ(json::write(*billed), R"({"quoteId":"q","credits":"1","expiresAt":"e","billingMode":"b"})");
  // The same amount as a bare number is refused, not converted.
  EXPECT_FALSE(json::read_bytes<VideoQuoteResponse>(R"({"quoteId":"q","credits":12,"expiresAt":"e"})").ok());

  auto upload = json::read_bytes<MediaUploadResponse>(R"({"assetId":"a","type":"video","size":10})");
  ASSERT_TRUE(upload.ok());
  // An absent "durationMs" is written as null, in contrast to "billingMode" above; the two records
  // treat an empty optional differently.
  EXPECT_EQ(json::write(*upload), R"({"assetId":"a","type":"video","size":10,"durationMs":null})");
  // A size must be a whole number, not negative and not null. The last case has a good size but a
  // duration in exponent form.
  for (const char* bad : {R"({"assetId":"a","type":"video","size":"10"})", R"({"assetId":"a","type":"video","size":12.5})",
                          R"({"assetId":"a","type":"video","size":-1})", R"({"assetId":"a","type":"video","size":null})",
                          R"({"assetId":"a","type":"video","size":1,"durationMs":1e3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::read_bytes<MediaUploadResponse>(bad).ok());
  }
}

}  // namespace
}  // namespace lumidra::tasks
