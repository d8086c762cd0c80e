#pragma once
// The dispatcher: the one entry point for every command call of the page.
// It looks the name up in the command table (exact bytes), runs the command
// in its mode and replies exactly once. It knows no command itself.

#include <memory>
#include <string>

#include "lib/command_table.h"
#include "lib/task_runtime.h"

namespace lumidra::lib {

// The one-use reply handle of a call, implemented by each transport. It may be
// called from any thread; transports move the reply to where they send it.
class Replier {
 public:
  virtual ~Replier() = default;
  virtual void reply(CallOutcome outcome) = 0;
};

struct Invocation {
  std::string command;
  std::string payload;         // the argument object as JSON text
  bool bytes_payload = false;  // the call carried a raw byte body instead
  std::unique_ptr<Replier> replier;
  std::shared_ptr<CallPeer> peer;  // may be null: no channels, no events
};

// The arguments of one call from its body: a JSON document (the argument
// object's own level not counted against the nesting limit), no keys for an
// empty body, or the reader's refusal.
Payload parse_payload(const std::string& text, bool bytes);

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, TaskRuntime& runtime) : table_(table), runtime_(runtime) {}

  // True when the name is in the table: a sync command has replied before
  // this returns, a task command has been handed to the runtime. False leaves
  // the invocation untouched for the caller's not-found reply.
  bool invoke(Invocation& inv);

  // invoke(), replying the not-found error naming the command when it is not
  // in the table.
  void dispatch(Invocation inv);

 private:
  const CommandTable& table_;
  TaskRuntime& runtime_;
};

}  // namespace lumidra::lib
