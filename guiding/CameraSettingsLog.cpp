// The camera-settings block of the capture and guiding logs.
#include "guiding/CameraSettingsLog.h"

#include <atomic>

#include "records/CameraWindowData.h"
#include "platform/coreservices/MacTypes.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

namespace {

// Control ids of the labels, indexed by MyCameraSettingsLabel, so their order must match the enum;
// each label is read from the control's id 1.
constexpr OSType kLabelControls[kMySettingsLabelCount] = {
    FOUR_CHAR_CODE("GAMA"), FOUR_CHAR_CODE("SAT_"), FOUR_CHAR_CODE("UorB"), FOUR_CHAR_CODE("VorR"),
    FOUR_CHAR_CODE("GAIN"), FOUR_CHAR_CODE("BRIT"), FOUR_CHAR_CODE("EXPO")};

// The label's text; null when it could not be read.
const char* label(const MyCameraSettingsLabels& labels, MyCameraSettingsLabel which) {
  // A label counts only when the whole set was read and its own read returned noErr. A block
  // cleared to zeros has read 0, so every label gives null and its line is skipped.
  return labels.read == 1 && labels.status[which] == noErr ? labels.text[which] : nullptr;
}

// Maps the display-format item to its line. Any item outside 1 to 8, 0 included, gives null, and
// no binning line is written.
const char* binningLine(UInt32 item) {
  switch (item) {
    case 1: return "Binning Off Monochrome\r";
    case 2: return "Binning Off Color\r";
    case 3: return "Binned 2x2 Monochrome On\r";
    case 4: return "Binned 2x2 Color On\r";
    case 5: return "Binning Off Red Color Channel\r";
    case 6: return "Binning Off Green Color Channel\r";
    case 7: return "Binning Off Blue Color Channel\r";
    case 8: return "Binned 4x4 Monochrome On\r";
    default: return nullptr;
  }
}

}  // namespace

// Each text is emptied before its read, so a failed read leaves an empty string instead of
// leftover text. read becomes 1 after all seven reads, whatever their statuses.
void myReadCameraSettingsLabels(MyCameraWindowDataStruct* record, MyCameraSettingsLabels* labels) {
  if (!record || !labels) return;
  for (UInt32 i = 0; i < kMySettingsLabelCount; i++) {
    labels->text[i][0] = 0;
    labels->status[i] = myGetControlTextCString(record->mControlWindow, kLabelControls[i], 1, labels->text[i]);
  }
  labels->read = 1;
}

// Reads the labels itself, so it has to run on the main thread, which owns the control window.
void myPrintCameraSettingsToLogFile(MyCameraWindowDataStruct* record, FILE* file) {
  if (!record || !file) return;
  MyCameraSettingsLabels labels;
  // The labels live on the stack only for this call and are passed on by reference.
  myReadCameraSettingsLabels(record, &labels);
  myPrintCameraSettingsWithLabels(record, labels, file);
}

void myPrintCameraSettingsWithLabels(MyCameraWindowDataStruct* record, const MyCameraSettingsLabels& labels,
                                     FILE* file) {
  if (!record || !file) return;
  MyCameraWindowDataStruct& r = *record;

  // Only a value of exactly 1 counts as a colour sensor; any other value prints the monochrome
  // line.
  if (r.mColourSensor == 1)
    fprintf(file, "Color Camera - Model:'%s' SerialNumber: 0x%X\r", r.mProperties.mName,
            unsigned(r.mProperties.mCameraID));
  else
    fprintf(file, "Monochrome Camera = Model:'%s' SerialNumber: 0x%X\r", r.mProperties.mName,
            unsigned(r.mProperties.mCameraID));

  // Rates are kept as doubles but were single precision where they came from.
  if (r.mFormat == 7)
    fprintf(file, "IIDC Format:7 Mode: %d ClrCode: %d MaxFps: %0.2f MaxPacketSize: %d \r", int(r.mMode),
            int(r.mF7ColorCoding), double(float(r.mF7MaxRate)), int(r.mF7MaxPacket));
  else
    fprintf(file, "IIDC Format: %d Mode: %d FrameRate: %0.2f\r", int(r.mFormat), int(r.mMode),
            double(float(r.mFrameRate)));

  // Format 7 shows its maximum size, while the other formats show the current width and height.
  if (r.mFormat == 7)
    fprintf(file, "Camera Display Format: %d x %d ", int(r.mF7MaxWidth), int(r.mF7MaxHeight));
  else
    fprintf(file, "Camera Display Format: %d x %d ", int(r.mWidth), int(r.mHeight));
  fprintf(file, "%d bit\r", int(r.mBitsPerPixel));

  // The crop figures replace the sensor window only when the soft crop is both enabled and active.
  if (r.mSoftROIEnabled && r.mSoftROIActive) {
    fprintf(file, "SoftCrop Left: %d\r", int(r.mSoftROILeft));
    fprintf(file, "SoftCrop Top: %d\r", int(r.mSoftROITop));
    fprintf(file, "SoftCrop Width: %d\r", int(r.mSoftROIWidth));
    fprintf(file, "SoftCrop: Height %d\r", int(r.mSoftROIHeight));
  } else {
    fprintf(file, "CCD Image Left: %d\r", int(r.mLeft));
    fprintf(file, "CCD Image Top: %d\r", int(r.mTop));
    fprintf(file, "CCD Image Width: %d\r", int(r.mWidth));
    fprintf(file, "CCD Image: Height %d\r", int(r.mHeight));
  }

  if (const char* text = label(labels, kMySettingsGamma)) fprintf(file, "Gamma: %s\r", text);
  // Gain lines appear only for a colour display. Saturation is shown only when the camera is also
  // a long-exposure one.
  if (r.mColourDisplay == 1) {
    if (r.mIsLongExposureCamera == 1) {
      if (const char* text = label(labels, kMySettingsSaturation)) {
        fprintf(file, "Saturation: %s\r", text);
      } else {
        // Labels that were never read have no status of their own, so errUnknownControl is
        // reported in its place; otherwise the status of the failed read is reported with its
        // reason.
        const OSStatus status = labels.read == 1 ? labels.status[kMySettingsSaturation] : errUnknownControl;
        fprintf(file, "Saturation Control Err: %d%s\r", int(status), myErrorReasonSuffix(status).c_str());
      }
    }
    if (const char* text = label(labels, kMySettingsBlueGain)) fprintf(file, "Blue Gain: %s\r", text);
    if (const char* text = label(labels, kMySettingsRedGain)) fprintf(file, "Red Gain: %s\r", text);
  }
  if (const char* text = label(labels, kMySettingsBrightness)) fprintf(file, "Brightness: %s\r", text);
  if (const char* text = label(labels, kMySettingsBlackPoint)) fprintf(file, "Black Point: %s\r", text);

  if (r.mIsLongExposureCamera == 1 || r.mAbsoluteShutter == 1) {
    const double ms = r.mExposureMS;
    // The label text is quoted only below 267 ms, and if it is unreadable no exposure line is
    // written. Worked values: 500 ms prints "500.00 ms", 2500 ms prints "2.50 seconds", and 90000
    // ms prints "1.50 minutes".
    if (ms < 267.0) {
      if (const char* text = label(labels, kMySettingsExposure)) fprintf(file, "Exposure: %s\r", text);
    } else if (ms < 1000.0) {
      fprintf(file, "Exposure: %0.2f ms\r", ms);
    } else if (ms < 60000.0) {
      fprintf(file, "Exposure: %.2f seconds\r", double(float(ms * 0.001)));
    } else {
      fprintf(file, "Exposure: %.2f minutes \r", double(float(ms / 60000.0)));
    }
  } else {
    // Without long exposure or an absolute shutter, the raw shutter value is printed.
    fprintf(file, "Exposure : %d \r", int(r.mShutterValue));
  }

  fprintf(file, "Sharpness Limiting On: %d\r", int(r.mRejectBySharpness));
  fprintf(file, "Dark Frame Subtraction On: %d\r", int(r.mUseDarkFrame));
  fprintf(file, "Flat Frame Correction On: %d\r", int(r.mUseFlatFrame));
  fprintf(file, "Invert Image On: %d\r", int(r.mInvert));
  fprintf(file, "Flip Horizontal On: %d\r", int(r.mFlipHorizontal));
  fprintf(file, "Flip Vertical On: %d\r", int(r.mFlipVertical));
  fprintf(file, "Histogram Expand On: %d\r", int(r.mHistogramExpand));

  if (const char* line = binningLine(r.mDisplayFormatItem)) fputs(line, file);

  // atomic_ref makes this one read atomic. Relaxed order puts it in no order with the plain fields
  // read around it.
  const UInt32 longExposure = std::atomic_ref<UInt32>(r.mLongExposure).load(std::memory_order_relaxed);
  // While a long exposure is set, its own hot-pixel flag decides. Otherwise the live flag decides,
  // and both use the same threshold.
  if (longExposure != 0 && r.mHotPixelFlag == 1)
    fprintf(file, "Long Exposure Replace Hot / Cold Pixels: On Cutoff Value: %d\r", int(r.mHotPixelThreshold));
  else if (longExposure == 0 && r.mLiveHotPixelFlag == 1)
    fprintf(file, "Live Replace Hot / Cold Pixels: On Cutoff Value: %d\r", int(r.mHotPixelThreshold));
  else
    fprintf(file, "Hot / Cold Pixel Replace: Off\r");

  if (r.mTemperatureMode != 0) {
    // Single precision on purpose: 273.15 K reads 0.0 C, where double
    // arithmetic on the float kelvin value would print -0.0.
    const float kelvin = std::atomic_ref<float>(r.mShownTemperatureK).load(std::memory_order_relaxed);
    // Example: 263.15 K gives -10.0 C, and then 14.0 F.
    const float celsius = kelvin - 273.15f;
    const float fahrenheit = celsius * 1.8f + 32.0f;
    fprintf(file, "Camera Temp: %.1f C / %.1f F\r", double(celsius), double(fahrenheit));
  }
  // Empties the stdio buffer before returning. The file stays open for the caller.
  fflush(file);
}
