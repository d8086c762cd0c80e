#pragma once
// The command table: every command the interface may call, by exact name,
// with its run mode, the arguments it reads (in order) and its body. The
// dispatcher (lib/dispatcher.h) knows no command of its own; each subsystem
// registers its commands from its own module.
//
// Usage
// -----
//   // workspace_store/commands.h
//   void register_commands(lib::CommandTable& table, WorkspaceStore& store);
//
//   // workspace_store/commands.cc
//   void register_commands(lib::CommandTable& table, WorkspaceStore& store) {
//     using namespace lib::args;
//     table.add({"get_workspace_data", lib::Mode::worker, "读取工作区任务失败：{}"},
//               [&store](lib::CallContext& ctx) -> Result<WorkspaceData> {
//                 return ctx.blocking([&] { return store.load(); });
//               });
//     table.add({"export_standard", lib::Mode::sync},
//               [&store](const StandardRecord& standard, const std::string& target_path) {
//                 return store.export_standard(standard, target_path);   // Result<std::string>
//               },
//               arg<StandardRecord>("standard"), arg<std::string>("targetPath"));
//   }
//
//   // the app and the test host, once each:
//   workspace_store::register_commands(table, store);
//
// Bodies are plain callables, optionally taking `lib::CallContext&` first, then
// one parameter per argument in the order of the argument list. They return
// Result<T> (or Status, which replies null) where T is json::Value or any type
// "json/record.h" can write (records, texts, numbers, vectors, optionals).
//
// A task or worker body that waits (on the gateway, a timer, the blocking
// pool) is a coroutine instead: it returns lib::Async<Result<T>> and co_awaits
// what it waits on, so no thread is held meanwhile (lib/async.h):
//
//   table.add({"get_balance", lib::Mode::task},
//             [s](lib::CallContext& ctx) -> lib::Async<Result<double>> {
//               co_return co_await gateway::get_balance_async(*s);
//             });
//   table.add({"download_task_image", lib::Mode::worker},
//             [s](lib::CallContext& ctx, std::string url) -> lib::Async<Result<std::string>> {
//               SendResult r = co_await client.send_async(request);     // gateway/http.h
//               co_return co_await ctx.blocking_async([&] { return save(r.response().body); });
//             },
//             arg<std::string>("url"));
//
// Its arguments reach it as for a plain body and live until it ends; an
// exception escaping it is answered like a failed worker. A sync command
// cannot be a coroutine (the table refuses it at start). Command::run still
// answers such a command, driving it on the calling thread (tests).
//
// Arguments (namespace lib::args), read from the call's JSON object by key:
//   arg<T>("key")       required. T: std::string, bool, std::uint8_t .. std::uint64_t,
//                       double ("number"), std::vector<std::string>,
//                       std::vector<std::vector<std::string>>, json::Value (kept as
//                       is; null is a value here), any record with a json_table,
//                       std::vector<Record>. Absent key: "missing required key";
//                       null or a value of another kind: the JSON reader's message.
//   opt<T>("key")       optional: absent or null reads as std::nullopt.
//   arg<T>("key", fn) / opt<T>("key", fn)
//                       a reader of the owning subsystem for lenient records:
//                       Result<T> fn(json::Value&& value).
//   channel("key")      the per-call channel ("__CHANNEL__:<n>"), a lib::Channel.
// Keys the command does not read are ignored. An argument error replies
//   invalid args `{key}` for command `{name}`: {reader's message}
// before the body runs.
//
// Modes:
//   Mode::sync    on the main thread, inside the dispatcher call (local work only).
//   Mode::task    on the task runtime; no blocking work of its own.
//   Mode::worker  on the task runtime, with its file / image / document work in
//                 ctx.blocking(...). When that work throws (or is cancelled) the
//                 command replies its fixed worker-failure message, "{}" replaced by
//                 the failure's description; with no message of its own, the
//                 description alone.
//
// Every call gets exactly one reply, whatever path it takes.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "json/detail.h"
#include "json/record.h"
#include "json/value.h"
#include "lib/async.h"
#include "lib/task_runtime.h"

namespace lumidra::lib {

enum class Mode { sync, task, worker };

// What a call can reach besides its reply: its channels and the window's
// named events. Implemented by each transport; messages are JSON texts and
// reach the page in the order they were sent.
class CallPeer {
 public:
  virtual ~CallPeer() = default;
  virtual void channel_send(std::uint32_t channel_id, std::string json_text) = 0;
  virtual void emit(std::string_view event, std::string json_text) = 0;
};

// The per-call channel of a command (e.g. `onEvent` of the assistant chat).
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<CallPeer> peer, std::uint32_t id) : peer_(std::move(peer)), id_(id) {}
  template <class T>
  void send(const T& message) const {
    if (peer_) peer_->channel_send(id_, json::write(message));
  }
  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<CallPeer> peer_;
  std::uint32_t id_ = 0;
};

class CallContext {
 public:
  CallContext(std::string_view command, std::string_view worker_failure, TaskRuntime* runtime,
              std::shared_ptr<CallPeer> peer)
      : command_(command), worker_failure_(worker_failure), runtime_(runtime), peer_(std::move(peer)) {}

  const std::string_view& command() const { return command_; }

  // Runs fn (returning Result<T> or Status) on the blocking pool and waits for
  // it. A failure of the work itself becomes this command's worker-failure
  // message. On the main thread (sync commands) it runs inline.
  template <class F>
  auto blocking(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (runtime_ == nullptr) return run_inline<R>(fn);
    auto out = runtime_->run_blocking(std::forward<F>(fn));
    if (out.ok()) return std::move(*out.value);
    return make_error(worker_failure_message(out.failure));
  }

  // Sends a named event to the page (e.g. "app-update-progress").
  template <class T>
  void emit(std::string_view event, const T& payload) const {
    if (peer_) peer_->emit(event, json::write(payload));
  }

  // blocking() for coroutine bodies: suspends until fn has run on the
  // blocking pool (inline outside a runtime).
  template <class F>
  auto blocking_async(F fn) -> Async<std::invoke_result_t<F&>> {
    auto op = offload(std::move(fn));
    auto out = co_await std::move(op);
    if (out.ok()) co_return std::move(*out.value);
    co_return make_error(worker_failure_message(out.failure));
  }

  // The fixed message for a failed worker, with `description` in place of "{}".
  std::string worker_failure_message(std::string_view description) const;

 private:
  template <class R, class F>
  R run_inline(F& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return make_error(worker_failure_message(e.what()));
    } catch (...) {
      return make_error(worker_failure_message("unknown failure"));
    }
  }

  std::string_view command_;
  std::string_view worker_failure_;
  TaskRuntime* runtime_;
  std::shared_ptr<CallPeer> peer_;
};

// Where the arguments of one call come from: the JSON object the page sent, or
// a raw byte body, which no command accepts.
struct Payload {
  json::Value value;     // anything but an object reads as "no keys"
  bool bytes = false;    // the call carried a byte body
  std::string refusal{};  // the JSON reader's message for a body it refused
};

namespace detail {

// A refused argument: the reader's message, or a missing key.
struct ArgFailure {
  std::string key;
  std::string message;
  bool missing = false;
};

template <class T>
struct DefaultReader {
  static Result<T> read(json::Value&& v) { return json::read_value<T>(std::move(v)); }
};

template <>
struct DefaultReader<double> {
  static Result<double> read(json::Value&& v) {
    if (auto d = v.get_f64()) return *d;
    return make_error(json::detail::invalid_type(json::detail::describe(v), "f64"));
  }
};

}  // namespace detail

// One argument of a command: its key and its reader. Required arguments reach
// the body as T, optional ones as std::optional<T>.
template <class T>
struct Arg {
  std::string_view key;
  std::function<Result<T>(json::Value&&)> reader;
};

template <class T>
struct OptArg {
  std::string_view key;
  std::function<Result<T>(json::Value&&)> reader;
};

struct ChannelArg {
  std::string_view key;
};

namespace args {

template <class T>
Arg<T> arg(std::string_view key) {
  return Arg<T>{key, &detail::DefaultReader<T>::read};
}
template <class T, class F>
Arg<T> arg(std::string_view key, F reader) {
  return Arg<T>{key, std::function<Result<T>(json::Value&&)>(std::move(reader))};
}
template <class T>
OptArg<T> opt(std::string_view key) {
  return OptArg<T>{key, &detail::DefaultReader<T>::read};
}
template <class T, class F>
OptArg<T> opt(std::string_view key, F reader) {
  return OptArg<T>{key, std::function<Result<T>(json::Value&&)>(std::move(reader))};
}
inline ChannelArg channel(std::string_view key) { return ChannelArg{key}; }

}  // namespace args

struct CommandSpec {
  std::string_view name;
  Mode mode = Mode::task;
  std::string_view worker_failure = {};  // "" = the failure's description alone
};

// The outcome of one call: the reply's JSON text, or its message.
struct CallOutcome {
  bool ok = false;
  std::string text;  // JSON when ok, else the message
};

// One argument key of a command, as the table reads it.
struct ArgKey {
  enum class Kind { required, optional, channel };
  std::string key;
  Kind kind = Kind::required;
};

struct Command {
  std::string name;
  Mode mode;
  std::string worker_failure;
  std::vector<ArgKey> arguments;  // in reading order
  // Reads the arguments and runs the body; never throws (a coroutine body is
  // driven to its end on the calling thread).
  std::function<CallOutcome(CallContext&, Payload&&, const std::shared_ptr<CallPeer>&)> run;
  // Set for coroutine bodies: the same, without holding a thread while it
  // waits. What escapes it (only exceptions) is the caller's to answer.
  std::function<Async<CallOutcome>(CallContext&, Payload, std::shared_ptr<CallPeer>)> run_async;
};

// The texts the framework gives for a call it cannot run.
std::string command_not_found_message(std::string_view name);
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key_message(std::string_view command, std::string_view key);
std::string bytes_payload_message(std::string_view command, std::string_view key);

class CommandTable {
 public:
  // Registers a command; a name registered twice is a programming error and
  // aborts at start.
  template <class Body, class... A>
  void add(CommandSpec spec, Body body, A... arguments);

  // Exact, case-sensitive match; nullptr when the name is not in the table.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return commands_.size(); }

 private:
  void insert(Command command);
  std::map<std::string, Command, std::less<>> commands_;
};

// ---------------------------------------------------------------------------
// Implementation of CommandTable::add.

namespace detail {

// The slot an argument is read into: exactly the parameter the body receives.
template <class A>
struct Slot;
template <class T>
struct Slot<Arg<T>> {
  using type = std::optional<T>;  // engaged once read
};
template <class T>
struct Slot<OptArg<T>> {
  using type = std::optional<T>;
};
template <>
struct Slot<ChannelArg> {
  using type = std::optional<Channel>;
};

json::Value* find_key(Payload& payload, std::string_view key);
// Why no argument can be read from this payload at all (a byte body, or a
// body the JSON reader refused), for the argument `key`.
std::optional<ArgFailure> unreadable_payload(const Payload& payload, std::string_view command, std::string_view key);

template <class T>
std::optional<ArgFailure> read_one(const Arg<T>& a, std::string_view command, Payload& payload,
                                   const std::shared_ptr<CallPeer>&, std::optional<T>& out) {
  if (auto failure = unreadable_payload(payload, command, a.key)) return failure;
  json::Value* v = find_key(payload, a.key);
  if (v == nullptr) return ArgFailure{std::string(a.key), missing_key_message(command, a.key), true};
  Result<T> r = a.reader(std::move(*v));
  if (!r.ok()) return ArgFailure{std::string(a.key), r.message()};
  out.emplace(std::move(r).value());
  return std::nullopt;
}

template <class T>
std::optional<ArgFailure> read_one(const OptArg<T>& a, std::string_view command, Payload& payload,
                                   const std::shared_ptr<CallPeer>&, std::optional<T>& out) {
  if (auto failure = unreadable_payload(payload, command, a.key)) return failure;
  json::Value* v = find_key(payload, a.key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  Result<T> r = a.reader(std::move(*v));
  if (!r.ok()) return ArgFailure{std::string(a.key), r.message()};
  out.emplace(std::move(r).value());
  return std::nullopt;
}

std::optional<ArgFailure> read_one(const ChannelArg& a, std::string_view command, Payload& payload,
                                   const std::shared_ptr<CallPeer>& peer, std::optional<Channel>& out);

template <class T>
T&& unwrap(const Arg<T>&, std::optional<T>& slot) {
  return std::move(*slot);
}
template <class T>
std::optional<T>&& unwrap(const OptArg<T>&, std::optional<T>& slot) {
  return std::move(slot);
}
inline Channel&& unwrap(const ChannelArg&, std::optional<Channel>& slot) { return std::move(*slot); }

template <class T>
struct IsAsync : std::false_type {};
template <class T, class E>
struct IsAsync<asio::awaitable<T, E>> : std::true_type {};

// What the body receives for each argument.
template <class A>
struct Param;
template <class T>
struct Param<Arg<T>> {
  using type = T&&;
};
template <class T>
struct Param<OptArg<T>> {
  using type = std::optional<T>&&;
};
template <>
struct Param<ChannelArg> {
  using type = Channel&&;
};

template <class T>
ArgKey arg_key(const Arg<T>& a) {
  return {std::string(a.key), ArgKey::Kind::required};
}
template <class T>
ArgKey arg_key(const OptArg<T>& a) {
  return {std::string(a.key), ArgKey::Kind::optional};
}
inline ArgKey arg_key(const ChannelArg& a) { return {std::string(a.key), ArgKey::Kind::channel}; }

[[noreturn]] void refuse_sync_coroutine(std::string_view name);

template <class R>
CallOutcome to_outcome(R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if (!result.ok()) return {false, result.message()};
  if constexpr (std::is_same_v<Plain, Status>) {
    return {true, "null"};
  } else {
    return {true, json::write(result.value())};
  }
}

// Bodies run concurrently, so they are called as const.
template <class Body, class... P>
decltype(auto) call_body(const Body& body, CallContext& ctx, P&&... params) {
  if constexpr (std::is_invocable_v<const Body&, CallContext&, P&&...>) {
    return body(ctx, std::forward<P>(params)...);
  } else {
    static_assert(std::is_invocable_v<const Body&, P&&...>,
                  "the body's parameters must match the argument list (optional<T> for opt<T>)");
    return body(std::forward<P>(params)...);
  }
}

template <class Body, class... A, std::size_t... I>
CallOutcome run_command(const Body& body, const std::tuple<A...>& specs, std::string_view command, CallContext& ctx,
                        Payload& payload, const std::shared_ptr<CallPeer>& peer, std::index_sequence<I...>) {
  std::tuple<typename Slot<A>::type...> slots;
  std::optional<ArgFailure> failure;
  // In table order; the first failure wins and the body does not run.
  (void)((failure = read_one(std::get<I>(specs), command, payload, peer, std::get<I>(slots)), !failure) && ...);
  if (failure) return {false, invalid_args_message(failure->key, command, failure->message)};
  return to_outcome(call_body(body, ctx, unwrap(std::get<I>(specs), std::get<I>(slots))...));
}

// The coroutine form: the slots live in this frame, so a body taking its
// arguments by reference still sees them while it waits.
template <class Body, class... A, std::size_t... I>
Async<CallOutcome> run_async_command(const Body& body, const std::tuple<A...>& specs, std::string_view command,
                                     CallContext& ctx, Payload payload, std::shared_ptr<CallPeer> peer,
                                     std::index_sequence<I...>) {
  std::tuple<typename Slot<A>::type...> slots;
  std::optional<ArgFailure> failure;
  (void)((failure = read_one(std::get<I>(specs), command, payload, peer, std::get<I>(slots)), !failure) && ...);
  if (failure) co_return CallOutcome{false, invalid_args_message(failure->key, command, failure->message)};
  auto op = call_body(body, ctx, unwrap(std::get<I>(specs), std::get<I>(slots))...);
  co_return to_outcome(co_await std::move(op));
}

template <class Body, class... A>
using BodyResult = decltype(call_body(std::declval<const Body&>(), std::declval<CallContext&>(),
                                      std::declval<typename Param<A>::type>()...));

}  // namespace detail

template <class Body, class... A>
void CommandTable::add(CommandSpec spec, Body body, A... arguments) {
  Command c;
  c.name = std::string(spec.name);
  c.mode = spec.mode;
  c.worker_failure = std::string(spec.worker_failure);
  (c.arguments.push_back(detail::arg_key(arguments)), ...);
  if constexpr (detail::IsAsync<std::remove_cvref_t<detail::BodyResult<Body, A...>>>::value) {
    if (spec.mode == Mode::sync) detail::refuse_sync_coroutine(spec.name);
    auto shared = std::make_shared<const std::tuple<Body, std::tuple<A...>, std::string>>(
        std::move(body), std::make_tuple(std::move(arguments)...), c.name);
    c.run_async = [shared](CallContext& ctx, Payload payload, std::shared_ptr<CallPeer> peer) -> Async<CallOutcome> {
      const auto& [b, specs, name] = *shared;
      return detail::run_async_command(b, specs, name, ctx, std::move(payload), std::move(peer),
                                       std::index_sequence_for<A...>{});
    };
    c.run = [run = c.run_async](CallContext& ctx, Payload&& payload,
                                 const std::shared_ptr<CallPeer>& peer) -> CallOutcome {
      try {
        return run_here(run(ctx, std::move(payload), peer));
      } catch (const std::exception& e) {
        return {false, ctx.worker_failure_message(e.what())};
      } catch (...) {
        return {false, ctx.worker_failure_message("unknown failure")};
      }
    };
  } else {
    c.run = [body = std::move(body), specs = std::make_tuple(std::move(arguments)...), name = c.name](
                CallContext& ctx, Payload&& payload, const std::shared_ptr<CallPeer>& peer) -> CallOutcome {
      return detail::run_command(body, specs, name, ctx, payload, peer, std::index_sequence_for<A...>{});
    };
  }
  insert(std::move(c));
}

}  // namespace lumidra::lib
