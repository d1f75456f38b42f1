// Captures of a test camera go to a folder of the test's without asking, and
// nothing is opened after saving.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/CameraWindowData.h"
#include "platform/coreservices/CoreServices.h"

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
