/*
 * Looks at windows from outside as an X client, and drives them with synthetic keys and pointer
 * events through the XTest extension. Functions that talk to the server open a Connection for the
 * call, so nothing is kept between calls but the process-wide error handler. Window ids found by
 * title or through root properties feed the functions that measure, grab, click or close. Grabbed
 * pixels go into a Frame, which is then judged without the server. Without a display the queries
 * return empty or zero results and the input functions do nothing.
 */
#include "x_client.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

namespace velloran::test {
namespace {

// One connection per call: the tests call these seldom, and the program's own windows live in
// another process.
// Other clients' windows come and go while they are looked at: an error about a window that is
// gone is no reason to end the test program, which is what Xlib's own handler does.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// The error handler belongs to the whole process and stays installed after the connection closes.
// The display may be null, so users check it before any X call.
struct Connection {
  Connection() { XSetErrorHandler(ignore_error); }
  Display* display = XOpenDisplay(nullptr);
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

// Visits the descendants of top, a parent before its children, but not top itself. A window
// destroyed during the walk makes XQueryTree fail, which ends that branch only.
void each_window(Display* d, Window top, const std::function<void(Window)>& visit) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, top, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    visit(children[i]);
    each_window(d, children[i], visit);
  }
  if (children) XFree(children);
}

// A keycode names a physical key, so the caller has to ask for shift itself. Modifiers go down
// before the key and come up after it, or they would stay held for later input.
void key(Display* d, KeySym sym, bool shift, bool control) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (!code) return;
  const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L), control_code = XKeysymToKeycode(d, XK_Control_L);
  if (control) XTestFakeKeyEvent(d, control_code, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, control_code, False, CurrentTime);
  // Waits until the server has handled the events, so the caller may close the connection at once.
  XSync(d, False);
}

// A property of the root window holding windows.
std::vector<unsigned long> root_windows(const char* property) {
  Connection c;
  std::vector<unsigned long> found;
  if (!c.display) return found;
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.display, DefaultRootWindow(c.display), XInternAtom(c.display, property, False), 0, 4096, False,
                         XA_WINDOW, &actual, &format, &items, &after, &data) == Success &&
      data) {
    // Xlib hands over format 32 items as longs, which is why the data can be read as Window values
    // even where a long has 64 bits.
    const auto* windows = reinterpret_cast<const Window*>(data);
    found.assign(windows, windows + items);
    XFree(data);
  }
  return found;
}

}  // namespace

std::vector<unsigned long> stacking_order() { return root_windows("_NET_CLIENT_LIST_STACKING"); }

unsigned long active_window() {
  const auto active = root_windows("_NET_ACTIVE_WINDOW");
  return active.empty() ? 0 : active.front();
}

// The list runs from bottom to top, so the later entry is the higher window: with {5, 9}, 9 stands
// above 5. A window missing from the list gives false both ways.
bool stands_above(unsigned long upper, unsigned long lower) {
  const auto order = stacking_order();
  const auto u = std::find(order.begin(), order.end(), upper), l = std::find(order.begin(), order.end(), lower);
  return u != order.end() && l != order.end() && u > l;
}

void request_close(unsigned long window_id) {
  Connection c;
  if (!c.display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_id;
  event.xclient.message_type = XInternAtom(c.display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(c.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(c.display, window_id, False, NoEventMask, &event);
  XFlush(c.display);
}

// The title has to match exactly. The whole tree is searched, since a window manager may put a
// program's window inside a frame of its own.
std::vector<unsigned long> viewable_windows(const std::string& title) {
  Connection c;
  std::vector<unsigned long> found;
  if (!c.display) return found;
  each_window(c.display, DefaultRootWindow(c.display), [&](Window w) {
    char* name = nullptr;
    if (!XFetchName(c.display, w, &name) || !name) return;
    const bool same = title == name;
    XFree(name);
    XWindowAttributes at{};
    if (same && XGetWindowAttributes(c.display, w, &at) && at.map_state == IsViewable) found.push_back(w);
  });
  return found;
}

Frame grab(unsigned long window_id) {
  Connection c;
  Frame frame;
  XWindowAttributes at{};
  if (!c.display || !XGetWindowAttributes(c.display, window_id, &at) || at.map_state != IsViewable) return frame;
  // The server refuses this for a window reaching past the screen's edge; the ignored error then
  // leaves a null image and the frame stays empty.
  XImage* image = XGetImage(c.display, window_id, 0, 0, at.width, at.height, AllPlanes, ZPixmap);
  if (!image) return frame;
  frame.width = at.width;
  frame.height = at.height;
  frame.rgb.reserve(static_cast<std::size_t>(at.width) * at.height * 3);
  for (int y = 0; y < at.height; ++y) {
    for (int x = 0; x < at.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // The shifts fit a pixel laid out as 0xRRGGBB: 0x12ab34 is stored as 0x12, 0xab, 0x34.
      frame.rgb.push_back(static_cast<std::uint8_t>((p & image->red_mask) >> 16));
      frame.rgb.push_back(static_cast<std::uint8_t>((p & image->green_mask) >> 8));
      frame.rgb.push_back(static_cast<std::uint8_t>(p & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return frame;
}

// A pixel is light when all three channels exceed 0xd0; one such pixel in four gives 0.25. An
// empty frame gives 0, which also avoids dividing by zero.
double light_share(const Frame& frame) {
  if (frame.rgb.empty()) return 0;
  std::size_t light = 0;
  for (std::size_t i = 0; i + 2 < frame.rgb.size(); i += 3)
    if (frame.rgb[i] > 0xd0 && frame.rgb[i + 1] > 0xd0 && frame.rgb[i + 2] > 0xd0) ++light;
  return static_cast<double>(light) / static_cast<double>(frame.rgb.size() / 3);
}

// Counting stops at 1000 different colours, so a result of 1000 means at least that many.
int colours(const Frame& frame) {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 2 < frame.rgb.size() && seen.size() < 1000; i += 3)
    seen.insert(static_cast<std::uint32_t>(frame.rgb[i]) << 16 | frame.rgb[i + 1] << 8 | frame.rgb[i + 2]);
  return static_cast<int>(seen.size());
}

void type_keys(const std::string& text) {
  Connection c;
  if (!c.display) return;
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    const bool shift = std::isupper(u) || ch == ':';
    // A capital is sent as its small letter's key with shift held. The colon is named directly
    // because its keysym is called "colon", not ":".
    const KeySym sym = ch == ':' ? XK_colon : XStringToKeysym(std::string(1, static_cast<char>(std::tolower(u))).c_str());
    key(c.display, sym, shift, false);
  }
}

void press_key(const std::string& name, bool control, bool shift) {
  Connection c;
  if (!c.display) return;
  key(c.display, XStringToKeysym(name.c_str()), shift, control);
}

Box box_of(unsigned long window_id) {
  Connection c;
  Box box;
  XWindowAttributes at{};
  if (!c.display || !XGetWindowAttributes(c.display, window_id, &at)) return box;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the window's origin is translated to the root.
  XTranslateCoordinates(c.display, window_id, DefaultRootWindow(c.display), 0, 0, &box.x, &box.y, &child);
  box.width = at.width;
  box.height = at.height;
  return box;
}

// The offsets count from the window's top left corner: 10, 5 in a window at 80, 40 moves the
// pointer to 90, 45.
void move_pointer(unsigned long window_id, int x, int y) {
  const Box box = box_of(window_id);
  Connection c;
  if (!c.display) return;
  XTestFakeMotionEvent(c.display, -1, box.x + x, box.y + y, CurrentTime);
  XSync(c.display, False);
}

void click(unsigned long window_id, int x, int y) {
  // The move is synced before its connection closes, so the press sent over the next one finds the
  // pointer in place.
  move_pointer(window_id, x, y);
  Connection c;
  if (!c.display) return;
  XTestFakeButtonEvent(c.display, 1, True, CurrentTime);
  XTestFakeButtonEvent(c.display, 1, False, CurrentTime);
  XSync(c.display, False);
}

// Only direct children of the root are examined, so their attributes already hold screen
// positions. A window may list several types, and one tooltip entry among them is enough.
std::vector<Box> tooltips() {
  Connection c;
  std::vector<Box> found;
  if (!c.display) return found;
  const Atom type = XInternAtom(c.display, "_NET_WM_WINDOW_TYPE", False);
  const Atom tooltip = XInternAtom(c.display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(c.display, DefaultRootWindow(c.display), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes at{};
    if (!XGetWindowAttributes(c.display, children[i], &at) || at.map_state != IsViewable) continue;
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.display, children[i], type, 0, 8, False, XA_ATOM, &actual, &format, &items, &after, &data) ==
            Success &&
        data) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      bool is_tooltip = false;
      for (unsigned long k = 0; k < items; ++k) is_tooltip = is_tooltip || atoms[k] == tooltip;
      XFree(data);
      if (is_tooltip) found.push_back(Box{at.x, at.y, at.width, at.height});
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace velloran::test
