// Automatic star photometry of one picture ("AMSP"): the user picks a picture
// and a colour channel, sets a cut-off on a black-and-white preview, the star
// search marks every star above it, and one clicked star of known magnitude
// calibrates the rest. After OK every star is measured into the table
// "AutoPhotometryData_", and the picture can be saved twice as PNG (labelled
// with numbers, then with magnitudes).
//
// Main thread only: the windows run application-modal loops inside the
// command, and every handler here runs from them, one event at a time.
#pragma once
#include <cstdio>

#include "photometry/SelectionWindow.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coreservices/MacTypes.h"
#include "platform/hitoolbox/HIToolbox.h"

constexpr UInt32 kAutoPhotomTag = 0xAF;
constexpr UInt32 kAutoPhotomMaxObjects = 16000;
constexpr UInt32 kAutoPhotomMaxSize = 16000;  // pixels, either direction
constexpr Float32 kAutoPhotomFailedX = -999.99f;

// One star found by the search: centroid, FWHM and, after the measuring
// pass, its magnitude. x = -999.99 marks a star whose measurement failed.
struct MyAutoPhotomObject {
  Float32 x;
  Float32 y;
  Float32 fwhm;
  Float32 magnitude;
};

// The "AutoPhotom" window's record. It begins with the fields every
// star-selection window's record begins with (mKind 0xAF, the window, the
// display image, the magnifier, the views, mAccepted), so the windows share
// their code; mMode and mSaveLocations are not used here. mMono16FramePtr is
// the measured plane, owned by this record, and mDisplayImage holds the
// threshold preview or the grey picture.
struct MyAutoPhotomDataStruct : MySelectionWindowHead {
  UInt8 mLabelNumbers;  // 1: objects labelled with their number, 0: with their magnitude
  UInt8 mPickConstant;  // 1: the next click in the picture picks the constant star
  UInt8 mShowPicture;   // 0: threshold preview, 1: grey picture
  UInt8 mObjectsFound;  // 1: the search ran since the last cut-off change
  UInt8 mOkEnabled;     // mObjectsFound and mConstantSet
  UInt8 mConstantSet;   // a constant star with its magnitude is set
  Float32 mConstX;
  Float32 mConstY;
  Float32 mConstFWHM;
  Float32 mConstMagnitude;
  Float32 mConstIntensity;
  Float32 mFWHMMultiplier;  // aperture radius in FWHMs
  UInt32 mCutOff;           // 0 to 255, against the sample shifted right by 8
  MyAutoPhotomObject mObjects[kAutoPhotomMaxObjects];
  UInt32 mObjectCount;
  EventHandlerUPP mViewHandlerUPP;
  EventTargetRef mViewTarget;
  EventHandlerRef mViewHandler;
  ControlActionUPP mArrowsUPP;
  ControlActionUPP mCutOffArrowsUPP;
};

// The colour channel to measure from the window "SelectColorChannel": 1
// luminance, 2 red, 3 green, 4 blue; 1 when the window can't be shown.
UInt32 myGetColorChannelFromUser();
// Its command handler (userData: the chooser's record): 'ok  ' takes the
// pop-up's channel and ends the loop; anything else -9874.
OSStatus myGetColorChannelFromUserProcHandler(EventHandlerCallRef call, EventRef event, void* userData);

// Mono16 plane to ARGB32. mode 0: opaque white where (sample >> 8) > cutOff,
// else opaque black; any other mode: grey (A 0xFF, R = G = B = sample >> 8).
void myThresholdARGB32(const UInt16* source, UInt8* destination, UInt32 width, UInt32 height, UInt8 cutOff,
                       SInt32 mode);

// 0 after OK (also when no table was written), -128 after Cancel, else the
// failing status: the open dialog's, -108 without memory, -666 for a picture
// above 16000 pixels either way, or the import's or window system's.
OSStatus myAutoPhotomImageSelectionGUI();
// Live action of the 'CUTO' little arrows (up 20, down 21): a new cut-off
// redraws the preview and asks for a new search before OK.
void myAdjustCutOffValue(ControlRef control, ControlPartCode part);

// The first cut-off: m = (mean of the samples below 65535) >> 8, 1.4 m when
// that stays below 255, else m. *meanHigh (may be null) gets m.
UInt32 myAutoPhotomInitialCutOff(const UInt16* plane, UInt32 width, UInt32 height, UInt32* meanHigh);

// The star search of 'FIND': every round, complete and centred object above
// the record's cut-off becomes an entry (at most 16000). Sets mObjectsFound,
// then enables OK and rebuilds the picture when the record has a window.
void myAutoPhotomFindStars(MyAutoPhotomDataStruct* record);

// The measuring pass on an open table: header, one row a measured object,
// the summary. 0 when the constant star could be measured, else the failing
// status (-1 when it can't be found or its apertures don't fit the picture).
OSStatus myFindAllStarObjects(MyAutoPhotomDataStruct* record, FILE* table);

// The marked picture: the display image with a circle and a label per object,
// or only the constant star before a search. 0 and a new image (the caller
// releases it), or -108 with the image null.
OSStatus myPhotomImageTranferImage(MyAutoPhotomDataStruct* record, CGImageRef* outImage);
