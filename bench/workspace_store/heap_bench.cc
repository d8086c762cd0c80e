// Resident memory of big workspaces: a process set up as the application
// sets itself up (its heap settings, the task runtime with its pools, the dispatcher, the
// workspace commands; calls made from the main thread as the window makes
// them) runs get_workspace_data then save_workspace_data of a 60 MB
// workspace, twelve times, the save sending back the text the load
// answered, as the page does. Printed: resident memory after the first cycle
// and after the twelfth (the pool stopped before each reading, so the
// process has settled), and their ratio.
//
//   build/release/bench/workspace_store/workspace_heap_bench [megabytes]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "lib/command_table.h"
#include "lib/dispatcher.h"
#include "lib/process_heap.h"
#include "lib/task_runtime.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workspace/fixtures.h"
#include "workspace_store/commands.h"

namespace {
using namespace lumidra;

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

class Waiting : public lib::Replier {
 public:
  explicit Waiting(std::promise<lib::CallOutcome>& done) : done_(done) {}
  void reply(lib::CallOutcome outcome) override { done_.set_value(std::move(outcome)); }

 private:
  std::promise<lib::CallOutcome>& done_;
};

lib::CallOutcome call(lib::Dispatcher& dispatcher, std::string command, std::string payload) {
  std::promise<lib::CallOutcome> done;
  auto reply = done.get_future();
  lib::Invocation inv{std::move(command), std::move(payload), false, std::make_unique<Waiting>(done), nullptr};
  dispatcher.dispatch(std::move(inv));
  return reply.get();
}

// `cycles` get+save cycles on a runtime of their own; false when one failed.
// The runtime is stopped before it returns, so what its threads do after
// answering is done when memory is read.
bool cycles_on_fresh_runtime(const lib::CommandTable& table, int cycles) {
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(table, runtime);
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    lib::CallOutcome loaded = call(dispatcher, "get_workspace_data", "{}");
    if (!loaded.ok) return false;
    std::string payload = "{\"data\":" + loaded.text + "}";
    std::string().swap(loaded.text);
    lib::CallOutcome saved = call(dispatcher, "save_workspace_data", std::move(payload));
    if (!saved.ok) return false;
  }
  runtime.stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  lib::bound_process_heap();
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  {
    auto fixture = workspace::fixtures::make_workspace(megabytes * 1000 * 1000);
    if (!test::write_file(home.path() / ".lumidra" / "workspace.json", fixture.json)) return 1;
  }
  lib::CommandTable table;
  workspace_store::register_commands(table, {});
  if (!cycles_on_fresh_runtime(table, 1)) return 1;
  const double first = resident_mb();
  if (!cycles_on_fresh_runtime(table, 11)) return 1;
  const double last = resident_mb();
  std::printf("get+save cycles of a %zu MB workspace through the dispatcher, resident memory\n", megabytes);
  std::printf("  after 1 %8.1f MB   after 12 %8.1f MB   ratio %.2f\n", first, last, last / first);
  return 0;
}
