// Captures of a test camera go to a folder of the test's without asking, and
// nothing is opened after saving.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "records/CameraWindowData.h"
#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/PreferenceText.h"

inline void SaveCapturesTo(MyCameraWindowDataStruct* r, const std::string& folder) {
  FSRef ref;
  FSCatalogInfo info;
  EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &ref, nullptr), noErr);
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  r->mDefaultFolderVRefNum = info.volume;
  r->mDefaultFolderDirID = SInt32(info.nodeID);
  r->mDefaultFolderValid = 1;
  r->mOpenFrameAfterSave = 0;
  r->mOpenMovieAfterSave = 0;
}

// The preferences an earlier session wrote when it closed, naming folder as
// the save folder (in the application's domain, which a camera without its
// own reads). A failure fails the test.
inline void StoreSaveFolderInPreferences(const std::string& folder) {
  CFStringRef app = CFSTR("com.brindlemoor.SKYLOOM_App");
  FSRef ref;
  FSCatalogInfo info;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &ref, nullptr), noErr);
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  myWriteOutCFStrForDblApplicationID(app, CFSTR("DFLTFOPICK"), 1);
  myWriteOutCFStrForDblApplicationID(app, CFSTR("VREFNUM"), info.volume);
  myWriteOutCFStrForDblApplicationID(app, CFSTR("PARID"), info.nodeID);
  ASSERT_TRUE(CFPreferencesAppSynchronize(app));
}

// The name of a capture's file.
inline std::string CaptureName(const FSSpec& fileSpec) {
  return std::string(reinterpret_cast<const char*>(fileSpec.name + 1), fileSpec.name[0]);
}

// Names of the files in folder ending in suffix, sorted.
inline std::vector<std::string> SavedFiles(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}
