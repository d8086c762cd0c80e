#include "lib/dispatcher.h"

#include <malloc.h>

#include <exception>

namespace lumidra::lib {
namespace {

// A call that carried or answered a large document (a big workspace) freed
// its many small pieces into the heap of the thread that ran it, and each
// pool thread may have a heap of its own: left there, every such call on
// another thread keeps one more document resident. Once it has answered,
// the freed pages go back to the system (tens of milliseconds for hundreds
// of megabytes, a small part of the call itself).
constexpr std::size_t kLargeCallBytes = 16u << 20;

void give_back_freed_heap() { (void)malloc_trim(0); }

// Sends the reply at most once; a call dropped before it was answered (the
// runtime stopped, a body that threw past every guard) still gets one.
class ReplyOnce {
 public:
  ReplyOnce(std::unique_ptr<Replier> r, std::string command) : r_(std::move(r)), command_(std::move(command)) {}
  ReplyOnce(ReplyOnce&&) = default;
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  ~ReplyOnce() {
    if (r_) r_->reply({false, "command " + command_ + " ended without a reply"});
  }
  void send(CallOutcome outcome) {
    if (!r_) return;
    auto r = std::move(r_);
    r->reply(std::move(outcome));
  }

 private:
  std::unique_ptr<Replier> r_;
  std::string command_;
};

CallOutcome run(const Command& c, CallContext& ctx, Invocation& inv) {
  try {
    return c.run(ctx, parse_payload(inv.payload, inv.bytes_payload), inv.peer);
  } catch (const std::exception& e) {
    return {false, ctx.worker_failure_message(e.what())};
  } catch (...) {
    return {false, ctx.worker_failure_message("unknown failure")};
  }
}

}  // namespace

Payload parse_payload(const std::string& text, bool bytes) {
  Payload p;
  p.bytes = bytes;
  if (bytes || text.empty()) return p;
  // Each argument reads under the full nesting limit, as its store wrote it.
  auto v = json::parse_bytes(text, json::kMaxOpen + 1);
  if (v.ok()) {
    p.value = std::move(v).value();
  } else {
    p.refusal = v.message();
  }
  return p;
}

bool Dispatcher::invoke(Invocation& inv) {
  const Command* c = table_.find(inv.command);
  if (c == nullptr) return false;
  if (c->mode == Mode::sync) {
    ReplyOnce reply(std::move(inv.replier), c->name);
    CallContext ctx(c->name, c->worker_failure, nullptr, inv.peer);
    reply.send(run(*c, ctx, inv));
    return true;
  }
  // The payload is parsed on the task thread, not here.
  auto call = std::make_shared<Invocation>(std::move(inv));
  auto reply = std::make_shared<ReplyOnce>(std::move(call->replier), c->name);
  if (c->run_async) {
    // The reply's last owner is the coroutine or the completion: whichever
    // the stopping runtime drops unrun still answers.
    runtime_.spawn_async(
        [c, call, reply, rt = &runtime_]() -> Async<void> {
          CallContext ctx(c->name, c->worker_failure, rt, call->peer);
          auto op = c->run_async(ctx, parse_payload(call->payload, call->bytes_payload), call->peer);
          CallOutcome out = co_await std::move(op);
          reply->send(std::move(out));
        },
        [c, reply](std::exception_ptr escaped) {
          if (!escaped) return;
          CallContext ctx(c->name, c->worker_failure, nullptr, nullptr);
          try {
            std::rethrow_exception(escaped);
          } catch (const std::exception& e) {
            reply->send({false, ctx.worker_failure_message(e.what())});
          } catch (...) {
            reply->send({false, ctx.worker_failure_message("unknown failure")});
          }
        });
    return true;
  }
  auto body = [c, call, reply, rt = &runtime_] {
    CallContext ctx(c->name, c->worker_failure, rt, call->peer);
    CallOutcome out = run(*c, ctx, *call);
    const bool large = call->payload.size() >= kLargeCallBytes || out.text.size() >= kLargeCallBytes;
    reply->send(std::move(out));
    if (large) give_back_freed_heap();
  };
  // A plain worker body holds its thread through its blocking work anyway: it
  // runs on the blocking pool, where that work runs inline instead of costing
  // two more thread hand-offs per call.
  if (c->mode == Mode::worker) {
    runtime_.run_detached(std::move(body));
  } else {
    runtime_.spawn(std::move(body));
  }
  return true;
}

void Dispatcher::dispatch(Invocation inv) {
  if (invoke(inv)) return;
  ReplyOnce reply(std::move(inv.replier), inv.command);
  reply.send({false, command_not_found_message(inv.command)});
}

}  // namespace lumidra::lib
