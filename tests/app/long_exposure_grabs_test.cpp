// Long exposures of the sky a user meets: the program started as `main`
// starts it on the default rig, video started, a frame grabbed at the first
// run's exposure, then at 2 s and at 5 s chosen from the exposure pop-up, all
// through the control window's Grab button. A dark sky's exposures: longer
// ones bring up fainter stars and gather the sky's glow, and stay well clear
// of full scale but for the brightest cores and hot pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraOpening.h"
#include "platform/corefoundation/CFString.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/CaptureFolder.h"
#include "tests/app/PrefsFixture.h"
#include "tests/support/AppJourney.h"
#include "tests/support/StarCount.h"
#include "tests/support/TestTIFF.h"
#include "utilities/Alerts.h"

namespace ui = skyloom::ui;

namespace {

template <typename T>
T Shared(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}

std::string Localized(const char* key) {
  char text[128] = {};
  CFStringRef s = myGetLocalizedCFString(key);
  CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
  if (s) CFRelease(s);
  return text;
}

}  // namespace

class LongExposureGrabs : public PrefsTest {
 protected:
  void SetUp() override {
    PrefsTest::SetUp();
    SkyloomRemoveAllAEHandlers();
    Rig({SimDefaultColourPersonality()});
    Camera().Stream().SetClock(SimClock::Stepped);
    SkyloomFireWireBusSetStepped(true);
  }
  void TearDown() override {
    skyloom::test::CloseCameraWindowsLeftOpen();
    SkyloomFireWireBusSetStepped(false);
    PrefsTest::TearDown();
    SkyloomRemoveAllAEHandlers();
  }

  static MyCameraWindowDataStruct* Record() { return myFindCameraControlWindowDataPtr(); }
  static ControlRef Button(OSType signature) { return ui::FindControl(ui::FindWindow("ControlWindow"), signature, 0); }

  // Inside a step: frames of the current exposure, one at a time with the
  // program's timers after each, until `done` holds; false when it does not
  // within `most` frames.
  bool Frames(const std::function<bool()>& done, int most) {
    for (int i = 0; i < most; i++) {
      if (done()) return true;
      SkyloomFireWireBusStepCycles(Camera().Stream().CyclesPerFrame());
      skyloom::test::WaitForDelivery();
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.03, false);
    }
    return done();
  }
  // A grab has ended once its file is written and the button offers the next.
  std::function<bool()> Grabbed(size_t files) {
    return [this, files] {
      MyCameraWindowDataStruct* r = Record();
      return r && Shared(r->mGrabPending) == 0 && SavedFiles(saveFolder_, ".tiff").size() == files &&
             ui::ControlTitle(Button(FOUR_CHAR_CODE("GRFR"))) == Localized("GRABFRAMEKEY");
    };
  }

  ui::ScriptedUser user_;
  std::string stderr_;
};

TEST_F(LongExposureGrabs, TwoAndFiveSecondGrabsShowMoreStarsWellUnderFullScale) {
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Do([&] { Frames([] { return false; }, 3); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {saveFolder_});  // the first capture asks where captures go
  user_.Do([&] { EXPECT_TRUE(Frames(Grabbed(1), 10)); })
      .ChooseItem(FOUR_CHAR_CODE("CCDB"), 0, 11, "ControlWindow")  // 2.00 s
      .Do([&] { Frames([] { return false; }, 2); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(Grabbed(2), 4)); })
      .ChooseItem(FOUR_CHAR_CODE("CCDB"), 0, 14, "ControlWindow")  // 5.00 s
      .Do([&] { Frames([] { return false; }, 2); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(Grabbed(3), 4)); })
      .PressMenuKey('Q');
  EXPECT_EQ(skyloom::test::RunApplicationScripted(user_, &stderr_), 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();

  const std::vector<std::string> grabs = SavedFiles(saveFolder_, ".tiff");  // in the order taken
  ASSERT_EQ(grabs.size(), 3u);
  const char* kExposures[] = {"33.33 ms", "2 s", "5 s"};
  skyloom::test::SkyFrameFigures f[3];
  for (size_t i = 0; i < 3; i++) {
    uint32_t w = 0, h = 0;
    uint16_t bits = 0;
    const std::vector<uint16_t> samples = skyloom::test::ReadTIFFAsGrey(saveFolder_ + "/" + grabs[i], &w, &h, &bits);
    ASSERT_EQ(w, 640u) << grabs[i];
    ASSERT_EQ(h, 480u) << grabs[i];
    ASSERT_EQ(bits, 8u) << grabs[i];
    f[i] = skyloom::test::MeasureSkyFrame(std::vector<UInt16>(samples.begin(), samples.end()), w, h, 255);
    std::printf("%s grab: median %.0f of 255, noise %.1f, %zu stars, %.2f %% saturated\n", kExposures[i],
                f[i].median, f[i].sigma, f[i].stars, 100 * f[i].saturatedShare);
  }
  EXPECT_GE(f[0].stars, 20u) << "the first run's preview shows its stars";
  for (size_t i = 1; i < 3; i++) {
    SCOPED_TRACE(kExposures[i]);
    EXPECT_GE(f[i].stars, f[0].stars);
    EXPECT_LT(f[i].median, 255 * 0.25) << "well under half of full scale";
    EXPECT_LT(f[i].saturatedShare, 0.05);
    EXPECT_GT(f[i].median, f[0].median) << "the sky's glow gathers";
  }
  EXPECT_GT(f[2].median, f[1].median);
}
