/*
 * Talks to an X server over a connection that each call opens and closes itself, so the two
 * functions share no state. One sends a window a close message, but only after finding that
 * protocol in the window's own list; the other copies the root window's pixels into an RGBA image,
 * encodes it and writes it out. Without QUARNEL_TEST_HAVE_X11, versions with the same signatures
 * report failure, so callers build either way.
 */
#include "x_window_tools.h"

#ifdef QUARNEL_TEST_HAVE_X11

#include <cstdint>
#include <vector>

#include "base/files.h"
#include "base/image.h"
#include "base/json.h"
#include "base/paths.h"

// Last: its macros would rename the project's types above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quarnel::testing {

bool sendWindowDeleteRequest(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Atom* list = nullptr;
  int n = 0;
  bool supports = false;
  // A zero return, as for a window without the property, leaves supports false, so nothing is
  // sent.
  if (XGetWMProtocols(dpy, Window(window), &list, &n) != 0) {
    for (int i = 0; i < n; ++i) supports = supports || list[i] == del;
    XFree(list);
  }
  if (supports) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = Window(window);
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(del);
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events it selected.
    XSendEvent(dpy, Window(window), False, NoEventMask, &ev);
    XFlush(dpy);
  }
  XCloseDisplay(dpy);
  return supports;
}

std::string screenshotPNG(const std::string& display, const std::string& file) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return "cannot open display " + display;
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, root, &attrs);
  XImage* img = XGetImage(dpy, root, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
  if (img == nullptr) {
    XCloseDisplay(dpy);
    return "XGetImage failed";
  }
  quarnel::image::Image out;
  out.width = attrs.width;
  out.height = attrs.height;
  out.rgba.resize(size_t(out.width) * size_t(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &out.rgba[(size_t(y) * size_t(out.width) + size_t(x)) * 4];
      // The fixed shifts rely on 8-bit channels with red at bit 16 and green at bit 8: 0x336699
      // becomes 0x33, 0x66, 0x99.
      o[0] = uint8_t((p & img->red_mask) >> 16);
      o[1] = uint8_t((p & img->green_mask) >> 8);
      o[2] = uint8_t(p & img->blue_mask);
      o[3] = 255;
    }
  }
  XDestroyImage(img);
  XCloseDisplay(dpy);
  // Encoding comes before any file work, so a failure here leaves an earlier file untouched.
  auto png = quarnel::image::EncodePNG(out);
  if (!png) return png.error().text();
  if (auto st = quarnel::MkdirAll(quarnel::path::Dir(file), 0755); !st) return st.error().text();
  if (auto st = quarnel::WriteFileAtomic(file, *png, 0644); !st) return st.error().text();
  return "";
}

}  // namespace quarnel::testing

#else

namespace quarnel::testing {
bool sendWindowDeleteRequest(const std::string&, unsigned long) { return false; }
std::string screenshotPNG(const std::string&, const std::string&) { return "built without Xlib"; }
}  // namespace quarnel::testing

#endif
