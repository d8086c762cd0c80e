#pragma once
// Calling a command through a dispatcher from a test or benchmark: the reply
// as a future (header only; link lumidra_lib).

#include <future>
#include <memory>
#include <string>

#include "lib/dispatcher.h"

namespace lumidra::test {

class FutureReplier final : public lib::Replier {
 public:
  explicit FutureReplier(std::promise<lib::CallOutcome> p) : p_(std::move(p)) {}
  void reply(lib::CallOutcome o) override { p_.set_value(std::move(o)); }

 private:
  std::promise<lib::CallOutcome> p_;
};

inline std::future<lib::CallOutcome> dispatch_call(lib::Dispatcher& dispatcher, std::string name,
                                                   std::string payload = "{}") {
  std::promise<lib::CallOutcome> p;
  auto f = p.get_future();
  dispatcher.dispatch({std::move(name), std::move(payload), false, std::make_unique<FutureReplier>(std::move(p)),
                       nullptr});
  return f;
}

}  // namespace lumidra::test
