// The image window's control window on the headless window model: its
// commands and their renders, zoom, the measurement window with its log,
// saving the processed picture, and closing.
#include "image_windows/ImageControlWindow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "image_windows/ImageProcessingPrefs.h"
#include "image_windows/ImageWindow.h"
#include "image_windows/RenderPipeline.h"
#include "pixel/LumaRGB48.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestTIFF.h"
#include "tests/support/UiFixture.h"

using namespace skyloom::ui;
namespace nav = skyloom::nav;

namespace {

// Accepts only a literal of exactly four characters, since the array of five includes the
// terminator, so a signature of another length fails to compile.
constexpr OSType Sig(const char (&s)[5]) { return FOUR_CHAR_CODE(s); }
// Builds the same four-character code at run time for signatures kept as const char* in tables;
// the first character goes to the high byte. Each char passes through UInt8 so bytes above 127
// don't sign-extend. It reads exactly four bytes, so the string must have at least four
// characters.
OSType SigOf(const char* s) {
  return OSType(UInt8(s[0])) << 24 | OSType(UInt8(s[1])) << 16 | OSType(UInt8(s[2])) << 8 | OSType(UInt8(s[3]));
}

// Gives each pixel and channel a fixed 16-bit sample that differs between channels, so colour
// operations change the picture; e.g. x=1, y=1, c=0 gives 523+911 = 1434, and c=2 adds 18000. Sums
// past 65535 wrap through the modulo.
UInt16 Gradient(UInt32 x, UInt32 y, int c) { return UInt16((x * 523 + y * 911 + c * 9000) % 65536); }

// Reads in binary so the "\r" line ends of the log compare byte for byte.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text a command-line tool prints; the check fails when the tool is missing.
std::string Shell(const std::string& command) {
  // Appending 2>&1 merges the tool's error text into the result, so a missing tool's message fails
  // the find() checks instead of matching.
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Only the captured text matters; the command's exit status is ignored.
  pclose(p);
  return out;
}

// Each test gets the real nib, linked strings, fresh config and output folders, and a named
// picture file for the window to refer to. Drawing calls are recorded from SetUp on, so Renders()
// counts them.
class ImageControlWindowTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
    // A failed link stops the test here, inside SetUp.
    ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
    config_ = dir_ + "/config";
    out_ = dir_ + "/out";
    // The folders are private (0700); out_ is where save dialogs are pointed and where LogFiles()
    // looks.
    ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
    // Preferences go to config_ and start forgotten, because closing a window writes its settings
    // and the next test must not inherit them.
    SkyloomSetConfigurationDirectory(config_.c_str());
    SkyloomPreferencesForgetAll();
    const std::string file = dir_ + "/Orion.tif";
    // Only the name matters, since it appears in the log header "File Name: Orion.tif"; the
    // content is a placeholder. FSPathMakeRef needs the file to exist.
    std::ofstream(file) << "x";
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(file.c_str()), &file_, nullptr), noErr);
    SkyloomCGSetRecording(true);
  }
  void TearDown() override {
    // Ends any file fault or allocation failure a test left armed, using the same -1 the tests
    // pass to stop allocation failures.
    SkyloomClearFileFaults();
    SkyloomFailAllocationAfter(-1);
    // Disposes an image window the test left open. This runs before preferences are forgotten, so
    // the settings written on closing are cleared too.
    if (MyImageWindowDataStruct* r = Record()) myDisposeImageWindow(r);
    SkyloomCGSetRecording(false);
    SkyloomPreferencesForgetAll();
    SkyloomSetConfigurationDirectory(nullptr);
    UiTest::TearDown();
  }
  // Builds the three planes the window takes: interleaved RGB at 6 bytes per pixel, LRGB at 8, and
  // luma at 2. For 48x32 (1536 pixels) that is 9216, 12288 and 3072 bytes. Only the RGB plane is
  // filled here; the other two are derived from it.
  MyImageWindowDataStruct* Open(UInt32 w, UInt32 h) {
    const size_t n = size_t(w) * h;
    auto* rgb = static_cast<UInt16*>(myAllocateImagePlane(n * 6));
    auto* lrgb = static_cast<UInt16*>(myAllocateImagePlane(n * 8));
    auto* luma = static_cast<UInt16*>(myAllocateImagePlane(n * 2));
    // The sample index is (y*w+x)*3+c; for x=2, y=1, w=48 that is 150+c.
    for (UInt32 y = 0; y < h; ++y)
      for (UInt32 x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) rgb[(size_t(y) * w + x) * 3 + c] = Gradient(x, y, c);
    myRGB48ToLRGB64AndLuma16(rgb, lrgb, luma, w, h);
    EXPECT_EQ(myMakeImageWindow(file_, luma, rgb, lrgb, w, h, true), noErr);
    // Record() looks windows up by name, so with several image windows open the tests walk
    // Windows() instead.
    return Record();
  }
  static MyImageWindowDataStruct* Record() {
    // The window's reference constant holds its record; null with no image window lets TearDown
    // and the close tests see that disposal happened.
    WindowRef w = FindWindow("ImageWindow");
    return w ? reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(w)) : nullptr;
  }
  static WindowRef Controls() { return FindWindow("ImageControls"); }
  // An id of 1 reaches a field's companion control, whose value is the field's value scaled:
  // "1.000" pairs with 100, "7.00" with 700, and "65535" with 655.
  static ControlRef Ctl(OSType sig, SInt32 id = 0) { return FindControl(Controls(), sig, id); }
  static std::string Text(OSType sig, SInt32 id = 0) { return ControlText(Ctl(sig, id)); }
  static SInt32 Value(OSType sig, SInt32 id = 0) { return GetControl32BitValue(Ctl(sig, id)); }
  // Renders: each ends in one drawing of the picture.
  static long Renders() {
    long n = 0;
    // Counts every image drawing recorded since SetUp, so tests compare differences between two
    // counts.
    for (const SkyloomCGCall& call : SkyloomCGRecordedCalls()) n += call.name == "CGContextDrawImage";
    return n;
  }
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    for (const std::string& line : Lines(Shell("ls '" + out_ + "'")))
      if (line.rfind("Photom-Astrom Log ", 0) == 0) names.push_back(line);
    return names;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  std::string config_, out_;
  FSRef file_{};
};

TEST_F(ImageControlWindowTest, CommandsChangeTheSettingsAndRender) {
  MyImageWindowDataStruct* r = Open(48, 32);
  ASSERT_NE(r, nullptr);
  long renders = Renders();
  // Reports whether exactly the expected number of renders happened since the last check, then
  // moves the baseline; e.g. a count going from 5 to 6 makes rendered(1) true and the baseline 6.
  auto rendered = [&](long expected) {
    const long now = Renders();
    const long made = now - renders;
    renders = now;
    return made == expected;
  };

  // Preview toggles; the first click turns it off, so it starts on.
  ASSERT_EQ(UserClick(Ctl(Sig("PREV"))), noErr);
  EXPECT_EQ(r->mPreview, 0);
  EXPECT_TRUE(rendered(1));
  UserClick(Ctl(Sig("PREV")));
  EXPECT_EQ(r->mPreview, 1);
  EXPECT_TRUE(rendered(1));

  // CRGB and CLUM behave as a pair: choosing one clears the other's value.
  UserClick(Ctl(Sig("CRGB")));
  EXPECT_EQ(r->mLRGBMode, 0);
  EXPECT_EQ(Value(Sig("CRGB")), 1);
  EXPECT_EQ(Value(Sig("CLUM")), 0);
  EXPECT_TRUE(rendered(1));
  UserClick(Ctl(Sig("CLUM")));
  EXPECT_EQ(r->mLRGBMode, 1);
  EXPECT_EQ(Value(Sig("CRGB")), 0);
  EXPECT_EQ(Value(Sig("CLUM")), 1);
  EXPECT_TRUE(rendered(1));

  // Offsets: item 12 is -3; choosing the value already set renders nothing.
  const struct {
    const char* sig;
    // A pointer to member lets one loop check all four offset menus against their own fields.
    SInt32 MyImageWindowDataStruct::*field;
  } kOffsets[] = {{"RDHZ", &MyImageWindowDataStruct::mRedHorzOffset},
                  {"RDVT", &MyImageWindowDataStruct::mRedVertOffset},
                  {"BLHZ", &MyImageWindowDataStruct::mBlueHorzOffset},
                  {"BLVT", &MyImageWindowDataStruct::mBlueVertOffset}};
  r->mPreview = 0;  // the processing render would use up mOffsetsActive
  for (const auto& o : kOffsets) {
    const OSType sig = SigOf(o.sig);
    // Cleared before each choice so the check sees whether this choice set it.
    r->mOffsetsActive = 0;
    // Menu items 12 and 1 give offsets -3 and 8.
    ASSERT_EQ(UserChooseItem(Ctl(sig), 12), noErr) << o.sig;
    EXPECT_EQ(r->*o.field, -3) << o.sig;
    EXPECT_EQ(r->mOffsetsActive, 1) << o.sig;
    EXPECT_TRUE(rendered(1)) << o.sig;
    r->mOffsetsActive = 0;
    // Choosing the item already chosen neither sets the flag nor renders.
    UserChooseItem(Ctl(sig), 12);
    EXPECT_EQ(r->mOffsetsActive, 0) << o.sig;
    EXPECT_TRUE(rendered(0)) << o.sig;
    // Choosing a different item again changes the field and renders.
    UserChooseItem(Ctl(sig), 1);
    EXPECT_EQ(r->*o.field, 8) << o.sig;
    EXPECT_TRUE(rendered(1)) << o.sig;
  }

  // Preview is back on for the rest of the commands.
  r->mPreview = 1;
  UserChooseItem(Ctl(Sig("NOIS")), 4);
  EXPECT_EQ(r->mNoiseReduction, 4u);
  EXPECT_TRUE(rendered(1));

  // Smoothing outside the band changes the seven planes (a lower bound makes
  // the band matter).
  r->mMinSharpenThreshold = 2000;
  // Builds the detail planes by hand so there is a snapshot to compare with after smoothing
  // toggles.
  myBuildDetailLevels(r);
  std::vector<std::vector<UInt16>> before;
  // Copies 48*32 samples of each plane, one per pixel of the opened picture.
  for (UInt16* plane : r->mDetailLevel) before.emplace_back(plane, plane + 48 * 32);
  UserClick(Ctl(Sig("SBCG")));
  EXPECT_EQ(r->mSharpenSmooth, 1);
  EXPECT_TRUE(rendered(1));
  for (int k = 0; k < kImageWindowLevelCount; ++k)
    EXPECT_NE(std::vector<UInt16>(r->mDetailLevel[k], r->mDetailLevel[k] + 48 * 32), before[size_t(k)]) << k;

  // The resets render once, not once per control.
  for (int k = 0; k < kImageWindowLevelCount; ++k) UserSetValue(Ctl(Sig("SHR1") + UInt32(k)), 30 + k);
  // The baseline is taken after the sliders are moved, because each UserSetValue may itself
  // render; Sig("SHR1")+k names consecutive controls, since the last character sits in the low
  // byte (+1 gives "SHR2").
  renders = Renders();
  UserClick(Ctl(Sig("RESH")));
  EXPECT_TRUE(rendered(1));
  for (int k = 0; k < kImageWindowLevelCount; ++k) {
    // The reset puts each slider at 10 and each amount at 1.0.
    EXPECT_EQ(Value(Sig("SHR1") + UInt32(k)), 10) << k;
    EXPECT_FLOAT_EQ(r->mSharpAmount[k], 1.0f) << k;
  }
  EXPECT_EQ(r->mSharpenActive, 0);
  EXPECT_EQ(r->mWindowReady, 1);

  r->mRedBalance = 2.5f;
  r->mBlueBalance = 0.5f;
  // Green is changed through its companion arrows while red and blue are set directly, so the
  // reset is checked against both routes.
  UserClickArrow(Ctl(Sig("SGRN"), 1), true);
  // The arrow click may render, so the baseline is taken after it.
  renders = Renders();
  UserClick(Ctl(Sig("REGN")));
  EXPECT_TRUE(rendered(1));
  for (const char* sig : {"SRED", "SGRN", "SBLU"}) {
    EXPECT_EQ(Text(SigOf(sig)), "1.000") << sig;
    EXPECT_EQ(Value(SigOf(sig), 1), 100) << sig;
  }
  EXPECT_EQ(r->mRedBalance, 1.0f);
  EXPECT_EQ(r->mGreenBalance, 1.0f);
  EXPECT_EQ(r->mBlueBalance, 1.0f);

  r->mMinGreen = 300;
  r->mMaxBlue = 1000;
  UserClick(Ctl(Sig("RELV")));
  EXPECT_TRUE(rendered(1));
  for (const char* sig : {"MIRD", "MIGN", "MIBL"}) {
    EXPECT_EQ(Text(SigOf(sig)), "0") << sig;
    EXPECT_EQ(Value(SigOf(sig), 1), 0) << sig;
  }
  for (const char* sig : {"MXRD", "MXGN", "MXBL"}) {
    EXPECT_EQ(Text(SigOf(sig)), "65535") << sig;
    // 65535 shows as 655 on the companion, i.e. 65535/100 truncated.
    EXPECT_EQ(Value(SigOf(sig), 1), 655) << sig;
  }
  EXPECT_EQ(r->mMinGreen, 0u);
  EXPECT_EQ(r->mMaxBlue, 65535u);

  const long draws = WindowDrawCount(r->mImageWindow);
  // The 16-bit choice only affects saving: it neither renders nor redraws the image window.
  UserClick(Ctl(Sig("M16T")));
  EXPECT_EQ(r->mSave16Bit, 1);
  EXPECT_TRUE(rendered(0));
  EXPECT_EQ(WindowDrawCount(r->mImageWindow), draws);
  UserClick(Ctl(Sig("M16T")));
  EXPECT_EQ(r->mSave16Bit, 0);
}

// Return and Enter typed in a field apply that field (its key filter takes
// them); the window's default button, Save, never hears them.
TEST_F(ImageControlWindowTest, ReturnOrEnterInAFieldAppliesItInsteadOfSaving) {
  MyImageWindowDataStruct* r = Open(40, 30);
  ASSERT_NE(r, nullptr);
  ScriptedUser user;  // nothing to do: a save dialog would be escaped, as an error
  // An unchanged window count shows that no save dialog was left open.
  const size_t windows = Windows().size();
  const long renders = Renders();
  // Return has key code 36. The stored value is 7.0, not the typed 7.5, and the field is rewritten
  // from what was stored.
  ASSERT_EQ(UserType(Ctl(Sig("SATR")), "7.5"), noErr);
  ASSERT_EQ(UserKey(Controls(), '\r', 36), noErr);
  EXPECT_EQ(r->mSaturation, 7.0f);
  EXPECT_EQ(Text(Sig("SATR")), "7.00");
  EXPECT_EQ(Value(Sig("SATR"), 1), 700);
  EXPECT_EQ(Renders(), renders + 1);
  ASSERT_EQ(UserType(Ctl(Sig("CURV")), "2.5"), noErr);
  ASSERT_EQ(UserKey(Controls(), 3, 76), noErr);  // Enter
  EXPECT_EQ(r->mCurve, 2.5f);
  EXPECT_EQ(Windows().size(), windows);
  // The message operand is evaluated only when the check fails, so front() is called only on a
  // non-empty list.
  EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
}

TEST_F(ImageControlWindowTest, TabAndClicksValidateTheFocusedField) {
  MyImageWindowDataStruct* r = Open(40, 30);
  ASSERT_NE(r, nullptr);
  // Sets focus and text directly, with no key events, so nothing is applied until something makes
  // the field lose focus.
  auto typeWithoutReturn = [&](OSType sig, const char* text) {
    ControlRef c = Ctl(sig);
    SetKeyboardFocus(Controls(), c, kControlFocusNextPart);
    CFStringRef s = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    SetControlData(c, 0, kControlEditTextCFStringTag, sizeof s, &s);
    CFRelease(s);
  };
  // The handler itself lets both events go on, so the focus still moves.
  auto send = [&](EventClass cls, EventKind kind) {
    EventRef e = nullptr;
    CreateEvent(nullptr, cls, kind, GetCurrentEventTime(), 0, &e);
    const char tab = '\t';
    SetEventParameter(e, kEventParamKeyMacCharCodes, typeChar, 1, &tab);
    // Calls the handler directly with the record as its data; the Tab character parameter rides on
    // both the key and the mouse event.
    const OSStatus s = myImageControlWindowEventHandler(nullptr, e, r);
    ReleaseEvent(e);
    return s;
  };
  typeWithoutReturn(Sig("SRED"), "2.5");
  const long renders = Renders();
  EXPECT_EQ(send(kEventClassKeyboard, kEventRawKeyDown), eventNotHandledErr);
  EXPECT_FLOAT_EQ(r->mRedBalance, 2.5f);
  // The applied 2.5 moves the companion control to 250 and renders once.
  EXPECT_EQ(Value(Sig("SRED"), 1), 250);
  EXPECT_EQ(Renders(), renders + 1);

  typeWithoutReturn(Sig("MIRD"), "1234");
  EXPECT_EQ(send(kEventClassMouse, kEventMouseDown), eventNotHandledErr);
  EXPECT_EQ(r->mMinRed, 1234u);

  // Through the model: a Tab typed into the field, and a click elsewhere.
  typeWithoutReturn(Sig("SBLU"), "0.75");
  // Tab has key code 48.
  UserKey(Controls(), '\t', 48);
  EXPECT_FLOAT_EQ(r->mBlueBalance, 0.75f);
  typeWithoutReturn(Sig("CURV"), "2.5");
  // A click at (5,5) in the control window lands outside the field and applies it.
  UserMouseInWindow(Controls(), kEventMouseDown, Point{5, 5});
  EXPECT_FLOAT_EQ(r->mCurve, 2.5f);
  // Other keys are left alone.
  typeWithoutReturn(Sig("SATR"), "3");
  UserKey(Controls(), 'a', 0);
  // The typed 3 is not applied, so saturation keeps its earlier 0.0.
  EXPECT_FLOAT_EQ(r->mSaturation, 0.0f);
  // A null event and null record are reported as not handled rather than used.
  EXPECT_EQ(myImageControlWindowEventHandler(nullptr, nullptr, nullptr), eventNotHandledErr);
}

TEST_F(ImageControlWindowTest, ZoomScalesTheScrollAndTheWindow) {
  const struct {
    SInt32 item;
    Float32 zoom;
  } kItems[] = {{10, 1.0f}, {5, 0.5f}, {14, 2.0f}, {1, 0.1f}, {22, 4.0f}};
  // Spot checks of menu item to zoom: item 10 is 1.0, item 14 is 2.0, item 22 is 4.0.
  for (const auto& k : kItems) EXPECT_FLOAT_EQ(myImageWindowZoomOfItem(k.item), k.zoom) << k.item;

  MyImageWindowDataStruct* r = Open(600, 400);
  ASSERT_NE(r, nullptr);
  // The image window is made smaller than the picture and its controls laid out again, so scroll
  // bars and a scroll maximum exist.
  SizeWindow(r->mImageWindow, 300, 200, true);
  myReSizeImageWindowControls(r->mImageWindow);
  r->mScrollH = 100;
  r->mScrollV = 40;
  const long renders = Renders();
  ASSERT_EQ(UserChooseItem(Ctl(Sig("ZOOM")), 14), noErr);
  EXPECT_FLOAT_EQ(r->mZoom, 2.0f);
  // Scroll positions scale with the zoom: 100 and 40 at 1.0 become 200 and 80 at 2.0.
  EXPECT_EQ(r->mScrollH, 200);
  EXPECT_EQ(r->mScrollV, 80);
  EXPECT_EQ(r->mImageRect.top, 0);
  EXPECT_EQ(r->mImageRect.left, 0);
  EXPECT_EQ(r->mImageRect.bottom, 800);
  EXPECT_EQ(r->mImageRect.right, 1200);
  EXPECT_EQ(Renders(), renders + 1);
  // The 600x400 picture becomes 1200x800, so the horizontal maximum is 1200 minus the 300-pixel
  // window, 900; the window keeps its width.
  EXPECT_EQ(GetControl32BitMaximum(r->mHorzScrollBar), 1200 - 300);
  Rect port;
  GetWindowPortBounds(r->mImageWindow, &port);
  EXPECT_EQ(port.right - port.left, 300);

  // Down to 0.25 of it: the window shrinks to the zoomed picture.
  UserChooseItem(Ctl(Sig("ZOOM")), 3);
  // Item 3 gives 0.3, so the picture is 600*0.3 = 180 by 400*0.3 = 120, the scroll returns to 0,
  // and the bars hide since nothing is left to scroll.
  EXPECT_FLOAT_EQ(r->mZoom, 0.3f);
  EXPECT_EQ(r->mScrollH, 0);
  EXPECT_EQ(r->mImageRect.right, 180);
  EXPECT_EQ(r->mImageRect.bottom, 120);
  GetWindowPortBounds(r->mImageWindow, &port);
  EXPECT_EQ(port.right - port.left, 180);
  EXPECT_EQ(port.bottom - port.top, 120);
  EXPECT_FALSE(IsControlVisible(r->mHorzScrollBar));
  EXPECT_FALSE(IsControlVisible(r->mVertScrollBar));
}

TEST_F(ImageControlWindowTest, MeasurementWindowWithItsLog) {
  MyImageWindowDataStruct* r = Open(24, 16);
  ASSERT_NE(r, nullptr);
  WindowRef photometry = FindWindow("PhotometryWindow");
  // The measurement window exists from the start but hidden.
  ASSERT_FALSE(IsWindowVisible(photometry));
  ScriptedUser user;
  // Scripts the save dialog the first showing raises for the log, answering it into out_.
  nav::SaveInto(user, out_);
  const long invalidations = WindowInvalidationCount(r->mImageWindow);
  ASSERT_EQ(UserClick(Ctl(Sig("ASDW"))), noErr);
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_EQ(r->mPhotometryShown, 1);
  EXPECT_EQ(Value(Sig("ASDW")), 1);
  EXPECT_TRUE(IsWindowVisible(photometry));
  EXPECT_GT(WindowInvalidationCount(r->mImageWindow), invalidations);
  ASSERT_NE(r->mMeasurePlane, nullptr);
  EXPECT_EQ(r->mMeasureChannel, 2);
  // The plane copies channel 2 of the four-sample LRGB pixels: pixel i reads sample 4*i+2, e.g.
  // pixel 3 reads sample 14.
  for (size_t i = 0; i < 24 * 16; ++i) ASSERT_EQ(r->mMeasurePlane[i], r->mSourceLRGB64[4 * i + 2]) << i;
  ASSERT_EQ(LogFiles().size(), 1u);
  EXPECT_EQ(r->mLogOpen, 1);
  const std::string log = out_ + "/" + LogFiles()[0];
  // The new log holds one header line ending in "\r".
  EXPECT_EQ(Slurp(log), "File Name: Orion.tif\r");

  // Hidden: the plane goes, the log stays open.
  UserClick(Ctl(Sig("ASDW")));
  EXPECT_EQ(r->mPhotometryShown, 0);
  EXPECT_FALSE(IsWindowVisible(photometry));
  EXPECT_EQ(r->mMeasurePlane, nullptr);
  EXPECT_EQ(r->mLogOpen, 1);
  // Shown again, from another channel: no second log.
  r->mMeasureChannel = 0;
  UserClick(Ctl(Sig("ASDW")));
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_EQ(LogFiles().size(), 1u);
  ASSERT_NE(r->mMeasurePlane, nullptr);
  // From channel 0, pixel 5 reads sample 4*5 = 20.
  EXPECT_EQ(r->mMeasurePlane[5], r->mSourceLRGB64[4 * 5]);
  // Showing again writes no second header.
  EXPECT_EQ(Slurp(log), "File Name: Orion.tif\r");

  // Its close box hides it as the check box does; the window stays for the
  // next showing.
  ASSERT_EQ(UserCloseWindow(photometry), noErr);
  EXPECT_EQ(FindWindow("PhotometryWindow"), photometry);
  EXPECT_FALSE(IsWindowVisible(photometry));
  EXPECT_EQ(r->mPhotometryShown, 0);
  EXPECT_EQ(Value(Sig("ASDW")), 0);
  EXPECT_EQ(r->mMeasurePlane, nullptr);
  UserClick(Ctl(Sig("ASDW")));
  EXPECT_TRUE(IsWindowVisible(photometry));
  EXPECT_EQ(LogFiles().size(), 1u);
}

TEST_F(ImageControlWindowTest, ACancelledLogAsksAgainAndAFailedPlaneAlerts) {
  MyImageWindowDataStruct* r = Open(24, 16);
  ASSERT_NE(r, nullptr);
  WindowRef photometry = FindWindow("PhotometryWindow");
  {
    ScriptedUser user;
    nav::Cancel(user);
    // Cancelling the log's save dialog still shows the window, but opens no log.
    UserClick(Ctl(Sig("ASDW")));
    EXPECT_EQ(user.Pending(), 0u);
  }
  EXPECT_TRUE(IsWindowVisible(photometry));
  EXPECT_EQ(r->mLogOpen, 0);
  EXPECT_EQ(r->mLogFile, nullptr);
  // Hides it again so the next click shows it and asks for the log again.
  UserClick(Ctl(Sig("ASDW")));
  {
    ScriptedUser user;
    nav::SaveInto(user, out_);
    UserClick(Ctl(Sig("ASDW")));
    // Pending() of 0 means every scripted answer was used.
    EXPECT_EQ(user.Pending(), 0u);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_EQ(r->mLogOpen, 1);
  EXPECT_EQ(LogFiles().size(), 1u);
  // Hidden again before the allocation failure is armed.
  UserClick(Ctl(Sig("ASDW")));

  // No memory for the plane: the alert, the window stays hidden.
  const size_t alerts = Alerts().size();
  // Allocation 0 from now on fails, which is the measurement plane.
  SkyloomFailAllocationAfter(0);
  {
    ScriptedUser user;
    user.AnswerAlert();
    UserClick(Ctl(Sig("ASDW")));
  }
  ASSERT_EQ(Alerts().size(), alerts + 1);
  EXPECT_EQ(Alerts().back().title, "System Error");
  EXPECT_EQ(Alerts().back().message, "There is not enough memory for this operation.");
  EXPECT_EQ(r->mPhotometryShown, 0);
  EXPECT_EQ(Value(Sig("ASDW")), 0);
  EXPECT_FALSE(IsWindowVisible(photometry));
  EXPECT_EQ(r->mMeasurePlane, nullptr);
}

// Two image windows whose logs open in the same second are offered two
// names, and neither can replace the log the other is writing.
TEST_F(ImageControlWindowTest, TwoWindowsKeepTwoLogs) {
  TestClock clock;  // both logs open at 04:05:06
  ASSERT_NE(Open(24, 16), nullptr);
  ASSERT_NE(Open(20, 12), nullptr);
  std::vector<MyImageWindowDataStruct*> records;
  for (WindowRef w : Windows())
    if (WindowName(w) == "ImageWindow") records.push_back(reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(w)));
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> offered;
  for (MyImageWindowDataStruct* r : records) {
    ScriptedUser user;
    // Queued before SaveInto, so it reads the name the dialog offers before the scripted answer is
    // given.
    user.Do([&] { offered.push_back(ControlText(FindControl(ModalWindow(), kSkyloomNavNameSignature, 0))); });
    nav::SaveInto(user, out_);
    ASSERT_EQ(UserClick(FindControl(r->mControlWindow, Sig("ASDW"), 0)), noErr);
    EXPECT_TRUE(user.Errors().empty());
    EXPECT_EQ(r->mLogOpen, 1);
  }
  // Both logs open in the same second; the second name differs only by the -2 suffix.
  EXPECT_EQ(offered, (std::vector<std::string>{"Photom-Astrom Log 20260307_040506.txt",
                                               "Photom-Astrom Log 20260307_040506-2.txt"}));
  EXPECT_EQ(LogFiles().size(), 2u);
  for (MyImageWindowDataStruct* r : records) {
    // Rows are written through each record's own file and flushed so Slurp sees them.
    fputs("row\r", r->mLogFile);
    fflush(r->mLogFile);
  }
  const std::string first = out_ + "/" + offered[0];
  EXPECT_EQ(Slurp(first), "File Name: Orion.tif\rrow\r");

  // The first window's log closes with its window; the second stops showing
  // and asks for a log in a third window under the first one's name while the
  // second is still writing under its own.
  UserClick(FindControl(records[1]->mControlWindow, Sig("ASDW"), 0));
  ASSERT_NE(Open(16, 16), nullptr);
  MyImageWindowDataStruct* third = nullptr;
  // The third window is the image window whose record is neither of the first two.
  for (WindowRef w : Windows())
    if (WindowName(w) == "ImageWindow" && GetWRefCon(w) != SRefCon(records[0]) && GetWRefCon(w) != SRefCon(records[1]))
      third = reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(w));
  ASSERT_NE(third, nullptr);
  {
    ScriptedUser user;
    // Answers button 1 to the replace question, then dismisses the refusal alert that follows.
    nav::SaveAs(user, out_, offered[1]).AnswerAlert(1);  // replace
    user.AnswerAlert();
    UserClick(FindControl(third->mControlWindow, Sig("ASDW"), 0));
    EXPECT_TRUE(user.Errors().empty());
    EXPECT_EQ(user.Pending(), 0u);
  }
  // The third window is left without a log.
  EXPECT_EQ(third->mLogOpen, 0);
  ASSERT_FALSE(Alerts().empty());
  EXPECT_EQ(Alerts().back().message,
            "\"" + offered[1] + "\" is the log another window is writing. Choose another name.");
  fputs("more\r", records[1]->mLogFile);
  fflush(records[1]->mLogFile);
  EXPECT_EQ(Slurp(out_ + "/" + offered[1]), "File Name: Orion.tif\rrow\rmore\r");

  // A log whose window has closed is an ordinary file again.
  myDisposeImageWindow(records[0]);
  {
    ScriptedUser user;
    nav::SaveAs(user, out_, offered[0]).AnswerAlert(1);
    // The third window is still showing after the refused log, so the first click hides it and the
    // second asks again.
    UserClick(FindControl(third->mControlWindow, Sig("ASDW"), 0));  // off
    UserClick(FindControl(third->mControlWindow, Sig("ASDW"), 0));  // on: asks again
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_EQ(third->mLogOpen, 1);
  // Replacing the first window's old log leaves only the new header.
  EXPECT_EQ(Slurp(first), "File Name: Orion.tif\r");
  // Disposed here, since TearDown finds only one image window by name.
  myDisposeImageWindow(records[1]);
  myDisposeImageWindow(third);
}

class SaveTest : public ImageControlWindowTest {
 protected:
  // OK with the name typed into the save dialog.
  void Save(const std::string& folder, const std::string& name) {
    ScriptedUser user;
    nav::SaveAs(user, folder, name);
    if (expectAlert_) user.AnswerAlert();
    ASSERT_EQ(UserClick(Ctl(kHICommandOK)), noErr);
    EXPECT_TRUE(user.Errors().empty());
    EXPECT_EQ(user.Pending(), 0u);
  }
  bool expectAlert_ = false;
};

TEST_F(SaveTest, WritesTheRenderAsA48BitTIFFAndCloses) {
  MyImageWindowDataStruct* r = Open(40, 30);
  ASSERT_NE(r, nullptr);
  // RGB mode and a red balance of 1.3 make the render differ from the source, so the saved file
  // proves it holds the render.
  UserClick(Ctl(Sig("CRGB")));
  r->mRedBalance = 1.3f;
  myRenderRGB48ToWindow(r);
  const std::vector<UInt16> render(r->mRenderRGB48, r->mRenderRGB48 + 40 * 30 * 3);
  ASSERT_NE(render, std::vector<UInt16>(r->mSourceRGB48, r->mSourceRGB48 + 40 * 30 * 3));
  UserChooseItem(Ctl(Sig("NOIS")), 3);
  // The noise change re-renders; this later render is what must be written.
  const std::vector<UInt16> shown(r->mRenderRGB48, r->mRenderRGB48 + 40 * 30 * 3);
  Save(out_, "result.tif");
  EXPECT_EQ(Record(), nullptr);
  EXPECT_EQ(Controls(), nullptr);
  // Saving closes the image, control and measurement windows.
  EXPECT_EQ(FindWindow("PhotometryWindow"), nullptr);
  const std::string path = out_ + "/result.tif";
  uint32_t w = 0, h = 0;
  uint16_t spp = 0, bits = 0;
  // ReadTIFF16 returns the samples, compared with what was shown.
  EXPECT_EQ(skyloom::test::ReadTIFF16(path, &w, &h, &spp, nullptr, &bits), shown);
  EXPECT_EQ(w, 40u);
  EXPECT_EQ(h, 30u);
  EXPECT_EQ(spp, 3);
  EXPECT_EQ(bits, 16);
  const std::string info = Shell("tiffinfo '" + path + "'");
  EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
  EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
  // ls -A lists hidden files too, so no temporary file may remain.
  EXPECT_EQ(Shell("ls -A '" + out_ + "'"), "result.tif\n");  // nothing left beside it
  // The settings were written as the window closed.
  MyImageWindowDataStruct stored{};
  // Defaults first, then the stored preferences read over them.
  mySetImageWindowDefaultSettings(&stored);
  myReadWriteImageProcessingPrefs(&stored, 1);
  EXPECT_EQ(stored.mNoiseReduction, 3u);
  EXPECT_EQ(stored.mLRGBMode, 0);
}

TEST_F(SaveTest, SixteenBitGreyAndPreviewOff) {
  const struct {
    bool grey, preview;
  } kCases[] = {{true, true}, {false, false}, {true, false}};
  for (const auto& c : kCases) {
    MyImageWindowDataStruct* r = Open(36, 20);
    ASSERT_NE(r, nullptr);
    r->mRedBalance = 1.4f;
    r->mSaturation = 0.5f;
    // The settings of the window closed before carry over.
    if (bool(r->mSave16Bit) != c.grey) UserClick(Ctl(Sig("M16T")));
    if (bool(r->mPreview) != c.preview) UserClick(Ctl(Sig("PREV")));
    myRenderRGB48ToWindow(r);
    const size_t n = 36 * 20;
    std::vector<UInt16> rgb(r->mRenderRGB48, r->mRenderRGB48 + n * 3);
    // With preview off the render is the untouched source.
    if (!c.preview) {
      EXPECT_EQ(rgb, std::vector<UInt16>(r->mSourceRGB48, r->mSourceRGB48 + n * 3));
    }
    std::vector<UInt16> expected = rgb;
    if (c.grey) {
      expected.assign(n, 0);
      // In grey mode the file holds the luma of the rendered RGB, one sample per pixel.
      myRGB48PtrtoLumaPtr(rgb.data(), expected.data(), 36, 20);
    }
    // to_string(bool) gives "1" or "0", e.g. "shot10.tif" for grey with preview off.
    const std::string name = "shot" + std::to_string(c.grey) + std::to_string(c.preview) + ".tif";
    Save(out_, name);
    EXPECT_EQ(Record(), nullptr);
    uint16_t spp = 0;
    EXPECT_EQ(skyloom::test::ReadTIFF16(out_ + "/" + name, nullptr, nullptr, &spp), expected) << name;
    EXPECT_EQ(spp, c.grey ? 1 : 3) << name;
    if (c.grey) {
      const std::string info = Shell("tiffinfo '" + out_ + "/" + name + "'");
      EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
      // The grey file is stored with black as the minimum value.
      EXPECT_NE(info.find("min-is-black"), std::string::npos) << info;
    }
    SkyloomPreferencesForgetAll();
  }
}

// Levels typed field after field and left with the mouse are each applied
// as the next click lands, and Save... writes what they give: the same
// picture that Tab from field to field gives.
TEST_F(SaveTest, FieldsLeftWithTheMouseAreAppliedBeforeTheSave) {
  const OSType kMaxima[] = {Sig("MXRD"), Sig("MXGN"), Sig("MXBL")};
  // By Tab: the picture these levels give.
  MyImageWindowDataStruct* r = Open(40, 30);
  ASSERT_NE(r, nullptr);
  const std::vector<UInt16> untouched(r->mRenderRGB48, r->mRenderRGB48 + 40 * 30 * 3);
  // Each "\t" applies its field at once, giving the reference picture for these levels.
  for (OSType field : kMaxima) ASSERT_EQ(UserType(Ctl(field), "10000\t"), noErr);
  ASSERT_EQ(r->mMaxBlue, 10000u);
  const std::vector<UInt16> levelled(r->mRenderRGB48, r->mRenderRGB48 + 40 * 30 * 3);
  ASSERT_NE(levelled, untouched);
  // The levels are reset before the mouse route repeats them.
  UserClick(Ctl(Sig("RELV")));
  ASSERT_EQ(r->mMaxRed, 65535u);

  // By the mouse: each field is applied when the user clicks into the next.
  const long renders = Renders();
  ASSERT_EQ(UserType(Ctl(kMaxima[0]), "10000"), noErr);
  // The field still holds focus, so nothing is applied yet.
  EXPECT_EQ(r->mMaxRed, 65535u);  // still being typed
  ASSERT_EQ(UserType(Ctl(kMaxima[1]), "10000"), noErr);
  // Typing into the next field applies the previous one, moves its companion to 100, and renders
  // once.
  EXPECT_EQ(r->mMaxRed, 10000u);
  EXPECT_EQ(Value(kMaxima[0], 1), 100);
  EXPECT_EQ(Renders(), renders + 1);
  ASSERT_EQ(UserType(Ctl(kMaxima[2]), "10000"), noErr);
  EXPECT_EQ(r->mMaxGreen, 10000u);
  EXPECT_EQ(r->mMaxBlue, 65535u);
  // The click on Save... applies the last field before the picture is written.
  Save(out_, "levels.tif");
  EXPECT_EQ(Record(), nullptr);
  // The saved file matches the picture the Tab route gave.
  EXPECT_EQ(skyloom::test::ReadTIFF16(out_ + "/levels.tif", nullptr, nullptr, nullptr), levelled);
}

TEST_F(SaveTest, CancelAndFailuresKeepTheWindowAndTheFile) {
  MyImageWindowDataStruct* r = Open(30, 20);
  ASSERT_NE(r, nullptr);
  {
    ScriptedUser user;
    nav::Cancel(user);
    UserClick(Ctl(kHICommandOK));
  }
  // Cancelling the save dialog keeps the window and shows no alert.
  EXPECT_EQ(Record(), r);
  EXPECT_TRUE(Alerts().empty());

  // Saving over a file whose replacement can't be written leaves the file as
  // it was and says so.
  const std::string original = out_ + "/keep.tif";
  std::ofstream(original) << "the original picture";
  const struct {
    const char* what;
    bool grey;
    bool refuseCreate;
    UInt32 failPlane;
  } kFailures[] = {{"folder refuses files", false, true, 0},
                   {"no memory for the grey plane", true, false, 1}};
  for (const auto& f : kFailures) {
    // The grey case needs 16-bit grey mode so the grey plane is allocated.
    if (f.grey != bool(r->mSave16Bit)) UserClick(Ctl(Sig("M16T")));
    SkyloomFileFaults faults;
    if (f.refuseCreate) faults.refuseCreateStatus = permErr;
    SkyloomSetFileFaults(faults);
    SkyloomFailAllocationAfter(long(f.failPlane) - 1);
    const size_t alerts = Alerts().size();
    expectAlert_ = true;
    {
      ScriptedUser user;
      nav::SaveAs(user, out_, "keep.tif").AnswerAlert(1);  // replace
      user.AnswerAlert();
      UserClick(Ctl(kHICommandOK));
      EXPECT_TRUE(user.Errors().empty()) << f.what;
    }
    SkyloomClearFileFaults();
    SkyloomFailAllocationAfter(-1);
    ASSERT_EQ(Record(), r) << f.what;
    // Two alerts: the replace question, then the failure naming the file's full path and the
    // reason.
    ASSERT_EQ(Alerts().size(), alerts + 2) << f.what;  // the replace question, then the failure
    // The file by its whole path, and why.
    const std::string text = "\xE2\x80\x9C" + out_ + "/keep.tif\xE2\x80\x9D could not be written: " +
                             (f.refuseCreate ? "permission was refused" : "not enough memory") + ".";
    EXPECT_EQ(Alerts().back().message, text) << f.what;
    EXPECT_EQ(Slurp(original), "the original picture") << f.what;
    // Neither the original nor any partial file is disturbed.
    EXPECT_EQ(Shell("ls -A '" + out_ + "'"), "keep.tif\n") << f.what;
  }
  // The folder that refused the file takes it now, over the original.
  expectAlert_ = false;
  {
    ScriptedUser user;
    nav::SaveAs(user, out_, "keep.tif").AnswerAlert(1);
    UserClick(Ctl(kHICommandOK));
  }
  EXPECT_EQ(Record(), nullptr);
  uint16_t spp = 0;
  // The last case left grey mode on, so the file has one sample per pixel, 30*20 in all.
  EXPECT_EQ(skyloom::test::ReadTIFF16(original, nullptr, nullptr, &spp).size(), 30u * 20u);
  EXPECT_EQ(spp, 1);
}

TEST_F(ImageControlWindowTest, CloseCommandsAndCloseBoxesDisposeOnce) {
  const struct {
    const char* how;
    std::function<void()> close;
  } kWays[] = {
      {"clos", [] { UserSendCommand(Controls(), kHICommandClose); }},
      {"not!", [] { UserClick(Ctl(kHICommandCancel)); }},
      {"control window's close", [] { UserCloseWindow(Controls()); }},
      {"image window's close box", [] { UserCloseWindow(FindWindow("ImageWindow")); }},
  };
  // Each way opens a fresh window, changes noise reduction, closes it, and checks that every
  // window is gone and the setting was stored.
  for (const auto& way : kWays) {
    MyImageWindowDataStruct* r = Open(20, 10);
    ASSERT_NE(r, nullptr) << way.how;
    UserChooseItem(Ctl(Sig("NOIS")), 7);
    way.close();
    EXPECT_TRUE(Windows().empty()) << way.how << DescribeModel();
    MyImageWindowDataStruct stored{};
    mySetImageWindowDefaultSettings(&stored);
    myReadWriteImageProcessingPrefs(&stored, 1);
    EXPECT_EQ(stored.mNoiseReduction, 7u) << way.how;
    // Forgets the stored setting so the next way is checked from defaults.
    SkyloomPreferencesForgetAll();
  }
}

}  // namespace
