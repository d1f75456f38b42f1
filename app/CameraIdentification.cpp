/*
 * Decides which listed IIDC cameras the application can drive and, for a chosen camera, whether
 * each video size is treated as colour or grey. myBrowseCameras opens each listed camera through
 * cameraUsable, which checks the model name lists, vendor registers and the grey or raw modes on
 * offer. When more than one camera is listed it shows a popup dialog, and
 * myCameraBrowserEventHandler records the popup choice while the modal loop runs.
 * myTestCameraColorMonoForFormatMode fills one video size entry: it derives the longest frame
 * period, then settles colour through the long-exposure flag, vendor name patterns, the vendor
 * Bayer register and finally myTestForWhiteBalanceColor.
 */
#include "app/CameraIdentification.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/iokit/IIDCTables.h"
#include "utilities/Alerts.h"
#include "utilities/ErrorReasons.h"

namespace {

// Serves both as the popup control's ID signature and as the command ID the popup sends, so the
// handler and the dialog setup must use the same value.
constexpr OSType kCameraPopupSignature = FOUR_CHAR_CODE("CAMR");

// Point Grey vendor registers, offsets from the command base.
constexpr UInt32 kPGRMainBoardInfo = 0x1F24;
// Bit 31 of this register tells whether the camera has it; bits 7 and 0 are the ones
// myPointGreyCameraCheck edits.
constexpr UInt32 kPGRImageDataFormat = 0x1048;
// Holds four ASCII letters naming the Bayer tile order, matched against FOUR_CHAR_CODE values
// below.
constexpr UInt32 kPGRBayerTileMapping = 0x1040;

// Registers every camera of the model lists answers (the browser's check
// that it really is one of them).
constexpr UInt32 kEEPRegister = 0xF00;
constexpr UInt32 kTestConfigRegister = 0xF04;
constexpr UInt32 kStatusConfigRegister = 0xF1C;
constexpr UInt32 kIrisInquiryRegister = 0x524;

constexpr UInt32 kWhiteBalanceFeature = 0x50C;
constexpr UInt32 kShutterFeature = 0x51C;
constexpr SInt32 kWhiteBalanceUBSelector = 4;
// Offset from the Format 7 register block of the mode; the colour filter id sits in the top byte.
constexpr UInt32 kColorFilterIDOffset = 0x58;

// Exact, case-sensitive match against each list entry; a null name matches nothing.
bool nameInList(const char* name, const char* const* list, size_t count) {
  if (!name) return false;
  for (size_t i = 0; i < count; i++)
    if (strcmp(name, list[i]) == 0) return true;
  return false;
}

// "DF" followed somewhere by 'A' or 'B' with an 'F' right after it.
bool isDFColourName(const char* name) {
  if (strncmp(name, "DF", 2) != 0) return false;
  // Stops one short of the terminator so p[1] is always readable; for example "DFx 21BF04" matches
  // at "BF".
  for (const char* p = name + 2; p[0] && p[1]; p++)
    if ((p[0] == 'A' || p[0] == 'B') && p[1] == 'F') return true;
  return false;
}

// Both list checks return 0 on a match, so a name in either list counts as known.
bool knownModel(const char* name) { return myIsCameraUBT(name) == 0 || myCheckForTSLV1501Type(name) == 0; }

}  // namespace

OSStatus myIsCameraUBT(const char* name) {
  static const char* const kNames[] = {"Fire-i 1.2", "Fire-i BCL 1.2", "Fire-i BBW 1.3", "Fire-I 400 1.2",
                                       "IBOT",       "C102T V1.0.2",   "Fire-i400"};
  // Returns 0 when the name is listed and -1 otherwise, so callers test for zero rather than for
  // true.
  return nameInList(name, kNames, sizeof kNames / sizeof kNames[0]) ? 0 : -1;
}

OSStatus myCheckForTSLV1501Type(const char* name) {
  static const char* const kNames[] = {"API-200",      "API-201",     "API-202",   "API-203",   "XLT-00000000",
                                       "XLT-00000001", "1394 Camera", "DFx 21F04", "DBx 21F04", "DMx 21F04"};
  return nameInList(name, kNames, sizeof kNames / sizeof kNames[0]) ? 0 : -1;
}

// Reads the vendor board info and Bayer tile registers, optionally editing the image data format
// register in between; outputs are preset so a failed read still leaves defined values.
OSStatus myPointGreyCameraCheck(MyDCAMCameraStruct* camera, UInt32* bayerCode, UInt32* boardInfo, UInt32 setBit7,
                                UInt32 clearBit0) {
  *boardInfo = 0x00FFFFFF;
  *bayerCode = 0;
  UInt32 value = 0;
  // On success *boardInfo keeps only the top 12 bits of the register; if this read fails it stays
  // 0x00FFFFFF and *bayerCode stays 0.
  OSStatus err = ORXDCAMGetQuadlet(camera, 0, kPGRMainBoardInfo, 0, &value);
  if (err != noErr) {
    fprintf(stderr, "Reading PGR_Main_Board_Info_Reg Failed Err: %d 0x%x%s \n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    return err;
  }
  *boardInfo = value >> 20;

  // Callers passing 0 for both flags leave the camera's format register untouched.
  if (setBit7 == 1 || clearBit0 == 1) {
    // The image data format register is edited only when the camera says
    // it has one (bit 31); a failure here does not reject the camera.
    UInt32 format = 0;
    err = ORXDCAMGetQuadlet(camera, 0, kPGRImageDataFormat, 0, &format);
    if (err != noErr || !(format & 0x80000000u)) {
      fprintf(stderr, "PGR_IMAGE_DATA_FORMAT failed err %d  0x%x%s Returned Value = Value = 0x%X\n", int(err),
              unsigned(err), myErrorReasonSuffix(err).c_str(), unsigned(format));
    } else {
      // setBit7 nonzero sets bit 7 and zero clears it, while clearBit0 nonzero clears bit 0; with
      // (1, 0), 0x80000001 becomes 0x80000081.
      format = setBit7 ? (format | 0x80u) : (format & ~0x80u);
      format = clearBit0 ? (format & ~0x1u) : (format | 0x1u);
      err = ORXDCAMSetQuadlet(camera, 0, kPGRImageDataFormat, 0, format);
      if (err != noErr)
        fprintf(stderr, "ORXDCAMSetQuadlet failed  for PGR_IMAGE_DATA_FORMAT err %d  0x%x%s\n", int(err),
                unsigned(err), myErrorReasonSuffix(err).c_str());
    }
  }

  UInt32 tiles = 0;
  err = ORXDCAMGetQuadlet(camera, 0, kPGRBayerTileMapping, 0, &tiles);
  if (err != noErr) {
    fprintf(stderr, "Reading PGR_BAYER_TILE_MAPPING_REG Failed Err: %d 0x%x%s \n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    return err;
  }
  // Maps the tile order to codes 1 to 4; the same 1 to 4 numbering comes from the colour filter id
  // in myTestForWhiteBalanceColor.
  switch (tiles) {
    case FOUR_CHAR_CODE("RGGB"): *bayerCode = 1; break;
    case FOUR_CHAR_CODE("GBRG"): *bayerCode = 2; break;
    case FOUR_CHAR_CODE("GRBG"): *bayerCode = 3; break;
    case FOUR_CHAR_CODE("BGGR"): *bayerCode = 4; break;
    default: *bayerCode = 0; break;  // 'YYYY' (monochrome) and anything unknown
  }
  return noErr;
}

// Returns noErr if the camera offers any fixed grey mode or any Format 7 mode with a usable raw or
// mono coding, otherwise paramErr.
OSStatus myCheckIIDCAppropriateModes(MyDCAMCameraStruct* camera, MyDCAMCameraPropertiesStruct properties) {
  // The fixed grey modes of 640x480 up to 1600x1200, 8 and 16 bits.
  static const struct {
    UInt32 format, mode;
  } kGreyModes[] = {{0, 5}, {0, 6}, {1, 2}, {1, 5}, {1, 6}, {1, 7}, {2, 2}, {2, 5}, {2, 6}, {2, 7}};
  // Any single supported entry is enough; the scan does not prefer larger sizes.
  for (const auto& m : kGreyModes)
    if (properties.mFormat[m.format].mModeSupported[m.mode] == 1) return noErr;
  // With no fixed grey mode, Format 7 is the only remaining way to qualify.
  if (!properties.mFormat7Supported) return paramErr;
  // Raw8, Mono8, Raw16, Mono16, Mono12, Raw12 (bit 31 - id).
  constexpr UInt32 kUsableCodings = 1u << 22 | 1u << 31 | 1u << 21 | 1u << 26 | 1u << 20 | 1u << 19;
  for (UInt32 mode = 0; mode < 32; mode++) {
    if (properties.mFormat7ModeSupported[mode] != 1) continue;
    UInt32 maxW, maxH, unitW, unitH, unitL, unitT, packetUnit, packetMax, codings = 0;
    // A mode whose properties cannot be read is skipped rather than rejecting the camera.
    if (ORXDCAMGetFMRProperties(camera, 7, mode, 3.75, &maxW, &maxH, &unitW, &unitH, &unitL, &unitT, &packetUnit,
                                &packetMax, &codings) != noErr)
      continue;
    if (codings & kUsableCodings) return noErr;
  }
  return paramErr;
}

// Returns 1 when the camera looks colour, 0 otherwise; *bayerCode is set only by the Format 7
// colour filter id.
UInt32 myTestForWhiteBalanceColor(MyCameraWindowDataStruct* record, UInt32 format, UInt32 mode, UInt32* bayerCode) {
  *bayerCode = 0;
  // A camera without the white-balance feature is always treated as grey.
  if (!record->mProperties.mFeaturePresent[kDCAMWhiteBalance]) return 0;
  MyDCAMCameraStruct* camera = record->mCameraHandle;
  // Only Format 7 modes carry a colour filter id; every failure here falls through to the
  // white-balance round trip.
  if (format == 7) {
    UInt32 block = 0;
    OSStatus err = ORXDCAMGetModeSevenBaseAddress(camera, mode, &block);
    if (err != noErr) {
      fprintf(stderr, "myGetModeSevenBaseAddress  failed Err = 0x%x %d%s\n", unsigned(err), int(err),
              myErrorReasonSuffix(err).c_str());
    } else {
      UInt32 filter = 0;
      err = ORXDCAMGetQuadlet(camera, 0xFFFF, block + kColorFilterIDOffset, 1, &filter);
      if (err != noErr) {
        fprintf(stderr, "ORXDCAMGetQuadlet COLOR_FILTER_ID failed Err = 0x%x %d%s\n", unsigned(err), int(err),
                myErrorReasonSuffix(err).c_str());
      } else {
        // Ids 0 to 3 become Bayer codes 1 to 4; a quadlet of 0x02000000 gives id 2 and code 3.
        UInt32 id = filter >> 24;
        if (id <= 3) {
          *bayerCode = id + 1;
          return 1;
        }
        fprintf(stderr, "val %d , so setting it to GEN_BAYR_NONE\n", int(id));
      }
    }
  }
  // A camera that takes a white-balance value back is a colour camera.
  UInt32 value = 0;
  // The value read is written straight back, so the camera's setting is left as it was; success of
  // both steps means colour, but the Bayer code stays 0.
  if (ORXDCAMGetPropertyValue(camera, kWhiteBalanceFeature, kWhiteBalanceUBSelector, &value) != noErr) return 0;
  return ORXDCAMSetPropertyValue(camera, kWhiteBalanceFeature, kWhiteBalanceUBSelector, value) == noErr ? 1 : 0;
}

void myTestCameraColorMonoForFormatMode(MyCameraWindowDataStruct* record, UInt32 index, UInt32 format, UInt32 mode,
                                        UInt32 bitDepth, UInt32 width, UInt32 height, MenuRef menu) {
  // An out-of-range index or null record leaves everything unchanged, including the menu.
  if (!record || index >= kMyMaxVideoSizes) return;
  MyVideoSizeStruct* entry = &record->mVideoSizes[index];
  MyDCAMCameraStruct* camera = record->mCameraHandle;
  const MyDCAMCameraPropertiesStruct& properties = record->mProperties;
  entry->mBayerCode = 0;
  entry->mIsColor = 0;
  entry->mFormat = format;
  entry->mMode = mode;
  entry->mWidth = width;
  entry->mHeight = height;

  char text[64];
  // For example 640x480 at 8 bits reads "640x480 8bit", with " FMT7" appended in Format 7.
  snprintf(text, sizeof text, format == 7 ? "%dx%d %dbit FMT7" : "%dx%d %dbit", int(width), int(height),
           int(bitDepth));
  if (menu) {
    CFStringRef item = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    if (item) {
      AppendMenuItemTextWithCFString(menu, item, 0, 0, nullptr);
      CFRelease(item);
    }
  }

  // The longest frame period the mode allows (ms).
  double period = 0.0;
  bool decided = false;  // the long-exposure rule settled the colour
  // Long-exposure cameras take a fixed period and a colour decision here, and later rules consult
  // decided before overriding it.
  if (record->mIsLongExposureCamera) {
    period = record->mFrostlensModel ? 3600000.0 : 1029.0;
    // A camera of this kind that offers the 640x480 RGB mode has a colour sensor.
    entry->mIsColor = properties.mFormat[0].mModeSupported[4] ? 1 : 0;
    entry->mBayerCode = entry->mIsColor ? 4 : 0;
    decided = true;
  } else if (properties.mAbsoluteCapable[kDCAMShutter]) {
    float minimum = 0, maximum = 0;
    UInt8 readOut = 0, manual = 0;
    if (ORXDCAMGetABSPropertyCapability(camera, kShutterFeature, &minimum, &maximum, &readOut, &manual) == noErr)
      period = double(maximum) * 1000.0;
    else
      period = 1.0;
  } else if (format <= 2) {
    // Takes the first supported rate index; a rate of 7.5 would give trunc(133.3) = 133 ms. Mode 8
    // or above leaves the period at 0.
    if (mode < 8)
      for (int rate = 0; rate < 8; rate++)
        if (properties.mFormat[format].mRateSupported[mode][rate]) {
          period = std::trunc(1000.0 / iidc::kRates[rate]);
          break;
        }
  } else if (format == 7) {
    period = 1.0;  // unless the mode answers
    // This call also refreshes the record's Format 7 limits, which later code reads.
    if (ORXDCAMGetFMRProperties(camera, 7, mode, 3.75, &record->mF7MaxWidth, &record->mF7MaxHeight,
                                &record->mF7UnitWidth, &record->mF7UnitHeight, &record->mF7UnitLeft,
                                &record->mF7UnitTop, &record->mF7UnitPacket, &record->mF7MaxPacket,
                                &record->mF7ColorCodingInq) == noErr) {
      // With a region of interest on, the frame size comes from the record's width and height
      // instead of the mode maximum.
      const bool region = record->mF7ROIOn;
      const double w = region ? record->mWidth : record->mF7MaxWidth;
      const double h = region ? record->mHeight : record->mF7MaxHeight;
      const double frameBytes = w * h * (bitDepth == 8 ? 1 : 2);
      // A camera that reports no packet step, or a region of no pixels, has
      // no rate to derive a period from.
      if (frameBytes > 0 && record->mF7UnitPacket > 0) {
        // A packet step of 4096 with 640x480 at 8 bits gives 32768000 / 307200 = 106.7, so the
        // period is trunc(9.375) = 9 ms.
        const double rate = record->mF7UnitPacket * 8000.0 / frameBytes;
        period = std::trunc(1000.0 / rate);
      }
    }
  }

  bool vendorRule = false;
  // Drops the low byte of the vendor field before comparing with the vendor constants.
  const UInt32 vendor = properties.mVendor >> 8;
  const char* name = properties.mName;
  if (vendor == 0x0050A6) {
    const size_t n = strnlen(name, sizeof properties.mName);
    // The name must be at least three characters and end in "_C"; such a camera is forced to
    // colour with Bayer code 3.
    if (n >= 3 && strcmp(name + n - 2, "_C") == 0) {
      UInt32 found = 0;
      myTestForWhiteBalanceColor(record, format, mode, &found);
      entry->mBayerCode = 3;
      entry->mIsColor = 1;
    }
    vendorRule = true;
  } else if (vendor == 0x000748) {
    // This vendor also sets the exposure menu limit and shutter mode on the record for every size
    // entry.
    record->mExposureItemLimit = 8;
    record->mShutterByAbsolute = 1;
    // Name prefixes win over the long-exposure decision; only a name matching none of them and not
    // already decided is probed through white balance.
    if (strncmp(name, "DM", 2) == 0) {
      entry->mBayerCode = 0;
    } else if (strncmp(name, "DB", 2) == 0 || isDFColourName(name)) {
      entry->mBayerCode = 2;
    } else if (!decided) {
      entry->mBayerCode = 0;
      myTestForWhiteBalanceColor(record, format, mode, &entry->mBayerCode);
    }
    entry->mIsColor = entry->mBayerCode != 0;
    vendorRule = true;
  }

  // The vendor register is read last, so it overrides colour set by any earlier rule; it also sets
  // bits 7 and 0 of the format register.
  if (record->mIsPointGrey) {
    UInt32 board = 0;
    myPointGreyCameraCheck(camera, &entry->mBayerCode, &board, 1, 0);
    entry->mIsColor = entry->mBayerCode != 0;
  } else if (!decided && !vendorRule) {
    record->mBayerSelectable = 1;
    entry->mIsColor = UInt8(myTestForWhiteBalanceColor(record, format, mode, &entry->mBayerCode));
  }

  // Colour and grey each use their own coding per bit depth; any depth other than 8 or 12 takes
  // the 16-bit coding.
  if (entry->mIsColor)
    entry->mColorCoding = bitDepth == 8 ? 9 : bitDepth == 12 ? 12 : 10;
  else
    entry->mColorCoding = bitDepth == 8 ? 0 : bitDepth == 12 ? 11 : 5;
  entry->mMaxFramePeriodMs = period;
  // The record keeps the largest period seen across all entries filled so far.
  if (period > record->mLongestExposureMS) record->mLongestExposureMS = period;
}

// Handles command events for the browser dialog; userData must be the MyCameraBrowserStruct the
// dialog was installed with.
OSStatus myCameraBrowserEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* browser = static_cast<MyCameraBrowserStruct*>(userData);
  HICommand command;
  if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command) !=
      noErr)
    return eventNotHandledErr;
  // When myEndModalOnOKCancel reports that it handled OK or Cancel, the handler returns noErr at
  // once and mResult is left to that call.
  if (myEndModalOnOKCancel(browser->mWindow, command.commandID, &browser->mResult)) return noErr;
  switch (command.commandID) {
    // The popup value is 1-based, matching the menu item numbering used in myBrowseCameras.
    case kCameraPopupSignature: {
      ControlID id = {kCameraPopupSignature, 0};
      ControlRef popup = nullptr;
      if (GetControlByID(browser->mWindow, &id, &popup) == noErr) browser->mChoice = GetControl32BitValue(popup);
      return noErr;
    }
    default:
      return eventNotHandledErr;
  }
}

namespace {

// Opens the entry and decides whether the application can drive it; the
// camera is closed again either way.
bool cameraUsable(const MyDCAMCameraListEntry& entry) {
  // A null handle is taken to mean another client holds the camera.
  MyDCAMCameraStruct* camera = ORXDCAMOpenACamera(entry.mCameraID);
  if (!camera) {
    fprintf(stderr, "Camera in use \n");
    return false;
  }
  bool usable = false;
  MyDCAMCameraPropertiesStruct properties;
  memset(&properties, 0, sizeof properties);
  // Properties are zeroed first so a failed read leaves no stale vendor or flags.
  OSStatus err = ORXDCAMGetCameraProperties3(camera, reinterpret_cast<UInt8*>(&properties));
  const char* name = entry.mName;
  const UInt32 vendor = properties.mVendor;
  if (err != noErr) {
    fprintf(stderr, "Camera '%s' failed status checks Err#: %d 0x%X%s\n", name, int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
  } else {
    const bool known = knownModel(name);
    bool go = true;
    // Only unknown models from these two vendor values are probed through the vendor registers;
    // known models skip this step.
    if (!known && ((vendor >> 8) == 0x00B09D || vendor == 0x1E10)) {
      UInt32 bayer = 0, board = 0;
      OSStatus r = myPointGreyCameraCheck(camera, &bayer, &board, 0, 0);
      if (r != noErr) {
        // A -1 result is reported with the board value as an unsupported model; other codes are
        // reported as read failures.
        if (r == -1)
          fprintf(stderr, " PointGrey Camera - Model '%s' is unknown type 0x%X  and unsupported \n", name,
                  unsigned(board));
        else
          fprintf(stderr, "myPointGreyCameraCheck for  '%s' failed! Err#: %d 0x%X%s\n", name, int(r), unsigned(r),
                  myErrorReasonSuffix(r).c_str());
        fprintf(stderr, "Camera model '%s'  Vendor 0x%X Unknown'\n", name, unsigned(vendor));
        go = false;
      }
    }
    // Every camera still in the running must offer a grey or raw mode, known or not.
    if (go && myCheckIIDCAppropriateModes(camera, properties) != noErr) {
      fprintf(stderr,
              "Camera model '%s'  Vendor 0x%X Rejected!  Does not support Bayer or Monochrome  needed Formats and "
              "Modes \n",
              name, unsigned(vendor));
      go = false;
    }
    // Known models must answer all four register reads; the first failure rejects the camera.
    if (go && known) {
      static const struct {
        UInt32 offset;
        const char* message;
      } kChecks[] = {{kEEPRegister, "Camera '%s' failed EEP check Err#: %d 0x%X%s\n"},
                     {kTestConfigRegister, "Camera '%s' failed TSTCFG check Err#: %d 0x%X%s\n"},
                     {kStatusConfigRegister, "Camera '%s' failed STATCFG check Err#: %d 0x%X%s\n"},
                     {kIrisInquiryRegister, "Camera '%s' failed IRTST check Err#: %d 0x%X%s\n"}};
      for (const auto& check : kChecks) {
        UInt32 value = 0;
        OSStatus r = ORXDCAMGetQuadlet(camera, 0, check.offset, 0, &value);
        if (r != noErr) {
          fprintf(stderr, check.message, name, int(r), unsigned(r), myErrorReasonSuffix(r).c_str());
          go = false;
          break;
        }
      }
    } else if (go && !properties.mAbsoluteCapable[kDCAMShutter]) {
      // Unknown models without absolute shutter are still accepted, with a warning.
      fprintf(stderr, "Camera model '%s'  Vendor 0x%X does not support Absolute Shutter. Grudgingly supporting it.\n",
              name, unsigned(vendor));
    }
    usable = go;
  }
  // The camera is closed on every path after a successful open, so the caller must open it again
  // to use it.
  ORXDCAMCloseACamera(camera);
  return usable;
}

}  // namespace

// Returns the index of the chosen camera, -1 when none is usable, or an error code from the dialog
// setup or from cancelling.
SInt32 myBrowseCameras(MyDCAMCameraListStruct list) {
  // Entries beyond kDCAMMaxCameras are ignored.
  const UInt32 count = list.mCount < kDCAMMaxCameras ? list.mCount : kDCAMMaxCameras;
  if (count == 0) return -1;
  SInt32 found = -1;
  // Only the entries up to the first usable camera are tried; the rest are
  // offered as the driver listed them.
  for (UInt32 i = 0; i < count && found < 0; i++) {
    MyDCAMCameraListEntry& entry = list.mEntries[i];
    // Entries already marked in use are skipped; rejected ones are marked so the popup disables
    // them.
    if (entry.mInUse) continue;
    if (cameraUsable(entry))
      found = SInt32(i);
    else
      entry.mInUse = 1;
  }
  if (found < 0) return -1;
  // With a single listed camera no dialog is shown and its index is returned directly.
  if (list.mCount == 1) return found;

  // Zeroed allocation leaves the browser's other fields cleared before the dialog sets them.
  auto* browser = static_cast<MyCameraBrowserStruct*>(calloc(1, sizeof(MyCameraBrowserStruct)));
  if (!browser) return memFullErr;
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err != noErr) {
    free(browser);
    return err;
  }
  err = CreateWindowFromNib(nib, CFSTR("CameraBrowser"), &browser->mWindow);
  DisposeNibReference(nib);
  if (err != noErr) {
    free(browser);
    return err;
  }
  // mChoice is a 1-based popup item, so camera index 2 preselects item 3.
  browser->mChoice = found + 1;
  browser->mResult = userCanceledErr;  // a dialog closed any other way counts as cancelled

  ControlID id = {kCameraPopupSignature, 0};
  ControlRef popup = nullptr;
  err = GetControlByID(browser->mWindow, &id, &popup);
  if (err == noErr) {
    MenuRef menu = GetControlPopupMenuHandle(popup);
    // The popup range matches the clamped count, so item i + 1 stands for entry i.
    SetControl32BitMaximum(popup, SInt32(count));
    if (menu) {
      for (UInt32 i = 0; i < count; i++) {
        char text[128];
        snprintf(text, sizeof text, "%s - #0x%X", list.mEntries[i].mName, unsigned(list.mEntries[i].mCameraID));
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
        if (!s) continue;
        // The nib's first existing menu item is relabelled rather than left as an extra entry.
        if (i == 0 && CountMenuItems(menu) > 0)
          SetMenuItemTextWithCFString(menu, 1, s);
        else
          AppendMenuItemTextWithCFString(menu, s, 0, 0, nullptr);
        CFRelease(s);
        if (list.mEntries[i].mInUse)
          DisableMenuItem(menu, MenuItemIndex(i + 1));
        else
          EnableMenuItem(menu, MenuItemIndex(i + 1));
      }
    }
    // Preselects the first usable camera found by the scan.
    SetControl32BitValue(popup, browser->mChoice);
  }
  if (err == noErr) {
    EventTypeSpec commandEvent = {kEventClassCommand, kEventCommandProcess};
    EventHandlerUPP upp = NewEventHandlerUPP(myCameraBrowserEventHandler);
    EventHandlerRef handler = nullptr;
    err = InstallWindowEventHandler(browser->mWindow, upp, 1, &commandEvent, browser, &handler);
    if (err == noErr) {
      ShowWindow(browser->mWindow);
      // Blocks until the handler ends the modal loop; mChoice and mResult hold the outcome
      // afterwards.
      RunAppModalLoopForWindow(browser->mWindow);
      HideWindow(browser->mWindow);
      RemoveEventHandler(handler);
    }
    DisposeEventHandlerUPP(upp);
  }
  // Setup errors win; otherwise OK turns the 1-based choice back into an index and any other
  // result, such as userCanceledErr, is returned as is.
  SInt32 result = err != noErr ? err : browser->mResult == noErr ? browser->mChoice - 1 : browser->mResult;
  DisposeWindow(browser->mWindow);
  free(browser);
  return result;
}
