// The text matrix of a context, and the contexts that the draw events of
// views carry.
#pragma once
#include "platform/coregraphics/CoreGraphics.h"

// The text matrix: glyphs are drawn through it (its translation left out,
// the text position takes its place) before the context's transformation.
// Identity at first; a context for a flipped user space shows upright text
// with the matrix scaled by (1, -1). Not part of the graphics state.
void CGContextSetTextMatrix(CGContextRef c, CGAffineTransform t);
CGAffineTransform CGContextGetTextMatrix(CGContextRef c);

// For the port layer: a context for a view's part of a surface: user space
// with its origin at (left, top) of the surface and y growing downwards, as
// the draw events of views carry it, clipped to width x height. Made and
// disposed (SkyloomCGDisposeContext) without a record in the log, since the
// drawing code did not ask for it.
CGContextRef SkyloomCGCreateViewContext(void* cairoSurface, CGFloat left, CGFloat top, CGFloat width,
                                        CGFloat height);
void SkyloomCGDisposeContext(CGContextRef c);
