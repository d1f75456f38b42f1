// What the star-selection windows ("BatchPhotometry", "BatchAstrometry")
// have in common: the head of their records, the grey display copy, the
// scrolling image view with its click handler, the magnifier that follows
// the mouse, fitting the window to the frame, saving the marked picture and
// taking it all down again. Main thread only, inside the window's modal loop.
#pragma once
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/hitoolbox/HIToolbox.h"

// The first fields of every selection window's record, in this order; the
// window's own fields follow.
struct MySelectionWindowHead {
  UInt32 mKind;  // 0xAF
  WindowRef mWindow;
  EventTargetRef mWindowTarget;
  EventHandlerRef mWindowHandler;
  EventHandlerUPP mWindowHandlerUPP;
  UInt32 mWidth;
  UInt32 mHeight;
  UInt8* mDisplayImage;     // ARGB32 grey copy (A 0xFF, R = G = B = sample >> 8), owned
  UInt16* mMono16FramePtr;  // the caller's frame, borrowed
  UInt8* mEnlargedBuffer;   // ARGB32 pixels of the 3x view, made on first use
  UInt32 mViewCenterX;      // image point under the mouse
  UInt32 mViewCenterY;
  UInt32 mShowEnlarged;  // the 3x view draws only while it is 1
  HIObjectClassRef mEnlargedClass;
  EventHandlerUPP mEnlargedUPP;
  HIObjectRef mEnlargedInstance;
  HIObjectRef mEnlargedView;
  HIViewRef mScrollView;
  HIViewRef mContentView;
  HIViewRef theImageView;
  UInt8 mMode;  // 0 none, then the window's own modes
  UInt8 mSaveLocations;
  UInt8 mAccepted;
};

// The image view's click handler, kept by the window's record.
struct MySelectionViewHandler {
  EventHandlerUPP* upp;
  EventTargetRef* target;
  EventHandlerRef* handler;
};

// What differs between the windows when they are opened.
struct MySelectionWindowSpec {
  const char* windowName;  // in the nib "ORX_DCAM"
  const char* classID;     // of the window's enlarged view
  EventHandlerProcPtr enlargedController;
  EventHandlerProcPtr windowHandler;
  EventHandlerProcPtr viewHandler;
  const OSType* below;  // controls that keep their distance to the window's bottom
  size_t belowCount;
};

// The modes of mMode both windows share: 1 and 2 place a star of the
// window's first or second kind.
constexpr UInt8 kMySelectionModeNone = 0, kMySelectionModeDelete = 3;
// The buttons both windows have.
constexpr OSType kMySelectionDeleteStars = FOUR_CHAR_CODE("DELS");
constexpr OSType kMySelectionSaveLocations = FOUR_CHAR_CODE("SVLO");
constexpr OSType kMySelectionOK = FOUR_CHAR_CODE("ok  ");

// Fills mDisplayImage (allocated by `allocate`, width x height x 4 + 64
// bytes) from the 16-bit frame and borrows the frame. memFullErr without
// the memory.
OSStatus myMakeSelectionDisplayCopy(MySelectionWindowHead* r, UInt16* mono16, void* (*allocate)(size_t));

// Registers the enlarged view's class, creates the window from the nib, fits
// it to the frame, installs the window handler, builds the scroll view and
// the image view of `picture` with its click handler and shows both. noErr,
// else the failing step's status with whatever was made still in the record
// (myCloseSelectionWindow takes it down). The enlarged view itself is made
// by myShowSelectionWindow once the controls are set.
OSStatus myOpenSelectionWindow(MySelectionWindowHead* r, const MySelectionWindowSpec& layout, CGImageRef picture,
                               const MySelectionViewHandler& view);

// Adds the enlarged view, shows the window and runs its modal loop with the
// enlarged view drawn once at (0, 0) through `blit`; returns when the loop
// has ended.
void myShowSelectionWindow(MySelectionWindowHead* r, const MySelectionWindowSpec& layout,
                           void (*blit)(MySelectionWindowHead*, UInt32, UInt32));

// Sets up the aperture arrows (control `text`, id 1) and their field (id 0):
// the arrows show the multiplier in tenths, carry the record as their
// reference and run `action` while one is held; *upp keeps the action's UPP
// (left as it was when the window has no such arrows).
void mySelectionSetUpMultiplierArrows(WindowRef window, OSType text, Float32 multiplier, MySelectionWindowHead* record,
                                      ControlActionProcPtr action, ControlActionUPP* upp);

// One step of the aperture arrows (a tenth of a FWHM a click, within the
// arrows' range): the arrows' value, *multiplier and the text of field
// `text` follow. False when the part is no arrow or the step leaves the range.
bool mySelectionMultiplierStep(ControlRef arrows, ControlPartCode part, WindowRef window, OSType text,
                               Float32* multiplier);

// Hides the window and takes down, in reverse order, whatever was made.
void myCloseSelectionWindow(MySelectionWindowHead* r, const MySelectionViewHandler& view);

// The image view's scroll origin, asked as the scroll view asks it; false
// (reported on standard error) when the question can't be put.
bool mySelectionImageViewOrigin(MySelectionWindowHead* r, HIPoint* origin);

// The image point of a click event in the image view: false when the event
// carries no location or the scroll origin can't be had.
bool mySelectionClickPoint(MySelectionWindowHead* r, EventRef event, double* x, double* y);

// A mouse move over the window: the image point under it goes to `blit`.
void mySelectionMouseMoved(MySelectionWindowHead* r, EventRef event,
                           void (*blit)(MySelectionWindowHead*, UInt32, UInt32));

// The window events every selection window handles alike: a mouse move feeds
// the magnifier through `blit`; OK ('ok  ') accepts and Cancel ('not!') or
// the close box refuses, each ending the modal loop. True
// with *result set when the event is done with (one of those, or not a
// command); false with the command's id when the window's own handler acts.
bool mySelectionWindowCommonEvent(MySelectionWindowHead* r, EventRef event,
                                  void (*blit)(MySelectionWindowHead*, UInt32, UInt32), OSStatus* result,
                                  UInt32* commandID);

// Draws the 3x view of the unmarked frame around (x, y) and remembers the point.
void mySelectionBlitEnlarged3X(MySelectionWindowHead* r, UInt32 x, UInt32 y);

// The shared EnlargedView controller on the record; `blit` draws.
OSStatus mySelectionEnlargedController(EventHandlerCallRef call, EventRef event, MySelectionWindowHead* r,
                                       void (*blit)(void*, UInt32, UInt32));

// Offers the save dialog ("SAVEFILEAS", `defaultName`, TIFF) and writes the
// image view's current picture; failures are alerted, nothing is returned.
void mySaveSelectionPicture(MySelectionWindowHead* r, CFStringRef defaultName);

// Replaces the picture of the image view (hidden while it changes).
void mySetSelectionPicture(MySelectionWindowHead* r, CGImageRef picture);

// Draws the window's marked picture anew with `draw` and shows it; nothing
// while the window has no image view.
template <class Record>
void myRedrawSelectionPicture(Record* r, OSStatus (*draw)(Record*, CGImageRef*)) {
  if (r == nullptr || r->theImageView == nullptr) return;
  CGImageRef image = nullptr;
  draw(r, &image);
  mySetSelectionPicture(r, image);
  CGImageRelease(image);
}

// The aperture arrows' action once the record is found: a step that changes
// the multiplier redraws the picture, whose apertures follow it.
template <class Record>
void myStepSelectionApertures(ControlRef arrows, ControlPartCode part, Record* r, OSType text,
                              OSStatus (*draw)(Record*, CGImageRef*)) {
  if (r != nullptr && mySelectionMultiplierStep(arrows, part, r->mWindow, text, &r->mFWHMMultiplier))
    myRedrawSelectionPicture(r, draw);
}

// The grey frame drawn into a new bitmap context of the frame's size, with
// the marks' font set; `pixels` receives the context's buffer (the caller
// frees it after releasing the context). Null without memory.
CGContextRef myBeginSelectionPicture(MySelectionWindowHead* r, void* (*allocate)(size_t), void** pixels);

// The cursor of a mode: a pointing hand while deleting, a cross while
// placing, else the arrow.
ThemeCursor mySelectionCursor(UInt8 mode);

// The buttons as a new window shows them: both placing buttons on and
// unchecked, deleting off (no star yet), OK off, the save-locations box as
// saveLocations says.
void mySelectionInitialControls(WindowRef window, OSType placeFirst, OSType placeSecond, UInt8 saveLocations);

// A click in the image view at (*x, *y) in image pixels, when it is one and
// lies inside the frame's margin (24 pixels while placing, else 16); a click
// outside the margin beeps. False: the view handler leaves the event alone.
bool mySelectionClickInFrame(MySelectionWindowHead* r, EventRef event, double* x, double* y);

// The commands both windows answer alike: the delete button toggles the
// delete mode (refresh then sets the window's buttons) and the
// save-locations box its flag. False for any other command.
bool mySelectionCommonCommand(MySelectionWindowHead* r, UInt32 commandID, void (*refresh)(MySelectionWindowHead*));

// The clipped centroid of the 32-pixel box around (x, y) of the frame into
// (*cx, *cy), as the centroid routine leaves them (x not above 0: nothing
// found); returns the box's background level.
UInt32 mySelectionCentroid(const MySelectionWindowHead* r, double x, double y, Float32* cx, Float32* cy);
