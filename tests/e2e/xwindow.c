/* Looks at, or asks to close, a top-level X window found by its title, as a window
 * manager would; the end-to-end tests run under Xvfb without one.
 *
 *   corvane-e2e-xwindow info TITLE    prints {"x":..,"y":..,"width":..,"height":..,
 *                                     "screen_width":..,"screen_height":..,
 *                                     "mapped":true|false,"focused":true|false}
 *   corvane-e2e-xwindow close TITLE   sends WM_DELETE_WINDOW
 *   corvane-e2e-xwindow click TITLE X Y
 *                                     a left click at X, Y inside the window, through
 *                                     the XTEST extension, as from the real pointer
 *
 * Exit code 3 when no window has that title. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Window find(Display* d, Window w, const char* title) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    int same = strcmp(name, title) == 0;
    XFree(name);
    if (same) return w;
  }
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
    if (kids) XFree(kids);
  }
  return found;
}

static int is_within(Display* d, Window w, Window top) {
  while (w && w != PointerRoot) {
    if (w == top) return 1;
    Window root, parent, *kids = NULL;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    if (w == root) return 0;
    w = parent;
  }
  return 0;
}

int main(int argc, char** argv) {
  const int click = argc == 5 && strcmp(argv[1], "click") == 0;
  if (argc != 3 && !click) {
    fprintf(stderr, "usage: %s info|close TITLE, or click TITLE X Y\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  Window w = find(d, DefaultRootWindow(d), argv[2]);
  if (!w) {
    XCloseDisplay(d);
    return 3;
  }
  if (click) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), atoi(argv[3]), atoi(argv[4]), &x, &y, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  } else if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
  } else {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    Window focus;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    printf(
        "{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"screen_width\":%d,"
        "\"screen_height\":%d,\"mapped\":%s,\"focused\":%s,\"icons\":[",
        x, y, a.width, a.height, DisplayWidth(d, DefaultScreen(d)),
        DisplayHeight(d, DefaultScreen(d)), a.map_state == IsViewable ? "true" : "false",
        is_within(d, focus, w) ? "true" : "false");
    /* _NET_WM_ICON: width, height, then width*height pixels, for each size. */
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = NULL;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 24, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data) {
      const unsigned long* v = (const unsigned long*)data;
      const char* sep = "";
      for (unsigned long i = 0; i + 1 < n; i += 2 + v[i] * v[i + 1]) {
        printf("%s%lu", sep, v[i]);
        sep = ",";
      }
      XFree(data);
    }
    printf("]}\n");
  }
  XCloseDisplay(d);
  return 0;
}
