// Astrometry of a recorded movie ("BAST"): the user marks three reference
// stars of known RA and Dec and up to 16 moving objects on the first frame;
// every frame re-centres them, solves the two plate fits through the
// reference stars and writes a row of the "Astrometric_" table. Modal and
// synchronous, on the main thread.
#pragma once
#include <cstdio>

#include "platform/coreservices/MacTypes.h"

constexpr UInt32 kAstromMovingSlots = 16;
constexpr UInt32 kAstromRefStars = 3;
// The text buffer of one coordinate text.
constexpr size_t kAstromCoordsTextSize = 256;

// One run's record.
struct MyBatchAstromDataStruct {
  UInt16* mMono16FramePtr;  // width x height samples plus 64 bytes
  UInt32 mWidth;
  UInt32 mHeight;
  FILE* mTableFile;      // "Astrometric_" table, or null
  UInt8 mSaveLocations;  // the selection window's "SVLO" starts on when 1
  UInt32 mMovingCount;   // 0 to 16
  Float32 mMovingX[kAstromMovingSlots];  // last found centroid
  Float32 mMovingY[kAstromMovingSlots];
  Float32 mRefX[kAstromRefStars];  // C0, C1, C2
  Float32 mRefY[kAstromRefStars];
  Float32 mRefRA[kAstromRefStars];   // arc seconds, carried across 0h
  Float32 mRefDec[kAstromRefStars];  // arc seconds, negative south
  Float32 mRAFit[4];                 // A, B, C, residual figure
  Float32 mDecFit[4];
};

// The 'BAST' command.
void myDoMovieAstrometricProcessing();

// Frame k (from 0; the header goes with frame 0) stamped with time t, real
// time when hasRealTime is 1, elapsed seconds otherwise: re-centres the
// stars and writes the frame's row. 0, or -108 without a frame buffer; lost
// stars are reported in the row.
SInt32 myGetRA_DEC_MultiPositions(MyBatchAstromDataStruct* data, double t, int hasRealTime, int k);

// "\tHH:MM:SS.ss\tDD:MM:SS.ss L" of image point (x, y) by the record's plate
// fits into out (kAstromCoordsTextSize characters): RA brought into one
// turn, seconds rounded to hundredths and carried, L 'N' or 'S'.
void myConvertAstrometricPixelXYtoCoordsString(const MyBatchAstromDataStruct* data, float x, float y, char* out);
