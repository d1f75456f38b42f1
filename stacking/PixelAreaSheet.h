// The pixel-area sheet "SelectPixelArea": with manual pixel alignment the
// stacking run shows a movie's reference frame here and the user places up
// to 500 alignment areas on it, each a square of the area size centred on a
// point. The sheet shows the reference in grey with the border band where
// no area may go, numbers every area's box, can label the boxes with their
// pixel difference and has a 3x magnifier. On OK it fills the caller's
// PixelAreaList and, when asked, saves the marked image as a TIFF file.
//
// Main thread only: the run calls the sheet from its cooperative thread and
// the sheet runs its own application-modal loop inside that call; a drag
// polls the mouse inside the click handler until the button comes up.
#pragma once
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/HIViewEvents.h"
#include "platform/coregraphics/CGImage.h"
#include "stacking/PixelAreaList.h"

constexpr UInt32 kPixelAreaSheetTag = 0xAF;
constexpr UInt32 kPixelAreaMax = kMyPixelAreaListSize;
// What a click on the image does.
enum : UInt8 { kPixelAreaModeNone = 0, kPixelAreaModeAdd = 1, kPixelAreaModeMove = 2, kPixelAreaModeDelete = 3 };
// The image view carries this ID inside the 'SCUM' frame.
constexpr OSType kPixelAreaImageSignature = FOUR_CHAR_CODE("SCUM");
constexpr SInt32 kPixelAreaImageID = 1;

struct TPSA {
  UInt32 mKind;  // 0xAF
  WindowRef mWindow;
  EventTargetRef mWindowTarget;
  EventHandlerRef mWindowHandler;
  EventHandlerUPP mWindowHandlerUPP;
  UInt32 mWidth;
  UInt32 mHeight;
  UInt32 mRowBytes;         // of the caller's reference
  UInt8* mGreyImage;        // ARGB32 bytes (A, R, G, B), 4 x width a row, owned
  const UInt8* mReference;  // the caller's Mono8 frame
  HIViewRef mScrollView;
  HIViewRef mContentView;
  HIViewRef theImageView;
  SInt16 mHighlighted;  // -1 when none
  UInt8 mMode;
  UInt8 mSaveImage;   // 1: save the marked image on OK
  UInt8 mResult;      // 1 after OK
  UInt8 mShowValues;  // 1: every label carries its pixel difference
  UInt32 mAreaSize;
  UInt32 mAreaCount;
  float mAreaX[kPixelAreaMax];  // -1.0 when free; used areas come first
  float mAreaY[kPixelAreaMax];
  float mAreaValue[kPixelAreaMax];
  EventHandlerUPP mViewHandlerUPP;
  EventTargetRef mViewTarget;
  EventHandlerRef mViewHandler;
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
// Mono8 reference (rows rowBytes apart). 0 after OK, with all 500 entries of
// the list written (the areas truncated, then {0, 0}) and the save choice
// copied to *saveImage; -128 after Cancel, the list and the byte untouched;
// -50 for a null list (or reference, or an empty frame); -108 when the
// record, the grey image or the first rendering can't be made; otherwise the
// failing status, with whatever was made taken down. A save that fails or is
// cancelled is reported to the user and still gives 0.
OSStatus myGetPixelAreaSheet(WindowRef parent, UInt8* saveImage, UInt32 areaSize, UInt32 width, UInt32 height,
                             UInt32 rowBytes, const UInt8* reference, PixelAreaEntry* list);
// The user's wish to save the marked image, in its own preference domain.
// read 1: needs "VERS" (else its status, the byte untouched); the byte
// becomes 1 when "UWAIM" reads above 0, else 0; the status of that read.
// read 0: writes both keys and synchronises (an alert when that fails); 0 or
// the failing write's status.
OSStatus myReadWritebUserWantsAreaImagePrefs(UInt8* wantsImage, UInt32 read);
// The mean absolute deviation of the grey levels in the box of side
// areaSize centred on (x, y). 0 for an area size of 0 or a box that would
// start before the frame's first row or column.
double myCalcPixelDifference(const UInt8* frame, UInt32 rowBytes, UInt32 x, UInt32 y, UInt32 areaSize);
// Renders the marked image (grey reference, red border band, numbered boxes,
// the highlighted one in blue); the caller releases it. -108 and no image
// when something can't be made.
OSStatus myPixelAreaTransferImage(TPSA* record, CGImageRef* outImage);
// Replaces the image of theImageView by a fresh rendering.
void myUpdateThePixelAreaHIView(TPSA* record);
// The sheet window's handler: mouse movement feeds the magnifier, arrow keys
// nudge the highlighted area, the buttons' commands change the mode.
OSStatus myPixelAreaWindowEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
// The click handler of the image: adds, picks, drags or deletes an area.
OSStatus myPixelAreaViewEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
// The magnifier of the sheet: the grey image around (x, y) three times enlarged.
void mySelectTAVBlitEnlargedViewIntoImageWell3X(TPSA* record, UInt32 x, UInt32 y);
OSStatus mySelectTAVEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData);
