// 'PRBI' from the user's choices to the TIFF files in the output folder: the
// files and the folder are answered by a scripted user, the worker runs on its
// own thread and the test pumps the main run loop until the job has finished.
#include "image_windows/BatchProcessing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image_windows/ImageWindow.h"
#include "image_windows/LRGBImport.h"
#include "image_windows/RenderPipeline.h"
#include "media/RGB48Files.h"
#include "pixel/LumaRGB48.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "tests/image_windows/BatchFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTIFF.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/UiFixture.h"

using namespace skyloom::ui;
namespace nav = skyloom::nav;
namespace fs = std::filesystem;

namespace {

using skyloom::test::Picture;
using skyloom::test::RandomPicture;
using skyloom::test::RefOf;

// The command carried by the menu item made in SetUp; Run disables it as the menu would, and every
// test expects it enabled again once the job has ended, whether it finished, failed, was refused
// or was stopped.
constexpr MenuCommand kPRBI = FOUR_CHAR_CODE("PRBI");
// Store writes every setting under this domain, so the values StoreSettings puts here are the ones
// ExpectedRender repeats by hand.
const char kDomainName[] = "com.brindlemoor.SKYLOOM_App.ImageProcessingPref";

// What the worker must make of a picture: the render of a record with the same
// settings, built step by step here.
std::vector<UInt16> ExpectedRender(const Picture& p, float curve, UInt32 minRed, UInt32 maxRed) {
  // Starts from a zeroed record so any field the steps below leave alone is zero; the tag is set
  // before the defaults are applied.
  MyImageWindowDataStruct r{};
  r.mRecordTag = kImageWindowRecordTag;
  mySetImageWindowDefaultSettings(&r);
  r.mGreenOffsetsLocked = 1;
  for (Float32& a : r.mSharpAmount) a = 1.0f;  // slider position 10
  // These three mirror LOGCURVE, MINRED and MAXRED; the tests pass 1.5, 1000 and 60000, as
  // StoreSettings stores them.
  r.mCurve = curve;
  r.mMinRed = minRed;
  r.mMaxRed = maxRed;
  r.mWidth = p.width;
  r.mHeight = p.height;
  // Three 16-bit samples per pixel, so a 37-pixel-wide picture has 222-byte rows.
  r.mRowBytes = p.width * 6;
  // Widened to size_t before multiplying so width times height cannot wrap in 32 bits.
  const size_t pixels = size_t(p.width) * p.height;
  // Sizes follow bytes per pixel: 6 for RGB48, 2 for the luma plane, 8 for LRGB64; the 5 x 7
  // picture gets 210, 70 and 280 bytes.
  r.mSourceRGB48 = static_cast<UInt16*>(myAllocateImagePlane(pixels * 6));
  r.mSourceLuma16 = static_cast<UInt16*>(myAllocateImagePlane(pixels * 2));
  r.mSourceLRGB64 = static_cast<UInt16*>(myAllocateImagePlane(pixels * 8));
  // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions that return
  // void.
  EXPECT_EQ(myAllocateImageWindowPlanes(&r), noErr);
  // The input samples go in before the luma and LRGB planes are derived from mSourceRGB48 on the
  // next line.
  memcpy(r.mSourceRGB48, p.rgb.data(), pixels * 6);
  myRGB48ToLRGB64AndLuma16(r.mSourceRGB48, r.mSourceLRGB64, r.mSourceLuma16, p.width, p.height);
  myBuildBlurCascade(&r);
  myBuildDetailLevels(&r);
  // Marked ready only after every plane has been built, just before the render.
  r.mWindowReady = 1;
  myRenderSettingsToRGB48(&r);  // every gain 1.0: no sharpening sum
  // Copied out before the record's buffers are released below: pixels * 3 samples, 105 for a 5 x 7
  // picture.
  std::vector<UInt16> out(r.mRenderRGB48, r.mRenderRGB48 + pixels * 3);
  mydumpAllocatedBuffers(&r);
  return out;
}

// The hook's view of the running job, for the test thread.
std::atomic<int> gFileStarted{-1};
// Progress of the batch window as each of the first eight files starts; -1, set in SetUp, means
// the hook never saw that index or the job had no window.
std::atomic<SInt32> gProgressAt[8];
// Set by a test to make the worker wait at the start of file 0 until gReleaseFirstFile is set or
// 20 seconds pass.
std::atomic<bool> gHoldFirstFile{false};
std::atomic<bool> gReleaseFirstFile{false};
// Milliseconds the hook sleeps at the starter-woke point; zero means no pause.
std::atomic<int> gStarterPauseMs{0};

// The starter-woke point only pauses; every other call records progress, then the file index, and
// may block on file 0.
void Hook(int point, UInt32 index, const MyBatchProcessDataStruct* job) {
  if (point == kBatchPointStarterWoke) {
    if (int ms = gStarterPauseMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  // Progress is stored before gFileStarted, so once the test sees index n, gProgressAt[n] has been
  // written; indexes past 7 and windowless jobs are skipped.
  if (index < 8 && job->mBatchWindow != nullptr) gProgressAt[index] = job->mBatchWindow->mProgress.load();
  gFileStarted = int(index);
  if (index == 0 && gHoldFirstFile.load()) {
    // The 20-second limit keeps a test that never releases the worker from hanging it for good.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gReleaseFirstFile.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Points preferences at a config folder of this test alone, installs a menu holding 'PRBI' so its
// enabled state can be checked, resets the hook's globals and installs Hook; TearDown undoes these
// after the job has finished.
class BatchProcessing : public skyloom::test::BatchFolderTest {
 protected:
  void SetUp() override {
    BatchFolderTest::SetUp();
    // Stops here rather than building on a fixture the base could not set up.
    if (HasFatalFailure()) return;
    fs::create_directory(root_ + "/config");
    SkyloomSetConfigurationDirectory((root_ + "/config").c_str());
    // Drops anything cached by an earlier test so only this test's stored values are read.
    SkyloomPreferencesForgetAll();
    domain_ = CFStringCreateWithCString(nullptr, kDomainName, kCFStringEncodingUTF8);
    MenuRef menu = nullptr;
    ASSERT_EQ(CreateNewMenu(200, 0, &menu), noErr);
    ASSERT_EQ(AppendMenuItemTextWithCFString(menu, CFSTR("Process Pictures"), 0, kPRBI, nullptr), noErr);
    InsertMenu(menu, 0);
    ReleaseMenu(menu);  // the menu bar keeps it
    // These globals outlive each fixture, so every test starts them afresh.
    gFileStarted = -1;
    for (auto& p : gProgressAt) p = -1;
    gHoldFirstFile = false;
    gReleaseFirstFile = false;
    gStarterPauseMs = 0;
    // Installed last, once everything it writes has been reset.
    mySetBatchTestHook(Hook);
  }
  void TearDown() override {
    // Waits first so no worker is still calling Hook or reading preferences while they are taken
    // away below.
    WaitUntilFinished();
    mySetBatchTestHook(nullptr);
    // Clears any injected thread failure so it cannot carry into the next test.
    mySetBatchThreadFailure(0);
    CFRelease(domain_);
    SkyloomPreferencesForgetAll();
    SkyloomSetConfigurationDirectory(nullptr);
    BatchFolderTest::TearDown();
  }
  // The key and value strings are made and released here; the caller owns nothing afterwards.
  void Store(const char* key, const char* text) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    CFPreferencesSetAppValue(k, v, domain_);
    CFRelease(k);
    CFRelease(v);
  }
  // Sliders at 10, curve 1.5, red levels 1000 .. 60000.
  void StoreSettings(bool save16) {
    Store("VERS", "50397200.000000");
    // All seven slider keys at 10, the value ExpectedRender models as gain 1.0 in every entry of
    // mSharpAmount.
    for (const char* k : {"SHARP1", "SHARP2", "SHARP3", "SHARP4", "SHARP5", "SHARP6", "SHARP7"}) Store(k, "10");
    Store("LOGCURVE", "1.5");
    Store("MINRED", "1000");
    Store("MAXRED", "60000");
    // Only Save16BitWritesTheGreyOfTheRender passes true; the other tests expect three-sample
    // output.
    Store("SAVE16Bit", save16 ? "1" : "0");
  }
  // Runs 'PRBI' with the user choosing the files and the folder.
  // An alert, when one is expected, is answered after the two choices.
  OSErr Run(const std::vector<std::string>& files, const std::string& folder, ScriptedUser& user,
            bool answerAlert = false) {
    // Scripted answers are queued in the order the command asks: the files, then the output
    // folder, then any alert.
    nav::Choose(user, files);
    nav::Choose(user, {folder});
    if (answerAlert) user.AnswerAlert();
    DisableMenuCommand(nullptr, kPRBI);  // as the menu shows it while the command runs
    // Returns once the job has been started or refused; tests then call WaitUntilFinished to see
    // what the worker did.
    return myProcessMultipleImages();
  }
  // Made in SetUp, released in TearDown.
  CFStringRef domain_ = nullptr;
};

TEST_F(BatchProcessing, RendersEachPictureInNameOrderUnderItsOwnName) {
  StoreSettings(false);
  // Distinct sizes and seeds, so an output written under another picture's name fails the size and
  // sample checks.
  const Picture pics[3] = {RandomPicture(37, 23, 1), RandomPicture(16, 9, 2), RandomPicture(5, 7, 3)};
  // Chosen out of order; "moon.jpg" holds TIFF data.
  const std::vector<std::string> names = {"c.tif", "a.tif", "moon.jpg"};
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) files.push_back(WriteInput(names[i], pics[i]));
  ScriptedUser user;
  ASSERT_EQ(Run(files, out_, user), noErr);
  WaitUntilFinished();
  EXPECT_TRUE(user.Errors().empty());
  // Sorted by name the files run a, c, moon.jpg; at each file's start the window already counts
  // it, and (index + 1) * 100 / 3 in integers gives 33, 66 and 100.
  EXPECT_EQ(gProgressAt[0], 33);
  EXPECT_EQ(gProgressAt[1], 66);
  EXPECT_EQ(gProgressAt[2], 100);
  EXPECT_EQ(FindWindow("BatchProcessing"), nullptr);
  EXPECT_TRUE(CommandEnabled(kPRBI));
  EXPECT_TRUE(Alerts().empty());

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bits = 0;
    const auto got = skyloom::test::ReadTIFF16(out_ + "/" + names[i], &w, &h, &spp, nullptr, &bits);
    EXPECT_EQ(w, pics[i].width);
    EXPECT_EQ(h, pics[i].height);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(got, ExpectedRender(pics[i], 1.5f, 1000, 60000));
  }
  // moon.jpg keeps its name yet must hold 16-bit, three-sample TIFF data, checked here by tiffinfo
  // as well as by ReadTIFF16.
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  const std::string info = skyloom::test::Run("tiffinfo '" + out_ + "/moon.jpg'");
  EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
  EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
}

// The worker keeps its planes from one picture to the next of the same size:
// what a picture leaves in them never shows in the next one's output.
TEST_F(BatchProcessing, PlanesKeptBetweenPicturesLeaveNoTrace) {
  StoreSettings(false);
  // b follows a picture of its own size, c changes the size and d follows one of another size, so
  // both kept and replaced planes are exercised.
  const Picture pics[4] = {RandomPicture(16, 9, 21), RandomPicture(16, 9, 22), RandomPicture(5, 7, 23),
                           RandomPicture(16, 9, 24)};
  const char* names[4] = {"a.tif", "b.tif", "c.tif", "d.tif"};
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(WriteInput(names[i], pics[i]));
  ScriptedUser user;
  ASSERT_EQ(Run(files, out_, user), noErr);
  WaitUntilFinished();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    // Each output must equal a render from freshly made planes, so anything left by the picture
    // before would show as a mismatch.
    EXPECT_EQ(skyloom::test::ReadTIFF16(out_ + "/" + names[i], nullptr, nullptr, nullptr, nullptr, nullptr),
              ExpectedRender(pics[i], 1.5f, 1000, 60000));
  }
}

// What a batch writes is what the image window shows for the same picture at
// the same saved settings: the picture opened through the import command, its
// render taken, then the batch run over the same file.
TEST_F(BatchProcessing, EachOutputEqualsTheWindowsRenderAtTheSameSettings) {
  const Picture p = RandomPicture(40, 30, 31);
  const std::string input = WriteInput("m42.tif", p);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
  } cases[] = {
      {"nothing saved", {}},
      {"sliders at 10", {{"VERS", "50397200.000000"}, {"SHARP1", "10"}, {"SHARP4", "10"}}},
      {"one slider at 30", {{"VERS", "50397200.000000"}, {"SHARP2", "30"}, {"LOGCURVE", "1.2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty config folder and cache, and synchronizes so the stored
    // values are written before the import or the batch reads them.
    SkyloomPreferencesForgetAll();
    fs::remove_all(root_ + "/config");
    fs::create_directory(root_ + "/config");
    for (const auto& [key, text] : c.settings) Store(key, text);
    ASSERT_TRUE(CFPreferencesAppSynchronize(domain_));

    std::vector<UInt16> shown;
    {
      ScriptedUser user;
      nav::Choose(user, {input});
      ASSERT_EQ(myImportLRGBLayers(0), noErr);
      WindowRef w = FindWindow("ImageWindow");
      ASSERT_NE(w, nullptr);
      auto* r = reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(w));
      shown.assign(r->mRenderRGB48, r->mRenderRGB48 + size_t(p.width) * p.height * 3);
      // Closing writes the settings back as they were read.
      EXPECT_EQ(myDisposeImageWindow(r), noErr);
    }
    // Removes the earlier case's output so the batch writes this case's render rather than meeting
    // an existing file.
    fs::remove(out_ + "/m42.tif");
    ScriptedUser user;
    ASSERT_EQ(Run({input}, out_, user), noErr);
    WaitUntilFinished();
    const std::vector<UInt16> written =
        skyloom::test::ReadTIFF16(out_ + "/m42.tif", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(written.size(), shown.size());
    // most compares the batch with the window's render, fromInput with the raw input samples.
    int most = 0, fromInput = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      most = std::max(most, std::abs(int(written[i]) - int(shown[i])));
      fromInput = std::max(fromInput, std::abs(int(written[i]) - int(p.rgb[i])));
    }
    EXPECT_EQ(most, 0) << "largest difference from the window's render";
    // Only "nothing saved" has fewer than three settings, so only that case is held to within 2 of
    // the input.
    if (c.settings.size() < 3) {
      EXPECT_LE(fromInput, 2) << "at gains 1.0 the picture is not sharpened";
    }
  }
}

TEST_F(BatchProcessing, Save16BitWritesTheGreyOfTheRender) {
  StoreSettings(true);
  const Picture p = RandomPicture(12, 10, 4);
  ScriptedUser user;
  ASSERT_EQ(Run({WriteInput("grey.tif", p)}, out_, user), noErr);
  WaitUntilFinished();
  const std::vector<UInt16> rgb = ExpectedRender(p, 1.5f, 1000, 60000);
  std::vector<UInt16> grey(size_t(p.width) * p.height);
  // One sample per pixel from the expected RGB render: 12 x 10 gives 120 values.
  myRGB48PtrtoLumaPtr(rgb.data(), grey.data(), p.width, p.height);
  uint16_t spp = 0, bits = 0;
  EXPECT_EQ(skyloom::test::ReadTIFF16(out_ + "/grey.tif", nullptr, nullptr, &spp, nullptr, &bits), grey);
  EXPECT_EQ(spp, 1);
  EXPECT_EQ(bits, 16);
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  const std::string info = skyloom::test::Run("tiffinfo '" + out_ + "/grey.tif'");
  EXPECT_NE(info.find("Samples/Pixel: 1"), std::string::npos) << info;
}

TEST_F(BatchProcessing, ACorruptFileEndsTheBatchWithoutAMessage) {
  StoreSettings(false);
  const std::string a = WriteInput("a.tif", RandomPicture(8, 8, 5));
  const std::string b = in_ + "/b.tif";
  // Bytes that cannot be read as a picture.
  skyloom::test::WriteFile(b, {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3});
  const std::string c = WriteInput("c.tif", RandomPicture(8, 8, 6));
  ScriptedUser user;
  // Chosen as c, b, a; in name order a is written, b fails and ends the batch, so c is never
  // reached.
  ASSERT_EQ(Run({c, b, a}, out_, user), noErr);
  WaitUntilFinished();
  EXPECT_TRUE(fs::exists(out_ + "/a.tif"));
  EXPECT_FALSE(fs::exists(out_ + "/b.tif"));
  EXPECT_FALSE(fs::exists(out_ + "/c.tif"));
  EXPECT_TRUE(Alerts().empty());
  EXPECT_EQ(FindWindow("BatchProcessing"), nullptr);
  EXPECT_TRUE(CommandEnabled(kPRBI));
}

TEST_F(BatchProcessing, AStopDuringTheFirstFileLeavesTheRestUnwritten) {
  StoreSettings(false);
  const std::string a = WriteInput("a.tif", RandomPicture(8, 8, 7));
  const std::string b = WriteInput("b.tif", RandomPicture(8, 8, 8));
  gHoldFirstFile = true;
  ScriptedUser user;
  ASSERT_EQ(Run({a, b}, out_, user), noErr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gFileStarted.load() != 0 && std::chrono::steady_clock::now() < until) RunCurrentEventLoop(0.001);
  ASSERT_EQ(gFileStarted.load(), 0);

  // One batch at a time: a second start asks nothing and does nothing.
  EXPECT_EQ(myProcessMultipleImages(), noErr);
  EXPECT_EQ(SkyloomNavLiveDialogCount(), 0);

  WindowRef w = FindWindow("BatchProcessing");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(UserClick(FindControl(w, FOUR_CHAR_CODE("clos"), 0)), noErr);
  EXPECT_EQ(FindWindow("BatchProcessing"), w) << "the close waits for the job";
  gReleaseFirstFile = true;
  WaitUntilFinished();
  // Once released, a is finished, but the close keeps b from starting.
  EXPECT_TRUE(fs::exists(out_ + "/a.tif"));
  EXPECT_FALSE(fs::exists(out_ + "/b.tif"));
  EXPECT_EQ(FindWindow("BatchProcessing"), nullptr);
  EXPECT_TRUE(CommandEnabled(kPRBI));
}

TEST_F(BatchProcessing, NeverWritesOverAnInput) {
  StoreSettings(false);
  const std::string a = WriteInput("a.tif", RandomPicture(8, 8, 9));
  const std::string b = WriteInput("b.tif", RandomPicture(8, 8, 10));
  const auto before = std::make_pair(skyloom::test::ReadFile(a), skyloom::test::ReadFile(b));
  ScriptedUser user;
  // The output folder is the input folder, so a.tif's output would replace a.tif itself.
  ASSERT_EQ(Run({a, b}, in_, user), noErr);
  WaitUntilFinished();
  EXPECT_EQ(skyloom::test::ReadFile(a), before.first);
  EXPECT_EQ(skyloom::test::ReadFile(b), before.second);
  EXPECT_EQ(gFileStarted.load(), 0) << "the batch ends at the first input it would replace";
  EXPECT_TRUE(CommandEnabled(kPRBI));
}

TEST_F(BatchProcessing, ThreadSetUpFailureAlertsUnlessCancelled) {
  StoreSettings(false);
  const std::string a = WriteInput("a.tif", RandomPicture(4, 4, 11));
  {
    mySetBatchThreadFailure(11);
    ScriptedUser user;
    // answerAlert because failure 11 shows one alert after both choices are made.
    EXPECT_EQ(Run({a}, out_, user, true), 11);
    EXPECT_EQ(user.Pending(), 0u);
    EXPECT_TRUE(user.Errors().empty());
  }
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].message, "API Error -  11 0xB (the system has no resources left for it) error Occured");
  EXPECT_FALSE(myBatchJobRunning());
  EXPECT_EQ(FindWindow("BatchProcessing"), nullptr);
  EXPECT_TRUE(CommandEnabled(kPRBI));
  {
    mySetBatchThreadFailure(userCanceledErr);
    ScriptedUser user;
    EXPECT_EQ(Run({a}, out_, user), userCanceledErr);
    EXPECT_TRUE(user.Errors().empty());
  }
  // Still one: a cancelled set-up adds no alert.
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_TRUE(CommandEnabled(kPRBI));
  EXPECT_FALSE(fs::exists(out_ + "/a.tif"));
}

// Processed pictures go into a folder ten levels deep (a path past 1,024
// bytes) under their own names; a folder where one picture's name would take
// its path past the system's limit is refused at once, in words that name
// that file and the reason, and nothing is processed.
TEST_F(BatchProcessing, AFolderPast1024BytesTakesThePicturesAndOneWithNoRoomForANameIsToldInWords) {
  StoreSettings(false);
  const std::vector<std::string> files = {WriteInput("M42.tif", RandomPicture(8, 6, 1)),
                                          WriteInput("M42 \u661F\u96F2 long name.tif", RandomPicture(5, 7, 2))};
  const std::string deep = skyloom::test::MakeDeepFolder(out_ + "/deep", 1100);
  ASSERT_EQ(deep.size(), 1100u);
  {
    ScriptedUser user;
    ASSERT_EQ(Run(files, deep, user), noErr);
    WaitUntilFinished();
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_TRUE(Alerts().empty());
  uint32_t w = 0, h = 0;
  uint16_t spp = 0;
  EXPECT_EQ(skyloom::test::ReadTIFF16(deep + "/M42.tif", &w, &h, &spp).size(), 8u * 6u * 3u);
  EXPECT_EQ(skyloom::test::ReadTIFF16(deep + "/M42 \u661F\u96F2 long name.tif", &w, &h, &spp).size(), 5u * 7u * 3u);

  // "M42.tif" would fit; the other name would not.
  const std::string tooDeep = skyloom::test::MakeDeepFolder(out_ + "/deeper", PATH_MAX - 1 - 10);
  ASSERT_FALSE(tooDeep.empty());
  {
    ScriptedUser user;
    // Refused before any work, yet the call returns noErr once the alert is answered.
    EXPECT_EQ(Run(files, tooDeep, user, true), noErr);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_FALSE(myBatchJobRunning());
  EXPECT_TRUE(CommandEnabled(kPRBI));
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].message, "\xE2\x80\x9C" + tooDeep + "/M42 \u661F\u96F2 long name.tif\xE2\x80\x9D "
                                     "could not be written: the path is longer than the 4,095 bytes the system allows.");
  // Not even "M42.tif", which would fit, is written.
  EXPECT_EQ(skyloom::test::Run("ls -A '" + tooDeep + "'"), "");
}

TEST_F(BatchProcessing, CancellingAChoiceStartsNothing) {
  ScriptedUser user;
  // Cancelling the file choice means the folder is never asked for.
  nav::Cancel(user);
  DisableMenuCommand(nullptr, kPRBI);
  EXPECT_EQ(myProcessMultipleImages(), noErr);
  EXPECT_FALSE(myBatchJobRunning());
  EXPECT_TRUE(CommandEnabled(kPRBI));
  EXPECT_TRUE(Windows().empty());
}

// The worker fails at once while the starter still holds the handshake: the
// record must outlive the starter's last touch. Then many quick start-and-fail
// cycles: no leak (LSan), no hang, no thread left.
TEST_F(BatchProcessing, StartHandshakeSurvivesAWorkerThatFailsAtOnce) {
  // Three bytes, too few to be read as a picture, so the worker fails on its only file.
  const std::string bad = in_ + "/bad.tif";
  skyloom::test::WriteFile(bad, {1, 2, 3});
  // Does what the command does after its dialogs: claims the job, builds the record, optionally
  // makes the window, disables the command and starts the worker directly.
  auto startAndFail = [&](bool window) {
    ASSERT_TRUE(myClaimBatchJob());
    // Allocated with new and handed to myStartBatchWorker; the test never frees it.
    auto* job = new MyBatchProcessDataStruct{};
    job->mFiles[0] = RefOf(bad);
    job->mFileCount = 1;
    job->mOutput = RefOf(out_);
    job->mCommand = kPRBI;
    job->mBatchWindow = window ? mySetUpBatchWindow("PROCMULTIIMGWINTITLE") : nullptr;
    DisableMenuCommand(nullptr, kPRBI);
    ASSERT_EQ(myStartBatchWorker(job, myDoBatchImageProcessing), noErr);
    WaitUntilFinished();
    ASSERT_TRUE(CommandEnabled(kPRBI));
  };
  RunStartAndFailCycles(startAndFail, gStarterPauseMs);
  if (HasFatalFailure()) return;
  // No start-and-fail cycle leaves an output behind.
  EXPECT_FALSE(fs::exists(out_ + "/bad.tif"));
}

}  // namespace
