/*
 * Starts a program in a controlled environment and watches its windows from outside through a
 * separate X connection. private_home_env supplies variables that environment_with can merge into
 * the current environment, and ChildProcess starts the program with the result. Its pid then lets
 * XProbe find the window to inspect, focus, click or close. The XProbe methods use the connection
 * unchecked, so ok() must be true before any of them is called.
 */
#include "platform/app_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

extern char** environ;

namespace lumidra::test {
namespace fs = std::filesystem;

std::vector<std::string> environment_with(const std::map<std::string, std::string>& replaced) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // The old entry is dropped because a lookup usually takes the first match, so a second HOME
    // appended at the end could go unnoticed.
    if (eq != std::string::npos && replaced.count(entry.substr(0, eq))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : replaced) out.push_back(k + "=" + v);
  return out;
}

std::map<std::string, std::string> private_home_env(const fs::path& home, const fs::path& runtime_dir) {
  fs::create_directories(home);
  // The umask decides the mode of a newly made directory, so it is then set to 0700 explicitly, as
  // a runtime directory must belong to its user alone.
  fs::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  return {{"HOME", home.string()},
          {"XDG_RUNTIME_DIR", runtime_dir.string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()}};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return;
  std::vector<char*> envp, args;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a usable path. On failure pid_ stays -1
  // and started() is false.
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
  // An empty code_ means the child has not been reaped and its pid is still its own. After
  // reaping, the system may give that number to another process, which must not be killed.
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls return the stored code.
  if (code_ || pid_ <= 0) return code_;
  wait_until(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      limit);
  return code_;
}

XProbe::XProbe() : dpy_(XOpenDisplay(nullptr)) {}

XProbe::~XProbe() {
  if (!dpy_) return;
  if (decoy_) XDestroyWindow(dpy_, decoy_);
  XCloseDisplay(dpy_);
}

namespace {

// One property of a window as bytes (8-bit) or as its first 32-bit item.
std::optional<std::vector<unsigned char>> property(Display* dpy, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, rest = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, type, &actual, &format, &n, &rest,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  // Xlib hands out 32-bit items as longs, so one item takes 8 bytes where long has 8, not 4.
  std::size_t bytes = format == 32 ? n * sizeof(long) : n * static_cast<std::size_t>(format / 8);
  std::vector<unsigned char> out(data, data + bytes);
  XFree(data);
  // A missing property is still a successful call and shows only as type None.
  if (actual == None) return std::nullopt;
  return out;
}

// Errors from windows that go away while we look at them are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

unsigned long XProbe::find_window(pid_t pid, const std::string& role) {
  auto old = XSetErrorHandler(ignore_errors);
  // Only direct children of the root are searched, so a window that a window manager has put
  // inside a frame is not found.
  Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(dpy_, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      auto p = property(dpy_, children[i], "_NET_WM_PID", XA_CARDINAL);
      if (!p || p->size() < sizeof(long) || static_cast<pid_t>(*reinterpret_cast<long*>(p->data())) != pid) continue;
      auto r = property(dpy_, children[i], "WM_WINDOW_ROLE", XA_STRING);
      if (r && std::string(r->begin(), r->end()) == role) found = children[i];
    }
    if (children) XFree(children);
  }
  // X errors arrive late. The sync collects them while ignore_errors is still installed, since
  // Xlib's default handler would end the process.
  XSync(dpy_, False);
  XSetErrorHandler(old);
  return found;
}

bool XProbe::viewable(unsigned long window) {
  XWindowAttributes a{};
  auto old = XSetErrorHandler(ignore_errors);
  // IsViewable also requires every ancestor to be mapped. A window that has gone makes the call
  // fail and gives false.
  bool ok = XGetWindowAttributes(dpy_, window, &a) && a.map_state == IsViewable;
  XSetErrorHandler(old);
  return ok;
}

unsigned long XProbe::focus() {
  Window w = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &w, &revert);
  return w;
}

bool XProbe::within(unsigned long window, unsigned long ancestor) {
  auto old = XSetErrorHandler(ignore_errors);
  Window w = window;
  bool inside = false;
  // focus() can return 0 or PointerRoot, which are not windows, and both give false here.
  while (w != 0 && w != PointerRoot) {
    if (w == ancestor) {
      inside = true;
      break;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    // This test follows the comparison with ancestor, so passing the root itself as ancestor still
    // gives true.
    if (w == root) break;
    w = parent;
  }
  XSetErrorHandler(old);
  return inside;
}

unsigned long XProbe::focus_decoy() {
  if (!decoy_) {
    XSetWindowAttributes a{};
    // Keeps a window manager from intercepting the map request, so the window is viewable after
    // the sync. Focusing an unviewable window is an X error.
    a.override_redirect = True;
    decoy_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &a);
    XMapWindow(dpy_, decoy_);
    XSync(dpy_, False);
  }
  XSetInputFocus(dpy_, decoy_, RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);
  return decoy_;
}

void XProbe::request_close(unsigned long window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, and that
  // program decides whether to close.
  XSendEvent(dpy_, window, False, NoEventMask, &e);
  XSync(dpy_, False);
}

void XProbe::pointer_to(int x_root, int y_root) {
  // Screen -1 means the one the pointer is on. The flush sends the event without waiting for its
  // effect, so callers must poll for that.
  XTestFakeMotionEvent(dpy_, -1, x_root, y_root, CurrentTime);
  XFlush(dpy_);
}

void XProbe::button(bool press) {
  XTestFakeButtonEvent(dpy_, 1, press ? True : False, CurrentTime);
  XFlush(dpy_);
}

}  // namespace lumidra::test
