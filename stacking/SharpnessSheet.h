// The manual sharpest-frame sheet "ManSelShrpstFrame": after the sharpness
// pass has ranked a movie's frames, the user looks through them (a list of
// sharpness values, a preview of the selected frame with a 3x magnifier),
// accepts or rejects frames and may name another frame the sharpest. A frame
// is rejected by making its value negative, so the list itself carries the
// choice to the rest of the run; on OK the chosen sharpest frame goes first.
//
// Main thread only: the stacking run calls the sheet from its cooperative
// thread, and the sheet runs its own application-modal loop inside that
// call; nothing else touches the list meanwhile.
#pragma once
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/HIViewEvents.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/Movies.h"
#include "stacking/SharpnessList.h"

constexpr UInt32 kSharpnessSheetTag = 0xAF;
// The part a click or hit test finds on a row of the list.
constexpr ControlPartCode kSharpnessRowPart = 172;
// The list view's own events: a key to act on (kEventParamKeyMacCharCodes)
// and a scroll to an origin (kEventParamOrigin).
constexpr EventClass kEventClassSharpnessList = FOUR_CHAR_CODE("SHLS");
constexpr EventKind kSharpnessListKey = 256;
constexpr EventKind kSharpnessListScroll = 257;

struct TMSFS {
  UInt32 mKind;  // 0xAF
  WindowRef mWindow;
  EventTargetRef mWindowTarget;
  EventHandlerRef mWindowHandler;
  EventHandlerUPP mWindowHandlerUPP;
  Movie mMovie;  // the caller's
  UInt32 mWidth;
  UInt32 mHeight;
  UInt32 mRowBytes;  // of the offscreen
  GWorldPtr mGWorld;  // 32-bit, the movie's drawing target while the sheet is up
  PixMapHandle mPixMap;
  HIViewRef theImageView;  // the preview
  SharpnessList* mList;    // the caller's handle
  UInt32 mLastOffered;     // the list shows rows 0 to this one
  UInt32 mAccepted;
  UInt32 mAnchor;    // the selected row, shown in the preview
  UInt32 mRangeEnd;  // the other end of the selection (the anchor for one row)
  UInt8 mShiftHeld;
  UInt32 mSharpest;  // the row marked as the sharpest frame
  HIViewRef mImageScrollView;
  HIObjectRef mListView;  // stored by the list view's construct
  Float32 mOriginX;       // stays 0
  Float32 mOriginY;       // pixels from the top of the list
  Float32 mLineWidth;     // 0
  Float32 mRowHeight;     // 14
  UInt8 mFocus;
  UInt8 mShowSharpest;  // 1: the preview shows the sharpest row, not the anchor
  EventHandlerUPP mListHandlerUPP;
  HIObjectRef mListViewRef;  // from HIObjectCreate
  HIObjectClassRef mListClass;
  UInt8 mResult;  // 1 once confirmed
  // The magnifier.
  UInt8* mEnlargedBuffer;
  UInt32 mViewCenterX;
  UInt32 mViewCenterY;
  UInt32 mShowEnlarged;
  HIObjectClassRef mEnlargedClass;
  EventHandlerUPP mEnlargedUPP;
  HIObjectRef mEnlargedInstance;
  HIObjectRef mEnlargedView;
};

// Runs the sheet on the parent window (as a window without one) over the
// first `count` entries of the list, which is sorted largest first. 0 after
// OK; -108 when the record, a handler or the first preview can't be made;
// otherwise the failing status, with whatever was made taken down. On return
// the movie is inactive and has no drawing target: the caller sets its own
// GWorld again before it draws another frame.
OSStatus myEditSharpnessListSheet(WindowRef parent, UInt32 count, SharpnessList* list, Movie movie, UInt32 width,
                                  UInt32 height, double cutOff);
// The last row offered: every entry when the cut-off is at most 0.00001;
// else the leading entries strictly above it and one more (all entries when
// none, or every one, is above).
UInt32 mySharpnessLastOfferedRow(SharpnessList list, UInt32 count, double cutOff);
// Counts the offered rows whose value is above 0 and shows
// "%d of %d Accepted" in 'SETX'.
void myUpdateAcceptedCount(TMSFS* record);
// The row to preview (the sharpest one or the anchor) drawn by the movie and
// copied into a new image the caller releases; -108 and no image on failure.
OSStatus myExtractMovieFrameIntoCGImage(TMSFS* record, CGImageRef* outImage);
// Replaces the preview and redraws the magnifier.
void myDrawMovieFrameHIView(TMSFS* record);
// The sheet window's handler: mouse movement feeds the magnifier, the
// buttons' commands edit the list.
OSStatus mySharpnessWindowEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
// The list view's handler (class "com.skyloom.sharpness.listing").
OSStatus mySharpnessListViewHandler(EventHandlerCallRef call, EventRef event, void* userData);
// The row under the event's mouse location (typeHIPoint, view coordinates):
// kSharpnessRowPart with *row set, or 0 below the last row.
ControlPartCode myFindPart(EventRef event, TMSFS* record, UInt32* row);
// The scroll origin held inside the list.
Float32 mySanityCheck(Float32 originY, TMSFS* record);
// The magnifier of the sheet: the offscreen around (x, y) three times enlarged.
void mySharpnessBlitEnlargedViewIntoImageWell3X(TMSFS* record, UInt32 x, UInt32 y);
OSStatus mySharpnessEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData);
