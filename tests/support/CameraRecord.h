// Camera control records for tests that run one routine on a record with no
// camera behind it. The record is allocated as the application allocates it
// (myNewCameraWindowData: cleared, its kind, every default the opening relies
// on), and its modes are put in force by the program's own set-up: a display
// item through the control window's rule (mySetDisplayFormatForItem), so the
// display code and colour byte always agree with the item. A test names what
// it wants, "a 16-bit RGGB colour sensor shown in colour", instead of writing
// codes into the record's fields.
//
//   MyCameraWindowDataStruct* r = CameraRecordBuilder()
//                                     .Size(32, 32, 16)
//                                     .ColourSensor(Bayer::kRGGB)
//                                     .Display(DisplayItem::kColour)
//                                     .Build();
//   ...
//   std::free(r);
//
// CameraRecordBuilder(r) changes a record already made the same way.
#pragma once
#include <cstdlib>

#include "app/CameraMenus.h"
#include "app/ControlWindowCommands.h"
#include "records/CameraWindowData.h"

namespace skyloom::test {

// The items of the display-format pop-up 'FORT'.
enum class DisplayItem : UInt32 {
  kMono = 1,
  kColour = 2,
  kMonoRaw = 3,
  kColourHigh = 4,
  kRed = 5,
  kGreen = 6,
  kBlue = 7,
  kLuminance = 8,
};

// The colour order of a sensor's mosaic (mBayerFormat).
enum class Bayer : UInt32 { kRGGB = 1, kGBRG = 2, kGRBG = 3, kBGGR = 4 };

// The camera families the frame callback and the exposure paths tell apart.
enum class CameraFamily { kOther, kPointGrey, kAbsoluteShutter, kLongExposure };

class CameraRecordBuilder {
 public:
  CameraRecordBuilder() : r_(myNewCameraWindowData()) {}
  explicit CameraRecordBuilder(MyCameraWindowDataStruct* record) : r_(record) {}

  // The frame's geometry and sample depth (8, 12 or 16 bits).
  CameraRecordBuilder& Size(UInt32 width, UInt32 height, UInt32 bits) {
    r_->mWidth = width;
    r_->mHeight = height;
    r_->mBitsPerPixel = bits;
    return *this;
  }
  // The sample depth alone (8, 12 or 16 bits).
  CameraRecordBuilder& Bits(UInt32 bits) {
    r_->mBitsPerPixel = bits;
    return *this;
  }
  // A mono sensor (no mosaic).
  CameraRecordBuilder& MonoSensor() {
    r_->mColourSensor = 0;
    r_->mBayerFormat = 0;
    return *this;
  }
  // A colour sensor whose mosaic has the given order.
  CameraRecordBuilder& ColourSensor(Bayer order) {
    r_->mColourSensor = 1;
    r_->mBayerFormat = UInt32(order);
    return *this;
  }
  // The display item in force, with the display code and colour byte the
  // control window gives it for the sensor set so far.
  CameraRecordBuilder& Display(DisplayItem item) {
    mySetDisplayFormatForItem(r_, UInt32(item));
    return *this;
  }
  CameraRecordBuilder& Family(CameraFamily family) {
    r_->mIsPointGrey = family == CameraFamily::kPointGrey;
    r_->mShutterByAbsolute = family == CameraFamily::kAbsoluteShutter;
    r_->mIsLongExposureCamera = family == CameraFamily::kLongExposure;
    return *this;
  }

  // The record; the caller frees it with std::free.
  MyCameraWindowDataStruct* Build() const { return r_; }

 private:
  MyCameraWindowDataStruct* r_;
};

}  // namespace skyloom::test
