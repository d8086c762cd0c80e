#pragma once
// The real app binary as a child process, and what the X server says about its
// window. For gui tests and the launch benchmark; Xlib only, so the probing
// side never shares a toolkit with the program it watches.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace lumidra::test {

// The environment of a child: this process's own, with some variables replaced.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& replaced);

// HOME, XDG_* and a private (0700) XDG_RUNTIME_DIR inside `home`, made now.
std::map<std::string, std::string> private_home_env(const std::filesystem::path& home,
                                                    const std::filesystem::path& runtime_dir);

// A spawned program; killed and reaped when the object goes if it still runs.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& env)
      : ChildProcess(std::vector<std::string>{program}, env) {}
  // argv[0] is the program's path.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit code, -1 for a signal; nullopt if still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// One connection to the X server of $DISPLAY.
class XProbe {
 public:
  XProbe();
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The top-level window of `pid` whose WM_WINDOW_ROLE is `role`, or 0.
  unsigned long find_window(pid_t pid, const std::string& role);
  bool viewable(unsigned long window);
  // The window with the keyboard focus.
  unsigned long focus();
  // True when `window` is `ancestor` or inside it.
  bool within(unsigned long window, unsigned long ancestor);
  // A mapped window of this process that takes the keyboard focus, so a later
  // focus change is visible.
  unsigned long focus_decoy();
  // What a window manager sends for the close button.
  void request_close(unsigned long window);
  // The pointer, as a user moves it (XTEST); root coordinates.
  void pointer_to(int x_root, int y_root);
  void button(bool press);

 private:
  Display* dpy_ = nullptr;
  unsigned long decoy_ = 0;
};

// Polls `fn` every few milliseconds until it is true or `limit` passes.
template <class Fn>
bool wait_until(Fn&& fn, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts{0, 5'000'000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace lumidra::test
