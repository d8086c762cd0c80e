/*
 * Plays the source side of an XDND drag over its own X connection, with an unmapped window as its
 * identity. The constructor publishes the offered types on that window. enter() picks the target,
 * clears the earlier outcome and claims the drag selection, so it has to come before position(),
 * drop() or leave(), which send to the stored target. pump() then serves the data and records the
 * target's answers. After a failed connection there is no display to use, so callers check ok()
 * first.
 */
#include "platform/xdnd_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace lumidra::test {

namespace {
constexpr long kVersion = 5;
}

XdndSource::XdndSource(std::vector<std::pair<std::string, std::string>> offers)
    : dpy_(XOpenDisplay(nullptr)), offers_(std::move(offers)) {
  if (!dpy_) return;
  window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits; an int here would
  // be read past its end.
  long version = kVersion;
  XChangeProperty(dpy_, window_, XInternAtom(dpy_, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&version), 1);
  std::vector<Atom> types;
  for (const auto& [type, data] : offers_) types.push_back(XInternAtom(dpy_, type.c_str(), False));
  XChangeProperty(dpy_, window_, XInternAtom(dpy_, "XdndTypeList", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(types.data()), static_cast<int>(types.size()));
  // Waits until the server has handled the requests, so the window and its properties exist before
  // another client looks at them.
  XSync(dpy_, False);
}

XdndSource::~XdndSource() {
  if (!dpy_) return;
  XDestroyWindow(dpy_, window_);
  XCloseDisplay(dpy_);
}

void XdndSource::send(const char* message, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target_;
  e.xclient.message_type = XInternAtom(dpy_, message, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(window_);
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(dpy_, target_, False, NoEventMask, &e);
  XFlush(dpy_);
}

void XdndSource::enter(unsigned long target) {
  target_ = target;
  statuses_ = 0;
  accepted_ = finished_ = false;
  requested_.clear();
  XSetSelectionOwner(dpy_, XInternAtom(dpy_, "XdndSelection", False), window_, CurrentTime);
  // Unused slots stay 0, meaning no type. With four offers the first data word sent is 5 << 24 | 1
  // = 0x05000001.
  long types[3] = {0, 0, 0};
  for (std::size_t i = 0; i < offers_.size() && i < 3; ++i) {
    types[i] = static_cast<long>(XInternAtom(dpy_, offers_[i].first.c_str(), False));
  }
  // More than three types: the target reads the list property.
  send("XdndEnter", (kVersion << 24) | (offers_.size() > 3 ? 1 : 0), types[0], types[1], types[2]);
}

void XdndSource::position(int x_root, int y_root) {
  // Forgets earlier answers, so status_seen() speaks of this position. The coordinates share one
  // word: x 100, y 50 gives 6553650.
  statuses_ = 0;
  send("XdndPosition", 0, (static_cast<long>(x_root) << 16) | y_root, CurrentTime,
       static_cast<long>(XInternAtom(dpy_, "XdndActionCopy", False)));
}

void XdndSource::drop() { send("XdndDrop", 0, CurrentTime, 0, 0); }

void XdndSource::leave() { send("XdndLeave", 0, 0, 0, 0); }

bool XdndSource::pump() {
  // XPending keeps the loop from blocking: it ends once the queue is empty.
  while (XPending(dpy_)) {
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // None tells the requestor that the conversion was refused; it is replaced below when the
      // type is among the offers.
      reply.xselection.property = None;
      char* name = XGetAtomName(dpy_, r.target);
      std::string type = name ? name : "";
      if (name) XFree(name);
      requested_.push_back(type);
      for (const auto& [offered, data] : offers_) {
        if (offered != type) continue;
        XChangeProperty(dpy_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
      XFlush(dpy_);
    } else if (e.type == ClientMessage) {
      char* name = XGetAtomName(dpy_, e.xclient.message_type);
      std::string message = name ? name : "";
      if (name) XFree(name);
      if (message == "XdndStatus") {
        ++statuses_;
        accepted_ = (e.xclient.data.l[1] & 1) != 0;
      } else if (message == "XdndFinished") {
        finished_ = true;
      }
    }
  }
  return statuses_ > 0 || finished_;
}

}  // namespace lumidra::test
