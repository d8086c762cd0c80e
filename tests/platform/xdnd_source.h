#pragma once
// Another program's drag, as the X server carries it: a window on a
// connection of its own that speaks the drag-and-drop protocol (XDND) to a
// target window and serves the dragged data when asked. To the toolkit in
// this process it is a foreign source, as a file manager's drag is.

#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace lumidra::test {

class XdndSource {
 public:
  // `offers`: MIME type -> the bytes served for it, in order of preference.
  explicit XdndSource(std::vector<std::pair<std::string, std::string>> offers);
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // Each message goes to `target` (a top-level window); root coordinates.
  void enter(unsigned long target);
  void position(int x_root, int y_root);
  void drop();
  void leave();

  // Answers data requests and reads the target's replies; call often while
  // the target's main loop runs. True once the target answered the last
  // position (status) or the drop (finished).
  bool pump();
  bool status_seen() const { return statuses_ > 0; }
  bool accepted() const { return accepted_; }
  bool finished() const { return finished_; }
  // The MIME types the target asked for, in order.
  const std::vector<std::string>& requested() const { return requested_; }

 private:
  void send(const char* message, long l1, long l2, long l3, long l4);
  Display* dpy_ = nullptr;
  unsigned long window_ = 0, target_ = 0;
  std::vector<std::pair<std::string, std::string>> offers_;
  int statuses_ = 0;
  bool accepted_ = false, finished_ = false;
  std::vector<std::string> requested_;
};

}  // namespace lumidra::test
