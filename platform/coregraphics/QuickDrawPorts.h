// Window ports: every window of the window model has a port whose pixels are
// a backing image (32-bit ARGB, opaque) the size of the window's content, in
// the window's local coordinates (origin top left). Drawing code asks for the
// port, reads its bounds and draws through a CoreGraphics context made for
// it; an on-screen backend shows the backing image, and tests read its
// pixels or save it as a PNG.
//
// A new backing image is filled with the window background colour; it keeps
// its pixels until the window's content changes size or the window goes.
// Main thread only.
#pragma once
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coreservices/MacTypes.h"

typedef struct OpaqueWindowPtr* WindowRef;
typedef struct OpaqueGrafPtr* CGrafPtr;

// Window background of a new backing image (0xAARRGGBB), as long as no
// on-screen backend has given the desktop theme's own.
constexpr UInt32 kSkyloomWindowBackground = 0xFFECECECu;

// The window's port, null for a null or disposed window.
CGrafPtr GetWindowPort(WindowRef window);
// 0, 0, content height, content width.
Rect* GetPortBounds(CGrafPtr port, Rect* rect);
// A context for the whole port, user space origin at the port's bottom left;
// release it with CGContextRelease. paramErr for a null port or result.
OSStatus CreateCGContextForPort(CGrafPtr inPort, CGContextRef* outContext);

// Window ports are buffered: what is drawn shows when the buffer is flushed.
// Here the backing image is what shows, so flushing has nothing to do.
typedef struct OpaqueRgnHandle* RgnHandle;
Boolean QDIsPortBuffered(CGrafPtr port);
void QDFlushPortBuffer(CGrafPtr port, RgnHandle region);

// ---- On-screen backend ----
// The backing image as a cairo image surface (cairo_surface_t*), null for a
// null port. It stays valid until the port is next asked for at another size.
void* SkyloomPortSurface(CGrafPtr port);
// Told, on the main thread, each time what a port shows may change: a context
// is made for it, its buffer is flushed, or it gets a new backing image.
// Null: nobody is told.
typedef void (*SkyloomPortChangeProc)(CGrafPtr port, void* info);
void SkyloomSetPortChangeProc(SkyloomPortChangeProc proc, void* info);
// The window background that new backing images get (0xAARRGGBB, opaque).
UInt32 SkyloomWindowBackground();
// Makes `colour` (its alpha ignored) the window background: the on-screen
// backend gives the theme's, so that a window shows one look, its words and
// what lies behind them alike. Existing backing images take it too, in the
// pixels that still show the previous background; whatever was drawn over
// that stays as drawn, and each port so changed is told as changed.
void SkyloomSetWindowBackground(UInt32 colour);

// ---- Test support ----
// The pixel at local (x, y) as 0xAARRGGBB; 0 outside the port.
UInt32 SkyloomPortPixel(CGrafPtr port, SInt32 x, SInt32 y);
// Writes the backing image as a PNG file; 0 or ioErr.
OSStatus SkyloomWritePortPNG(CGrafPtr port, const char* path);
