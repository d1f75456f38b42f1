// The astrometry star-selection window "BatchAstrometry": the user marks up
// to 16 moving objects (M0..M15) and three reference stars (C0..C2) on a
// movie's first frame, each reference star with its RA and Dec typed into
// the sheet "GetRADEC"; on OK they go into the run's record. Application-
// modal, main thread only.
#pragma once
#include "photometry/MovieAstrometry.h"
#include "photometry/SelectionWindow.h"
#include "platform/hitoolbox/HIToolbox.h"

constexpr UInt32 kAstromSelectionTag = 0xAF;

// The window's record. mMode: 0 none, 1 placing moving objects, 2 placing
// reference stars, 3 deleting. Slots run from 0 without gaps; -1.0 marks an
// empty one.
struct MyAstromSelectionStruct : MySelectionWindowHead {
  UInt32 mMovingCount;
  UInt32 mRefCount;
  Float32 mMovingX[kAstromMovingSlots];
  Float32 mMovingY[kAstromMovingSlots];
  Float32 mRefX[kAstromRefStars];
  Float32 mRefY[kAstromRefStars];
  Float32 mRefRA[kAstromRefStars];   // arc seconds as typed
  Float32 mRefDec[kAstromRefStars];  // arc seconds, negative south
  EventHandlerUPP mViewHandlerUPP;
  EventTargetRef mViewTarget;
  EventHandlerRef mViewHandler;
};

// The "GetRADEC" sheet's record.
struct MyCoordsEntryStruct {
  WindowRef mSheet;
  Float32 mRA;   // arc seconds
  Float32 mDec;  // arc seconds, negative south
  OSStatus mStatus;  // 0 accepted, -128 cancelled
};

// Runs the window on the record's frame: 0 after OK (reference stars with
// their RA carried across 0h, then the moving objects, handed over), -128
// after Cancel, -108 without memory, else the status of the window-system
// step that failed; nothing made is left behind in any case.
OSStatus myAstrometricBatchImageSelectionGUI(MyBatchAstromDataStruct* data);

// Mouse moves, commands and the close box of the window.
OSStatus myAstrometricImageWindowEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
// Clicks in the image view; always eventNotHandledErr.
OSStatus myAstrometricImageViewEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
// The first occupied slot within 16 pixels of (x, y) in each axis: list 0
// the moving objects, list 1 the reference stars. -1 when none.
SInt32 myFindClickInAstrometricImage(float x, float y, const MyAstromSelectionStruct* record, SInt32 list);
// The marked picture: a circle of radius 16 and a label per star, blue "C%d"
// for reference stars, red "M%d" for moving objects. 0 and a new image (the
// caller releases it), or -108 with the image null.
OSStatus myAstrometricImageTranferImage(MyAstromSelectionStruct* record, CGImageRef* outImage);
// Draws the 3x view of the unmarked frame around (x, y) and remembers the point.
void myBatchAstromBlitEnlargedViewIntoImageWell3X(MyAstromSelectionStruct* record, UInt32 x, UInt32 y);
// The window's EnlargedView controller (the shared one, on this record).
OSStatus myBatchAstromEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData);

// The "GetRADEC" sheet's commands (userData: its MyCoordsEntryStruct).
OSStatus myGetCoordsValuesProcHandler(EventHandlerCallRef call, EventRef event, void* userData);
// Return and Enter in a field of the sheet test that field; other keys pass.
ControlKeyFilterResult myGetCoordsDataKeyProc(ControlRef control, SInt16* keyCode, SInt16* charCode,
                                             EventModifiers* modifiers);
