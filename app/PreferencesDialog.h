// The camera options sheet "PrefOptions" ("pref"): a working copy of the
// front camera's options, edited by the sheet's controls, validated on OK and
// copied back into the camera control record. The dialog writes no
// preference domain; the record's fields reach it when the camera's
// preferences are written at closing. Main thread only.
#pragma once
#include "records/CameraWindowData.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/HIToolbox.h"

// The sheet's working record: malloc'd by myDoPreferences, the user data of
// the sheet's handler, freed when the sheet ends.
struct MyPrefOptionsDataStruct {
  WindowRef mWindow;          // the sheet
  OSStatus mStatus;           // 0 OK, -128 Cancel, -1 a value is invalid, else the control lookup's error
  UInt8 mFolderPicked;        // 'DFFL': a default folder is set (starts as the record's)
  FSSpec mDefaultFolder;      // 'DFFL': the folder (the record's: volume, its own id, no name)
  UInt8 mHIBY;                // 'HIBY'
  UInt8 mUTCO;                // 'UTCO'
  UInt32 mFileNaming;         // 'FINM' item
  UInt32 mFileFormat;         // 'FFMT' item 1-7
  UInt32 mMovieFrames;        // 'MOFM'
  double mSkipSharpness;      // 'SKVA', per cent
  UInt32 mSharpFrames;        // 'SHFM'
  UInt32 mDarkFrames;         // 'DKFM'
  UInt32 mBrightFrames;       // 'BRFM'
  UInt8 mLONO;                // 'LONO'
  UInt8 mHotPixels;           // 'HTPL' ("HTPX")
  UInt8 mLiveHotPixels;       // 'HTPR' ("LHTPX")
  UInt32 mHotPixelCrop;       // 'RHCP' item ("HCRP")
  UInt8 mHelpTags;            // 'HELP'
  UInt8 mOPFD;                // 'OPFD'
  UInt8 mOPMO;                // 'OPMO'
  UInt32 mAverageFrames;      // 'GFAV'
  UInt32 mSumFrames;          // 'GFSM'
  UInt32 mSaturationCutoff;   // 'SHET' ("SATPIXCUTOFF")
  UInt32 mBrightnessWidth;    // 'BAWI' ("BRITAREAWIDTH")
  UInt32 mBrightnessHeight;   // 'BAHE' ("BRITAREAHEIGHT")
  UInt8 mPGRL;                // 'PGRL'
  UInt32 mBayerFormat;        // 'BAYR' 1-4; 0 while the pop-up is disabled
  UInt8 m50Hz;                // '50HZ'
  UInt8 mEndianSwap;          // 'ESWP' ("PIXEL16ENDIANSWAP")
  UInt32 mSixteenBitShift;    // 'SBIT' item - 1 ("PIXEL16SHIFT")
  UInt8 mColourize;           // 'CLMP' ("COLOURIZE_ON")
  RGBColor mColourizeColour;  // 'CLPB' ("COLOURIZE_R", "_G", "_B")
};

// Runs the sheet on the camera window in front; nothing without one, without
// memory, or when the sheet cannot be made.
void myDoPreferences();

// The sheet's command handler ({'cmds' 1}), user data the working record.
// Check boxes and pop-ups update the record and return 0; 'DFFL' returns the
// folder chooser's status; 'ok  ' and 'not!' return 0 and end the modal loop
// ('ok  ' only once every text field is valid); any other command -9874.
OSStatus myPrefsInputEventHandler(EventHandlerCallRef call, EventRef event, void* userData);

// The live routines the OK commit reaches when the 50 Hz option changes.
// They start as the real ones; a test may put spies in their place and
// restore them with myResetPrefsRoutines.
struct MyPrefsRoutines {
  OSStatus (*setAbsoluteShutter)(MyCameraWindowDataStruct* record, UInt32 on);
  OSStatus (*adjustFor50HzFrameRate)(MyCameraWindowDataStruct* record);
  void (*changeIIDCFrameRateMenuItems)(MyCameraWindowDataStruct* record);
};
extern MyPrefsRoutines gMyPrefsRoutines;
void myResetPrefsRoutines();
