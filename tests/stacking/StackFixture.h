// A clean model with the application's own nib and menu bar, a private
// configuration directory (preferences, directory ids, dialog locations) and
// helpers for the AlignPref domain.
#pragma once
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/navigation/Navigation.h"
#include "stacking/AlignAndStack.h"
#include "stacking/OutputFiles.h"
#include "stacking/PixelAreaSheet.h"
#include "tests/support/TestTIFF.h"
#include "tests/support/UiFixture.h"

// Small stacking runs: Gestalt('cpus') answers four processors, and the job
// stacks every frame by its centroid, clipped, without hot-pixel removal,
// with a log.
inline void AnswerFourProcessors() {
  SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
    if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
    *response = 4;
    return noErr;
  });
}
inline void InitCentroidStackJob(StackAlignJob* job) {
  myInitStackAlignJob(job);
  job->PERCENTFRAME = 0;  // every frame
  job->PIXELALIGN = 0;    // centroids
  job->REMOVEHOTPIXEL = 0;
  job->AUTOCLIP = 1;
  job->POST = 1;
}

// The brightest point of the area sheet's reference image (the first when
// several are as bright).
inline void BrightestReferencePoint(const TPSA* r, UInt32* x, UInt32* y) {
  UInt32 best = 0;
  *x = *y = 0;
  for (UInt32 row = 0; row < r->mHeight; ++row)
    for (UInt32 col = 0; col < r->mWidth; ++col)
      if (r->mReference[size_t(row) * r->mRowBytes + col] > best) {
        best = r->mReference[size_t(row) * r->mRowBytes + col];
        *x = col;
        *y = row;
      }
}

class StackTest : public UiTest {
 public:
  static std::string PathOf(const FSRef& ref) {
    UInt8 path[4096];
    return FSRefMakePath(&ref, path, sizeof path) == noErr ? reinterpret_cast<char*>(path) : "<none>";
  }
  // The folder a location names once its name is emptied, as the run opens it.
  static std::string FolderOf(const FSSpec& location) {
    FSSpec folder;
    FSRef ref;
    const UInt8 empty[1] = {0};
    if (FSMakeFSSpec(location.vRefNum, location.parID, empty, &folder) != noErr ||
        FSpMakeFSRef(&folder, &ref) != noErr)
      return "<none>";
    return PathOf(ref);
  }

 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    root_ = real;
    config_ = root_ + "/config";
    ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
    SkyloomSetConfigurationDirectory(config_.c_str());
    SkyloomPreferencesForgetAll();
    SkyloomNavForgetLocations();
    IBNibRef nib = nullptr;
    ASSERT_EQ(CreateNibReference(CFSTR("ORX_DCAM"), &nib), noErr);
    ASSERT_EQ(SetMenuBarFromNib(nib, CFSTR("MainMenu")), noErr);
    DisposeNibReference(nib);
  }
  void TearDown() override {
    mySetMovieStackingRunEntry(nullptr);
    EXPECT_FALSE(myMovieStackingRunIsAlive());
    SkyloomPreferencesForgetAll();
    SkyloomSetConfigurationDirectory(nullptr);
    UiTest::TearDown();
  }

  std::string MakeFolder(const std::string& name) {
    const std::string path = root_ + "/" + name;
    mkdir(path.c_str(), 0700);
    return path;
  }
  std::string MakeFile(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "movie";
    return path;
  }
  static CFStringRef S(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
  }
  // True when no view class of that id is registered now: a sheet that
  // unregistered its class lets it register anew (it is unregistered again).
  static bool ViewClassIsFree(const char* classID) {
    CFStringRef id = S(classID);
    HIObjectClassRef cls = nullptr;
    const EventHandlerUPP none = [](EventHandlerCallRef, EventRef, void*) -> OSStatus { return eventNotHandledErr; };
    const bool free = HIObjectRegisterSubclass(id, kHIViewClassID, 0, none, 0, nullptr, nullptr, &cls) == noErr;
    if (free) HIObjectUnregisterClass(cls);
    CFRelease(id);
    return free;
  }
  // Stores text under the key (null removes it) and synchronises.
  static void Put(const std::string& key, const char* text) {
    CFStringRef d = S(kMyAlignPrefDomain), k = S(key);
    CFStringRef v = text ? S(text) : nullptr;
    CFPreferencesSetAppValue(k, v, d);
    EXPECT_TRUE(CFPreferencesAppSynchronize(d));
    if (v) CFRelease(v);
    CFRelease(k);
    CFRelease(d);
  }
  // The text under the key as a new process would read it, "<none>" when none.
  static std::string Stored(const std::string& key) {
    SkyloomPreferencesForgetAll();
    CFStringRef d = S(kMyAlignPrefDomain), k = S(key);
    CFPropertyListRef v = CFPreferencesCopyAppValue(k, d);
    CFRelease(k);
    CFRelease(d);
    if (!v) return "<none>";
    std::string out = "<other>";
    char text[512];
    if (CFGetTypeID(v) == CFStringGetTypeID() &&
        CFStringGetCString(CFStringRef(v), text, sizeof text, kCFStringEncodingUTF8))
      out = text;
    CFRelease(v);
    return out;
  }
  std::string DomainFile() const { return config_ + "/" + kMyAlignPrefDomain + ".plist"; }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // The stacked image `index` of the job's current movie in `folder`.
  static std::string StackedImagePath(const StackAlignJob& job, const std::string& folder, UInt32 index) {
    char name[512];
    EXPECT_TRUE(myStackedImageName(&job, index, name, sizeof name));
    return folder + "/" + name;
  }
  struct StackedImage {
    std::vector<uint16_t> samples;
    uint32_t width = 0, height = 0;
    uint16_t spp = 0, compression = 0, bits = 0;
  };
  static StackedImage ReadStackedImage(const StackAlignJob& job, const std::string& folder, UInt32 index) {
    StackedImage im;
    im.samples = skyloom::test::ReadTIFF16(StackedImagePath(job, folder, index), &im.width, &im.height, &im.spp,
                                           &im.compression, &im.bits);
    return im;
  }
  // The text of the movie-stack log in `folder`, "<no log>" when there is none.
  static std::string MovieStackLog(const std::string& folder) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("Movie Stack Log ", 0) == 0) {
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
    }
    return "<no log>";
  }

  // Whether the menu bar's "STAK" item can be chosen.
  static bool StackCommandEnabled() {
    MenuRef menu = nullptr;
    MenuItemIndex item = 0;
    if (GetIndMenuItemWithCommandID(nullptr, FOUR_CHAR_CODE("STAK"), 1, &menu, &item) != noErr) return false;
    return IsMenuItemEnabled(menu, item);
  }

  std::string root_, config_;
};
