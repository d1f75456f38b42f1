// The camera-settings block: a fixed run of text lines ("\r" line ends) that
// records how the camera was set up, written under each capture-log entry
// and into the header of a guiding run.
#pragma once
#include <cstdio>

#include "platform/coreservices/MacTypes.h"

struct MyCameraWindowDataStruct;

// The value labels (id 1) of the control window that the block quotes:
// gamma, saturation, blue and red gain, brightness, black point, exposure.
enum MyCameraSettingsLabel : UInt32 {
  kMySettingsGamma,
  kMySettingsSaturation,
  kMySettingsBlueGain,
  kMySettingsRedGain,
  kMySettingsBrightness,
  kMySettingsBlackPoint,
  kMySettingsExposure,
  kMySettingsLabelCount
};

// The labels as they read at one moment. The control window belongs to the
// main thread, so a block written on another thread quotes labels the main
// thread read for it. A block cleared to zeros holds none: every label
// counts as unreadable.
struct MyCameraSettingsLabels {
  char text[kMySettingsLabelCount][255];
  OSStatus status[kMySettingsLabelCount];  // of each read; 0: the text holds the label
  UInt8 read;                              // 1 once read
};

// Main thread: reads the labels from the record's control window.
void myReadCameraSettingsLabels(MyCameraWindowDataStruct* record, MyCameraSettingsLabels* labels);

// Writes the block to the open file and flushes it; the caller keeps the
// file. Control texts are read from the record's control window as the user
// sees them (main thread); lines of unreadable controls are left out.
void myPrintCameraSettingsToLogFile(MyCameraWindowDataStruct* record, FILE* file);
// The same with labels read before, on any thread.
void myPrintCameraSettingsWithLabels(MyCameraWindowDataStruct* record, const MyCameraSettingsLabels& labels,
                                     FILE* file);
