// The camera's capability block, as the camera library fills it at opening
// and the camera control record keeps a copy of it.
#pragma once
#include <cstddef>

#include "platform/coreservices/MacTypes.h"

// ---- the capability block (384 bytes, byte flags 0 or 1) ----
// Features, in the block's order; kDCAMFeatureInquiry (camera_driver/ORX_DCAM.h)
// gives each one's inquiry register (offset from the command base).
enum : UInt32 {
  kDCAMBrightness, kDCAMAutoExposure, kDCAMSharpness, kDCAMWhiteBalance, kDCAMHue, kDCAMSaturation,
  kDCAMGain, kDCAMGamma, kDCAMShutter, kDCAMIris, kDCAMFocus, kDCAMTemperature, kDCAMTrigger,
  kDCAMZoom, kDCAMPan, kDCAMTilt, kDCAMOpticalFilter, kDCAMTriggerDelay, kDCAMWhiteShading,
  kDCAMFrameRate, kDCAMFeatureCount
};

struct MyDCAMFormatProperties {
  UInt8 mFormatSupported;
  UInt8 mModeSupported[8];
  UInt8 mRateSupported[8][8];  // [mode][rate index 0 = 1.875 .. 7 = 240 fps]
};

struct MyDCAMCameraPropertiesStruct {
  UInt32 mVersion;                         // 0x00030000 (native order)
  MyDCAMFormatProperties mFormat[3];       // Formats 0, 1, 2
  UInt8 mFormat7Supported;
  UInt8 mFormat7ModeSupported[32];
  UInt8 mFeaturePresent[kDCAMFeatureCount];
  // Identity, filled at opening (these bytes were reserved).
  UInt32 mCameraID;                        // the id that opens the camera
  UInt32 mVendor;                          // FireWire: GUID high word; USB: 0x1E10
  char mName[80];
  UInt8 mAbsoluteCapable[kDCAMFeatureCount];
};
static_assert(offsetof(MyDCAMCameraPropertiesStruct, mFormat) == 4);
static_assert(offsetof(MyDCAMCameraPropertiesStruct, mFormat7Supported) == 223);
static_assert(offsetof(MyDCAMCameraPropertiesStruct, mFeaturePresent) == 256);
static_assert(offsetof(MyDCAMCameraPropertiesStruct, mCameraID) == 276);
static_assert(offsetof(MyDCAMCameraPropertiesStruct, mAbsoluteCapable) == 364);
static_assert(sizeof(MyDCAMCameraPropertiesStruct) == 384);
