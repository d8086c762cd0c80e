/*
 * Sends named calls with JSON payloads through a command table and compares the one reply that
 * each must get. The fixture registers small commands for the modes sync, task and worker, and its
 * call() helper dispatches one and blocks on a future until the answer arrives. From there the
 * tests follow a call's path: finding the name, decoding arguments, running the body, turning
 * errors and exceptions into messages. Channel messages and events go to a recording peer instead.
 * The last part repeats this for coroutine bodies and for runtimes that stop while calls are
 * pending.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumidra::lib {
namespace {
using namespace args;

struct Point {
  std::uint32_t x = 0;
  std::string label;
};
// The pointer is not read; its type picks this overload for Point. The table is static because a
// reference to it is returned, and it is built once, on first use.
const json::Table<Point>& json_table(const Point*) {
  static const json::Table<Point> t("Point", {json::field<&Point::x>("x").required(),
                                              json::field<&Point::label>("label")});
  return t;
}

// A promise takes one value: a second reply would throw, and a replier destroyed without replying
// would make get() throw. So reading the future also checks that a call was answered.
class FutureReplier : public Replier {
 public:
  explicit FutureReplier(std::promise<CallOutcome> p) : p_(std::move(p)) {}
  void reply(CallOutcome o) override { p_.set_value(std::move(o)); }

 private:
  std::promise<CallOutcome> p_;
};

// The lock is needed because bodies send from pool threads. Tests read the lists without it, which
// works after the reply has been received, since the body sends before it returns.
class RecordingPeer : public CallPeer {
 public:
  void channel_send(std::uint32_t id, std::string text) override {
    std::lock_guard l(mu);
    messages.push_back(std::to_string(id) + ":" + text);
  }
  void emit(std::string_view event, std::string text) override {
    std::lock_guard l(mu);
    events.push_back(std::string(event) + ":" + text);
  }
  std::mutex mu;
  std::vector<std::string> messages, events;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Runs after the members below are built. The derived fixture's constructor runs later still, so
  // its commands are added to the same table.
  DispatcherTest() { register_fixtures(); }

  void register_fixtures() {
    table.add({"sync_echo", Mode::sync}, [](const std::string& s) -> Result<std::string> { return s; },
              arg<std::string>("text"));
    table.add({"no_args", Mode::task}, []() -> Status { return {}; });
    // Takes one argument of each supported shape. The argument list after the body must match its
    // parameters in order and type, and the order also decides which bad argument is reported
    // first.
    table.add({"types", Mode::task},
              [](std::string t, bool b, std::uint32_t u32, std::uint64_t u64, std::optional<std::uint8_t> u8,
                 std::optional<double> num, std::vector<std::string> list,
                 std::vector<std::vector<std::string>> lists, json::Value any,
                 std::optional<std::string> ot) -> Result<json::Value> {
                json::Value out = json::Value::object();
                out.set("t", t);
                out.set("b", b);
                out.set("u32", u32);
                out.set("u64", u64);
                out.set("u8", u8 ? json::Value(*u8) : json::Value());
                out.set("num", num ? json::Value(*num) : json::Value());
                // Reports the two lists by their combined size: one entry plus two gives 3 in the
                // full reply below.
                out.set("n", list.size() + lists.size());
                out.set("any", std::move(any));
                out.set("ot", ot ? json::Value(*ot) : json::Value());
                return out;
              },
              arg<std::string>("t"), arg<bool>("b"), arg<std::uint32_t>("u32"), arg<std::uint64_t>("u64"),
              opt<std::uint8_t>("u8"), opt<double>("num"), arg<std::vector<std::string>>("list"),
              arg<std::vector<std::vector<std::string>>>("lists"), arg<json::Value>("any"),
              opt<std::string>("ot"));
    table.add({"record", Mode::sync}, [](Point p) -> Result<Point> { return p; }, arg<Point>("point"));
    table.add({"sync_value", Mode::sync}, [](json::Value v) -> Result<json::Value> { return v; },
              arg<json::Value>("value"));
    // The third field shapes what a caller sees when the blocking work throws: the exception's
    // text replaces {}, a sentence without {} stands alone, and without the field the exception's
    // text is the whole message. These three commands cover the three cases.
    table.add({"work", Mode::worker, "读取工作区任务失败：{}"},
              [](CallContext& ctx, bool fail) -> Result<std::string> {
                return ctx.blocking([fail]() -> Result<std::string> {
                  if (fail) throw std::runtime_error("disk on fire");
                  return std::string("done");
                });
              },
              arg<bool>("fail"));
    table.add({"work_sentence", Mode::worker, "交付线程异常。"}, [](CallContext& ctx) -> Status {
      return ctx.blocking([]() -> Status { throw std::runtime_error("x"); });
    });
    table.add({"work_plain", Mode::worker}, [](CallContext& ctx) -> Status {
      return ctx.blocking([]() -> Status { throw std::runtime_error("plain failure"); });
    });
    table.add({"throws", Mode::task}, []() -> Status { throw std::logic_error("body broke"); });
    table.add({"fails", Mode::sync}, []() -> Status { return make_error("保存文件失败：磁盘已满"); });
    table.add({"chat", Mode::worker},
              [](CallContext& ctx, Channel on_event) -> Result<std::string> {
                for (int i = 0; i < 3; ++i) on_event.send(json::Value::object({{"seq", i}}));
                ctx.emit("app-update-progress", json::Value::object({{"downloaded", 1}}));
                return std::string("final");
              },
              channel("onEvent"));
  }

  // The future is taken before the promise is moved into the replier. get() blocks, so the helper
  // must not be used for a command that waits on something the test does afterwards.
  CallOutcome call(std::string name, std::string payload, bool bytes = false) {
    std::promise<CallOutcome> p;
    auto f = p.get_future();
    Invocation inv{std::move(name), std::move(payload), bytes, std::make_unique<FutureReplier>(std::move(p)), peer};
    dispatcher.dispatch(std::move(inv));
    return f.get();
  }

  // Declaration order matters: the dispatcher is built from the table and the runtime, and members
  // are destroyed in reverse, so it goes before both.
  CommandTable table;
  TaskRuntime runtime{2, 2};
  Dispatcher dispatcher{table, runtime};
  std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Case, spaces at either end, longer and shorter names and the empty name must all miss; the
  // message repeats the name as it was given.
  for (const char* name : {"Sync_echo", "sync_echo ", " sync_echo", "sync_echos", "sync_ech", "SYNC_ECHO", ""}) {
    SCOPED_TRACE(name);
    CallOutcome o = call(name, R"({"text":"a"})");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "command " + std::string(name) + " not found");
  }
  EXPECT_EQ(call("sync_echo", R"({"text":"a"})").text, "\"a\"");
}

TEST_F(DispatcherTest, SyncRepliesBeforeInvokeReturnsAndTasksLater) {
  std::promise<CallOutcome> p;
  auto f = p.get_future();
  Invocation inv{"sync_echo", R"({"text":"x"})", false, std::make_unique<FutureReplier>(std::move(p)), nullptr};
  ASSERT_TRUE(dispatcher.invoke(inv));
  // A zero wait shows that the reply was there when invoke() returned, which is what separates
  // sync from the other modes.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // An unknown name returns false, and with a null replier here, the result is the sole signal.
  Invocation unknown{"nope", "{}", false, nullptr, nullptr};
  EXPECT_FALSE(dispatcher.invoke(unknown));
}

TEST_F(DispatcherTest, ArgumentTypeRules) {
  // Valid values for the required arguments after "t", with u32 and u64 at their maximum, so the
  // passing cases also test the upper limits.
  const std::string ok_rest =
      R"("b":true,"u32":4294967295,"u64":18446744073709551615,"list":["a"],"lists":[["a"],[]],"any":null)";
  // Arguments are decoded in registration order and the first failure is the reply:
  // {"t":"x","b":1} lacks u32 as well, but b is named. Optional ones may be absent or null. "any"
  // accepts null but must be present. Integers are range-checked (4294967296 is one more than a
  // u32 holds), 1.0 is not taken for an integer, while 7 is accepted for f64. A payload that is an
  // array counts as having no keys.
  struct Case {
    std::string payload;
    std::string expect;  // "ok" or the whole message
  } cases[] = {
      {R"({"t":"x",)" + ok_rest + "}", "ok"},
      {R"({"t":"x","extra":1,"u8":null,"num":null,"ot":null,)" + ok_rest + "}", "ok"},
      {R"({"t":"x","u8":255,"num":-1.5,"ot":"o",)" + ok_rest + "}", "ok"},
      {R"({"t":"x","num":7,)" + ok_rest + "}", "ok"},
      {"{" + ok_rest + "}", "invalid args `t` for command `types`: command types missing required key t"},
      {R"({"t":null,)" + ok_rest + "}", "invalid args `t` for command `types`: invalid type: null, expected a string"},
      {R"({"t":5,)" + ok_rest + "}", "invalid args `t` for command `types`: invalid type: integer `5`, expected a string"},
      {R"({"t":"x","b":"true"})", "invalid args `b` for command `types`: invalid type: string \"true\", expected a boolean"},
      {R"({"t":"x","b":1})", "invalid args `b` for command `types`: invalid type: integer `1`, expected a boolean"},
      {R"({"t":"x","b":true,"u32":4294967296})",
       "invalid args `u32` for command `types`: invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"x","b":true,"u32":-1})", "invalid args `u32` for command `types`: invalid value: integer `-1`, expected u32"},
      {R"({"t":"x","b":true,"u32":1.0})",
       "invalid args `u32` for command `types`: invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"x","b":true,"u32":"1"})",
       "invalid args `u32` for command `types`: invalid type: string \"1\", expected u32"},
      {R"({"t":"x","b":true,"u32":1,"u64":null})",
       "invalid args `u64` for command `types`: invalid type: null, expected u64"},
      {R"({"t":"x","b":true,"u32":1,"u64":1,"u8":256})",
       "invalid args `u8` for command `types`: invalid value: integer `256`, expected u8"},
      {R"({"t":"x","b":true,"u32":1,"u64":1,"num":"1"})",
       "invalid args `num` for command `types`: invalid type: string \"1\", expected f64"},
      {R"({"t":"x","b":true,"u32":1,"u64":1,"list":"a"})",
       "invalid args `list` for command `types`: invalid type: string \"a\", expected a sequence"},
      {R"({"t":"x","b":true,"u32":1,"u64":1,"list":["a",1]})",
       "invalid args `list` for command `types`: invalid type: integer `1`, expected a string"},
      {R"({"t":"x","b":true,"u32":1,"u64":1,"list":[],"lists":["a"]})",
       "invalid args `lists` for command `types`: invalid type: string \"a\", expected a sequence"},
      {R"({"t":"x","b":true,"u32":1,"u64":1,"list":[],"lists":[]})",
       "invalid args `any` for command `types`: command types missing required key any"},
      {R"({"t":"x","b":true,"u32":1,"u64":1,"list":[],"lists":[],"any":{},"ot":3})",
       "invalid args `ot` for command `types`: invalid type: integer `3`, expected a string"},
      {"[1,2]", "invalid args `t` for command `types`: command types missing required key t"},
      // A body the reader refuses is named as such, not taken for one without keys.
      {"not json", "invalid args `t` for command `types`: expected ident at line 1 column 2"},
      {R"({"t":"\ud83d",)" + ok_rest + "}",
       "invalid args `t` for command `types`: unexpected end of hex escape at line 1 column 13"},
      {R"({"t":"\ude00",)" + ok_rest + "}",
       "invalid args `t` for command `types`: lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"t":"\ud83d\ude00",)" + ok_rest + "}", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    CallOutcome o = call("types", c.payload);
    if (c.expect == "ok") {
      EXPECT_TRUE(o.ok) << o.text;
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, c.expect);
    }
  }
  // Checks the values as well as the acceptance: the u64 maximum returns digit for digit, so it
  // cannot have passed through a double.
  CallOutcome o = call("types", R"({"t":"x","u8":255,"num":-1.5,"ot":"o",)" + ok_rest + "}");
  EXPECT_EQ(o.text,
            R"({"any":null,"b":true,"n":3,"num":-1.5,"ot":"o","t":"x","u32":4294967295,"u64":18446744073709551615,"u8":255})");
}

TEST_F(DispatcherTest, BytesPayloadAndCommandsWithoutArguments) {
  // A bytes payload fails as soon as a key is needed. Commands without arguments do not look at
  // the payload, so even "garbage" is accepted below.
  CallOutcome o = call("sync_echo", "raw", true);
  EXPECT_EQ(o.text,
            "invalid args `text` for command `sync_echo`: command sync_echo expected a value for key text but the "
            "IPC call used a bytes payload");
  for (const char* p : {"", "null", "[]", "5", "{\"x\":1}", "garbage"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(call("no_args", p).ok);
  }
  EXPECT_TRUE(call("no_args", "raw", true).ok);
}

// The argument object's own level is not counted: an argument may be as deep
// as any document the reader reads (127 open arrays and objects), one more is
// refused by name.
TEST_F(DispatcherTest, AnArgumentReadsToTheFullNestingLimit) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  CallOutcome deepest = call("sync_value", R"({"value":)" + nested(127) + "}");
  ASSERT_TRUE(deepest.ok) << deepest.text;
  EXPECT_EQ(deepest.text, nested(127));
  CallOutcome deeper = call("sync_value", R"({"value":)" + nested(128) + "}");
  EXPECT_FALSE(deeper.ok);
  // {"value": takes 9 bytes, so the 128th bracket stands at column 9 + 128 = 137.
  EXPECT_EQ(deeper.text, "invalid args `value` for command `sync_value`: recursion limit exceeded at line 1 column 137");
}

TEST_F(DispatcherTest, RecordArgumentsUseTheRecordReader) {
  // The unknown key is skipped and the absent label falls back to its default. The reply keeps the
  // order of the record's table, x before label, where a Value object would sort them.
  EXPECT_EQ(call("record", R"({"point":{"x":3,"zzz":1}})").text, R"({"x":3,"label":""})");
  EXPECT_EQ(call("record", R"({"point":{"label":"a"}})").text,
            "invalid args `point` for command `record`: missing field `x`");
  // A record may also come as an array of its fields by position, which is why an empty array is a
  // matter of length and not of type.
  EXPECT_EQ(call("record", R"({"point":[]})").text,
            "invalid args `point` for command `record`: invalid length 0, expected struct Point with 2 elements");
}

TEST_F(DispatcherTest, WorkerFailureGivesTheFixedMessageAndTheNextCallWorks) {
  EXPECT_EQ(call("work", R"({"fail":true})").text, "读取工作区任务失败：disk on fire");
  // Shows that the pool still serves calls after the exception before it.
  CallOutcome next = call("work", R"({"fail":false})");
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(next.text, "\"done\"");
  EXPECT_EQ(call("work_sentence", "{}").text, "交付线程异常。");
  EXPECT_EQ(call("work_plain", "{}").text, "plain failure");
}

TEST_F(DispatcherTest, MessagesPassUnchangedAndABodyThatThrowsStillReplies) {
  CallOutcome o = call("fails", "{}");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "保存文件失败：磁盘已满");
  // The exception is caught around the body and its text becomes the reply, so no call is left
  // waiting.
  EXPECT_EQ(call("throws", "{}").text, "body broke");
}

TEST_F(DispatcherTest, ChannelAndEvents) {
  // The number after the prefix is the channel's id and leads each recorded message. Order is
  // checked too: the three sends must arrive as 0, 1, 2.
  CallOutcome o = call("chat", R"({"onEvent":"__CHANNEL__:17","extra":true})");
  EXPECT_EQ(o.text, "\"final\"");
  EXPECT_EQ(peer->messages, (std::vector<std::string>{"17:{\"seq\":0}", "17:{\"seq\":1}", "17:{\"seq\":2}"}));
  EXPECT_EQ(peer->events, (std::vector<std::string>{"app-update-progress:{\"downloaded\":1}"}));
  // The bad forms are an empty id, a non-numeric id, a foreign prefix, a non-string and an absent
  // key. Just the start of the message is compared, since the rest differs with the cause.
  for (const char* bad : {R"({"onEvent":"__CHANNEL__:"})", R"({"onEvent":"__CHANNEL__:x"})",
                          R"({"onEvent":"chan:1"})", R"({"onEvent":5})", "{}"}) {
    SCOPED_TRACE(bad);
    CallOutcome b = call("chat", bad);
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(b.text.starts_with("invalid args `onEvent` for command `chat`: ")) << b.text;
  }
}

TEST_F(DispatcherTest, RepliesMayArriveOutOfCallOrder) {
  auto gate = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the body, so the command owns its own handle to the gate.
  std::shared_future<void> opened = gate->get_future().share();
  // Added after the dispatcher was built and still found, because the dispatcher looks into this
  // same table. It is added before any call is running.
  table.add({"wait_gate", Mode::task}, [opened]() -> Result<std::string> {
    opened.wait();
    return std::string("first");
  });
  std::promise<CallOutcome> p1, p2;
  auto f1 = p1.get_future(), f2 = p2.get_future();
  dispatcher.dispatch({"wait_gate", "{}", false, std::make_unique<FutureReplier>(std::move(p1)), nullptr});
  dispatcher.dispatch({"no_args", "{}", false, std::make_unique<FutureReplier>(std::move(p2)), nullptr});
  // This needs the runtime's second task thread, as the first is blocked at the gate; with one
  // thread the test would hang here.
  EXPECT_TRUE(f2.get().ok);  // the second call is answered while the first still waits
  EXPECT_EQ(f1.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Must come before f1.get(), which would otherwise wait for a body that is itself waiting.
  gate->set_value();
  EXPECT_EQ(f1.get().text, "\"first\"");
}

TEST(DispatcherStop, ACallDroppedByAStoppedRuntimeStillGetsOneReply) {
  CommandTable table;
  table.add({"later", Mode::task}, []() -> Status { return {}; });
  auto runtime = std::make_unique<TaskRuntime>(1, 1);
  // Stopped before the dispatch, so the body cannot run and the reply has to come from dropping
  // the call.
  runtime->stop();
  Dispatcher d(table, *runtime);
  std::promise<CallOutcome> p;
  auto f = p.get_future();
  d.dispatch({"later", "{}", false, std::make_unique<FutureReplier>(std::move(p)), nullptr});
  CallOutcome o = f.get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "command later ended without a reply");
}

// Coroutine bodies: they wait without a thread, keep their arguments while
// they wait, and answer every path once, as plain bodies do.
class AsyncDispatcherTest : public DispatcherTest {
 protected:
  AsyncDispatcherTest() {
    table.add({"nap", Mode::task},
              [](const std::string& text, std::optional<std::uint32_t> ms) -> Async<Result<std::string>> {
                // Without "ms" the wait is 200 ms, long enough that the caller's payload is no
                // longer needed by anything but this body.
                co_await sleep_for(std::chrono::milliseconds(ms.value_or(200)));
                co_return text;  // a reference argument outlives the wait
              },
              arg<std::string>("text"), opt<std::uint32_t>("ms"));
    table.add({"nap_work", Mode::worker, "读取工作区任务失败：{}"},
              [](CallContext& ctx, bool fail) -> Async<Result<std::string>> {
                // The body is suspended while the work runs on the blocking pool. An exception
                // there arrives as an error result, already in the wording of the command's
                // failure message, and is passed on as it is.
                auto on_pool = co_await ctx.blocking_async([fail]() -> Result<bool> {
                  if (fail) throw std::runtime_error("disk on fire");
                  return TaskRuntime::on_blocking_thread();
                });
                if (!on_pool.ok()) co_return on_pool.error();
                co_return std::string(*on_pool ? "pool" : "elsewhere");
              },
              arg<bool>("fail"));
    table.add({"nap_throws", Mode::task}, []() -> Async<Status> {
      // The wait comes first so that the exception is thrown after a resume and not during the
      // initial call.
      co_await sleep_for(std::chrono::milliseconds(1));
      throw std::logic_error("coroutine broke");
    });
  }
};

TEST_F(AsyncDispatcherTest, WaitingBodiesHoldNoTaskThread) {
  // Two task threads, forty sleeping calls: a plain task call still runs.
  std::vector<std::future<CallOutcome>> naps;
  // If sleepers held their threads, forty naps of 400 ms on two threads would take 8 seconds and
  // no_args would queue behind them. The check that the first nap is still pending shows that
  // no_args overtook it.
  for (int i = 0; i < 40; ++i) {
    std::promise<CallOutcome> p;
    naps.push_back(p.get_future());
    dispatcher.dispatch({"nap", R"({"text":"n)" + std::to_string(i) + R"(","ms":400})", false,
                         std::make_unique<FutureReplier>(std::move(p)), nullptr});
  }
  EXPECT_TRUE(call("no_args", "{}").ok);
  EXPECT_EQ(naps.front().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(naps[static_cast<std::size_t>(i)].get().text, "\"n" + std::to_string(i) + "\"");
}

TEST_F(AsyncDispatcherTest, ArgumentsFailuresAndEscapesReplyOnce) {
  EXPECT_EQ(call("nap", R"({"ms":1})").text, "invalid args `text` for command `nap`: command nap missing required key text");
  EXPECT_EQ(call("nap_work", R"({"fail":false})").text, "\"pool\"");
  EXPECT_EQ(call("nap_work", R"({"fail":true})").text, "读取工作区任务失败：disk on fire");
  EXPECT_EQ(call("nap_throws", "{}").text, "coroutine broke");
}

TEST_F(AsyncDispatcherTest, RunDrivesACoroutineBodyOnTheCallingThread) {
  const Command* c = table.find("nap_work");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->run_async);
  // The last two arguments are null, so the context is not attached to the fixture's runtime.
  CallContext ctx(c->name, c->worker_failure, nullptr, nullptr);
  CallOutcome o = c->run(ctx, Payload{json::parse_bytes(R"({"fail":false})").value()}, nullptr);
  EXPECT_EQ(o.text, "\"elsewhere\"");  // outside a runtime the work runs inline
  // run_async is set for coroutine bodies alone, which lets a caller tell the two sorts apart; run
  // works for both.
  EXPECT_EQ(table.find("no_args")->run_async, nullptr);
}

TEST_F(AsyncDispatcherTest, TheTableKnowsEveryArgumentKey) {
  const Command* c = table.find("nap");
  // Keys are kept in registration order. The size is asserted first because the lines below index
  // the list.
  ASSERT_EQ(c->arguments.size(), 2u);
  EXPECT_EQ(c->arguments[0].key, "text");
  EXPECT_EQ(c->arguments[0].kind, ArgKey::Kind::required);
  EXPECT_EQ(c->arguments[1].key, "ms");
  EXPECT_EQ(c->arguments[1].kind, ArgKey::Kind::optional);
  EXPECT_EQ(table.find("chat")->arguments[0].kind, ArgKey::Kind::channel);
}

TEST(DispatcherStop, AWaitingCoroutineDroppedByAStoppingRuntimeStillGetsOneReply) {
  CommandTable table;
  // An hour's sleep cannot end by itself within the test, so the reply must come from the stop.
  table.add({"forever", Mode::task}, []() -> Async<Status> {
    co_await sleep_for(std::chrono::hours(1));
    co_return Status{};
  });
  table.add({"blocked", Mode::worker}, [](CallContext& ctx) -> Async<Status> {
    co_return co_await ctx.blocking_async([]() -> Status {
      // 200 ms outlasts the 50 ms pause before stop(), so one blocked call is still working then,
      // and the other is queued behind it on the one blocking thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return {};
    });
  });
  auto runtime = std::make_unique<TaskRuntime>(1, 1);
  Dispatcher d(table, *runtime);
  std::promise<CallOutcome> p1, p2, p3;
  auto f1 = p1.get_future(), f2 = p2.get_future(), f3 = p3.get_future();
  d.dispatch({"forever", "{}", false, std::make_unique<FutureReplier>(std::move(p1)), nullptr});
  d.dispatch({"blocked", "{}", false, std::make_unique<FutureReplier>(std::move(p2)), nullptr});
  d.dispatch({"blocked", "{}", false, std::make_unique<FutureReplier>(std::move(p3)), nullptr});
  // Gives the three calls time to reach their waits; without it, stop() could drop them before
  // they started.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runtime->stop();
  EXPECT_EQ(f1.get().text, "command forever ended without a reply");
  // The running one finishes its work, the queued one is dropped: each ends
  // answered (done, cancelled, or dropped with the stopping task pool).
  CallOutcome running = f2.get();
  // Two outcomes are allowed because the work may finish while the task pool that would resume the
  // coroutine is already stopping.
  EXPECT_TRUE(running.ok || running.text == "command blocked ended without a reply") << running.text;
  CallOutcome dropped = f3.get();
  EXPECT_FALSE(dropped.ok);
  EXPECT_TRUE(dropped.text == "task cancelled" || dropped.text == "command blocked ended without a reply")
      << dropped.text;
}

TEST(CommandTableDeath, ASyncCommandCannotBeACoroutine) {
  // The block runs in a child process, which must die with this text on stderr. A sync command
  // replies before invoke() returns, so a body that can suspend is refused when it is added,
  // before any call.
  EXPECT_DEATH(
      {
        CommandTable t;
        t.add({"a", Mode::sync}, []() -> Async<Status> { co_return Status{}; });
      },
      "cannot wait");
}

TEST(CommandTableDeath, ANameRegisteredTwiceAborts) {
  // The second add() aborts, even with an identical body, so a name cannot silently replace an
  // earlier command.
  EXPECT_DEATH(
      {
        CommandTable t;
        t.add({"a", Mode::sync}, []() -> Status { return {}; });
        t.add({"a", Mode::sync}, []() -> Status { return {}; });
      },
      "registered twice");
}

}  // namespace
}  // namespace lumidra::lib
