/*
 * Keeps one backing image per window in a map keyed by the window, and makes or remakes it from
 * the window's content bounds each time GetWindowPort is asked. Whole-port contexts come from
 * CreateCGContextForPort. Single-view contexts come from a draw-context provider registered during
 * static initialisation. Every event that may change what a port shows (a new image, a new
 * context, a flush, or a background change that repaints pixels) goes through portChanged to the
 * one installed callback. Ports of windows gone from the window model are dropped on the next port
 * lookup or background change, and their surfaces are destroyed with them. The test helpers flush
 * cairo and then read pixels or write PNGs straight from the surface.
 */
#include "platform/coregraphics/QuickDrawPorts.h"

#include "platform/coregraphics/CGContextText.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/ModelInternal.h"
#include "platform/hitoolbox/UIModel.h"

// One window's port: the cairo image surface, owned by the port and destroyed with it, and the
// size that surface was made at. GetWindowPort compares that size with the current content size to
// decide whether to remake the surface.
struct OpaqueGrafPtr {
  WindowRef window = nullptr;
  cairo_surface_t* surface = nullptr;
  SInt32 width = 0;
  SInt32 height = 0;
  ~OpaqueGrafPtr() {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

namespace {

// Owns every port. The map holds each port through unique_ptr, so its address stays fixed and the
// CGrafPtr handed out stays valid until a later prune erases the entry.
std::map<WindowRef, std::unique_ptr<OpaqueGrafPtr>> gPorts;
SkyloomPortChangeProc gChangeProc = nullptr;
void* gChangeInfo = nullptr;
// Once changed through SkyloomSetWindowBackground it always carries alpha 0xFF; fillBackground
// reads only its red, green and blue bytes.
UInt32 gWindowBackground = kSkyloomWindowBackground;

void portChanged(CGrafPtr port) {
  if (gChangeProc != nullptr) gChangeProc(port, gChangeInfo);
}

// Paints the whole surface with the current background; the flush makes the pixels visible to code
// that reads the surface data directly.
void fillBackground(cairo_surface_t* s) {
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, ((gWindowBackground >> 16) & 0xFF) / 255.0, ((gWindowBackground >> 8) & 0xFF) / 255.0,
                       (gWindowBackground & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
}

// Ports of windows that are gone are dropped, so a new window that happens to
// get a disposed window's address starts with a fresh image.
void dropPortsOfDisposedWindows() {
  // Only windows still in the model survive; erasing an entry destroys the port and its surface
  // through OpaqueGrafPtr's destructor.
  const std::vector<WindowRef> live = skyloom::ui::Windows();
  for (auto it = gPorts.begin(); it != gPorts.end();) {
    if (std::find(live.begin(), live.end(), it->first) == live.end())
      it = gPorts.erase(it);
    else
      ++it;
  }
}

}  // namespace

CGrafPtr GetWindowPort(WindowRef window) {
  if (window == nullptr) return nullptr;
  dropPortsOfDisposedWindows();
  Rect content;
  // A window the model no longer knows fails here and gets null; negative extents are clamped so
  // the surface size is never negative.
  if (GetWindowBounds(window, kWindowContentRgn, &content) != noErr) return nullptr;
  const SInt32 w = std::max(0, content.right - content.left);
  const SInt32 h = std::max(0, content.bottom - content.top);
  // operator[] inserts an empty slot the first time a window is seen, and that slot is filled just
  // below.
  std::unique_ptr<OpaqueGrafPtr>& port = gPorts[window];
  if (!port) {
    port = std::make_unique<OpaqueGrafPtr>();
    port->window = window;
  }
  // The image is remade only when the content size differs; a remade image loses everything drawn
  // and starts as plain background, and the change callback is told.
  if (port->surface == nullptr || port->width != w || port->height != h) {
    if (port->surface != nullptr) cairo_surface_destroy(port->surface);
    port->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    port->width = w;
    port->height = h;
    fillBackground(port->surface);
    portChanged(port.get());
  }
  return port.get();
}

Rect* GetPortBounds(CGrafPtr port, Rect* rect) {
  if (rect == nullptr) return nullptr;
  *rect = Rect{0, 0, 0, 0};
  if (port != nullptr) {
    // QuickDraw order is top, left, bottom, right with the origin at 0,0; a null port gives all
    // zeros, and the record keeps that same order.
    rect->bottom = short(port->height);
    rect->right = short(port->width);
  }
  SkyloomCGRecord("GetPortBounds", {double(rect->top), double(rect->left), double(rect->bottom),
                                    double(rect->right)});
  return rect;
}

OSStatus CreateCGContextForPort(CGrafPtr inPort, CGContextRef* outContext) {
  if (outContext == nullptr) return paramErr;
  *outContext = nullptr;
  // The output is cleared first, so a caller never sees a stale context after a failure; a port
  // with no surface is refused like a null port.
  if (inPort == nullptr || inPort->surface == nullptr) return paramErr;
  // Counts as one allocation for the test countdown, so SkyloomFailAllocationAfter can make
  // context creation fail with memFullErr.
  if (SkyloomAllocationShouldFail()) return memFullErr;
  *outContext = SkyloomCGCreateContextForSurface(inPort->surface, inPort->height);
  if (*outContext == nullptr) return memFullErr;
  SkyloomCGRecord("CreateCGContextForPort", {});
  // Making a context counts as a change to what the port shows, so the callback fires before any
  // drawing happens.
  portChanged(inPort);
  return noErr;
}

Boolean QDIsPortBuffered(CGrafPtr port) { return port != nullptr; }

void QDFlushPortBuffer(CGrafPtr port, RgnHandle) {
  // Drawing already lands in the backing image, so only the callback fires; the region is ignored.
  if (port != nullptr) portChanged(port);
}

void* SkyloomPortSurface(CGrafPtr port) {
  if (port == nullptr || port->surface == nullptr) return nullptr;
  // Flushes so that the backend sees all finished drawing before it reads the pixels.
  cairo_surface_flush(port->surface);
  return port->surface;
}

void SkyloomSetPortChangeProc(SkyloomPortChangeProc proc, void* info) {
  gChangeProc = proc;
  gChangeInfo = info;
}

UInt32 SkyloomWindowBackground() { return gWindowBackground; }

void SkyloomSetWindowBackground(UInt32 colour) {
  // Alpha is forced opaque before the comparison, so colours that differ only in alpha change
  // nothing.
  colour |= 0xFF000000u;
  const UInt32 previous = gWindowBackground;
  if (colour == previous) return;
  gWindowBackground = colour;
  dropPortsOfDisposedWindows();
  // Each surviving port is walked pixel by pixel; a port whose every pixel was drawn over keeps
  // its look, and its callback is not called.
  for (auto& [window, port] : gPorts) {
    if (port->surface == nullptr) continue;
    // The images are opaque, so a native word equal to the previous colour
    // is a pixel nothing was drawn over.
    cairo_surface_flush(port->surface);
    unsigned char* data = cairo_image_surface_get_data(port->surface);
    const int stride = cairo_image_surface_get_stride(port->surface);
    bool changed = false;
    for (SInt32 y = 0; y < port->height; ++y)
      for (SInt32 x = 0; x < port->width; ++x) {
        // The stride can exceed width x 4, so the row offset uses the stride rather than the
        // width.
        unsigned char* at = data + size_t(y) * stride + size_t(x) * 4;
        UInt32 word;
        std::memcpy(&word, at, 4);
        if (word != previous) continue;
        std::memcpy(at, &colour, 4);
        changed = true;
      }
    // Tells cairo that its data was written from outside, before cairo draws over these pixels
    // again.
    cairo_surface_mark_dirty(port->surface);
    if (changed) portChanged(port.get());
  }
}

UInt32 SkyloomPortPixel(CGrafPtr port, SInt32 x, SInt32 y) {
  if (port == nullptr || port->surface == nullptr || x < 0 || y < 0 || x >= port->width ||
      y >= port->height)
    return 0;
  // Flushing first makes drawing still pending in cairo show in the word; for example, a fresh
  // port with the default background gives 0xFFECECEC at any point inside it.
  cairo_surface_flush(port->surface);
  const unsigned char* data = cairo_image_surface_get_data(port->surface);
  const int stride = cairo_image_surface_get_stride(port->surface);
  // cairo keeps ARGB32 as native 32-bit words, premultiplied; the image is
  // opaque, so the word is the colour.
  UInt32 word;
  std::memcpy(&word, data + size_t(y) * stride + size_t(x) * 4, 4);
  return word;
}

OSStatus SkyloomWritePortPNG(CGrafPtr port, const char* path) {
  if (port == nullptr || port->surface == nullptr || path == nullptr) return paramErr;
  // Any cairo write error becomes ioErr.
  return cairo_surface_write_to_png(port->surface, path) == CAIRO_STATUS_SUCCESS ? noErr : ioErr;
}

namespace {

// The draw events of views carry a context for the view's part of its
// window's port, origin at the view's top left and y down.
void* beginViewContext(ControlRef view) {
  WindowRef window = GetControlOwner(view);
  CGrafPtr port = window != nullptr ? GetWindowPort(window) : nullptr;
  if (port == nullptr || port->surface == nullptr) return nullptr;
  Rect b;
  GetControlBounds(view, &b);
  // The view's rectangle in window coordinates gives the place and size of the view context; a
  // view with no owner or port gets null.
  return SkyloomCGCreateViewContext(port->surface, b.left, b.top, b.right - b.left, b.bottom - b.top);
}

void endViewContext(ControlRef, void* context) {
  // Pairs with beginViewContext: each context handed to a view's draw event is disposed here.
  SkyloomCGDisposeContext(static_cast<CGContextRef>(context));
}

// Runs during static initialisation and registers this begin/end pair as the default provider
// before any view draws.
[[maybe_unused]] const bool gViewContexts = [] {
  skyloom::ui::internal::setDefaultDrawContextProvider(
      skyloom::ui::DrawContextProvider{beginViewContext, endViewContext});
  return true;
}();

}  // namespace
