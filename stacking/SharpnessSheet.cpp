// The manual sharpest-frame sheet "ManSelShrpstFrame".
#include "stacking/SharpnessSheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/CGContextText.h"
#include "stacking/EnlargedView.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"
#include "utilities/ImageViews.h"

namespace {

// Control signatures looked up with ID 1: the nib's placeholders for the frame image and the list,
// and the text that shows the accepted count.
constexpr OSType kImageArea = FOUR_CHAR_CODE("FRAM");
constexpr OSType kListArea = FOUR_CHAR_CODE("SHLS");
constexpr OSType kAcceptedText = FOUR_CHAR_CODE("SETX");
// Command IDs that mySharpnessWindowEventHandler matches against HICommand.commandID;
// kMarkSharpest is also the control that enableMarkSharpest enables or disables.
constexpr UInt32 kAcceptAll = FOUR_CHAR_CODE("ADAL");
constexpr UInt32 kRejectAll = FOUR_CHAR_CODE("RMAL");
constexpr UInt32 kMarkSharpest = FOUR_CHAR_CODE("SHRP");
constexpr UInt32 kShowSharpest = FOUR_CHAR_CODE("SHKY");
constexpr const char* kEnlargedClassID = "com.skyloom.sharpness.enlargedView";
constexpr const char* kListClassID = "com.skyloom.sharpness.listing";

// The character codes of the keys the list moves with.
constexpr char kHomeKey = 1, kEndKey = 4, kPageUpKey = 11, kPageDownKey = 12, kUpArrowKey = 30, kDownArrowKey = 31;

// Rejected values draw red below this, even when the count takes them as accepted.
constexpr double kDrawnAccepted = 0.000001;
// Placed in row 0 during the OK sort so that the marked frame sorts ahead of every real value; the
// real value is put back after the sort.
constexpr float kSharpestSentinel = 100000.0f;

// Mouse moves drive the enlarged view, commands carry the buttons, and window close is listed but
// falls through as not handled.
const EventTypeSpec kWindowEvents[] = {{kEventClassMouse, kEventMouseMoved},
                                       {kEventClassCommand, kEventCommandProcess},
                                       {kEventClassWindow, kEventWindowClose}};

// Events the custom list class registers for; the two kEventClassSharpnessList kinds are sent to
// the list by this file's own sendToList.
const EventTypeSpec kListEvents[] = {
    {kEventClassHIObject, kEventHIObjectConstruct},
    {kEventClassHIObject, kEventHIObjectInitialize},
    {kEventClassHIObject, kEventHIObjectDestruct},
    {kEventClassScrollable, kEventScrollableGetInfo},
    {kEventClassScrollable, kEventScrollableScrollTo},
    {kEventClassSharpnessList, kSharpnessListScroll},
    {kEventClassSharpnessList, kSharpnessListKey},
    {kEventClassKeyboard, kEventRawKeyDown},
    {kEventClassKeyboard, kEventRawKeyRepeat},
    {kEventClassKeyboard, kEventRawKeyModifiersChanged},
    {kEventClassControl, kEventControlSetFocusPart},
    {kEventClassControl, kEventControlGetFocusPart},
    {kEventClassControl, kEventControlHitTest},
    {kEventClassControl, kEventControlTrack},
    {kEventClassControl, kEventControlValueFieldChanged},
    {kEventClassControl, kEventControlGetPartRegion},
    {kEventClassControl, kEventControlDraw},
};
// Guards the event count so adding or removing an entry without updating the table's size is
// caught at compile time.
static_assert(std::size(kListEvents) == 17);

// mList points to a handle, so both the pointer and the handle's master pointer must be non-null
// before the entries can be read as a NoiseStruct array.
NoiseStruct* entries(const TMSFS* r) {
  return (r->mList == nullptr || *r->mList == nullptr) ? nullptr : reinterpret_cast<NoiseStruct*>(**r->mList);
}

// The selection is stored as an anchor and a moving end that may lie on either side of it; this
// orders them so callers can loop from lo to hi.
void selectedRange(const TMSFS* r, UInt32* lo, UInt32* hi) {
  *lo = std::min(r->mAnchor, r->mRangeEnd);
  *hi = std::max(r->mAnchor, r->mRangeEnd);
}

// Yields zero height when the list view does not exist yet, so scroll arithmetic still works
// during setup.
CGFloat viewHeight(const TMSFS* r) {
  HIRect b = CGRectMake(0, 0, 0, 0);
  if (r->mListView != nullptr) HIViewGetBounds(r->mListView, &b);
  return b.size.height;
}

// Total scrollable height is row height times the control maximum, which buildList sets to the
// number of offered rows; for example 14 × 20 rows = 280.
CGFloat listHeight(const TMSFS* r) {
  const SInt32 rows = r->mListView != nullptr ? GetControl32BitMaximum(r->mListView) : 0;
  return CGFloat(r->mRowHeight) * CGFloat(rows);
}

// Only a list in the window has anything to draw into.
void redrawList(TMSFS* r) {
  if (r->mListView != nullptr && GetControlOwner(r->mListView) != nullptr) HIViewSetNeedsDisplay(r->mListView, true);
}

// Builds a fresh event and sends it straight to the list view's target, so it runs through
// mySharpnessListViewHandler synchronously; the event is released here once the send returns.
void sendToList(TMSFS* r, EventClass cls, EventKind kind, EventParamName name, EventParamType type, ByteCount size,
                const void* data) {
  EventRef e = nullptr;
  if (r->mListView == nullptr || CreateEvent(nullptr, cls, kind, GetCurrentEventTime(), 0, &e) != noErr) return;
  if (data != nullptr) SetEventParameter(e, name, type, size, data);
  SendEventToEventTarget(e, GetControlEventTarget(r->mListView));
  ReleaseEvent(e);
}

// Tells the enclosing scroll view to query kEventScrollableGetInfo again so its bars match the new
// origin.
void sendInfoChanged(TMSFS* r) {
  sendToList(r, kEventClassScrollable, kEventScrollableInfoChanged, 0, 0, 0, nullptr);
}

// Mark Sharpest is enabled only when one row is selected (anchor equals range end).
void enableMarkSharpest(TMSFS* r) {
  myEnableDisableControl(r->mWindow, kMarkSharpest, 0, r->mAnchor == r->mRangeEnd ? 1 : 0);
}

// The list's commands; the sharpest row is never rejected.
void acceptRows(TMSFS* r, bool accept) {
  NoiseStruct* list = entries(r);
  if (list == nullptr) return;
  // Single selection: accepting makes the value positive, rejecting makes it negative, and
  // rejecting the sharpest row only beeps, leaving it untouched.
  if (r->mAnchor == r->mRangeEnd) {
    float& v = list[r->mAnchor].mValue;
    if (accept) {
      v = std::fabs(v);
    } else if (r->mAnchor == r->mSharpest) {
      SysBeep(1);
    } else {
      v = -std::fabs(v);
    }
    return;
  }
  // Range selection: rows past mLastOffered are not shown and are left alone, and the sharpest row
  // is skipped silently when rejecting.
  UInt32 lo, hi;
  selectedRange(r, &lo, &hi);
  // The sign of mValue is the accepted flag, so fabs and -fabs flip the state without losing the
  // sharpness magnitude.
  for (UInt32 i = lo; i <= hi && i <= r->mLastOffered; ++i) {
    if (accept)
      list[i].mValue = std::fabs(list[i].mValue);
    else if (i != r->mSharpest)
      list[i].mValue = -std::fabs(list[i].mValue);
  }
}

// OK: the marked frame goes first with its own value, the rest largest
// first and the rejected (negative) ones last.
void reorderForOK(TMSFS* r) {
  NoiseStruct* list = entries(r);
  if (list == nullptr) return;
  // With the marked frame already at index 0 a plain sort is enough.
  if (r->mSharpest == 0) {
    mySortNoiseStruct(*r->mList);
    return;
  }
  // The marked entry is moved to the front and given the sentinel so that a largest-first sort
  // keeps it at index 0.
  std::swap(list[0], list[r->mSharpest]);
  const float kept = list[0].mValue;
  list[0].mValue = kSharpestSentinel;
  mySortNoiseStruct(*r->mList);
  // The pointer is read again through the handle rather than reusing the one taken before the
  // sort, in case the sort moved the block.
  list = entries(r);
  list[0].mValue = kept;
}

// Zero-pads the one-based row number to six digits: n = 7 gives "000007", n = 42 picks "0000%d"
// and gives "000042", and n = 123456 is printed as is.
const char* labelFormat(UInt32 n) {
  if (n <= 9) return "00000%d";
  if (n < 100) return "0000%d";
  if (n < 1000) return "000%d";
  if (n < 10000) return "00%d";
  if (n < 100000) return "0%d";
  return "%d";
}

// Draws only the rows that intersect the visible area, colouring each row by state, then fills any
// space below the last row with white.
OSStatus drawList(TMSFS* r, EventRef event) {
  CGContextRef c = nullptr;
  if (OSStatus err = GetEventParameter(event, kEventParamCGContextRef, typeCGContextRef, nullptr, sizeof c, nullptr,
                                       &c)) {
    std::fprintf(stderr, "GetEventParameter failed for kEventControlDraw");
    return err;
  }
  const NoiseStruct* list = entries(r);
  HIRect bounds;
  HIViewGetBounds(r->mListView, &bounds);
  const CGFloat rowHeight = r->mRowHeight;
  const SInt32 rows = GetControl32BitMaximum(r->mListView);
  CGContextSaveGState(c);
  // The view's coordinates run downward, so the text matrix is flipped vertically to keep glyphs
  // upright.
  CGContextSetTextMatrix(c, CGAffineTransformMakeScale(1.0, -1.0));
  CGContextSelectFont(c, "Helvetica", 0.75 * rowHeight, kCGEncodingMacRoman);
  // Visible row span: with row height 14, origin 30 and a view 100 high, first = 2 and last =
  // 130/14 = 9; row 2 then starts at top = 28 - 30 = -2, partly scrolled off.
  const SInt32 first = SInt32(r->mOriginY / r->mRowHeight);
  const SInt32 last = SInt32((r->mOriginY + bounds.size.height) / rowHeight);
  UInt32 lo, hi;
  selectedRange(r, &lo, &hi);
  SInt32 i = first;
  for (; i <= last && i < rows && list != nullptr; ++i) {
    const CGFloat top = rowHeight * i - r->mOriginY;
    char label[16], text[64];
    // Labels are one-based; the printed value is the magnitude, so rejected rows show their
    // sharpness without a minus sign and the colour shows the state.
    std::snprintf(label, sizeof label, labelFormat(UInt32(i) + 1), i + 1);
    const float value = list[i].mValue;
    std::snprintf(text, sizeof text, "%s  %5.5f", label, std::fabs(double(value)));
    const bool selected = UInt32(i) >= lo && UInt32(i) <= hi;
    // Colour priority: the sharpest row is blue whatever its sign, then green for accepted, red
    // otherwise; each colour has a darker shade when the row is selected.
    if (UInt32(i) == r->mSharpest)
      selected ? CGContextSetRGBFillColor(c, 0.414, 0.414, 0.6, 1.0) : CGContextSetRGBFillColor(c, 0.69, 0.69, 1.0, 1.0);
    else if (double(value) >= kDrawnAccepted)
      selected ? CGContextSetRGBFillColor(c, 0.414, 0.6, 0.414, 1.0) : CGContextSetRGBFillColor(c, 0.69, 1.0, 0.69, 1.0);
    else
      selected ? CGContextSetRGBFillColor(c, 0.6, 0.414, 0.414, 1.0) : CGContextSetRGBFillColor(c, 1.0, 0.69, 0.69, 1.0);
    CGContextFillRect(c, CGRectMake(bounds.origin.x, top, bounds.size.width, rowHeight));
    if (selected)
      CGContextSetRGBFillColor(c, 1.0, 1.0, 1.0, 1.0);
    else
      CGContextSetRGBFillColor(c, 0.0, 0.0, 0.0, 1.0);
    CGContextShowTextAtPoint(c, 10.0, top + 0.75 * rowHeight, text, std::strlen(text));
  }
  // i is one past the last row drawn, so this is where blank space starts; with fewer rows than
  // the view holds, the rest is cleared to white.
  const CGFloat next = rowHeight * i - r->mOriginY;
  const CGFloat bottom = bounds.origin.y + bounds.size.height;
  if (next < bottom) {
    CGContextSetRGBFillColor(c, 1.0, 1.0, 1.0, 1.0);
    CGContextFillRect(c, CGRectMake(bounds.origin.x, next, bounds.size.width, bottom - next));
  }
  CGContextRestoreGState(c);
  return noErr;
}

// Handles navigation keys forwarded by the list view: arrows first move the single selection, then
// every key may scroll the list through a kSharpnessListScroll event.
OSStatus listKey(TMSFS* r, EventRef event) {
  char key = 0;
  if (GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, sizeof key, nullptr, &key) != noErr)
    return eventNotHandledErr;
  // Arrows collapse any range to one row, clamp to 0..mLastOffered, show that row's frame and
  // enable Mark Sharpest since the selection is now single.
  if (key == kUpArrowKey || key == kDownArrowKey) {
    UInt32 row = r->mAnchor;
    if (key == kUpArrowKey && row > 0) --row;
    if (key == kDownArrowKey && row < r->mLastOffered) ++row;
    if (row != r->mAnchor) {
      r->mAnchor = r->mRangeEnd = row;
      SetControl32BitValue(r->mListView, SInt32(row));
      myDrawMovieFrameHIView(r);
      myEnableDisableControl(r->mWindow, kMarkSharpest, 0, 1);
    }
  }
  const CGFloat list = listHeight(r), view = viewHeight(r), rowHeight = r->mRowHeight, origin = r->mOriginY;
  // When all rows fit in the view there is nothing to scroll, so only the new selection needs
  // redrawing.
  if (!(list > view)) {
    redrawList(r);
    return noErr;
  }
  CGFloat y = origin;
  switch (key) {
    case kHomeKey: y = 0; break;
    case kEndKey: y = list - view; break;
    // Paging moves by one view height less one row, leaving one row from the previous page
    // visible; with a 140 high view and 14 high rows that is 126.
    case kPageUpKey: y = origin - (view - rowHeight); break;
    case kPageDownKey: y = origin + (view - rowHeight); break;
    case kUpArrowKey: y = origin - rowHeight; break;
    case kDownArrowKey: y = origin + rowHeight; break;
    default: break;
  }
  // The target is not clamped here; scrollList clamps it through mySanityCheck, so Home, End and
  // paging past either end settle at the limits.
  if (Float32(y) != r->mOriginY) {
    const HIPoint to = CGPointMake(0, y);
    sendToList(r, kEventClassSharpnessList, kSharpnessListScroll, kEventParamOrigin, typeHIPoint, sizeof to, &to);
  }
  return noErr;
}

// Clamps and applies a new vertical origin; announce is true for scrolls this file starts so the
// scroll view updates its bars, and false for kEventScrollableScrollTo, which comes from the
// scroll view itself.
OSStatus scrollList(TMSFS* r, EventRef event, bool announce) {
  HIPoint to;
  if (OSStatus err = GetEventParameter(event, kEventParamOrigin, typeHIPoint, nullptr, sizeof to, nullptr, &to))
    return err;
  // An unchanged clamped origin returns early, avoiding a redraw and an info-changed round trip.
  const Float32 y = mySanityCheck(Float32(to.y), r);
  if (y == r->mOriginY) return noErr;
  r->mOriginY = y;
  if (announce) sendInfoChanged(r);
  redrawList(r);
  return noErr;
}

// Click tracking: a hit on a row makes it the control value; Shift moves only the range end, while
// a plain click collapses the selection and shows the clicked frame.
OSStatus trackClick(TMSFS* r, EventRef event) {
  UInt32 row = 0;
  ControlPartCode part = myFindPart(event, r, &row);
  if (part != kControlNoPart) {
    SetControl32BitValue(r->mListView, SInt32(row));
    if (row != r->mAnchor) {
      // Extending the range keeps the displayed frame, which follows the anchor or the sharpest
      // row.
      if (r->mShiftHeld != 0) {
        r->mRangeEnd = row;
      } else {
        r->mAnchor = r->mRangeEnd = row;
        myDrawMovieFrameHIView(r);
      }
    }
    redrawList(r);
  }
  // Runs after every click, including misses, so the Mark Sharpest button always matches the
  // current selection.
  enableMarkSharpest(r);
  // The part found is written back into the event as the tracking result.
  SetEventParameter(event, kEventParamControlPart, typeControlPartCode, sizeof part, &part);
  return noErr;
}

// Takes down whatever was made, in the reverse order of making.
void closeSheet(TMSFS* r) {
  if (r->mMovie != nullptr) {
    SetMovieActive(r->mMovie, false);
    // The offscreen goes below: the movie must not keep drawing into it.
    SetMovieGWorld(r->mMovie, nullptr, nullptr);
  }
  if (r->mWindowHandler) RemoveEventHandler(r->mWindowHandler);
  r->mWindowHandler = nullptr;
  if (r->mWindowHandlerUPP) DisposeEventHandlerUPP(r->mWindowHandlerUPP);
  r->mWindowHandlerUPP = nullptr;
  if (r->mListHandlerUPP) DisposeEventHandlerUPP(r->mListHandlerUPP);
  r->mListHandlerUPP = nullptr;
  r->mShowEnlarged = 0;
  // mShowEnlarged is cleared before the buffer goes so later blits do not draw from freed memory.
  std::free(r->mEnlargedBuffer);
  r->mEnlargedBuffer = nullptr;
  if (r->mListViewRef) DisposeControl(r->mListViewRef);
  if (r->mEnlargedView) DisposeControl(r->mEnlargedView);
  // All view pointers are cleared together because after DisposeControl none of them may be used.
  r->mListViewRef = r->mListView = r->mEnlargedView = r->mEnlargedInstance = nullptr;
  if (r->mEnlargedUPP) DisposeEventHandlerUPP(r->mEnlargedUPP);
  r->mEnlargedUPP = nullptr;
  // Views not yet placed in the window are not disposed with it.
  if (r->theImageView && GetControlOwner(r->theImageView) == nullptr) DisposeControl(r->theImageView);
  if (r->mImageScrollView && GetControlOwner(r->mImageScrollView) == nullptr) DisposeControl(r->mImageScrollView);
  r->theImageView = r->mImageScrollView = nullptr;
  if (r->mWindow) DisposeWindow(r->mWindow);
  r->mWindow = nullptr;
  r->mWindowTarget = nullptr;
  // The class pointer is cleared only if unregistering worked, leaving it set if the class could
  // not be removed.
  if (r->mListClass != nullptr && HIObjectUnregisterClass(r->mListClass) == noErr) r->mListClass = nullptr;
  myUnregisterEnlargedViewClass(&r->mEnlargedClass);
  if (r->mGWorld) DisposeGWorld(r->mGWorld);
  r->mGWorld = nullptr;
  r->mPixMap = nullptr;
}

// Returns the frame of a nib placeholder, or an empty rectangle at the origin when the control is
// not found.
HIRect placeholderFrame(WindowRef w, OSType signature, SInt32 id) {
  ControlRef c = nullptr;
  const ControlID cid{signature, id};
  HIRect frame = CGRectMake(0, 0, 0, 0);
  if (GetControlByID(w, &cid, &c) == noErr && c != nullptr) HIViewGetFrame(c, &frame);
  return frame;
}

// Creates a scroll view in the image placeholder's spot and puts an image view showing the current
// frame inside it.
OSStatus buildImage(TMSFS* r, HIViewRef content) {
  HIRect frame = placeholderFrame(r->mWindow, kImageArea, 1);
  // The scroll view is made no larger than the movie frame; a 640 wide placeholder over a 320 wide
  // movie becomes 320 wide.
  frame.size.width = std::min<CGFloat>(frame.size.width, r->mWidth);
  frame.size.height = std::min<CGFloat>(frame.size.height, r->mHeight);
  OSStatus err = HIScrollViewCreate(kHIScrollViewOptionsVertScroll | kHIScrollViewOptionsHorizScroll,
                                    &r->mImageScrollView);
  if (err == noErr) err = HIViewAddSubview(content, r->mImageScrollView);
  if (err == noErr) err = HIViewSetFrame(r->mImageScrollView, &frame);
  if (err != noErr) return err;
  HIViewSetVisible(r->mImageScrollView, true);
  HIScrollViewSetScrollBarAutoHide(r->mImageScrollView, true);
  CGImageRef preview = nullptr;
  // Any failure to get the frame image is reported as memFullErr.
  if (myExtractMovieFrameIntoCGImage(r, &preview) != noErr) return memFullErr;
  err = HIImageViewCreate(preview, &r->theImageView);
  CGImageRelease(preview);
  if (err != noErr) return err;
  HIImageViewSetAlpha(r->theImageView, 1.0);
  HIImageViewSetOpaque(r->theImageView, false);
  HIViewSetVisible(r->theImageView, true);
  HIImageViewSetScaleToFit(r->theImageView, false);
  return HIViewAddSubview(r->mImageScrollView, r->theImageView);
}

// Creates the custom list view inside a vertical scroll view at the list placeholder, sized to the
// rows that are offered.
OSStatus buildList(TMSFS* r, HIViewRef content, UInt32 count, double cutOff) {
  const HIRect frame = placeholderFrame(r->mWindow, kListArea, 1);
  HIViewRef scroll = nullptr;
  OSStatus err = HIScrollViewCreate(kHIScrollViewOptionsVertScroll, &scroll);
  if (err != noErr) return err;
  CFStringRef classID = CFStringCreateWithCString(nullptr, kListClassID, kCFStringEncodingUTF8);
  err = HIObjectCreate(classID, nullptr, &r->mListViewRef);
  CFRelease(classID);
  if (err != noErr) {
    DisposeControl(scroll);
    return err;
  }
  // Fixes how many rows the sheet shows; drawing, counting and range commands all stop at
  // mLastOffered.
  r->mLastOffered = mySharpnessLastOfferedRow(*r->mList, count, cutOff);
  // The control maximum is the row count (last index + 1), which listHeight, drawList and
  // myFindPart read back as the number of rows.
  SetControl32BitMaximum(r->mListViewRef, SInt32(r->mLastOffered) + 1);
  SetControl32BitMinimum(r->mListViewRef, 1);
  SetControl32BitValue(r->mListViewRef, 1);
  // A scroll view embeds only once it is in the window.
  err = HIViewAddSubview(content, scroll);
  if (err == noErr) err = HIViewAddSubview(scroll, r->mListViewRef);
  if (err == noErr) {
    HIViewSetVisible(r->mListViewRef, true);
    HIViewSetVisible(scroll, true);
  }
  if (err != noErr) {
    DisposeControl(scroll);  // and the list view in it
    r->mListViewRef = r->mListView = nullptr;
    return err;
  }
  HIViewSetFrame(scroll, &frame);
  HIViewRef focus = nullptr;
  // The list view carries the kListArea ID set during construction, so finding it here gives it
  // keyboard focus for the navigation keys.
  if (HIViewFindByID(scroll, HIViewID{kListArea, 1}, &focus) == noErr && focus != nullptr)
    SetKeyboardFocus(r->mWindow, focus, kControlFocusNextPart);
  return noErr;
}

}  // namespace

// Finds the last row to offer: with a cut-off above 0.00001 it counts the leading entries whose
// value exceeds it, otherwise all count entries are offered.
UInt32 mySharpnessLastOfferedRow(SharpnessList list, UInt32 count, double cutOff) {
  count = std::min(count, myCountNoiseStruct(list));
  if (count == 0) return 0;
  UInt32 last = count - 1;
  // Example with cut-off 2 and values 5, 4, 3, 1, ...: above stops at 3, so rows 0 to 3 are
  // offered; if the first value is not above the cut-off, above stays 0 and every row is offered.
  if (cutOff > 0.00001) {
    UInt32 above = 0;
    NoiseStruct e;
    while (above < count - 1) {
      myGetNoiseStruct(list, above, &e);
      if (!(double(e.mValue) > cutOff)) break;
      ++above;
    }
    // above never passes count - 1, so the result stays a valid index even when every value is
    // above the cut-off.
    if (above != 0) last = above;
  }
  return last;
}

// Counts strictly positive values among the offered rows and shows the total as text in the sheet.
void myUpdateAcceptedCount(TMSFS* r) {
  if (r == nullptr) return;
  const NoiseStruct* list = entries(r);
  UInt32 accepted = 0;
  for (UInt32 i = 0; list != nullptr && i <= r->mLastOffered; ++i)
    if (list[i].mValue > 0.0f) ++accepted;
  r->mAccepted = accepted;
  char text[64];
  // For 12 offered rows with 9 positive this reads "9 of 12 Accepted"; a row whose value is
  // exactly zero is not counted.
  std::snprintf(text, sizeof text, "%d of %d Accepted", int(accepted), int(r->mLastOffered + 1));
  myChangeControlTxt(r->mWindow, kAcceptedText, 0, text);
}

// Renders one movie frame into the offscreen and copies it into a new CGImage that the caller must
// release.
OSStatus myExtractMovieFrameIntoCGImage(TMSFS* r, CGImageRef* outImage) {
  if (outImage == nullptr) return paramErr;
  *outImage = nullptr;
  const NoiseStruct* list = r != nullptr ? entries(r) : nullptr;
  if (list == nullptr || r->mPixMap == nullptr) return memFullErr;
  // The shown frame is the sharpest row while Show Sharpest is on, otherwise the selection's
  // anchor row.
  const UInt32 row = r->mShowSharpest == 1 ? r->mSharpest : r->mAnchor;
  // The movie draws into the offscreen, which is its GWorld while the sheet is up.
  SetMovieTimeValue(r->mMovie, TimeValue(list[row].mFrameTime) + 1);
  UpdateMovie(r->mMovie);
  MoviesTask(r->mMovie, 0);
  const size_t width = r->mWidth, height = r->mHeight, rowBytes = r->mRowBytes;
  CGDataProviderRef provider = nullptr;
  if (LockPixels(r->mPixMap)) {
    // The provider wraps the offscreen pixels directly and has no release callback, so it never
    // frees the offscreen's memory.
    provider = CGDataProviderCreateWithData(nullptr, GetPixBaseAddr(r->mPixMap), height * rowBytes, nullptr);
    UnlockPixels(r->mPixMap);
  }
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGImageRef frame = (provider && space) ? CGImageCreate(width, height, 8, 32, rowBytes, space,
                                                         kCGImageAlphaPremultipliedFirst, provider, nullptr, false,
                                                         kCGRenderingIntentDefault)
                                         : nullptr;
  // The frame is drawn again into a separately allocated bitmap and the returned image is made
  // from that context.
  void* pixels = frame ? std::malloc(height * rowBytes) : nullptr;
  CGContextRef c = pixels ? CGBitmapContextCreate(pixels, width, height, 8, rowBytes, space,
                                                  kCGImageAlphaPremultipliedFirst)
                          : nullptr;
  if (c != nullptr) {
    CGContextSetInterpolationQuality(c, kCGInterpolationDefault);
    CGContextDrawImage(c, CGRectMake(0, 0, CGFloat(width), CGFloat(height)), frame);
    *outImage = CGBitmapContextCreateImage(c);
    CGContextRelease(c);
  }
  CGImageRelease(frame);
  std::free(pixels);
  CGColorSpaceRelease(space);
  CGDataProviderRelease(provider);
  // Any step that fails leaves *outImage null, which is reported as memFullErr.
  return *outImage != nullptr ? OSStatus(noErr) : OSStatus(memFullErr);
}

// Refreshes the image view with the frame chosen by myExtractMovieFrameIntoCGImage and, if the
// enlarged view is on, redraws it around the last centre.
void myDrawMovieFrameHIView(TMSFS* r) {
  if (r == nullptr || r->theImageView == nullptr) return;
  // The view is hidden first and stays hidden if no image can be made.
  HIViewSetVisible(r->theImageView, false);
  CGImageRef image = nullptr;
  if (myExtractMovieFrameIntoCGImage(r, &image) != noErr) return;
  HIImageViewSetImage(r->theImageView, image);
  HIViewSetVisible(r->theImageView, true);
  HIViewSetNeedsDisplay(r->theImageView, true);
  CGImageRelease(image);
  // Uses the stored centre, since no mouse position is at hand when the frame changes.
  if (r->mShowEnlarged != 0) mySharpnessBlitEnlargedViewIntoImageWell3X(r, r->mViewCenterX, r->mViewCenterY);
}

// Maps a mouse point in the list view to a row index, returning kSharpnessRowPart for a row and
// kControlNoPart for empty space or a bad event.
ControlPartCode myFindPart(EventRef event, TMSFS* r, UInt32* row) {
  HIPoint where;
  if (r == nullptr || r->mListView == nullptr ||
      GetEventParameter(event, kEventParamMouseLocation, typeHIPoint, nullptr, sizeof where, nullptr, &where) != noErr)
    return kControlNoPart;
  const CGFloat rowHeight = r->mRowHeight;
  const SInt32 first = SInt32(r->mOriginY / r->mRowHeight);
  // Example: row height 14, origin 30, y = 20 gives first = 2 and found = 2 + (20 + 2 - 1)/14 =
  // 3.5, so row 3, whose top is at 42 - 30 = 12.
  const double found = first + (where.y - (rowHeight * first - r->mOriginY) - 1.0) / rowHeight;
  // Above the first row is no row either.
  if (!(found > -1.0)) return kControlNoPart;
  const SInt32 at = SInt32(found);
  if (at >= GetControl32BitMaximum(r->mListView)) return kControlNoPart;
  if (row != nullptr) *row = UInt32(at);
  return kSharpnessRowPart;
}

// Clamps a vertical origin to 0..(list height - view height); with a list 280 high and a view 140
// high, 200 becomes 140, and a list shorter than the view always gives 0.
Float32 mySanityCheck(Float32 y, TMSFS* r) {
  if (r == nullptr) return 0;
  const CGFloat list = listHeight(r), view = viewHeight(r);
  if (list < view + y) y = Float32(list - view);
  if (y < 0) y = 0;
  return y;
}

// Window-level handler: mouse moves update the enlarged view, and button commands edit the list,
// change the displayed frame or end the modal loop.
OSStatus mySharpnessWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<TMSFS*>(userData);
  // mKind guards against a refcon or user data that is not this sheet's record.
  if (r == nullptr || r->mKind != kSharpnessSheetTag) return eventNotHandledErr;
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  if (cls == kEventClassMouse && kind == kEventMouseMoved) {
    UInt32 x = 0, y = 0;
    if (myEnlargedViewMousePoint(event, r->mWindow, r->mImageScrollView, r->theImageView,
                                 "SendEventToControl( tempEvent, pTMSFSPtr->theImageView failed\n", &x, &y))
      mySharpnessBlitEnlargedViewIntoImageWell3X(r, x, y);
    // Mouse moves are passed on as not handled so other handlers still see them.
    return eventNotHandledErr;
  }
  if (cls != kEventClassCommand || kind != kEventCommandProcess) return eventNotHandledErr;
  HICommand command;
  if (OSStatus err = GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command,
                                       nullptr, &command))
    return err;
  switch (command.commandID) {
    case kAcceptAll:
    case kRejectAll:
      // acceptRows acts on the current selection; the shared tail below then recounts and redraws.
      acceptRows(r, command.commandID == kAcceptAll);
      break;
    case kMarkSharpest: {
      NoiseStruct* list = entries(r);
      r->mSharpest = r->mAnchor;
      // A row marked sharpest is forced to accepted, as the sharpest row is kept out of rejection.
      if (list != nullptr) list[r->mSharpest].mValue = std::fabs(list[r->mSharpest].mValue);
      break;
    }
    case kShowSharpest:
      // Toggling changes which frame is shown, but the values are unchanged, so it skips the
      // recount.
      r->mShowSharpest = r->mShowSharpest != 0 ? 0 : 1;
      myDrawMovieFrameHIView(r);
      redrawList(r);
      return noErr;
    case kHICommandOK:
      // mResult 1 makes myEditSharpnessListSheet return noErr; the list is reordered before the
      // modal loop ends so the caller sees the final order.
      r->mResult = 1;
      reorderForOK(r);
      QuitAppModalLoopForWindow(r->mWindow);
      return noErr;
    default:
      return eventNotHandledErr;
  }
  myUpdateAcceptedCount(r);
  redrawList(r);
  return noErr;
}

// Handler for the custom list class: it builds the view state on construction, turns key presses
// into the file's own events, answers scroll queries and draws, hit-tests and tracks rows.
OSStatus mySharpnessListViewHandler(EventHandlerCallRef call, EventRef event, void* userData) {
  auto* r = static_cast<TMSFS*>(userData);
  if (r == nullptr) return eventNotHandledErr;
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  switch (cls) {
    case kEventClassHIObject:
      if (kind == kEventHIObjectConstruct) {
        HIObjectRef instance = nullptr;
        GetEventParameter(event, kEventParamHIObjectInstance, typeHIObjectRef, nullptr, sizeof instance, nullptr,
                          &instance);
        // Construction resets the selection, scroll origin and sharpest mark to row 0 and stores
        // the new instance, the list view the other functions use.
        r->mListView = instance;
        r->mFocus = 1;
        r->mRowHeight = 14.0f;
        r->mLineWidth = 0.0f;
        r->mOriginX = r->mOriginY = 0.0f;
        r->mShiftHeld = 0;
        r->mSharpest = 0;
        r->mAnchor = r->mRangeEnd = 0;
        const ControlID id{kListArea, 1};
        if (OSStatus err = SetControlID(instance, &id))
          std::fprintf(stderr, "mySharpnessListViewHandler SetControlID failed %d%s\n", int(err),
                       myErrorReasonSuffix(err).c_str());
        // The record is stored as the instance data, so later events for this object get r as
        // userData.
        void* record = r;
        OSStatus err = SetEventParameter(event, kEventParamHIObjectInstance, typeVoidPtr, sizeof record, &record);
        if (err != noErr)
          std::fprintf(stderr, "mySharpnessListViewHandler SetEventParameter failed %d%s\n", int(err),
                       myErrorReasonSuffix(err).c_str());
        return noErr;
      }
      // Initialization goes on to the base view class so the list behaves as an ordinary view.
      if (kind == kEventHIObjectInitialize)
        return call != nullptr ? CallNextEventHandler(call, event) : OSStatus(eventNotHandledErr);
      if (kind == kEventHIObjectDestruct) return noErr;
      return eventNotHandledErr;
    case kEventClassKeyboard:
      // Only the six navigation keys are taken; they are re-sent as kSharpnessListKey and handled
      // by listKey, and other keys pass on.
      if (kind == kEventRawKeyDown || kind == kEventRawKeyRepeat) {
        char key = 0;
        GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, sizeof key, nullptr, &key);
        if (key != kHomeKey && key != kEndKey && key != kPageUpKey && key != kPageDownKey && key != kUpArrowKey &&
            key != kDownArrowKey)
          return eventNotHandledErr;
        sendToList(r, kEventClassSharpnessList, kSharpnessListKey, kEventParamKeyMacCharCodes, typeChar, 1, &key);
        return noErr;
      }
      if (kind == kEventRawKeyModifiersChanged) {
        UInt32 modifiers = 0;
        GetEventParameter(event, kEventParamKeyModifiers, typeUInt32, nullptr, sizeof modifiers, nullptr,
                          &modifiers);
        // Shift is tracked from modifier changes because trackClick reads mShiftHeld rather than
        // the click event's modifiers.
        r->mShiftHeld = (modifiers & shiftKey) != 0 ? 1 : 0;
        return noErr;
      }
      return eventNotHandledErr;
    case kEventClassSharpnessList:
      if (kind == kSharpnessListKey) return listKey(r, event);
      if (kind == kSharpnessListScroll) return scrollList(r, event, true);
      return eventNotHandledErr;
    case kEventClassScrollable:
      // The scroll view moving the origin does not announce back to itself, unlike key scrolling.
      if (kind == kEventScrollableScrollTo) return scrollList(r, event, false);
      if (kind == kEventScrollableGetInfo) {
        HIRect b = CGRectMake(0, 0, 0, 0);
        HIViewGetBounds(r->mListView, &b);
        const HISize image = CGSizeMake(r->mLineWidth, listHeight(r));
        const HISize view = b.size;
        const HISize line = CGSizeMake(r->mLineWidth, r->mRowHeight);
        const HIPoint origin = CGPointMake(r->mOriginX, r->mOriginY);
        SetEventParameter(event, kEventParamImageSize, typeHISize, sizeof image, &image);
        SetEventParameter(event, kEventParamViewSize, typeHISize, sizeof view, &view);
        SetEventParameter(event, kEventParamLineSize, typeHISize, sizeof line, &line);
        SetEventParameter(event, kEventParamOrigin, typeHIPoint, sizeof origin, &origin);
        return noErr;
      }
      return eventNotHandledErr;
    case kEventClassControl:
      switch (kind) {
        case kEventControlDraw:
          return drawList(r, event);
        // A change of the control's value or range may shorten the list, so the origin is
        // re-clamped; returning not handled lets the default handling run too.
        case kEventControlValueFieldChanged:
          r->mOriginY = mySanityCheck(r->mOriginY, r);
          sendInfoChanged(r);
          redrawList(r);
          return eventNotHandledErr;
        case kEventControlHitTest: {
          UInt32 row = 0;
          ControlPartCode part = myFindPart(event, r, &row);
          SetEventParameter(event, kEventParamControlPart, typeControlPartCode, sizeof part, &part);
          return noErr;
        }
        case kEventControlTrack:
          return trackClick(r, event);
        case kEventControlSetFocusPart: {
          ControlPartCode part = kControlNoPart;
          GetEventParameter(event, kEventParamControlPart, typeControlPartCode, nullptr, sizeof part, nullptr, &part);
          // Focusing on any real part toggles the focus flag, and kControlNoPart always clears it.
          r->mFocus = part == kControlNoPart ? 0 : (r->mFocus != 0 ? 0 : 1);
          SetEventParameter(event, kEventParamControlPart, typeControlPartCode, sizeof part, &part);
          return noErr;
        }
        case kEventControlGetFocusPart: {
          ControlPartCode part = r->mFocus != 0 ? 1 : 0;
          SetEventParameter(event, kEventParamControlPart, typeControlPartCode, sizeof part, &part);
          return noErr;
        }
        // The structure, content and opaque regions are all the full view bounds, converted to a
        // QuickDraw Rect in top, left, bottom, right order.
        case kEventControlGetPartRegion: {
          ControlPartCode part = kControlNoPart;
          RgnHandle region = nullptr;
          GetEventParameter(event, kEventParamControlPart, typeControlPartCode, nullptr, sizeof part, nullptr, &part);
          GetEventParameter(event, kEventParamControlRegion, typeQDRgnHandle, nullptr, sizeof region, nullptr,
                            &region);
          if (region != nullptr &&
              (part == kControlStructureMetaPart || part == kControlContentMetaPart || part == kControlOpaqueMetaPart)) {
            HIRect b = CGRectMake(0, 0, 0, 0);
            HIViewGetBounds(r->mListView, &b);
            const Rect box{SInt16(b.origin.y), SInt16(b.origin.x), SInt16(b.origin.y + b.size.height),
                           SInt16(b.origin.x + b.size.width)};
            RectRgn(region, &box);
          }
          return noErr;
        }
        default:
          return eventNotHandledErr;
      }
    default:
      return eventNotHandledErr;
  }
}

// Records the new centre, so later frame changes redraw around it, and hands the offscreen pixels
// to the shared 3× enlarged-view blit; the pixels are locked only for the blit.
void mySharpnessBlitEnlargedViewIntoImageWell3X(TMSFS* r, UInt32 x, UInt32 y) {
  if (r == nullptr || r->mWindow == nullptr) return;
  r->mViewCenterX = x;
  r->mViewCenterY = y;
  EnlargedViewSource source{nullptr, 32, r->mWidth, r->mHeight, r->mRowBytes};
  // If the offscreen is missing or cannot be locked, the blit receives a null base.
  const bool locked = r->mPixMap != nullptr && LockPixels(r->mPixMap);
  if (locked) source.base = GetPixBaseAddr(r->mPixMap);
  myEnlargedViewBlit3X(r->mWindow, &source, r->mShowEnlarged, x, y, &r->mEnlargedBuffer);
  if (locked) UnlockPixels(r->mPixMap);
}

// Gives the shared enlarged-view controller pointers into this record, so it reads and writes the
// sheet's instance, on/off flag and centre, and redraws through the blit callback.
OSStatus mySharpnessEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData) {
  auto* r = static_cast<TMSFS*>(userData);
  if (r == nullptr) return myEnlargedViewController(call, event, nullptr);
  // The lambda turns the untyped record back into TMSFS so the shared controller can call this
  // file's blit.
  const EnlargedViewOwner owner{r, &r->mEnlargedInstance, &r->mShowEnlarged, &r->mViewCenterX, &r->mViewCenterY,
                                [](void* record, UInt32 x, UInt32 y) {
                                  mySharpnessBlitEnlargedViewIntoImageWell3X(static_cast<TMSFS*>(record), x, y);
                                }};
  return myEnlargedViewController(call, event, &owner);
}

// Runs the sheet as an app-modal window or sheet: it sets up the offscreen, classes, window and
// views, waits for the user, then tears everything down and returns noErr on OK or userCanceledErr
// otherwise.
OSStatus myEditSharpnessListSheet(WindowRef parent, UInt32 count, SharpnessList* list, Movie movie, UInt32 width,
                                  UInt32 height, double cutOff) {
  if (list == nullptr || *list == nullptr || movie == nullptr || width == 0 || height == 0) return paramErr;
  count = std::min(count, myCountNoiseStruct(*list));
  if (count == 0) return paramErr;
  // calloc zeroes every field, which closeSheet relies on to skip parts that were never created.
  auto* r = static_cast<TMSFS*>(std::calloc(1, sizeof(TMSFS)));
  if (r == nullptr) return memFullErr;
  r->mKind = kSharpnessSheetTag;
  r->mMovie = movie;
  r->mWidth = width;
  r->mHeight = height;
  r->mList = list;
  r->mRowHeight = 14.0f;
  const Rect bounds{0, 0, SInt16(height), SInt16(width)};
  // The 32-bit offscreen matches the movie size; the movie draws into it while the sheet is up.
  OSStatus err = NewGWorld(&r->mGWorld, 32, &bounds, nullptr, nullptr, 0);
  if (err != noErr || r->mGWorld == nullptr) {
    std::free(r);
    return err != noErr ? err : OSStatus(memFullErr);
  }
  r->mPixMap = GetGWorldPixMap(r->mGWorld);
  r->mRowBytes = UInt32(GetPixRowBytes(r->mPixMap));
  SetMovieActive(movie, false);
  // The movie is deactivated around the GWorld switch and activated again so it draws into the new
  // offscreen.
  SetMovieGWorld(movie, r->mGWorld, nullptr);
  SetMovieActive(movie, true);

  r->mEnlargedUPP = NewEventHandlerUPP(mySharpnessEnlargedViewCustomeControlller);
  CFStringRef enlargedID = CFStringCreateWithCString(nullptr, kEnlargedClassID, kCFStringEncodingUTF8);
  // Both view classes are registered with r as the class data, which is how their handlers reach
  // this record.
  err = myRegisterEnlargedViewClass(enlargedID, r->mEnlargedUPP, r, &r->mEnlargedClass);
  if (err == noErr) {
    r->mListHandlerUPP = NewEventHandlerUPP(mySharpnessListViewHandler);
    CFStringRef listID = CFStringCreateWithCString(nullptr, kListClassID, kCFStringEncodingUTF8);
    err = HIObjectRegisterSubclass(listID, kHIViewClassID, 0, r->mListHandlerUPP, std::size(kListEvents), kListEvents,
                                   r, &r->mListClass);
    CFRelease(listID);
    if (err != noErr)
      std::fprintf(stderr, "-------HIObjectRegisterSubclass %d%s err\n", int(err), myErrorReasonSuffix(err).c_str());
  }
  IBNibRef nib = nullptr;
  // Each setup step runs only if the ones before it succeeded, so the first error is kept and
  // passed to the single cleanup below.
  if (err == noErr) err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("ManSelShrpstFrame"), &r->mWindow);
    DisposeNibReference(nib);
  }
  if (err == noErr) {
    SetWRefCon(r->mWindow, SRefCon(r));
    UInt32 w = 0, h = 0, left = 0, top = 0;
    // The window is resized only when the size helper returns 1.
    if (myCalcOptimumWindowSizeforHIView(r->mWindow, kImageArea, 1, width, height, &w, &h, &left, &top) == 1)
      SizeWindow(r->mWindow, SInt16(w), SInt16(h), true);
    r->mWindowTarget = GetWindowEventTarget(r->mWindow);
    r->mWindowHandlerUPP = NewEventHandlerUPP(mySharpnessWindowEventHandler);
    err = InstallEventHandler(r->mWindowTarget, r->mWindowHandlerUPP, std::size(kWindowEvents), kWindowEvents, r,
                              &r->mWindowHandler);
  }
  HIViewRef content = nullptr;
  if (err == noErr) err = HIViewFindByID(HIViewGetRoot(r->mWindow), kHIViewWindowContentID, &content);
  if (err == noErr) err = buildImage(r, content);
  if (err == noErr) err = buildList(r, content, count, cutOff);
  // enlargedID is still held on this path, so it is released before the shared teardown.
  if (err != noErr) {
    CFRelease(enlargedID);
    closeSheet(r);
    std::free(r);
    return err;
  }
  r->mEnlargedView = myCreateEnlargedView(r->mWindow, enlargedID);
  CFRelease(enlargedID);

  myUpdateAcceptedCount(r);
  enableMarkSharpest(r);
  // Set here so the result stays 1 unless the modal loop ends another way.
  r->mResult = 1;
  r->mShowEnlarged = 1;
  if (parent != nullptr)
    ShowSheetWindow(r->mWindow, parent);
  else
    ShowWindow(r->mWindow);
  SetThemeCursor(kThemeArrowCursor);
  // Blocks until QuitAppModalLoopForWindow is called from the OK command.
  RunAppModalLoopForWindow(r->mWindow);
  SetThemeCursor(kThemeArrowCursor);
  if (parent != nullptr)
    HideSheetWindow(r->mWindow);
  else
    HideWindow(r->mWindow);

  // The result is read before closeSheet and free release the record.
  const OSStatus result = r->mResult == 1 ? OSStatus(noErr) : OSStatus(userCanceledErr);
  closeSheet(r);
  std::free(r);
  return result;
}
