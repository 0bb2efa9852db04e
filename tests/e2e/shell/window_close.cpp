/*
 * Asks a window to close by sending it a WM_PROTOCOLS message that carries WM_DELETE_WINDOW, over
 * an X connection opened just for this; the window's own program decides what follows, and without
 * a display nothing is sent.
 */
#include "window_close.h"

#include <X11/Xlib.h>

namespace velloran::test {

void request_close(unsigned long window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window_id, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

}  // namespace velloran::test
