// Frame grabs, capture finishing (rename sheet, capture log, note, opening
// afterwards) and movie recording through the live pipeline, on an open
// simulated camera with the real nib and strings and a test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/FrameGrabs.h"
#include "app/FramePipeline.h"
#include "media/MovieRecorder.h"
#include "platform/corefoundation/CFDate.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/CaptureFolder.h"
#include "tests/app/PipelineHarness.h"
#include "tests/support/TestFiles.h"
#include "utilities/ErrorReasons.h"

namespace {

using skyloom::ui::ScriptedUser;

// 2024-01-31 21:15:07.25 UTC, in seconds since 2001: 22:15:07.25 at UTC+1.
constexpr CFAbsoluteTime kJan31 = 728428507.25;
// 2007-03-14 21:05:03 UTC in Unix seconds.
constexpr double kMar14Unix = 1173906303.0;

// Reads a whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FrameGrabs : public PipelineHarness {
 protected:
  void SetUp() override {
    PipelineHarness::SetUp();
    const char* tz = getenv("TZ");
    hadTZ_ = tz != nullptr;
    if (tz) oldTZ_ = tz;
    // TZ CET-1 is one hour ahead of UTC, so from the fixed clock local names (_L) show 22:15 and
    // UTC names (_U) 21:15.
    setenv("TZ", "CET-1", 1);
    tzset();
    SkyloomSetAbsoluteTimeSource([] { return kJan31; });
    // The opener records each path instead of opening it; the lock guards the list, which Opened()
    // copies under the same lock.
    SkyloomSetFileOpener([this](const std::string& path) {
      std::lock_guard<std::mutex> lock(openedLock_);
      opened_.push_back(path);
      return OSStatus(noErr);
    });
    IBNibRef nib = nullptr;
    // The menu bar comes from the real nib, so menu 2's capture items exist for the enable checks.
    ASSERT_EQ(CreateNibReference(CFSTR("ORX_DCAM"), &nib), noErr);
    ASSERT_EQ(SetMenuBarFromNib(nib, CFSTR("MainMenu")), noErr);
    DisposeNibReference(nib);
    // Clearing the global note keeps one test's note out of the next.
    memset(gNoteString, 0, sizeof gNoteString);
  }
  void TearDown() override {
    // A recording left open is stopped and its log closed before video stops.
    if (record_) {
      myStopRecordMovie(record_);
      if (record_->mCaptureLogFile) fclose(record_->mCaptureLogFile);
      record_->mCaptureLogFile = nullptr;
      record_->mCaptureLogOpen = 0;
    }
    StopVideo();  // no delivery thread reads the hooks below any more
    gMyGrabAllocate = nullptr;
    gMyPipelineTestPausePoint = nullptr;
    mySetFrameWorkWaitPolls(0);
    SkyloomSetFileOpener(nullptr);
    SkyloomSetAbsoluteTimeSource(nullptr);
    SkyloomSetUTCTimeSource(nullptr);
    PipelineHarness::TearDown();
    // TZ is restored or removed as it was before SetUp, and tzset applies the change.
    if (hadTZ_)
      setenv("TZ", oldTZ_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // An open camera whose captures go to saveFolder_ without asking.
  MyCameraWindowDataStruct* OpenWithFolder(const SimCameraPersonality& p = SimUSBPersonality()) {
    MyCameraWindowDataStruct* r = Open(p);
    if (!r) return nullptr;
    SaveCapturesTo(r, saveFolder_);
    return r;
  }

  std::string In(const std::string& name) const { return saveFolder_ + "/" + name; }
  bool Exists(const std::string& name) const { return access(In(name).c_str(), F_OK) == 0; }
  void Touch(const std::string& name, const std::string& text = "") { std::ofstream(In(name)) << text; }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(openedLock_);
    return opened_;
  }
  std::string Title(OSType signature) { return skyloom::ui::ControlTitle(Control(signature)); }
  bool Menu2Enabled(MenuItemIndex item) { return IsMenuItemEnabled(GetMenuRef(2), item); }

  // A saved single frame as the display timer leaves it: the next name made
  // and a file there.
  std::string SaveFrame() {
    // fnfErr means the new name is free; noErr is also accepted.
    const OSStatus err = myFillInFSSpec(record_);
    EXPECT_TRUE(err == fnfErr || err == noErr) << err;
    const std::string name = CaptureName(record_->mFrameFileSpec);
    Touch(name, "pixels");
    return name;
  }

  // The log file of the run (the one CAP_ file in the folder).
  std::string LogName() {
    // Returns the last CAP_ name the directory lists, or an empty string when there is none.
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(saveFolder_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("CAP_", 0) == 0) found = n;
    }
    return found;
  }

  // Frames through the callback, one every 33.3 ms from `start` ms.
  void Deliver(UInt32 count, double start = 100.0, UInt32 id = 1) {
    for (UInt32 i = 0; i < count; i++) {
      // Reference frames cycle through four ids, stamped 33.3 ms apart from start.
      std::vector<UInt8> f = Reference(id + i % 4);
      myDisplayCallback(record_->mWidth, record_->mHeight, UInt32(f.size()), f.data(), record_, 33.3,
                        start + 33.3 * i);
    }
  }

  std::string Probe(const std::string& path) {
    // ffprobe prints one key=value per line, which the tests search as text.
    return skyloom::test::Run("ffprobe -v error -count_frames -show_entries "
                              "stream=codec_type,codec_tag_string,width,height,nb_read_frames:stream_tags=reel_name "
                              "-of default=nw=1 '" + path + "'");
  }

  bool hadTZ_ = false;
  std::string oldTZ_;
  std::mutex openedLock_;
  std::vector<std::string> opened_;
};

// ---- names

TEST_F(FrameGrabs, NamesFollowTheNamingModeAndTheCounterIsSharedWithMovies) {
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  struct Case {
    UInt32 mode;
    OSType kind;
    const char* name;
  } cases[] = {
      {3, FOUR_CHAR_CODE("TIFF"), "0000000042_S.tiff"},
      {1, FOUR_CHAR_CODE("PNGf"), "20240131_221507.25_L.png"},
      {2, FOUR_CHAR_CODE("FITS"), "20240131_211507.25_U.fits"},
      {4, FOUR_CHAR_CODE("JPEG"), "20240131_211507.25_U.jpeg"},
      {1, FOUR_CHAR_CODE("8BPS"), "20240131_221507.25_L.psd"},
  };
  // Mode 3 names by the counter and then advances it; modes 1, 2 and 4 use the fixed clock with
  // hundredths, local for mode 1 and UTC for 2 and 4, and leave the counter; the extension follows
  // the file type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->mFileCounter = 42;
    r->mFileNaming = c.mode;
    r->mSaveFileType = c.kind;
    // fnfErr: the named file does not exist yet.
    EXPECT_EQ(myFillInFSSpec(r), fnfErr);
    EXPECT_EQ(CaptureName(r->mFrameFileSpec), c.name);
    EXPECT_EQ(r->mFileCounter, c.mode == 3 ? 43u : 42u);
  }
  // Outside the tables: nothing named.
  r->mFileNaming = 5;
  EXPECT_EQ(myFillInFSSpec(r), paramErr);
  r->mFileNaming = 1;
  r->mSaveFileType = FOUR_CHAR_CODE("GIFf");
  EXPECT_EQ(myFillInFSSpec(r), paramErr);

  // The next movie in mode 3 takes the counter where the frame left it; an
  // existing capture of the number (an earlier session's) is kept, and the
  // new movie takes the next number no capture carries.
  ASSERT_EQ(StartVideo(-1, false), noErr);
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  r->mFileNaming = 3;
  r->mFileCounter = 43;
  Touch("0000000043_S.mov", "old");
  Touch("0000000043_S-2.mov", "older");
  Touch("0000000044_S.fits", "oldest");
  // With the counter at 43, number 43 is taken by a movie and 44 by a FITS file, so the movie
  // takes 45 and leaves the counter at 46; a number counts as taken whatever the extension.
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  EXPECT_EQ(CaptureName(r->mMovieFileSpec), "0000000045_S.mov");
  EXPECT_EQ(r->mFileCounter, 46u);
  EXPECT_EQ(slurp(In("0000000043_S.mov")), "old");
  EXPECT_EQ(slurp(In("0000000043_S-2.mov")), "older");
  EXPECT_EQ(slurp(In("0000000044_S.fits")), "oldest");
  myStopRecordMovie(r);
  r->mFileNaming = 1;
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  // A movie named by time has no hundredths, unlike a frame.
  EXPECT_EQ(CaptureName(r->mMovieFileSpec), "20240131_221507_L.mov");
  myStopRecordMovie(r);
}

// ---- the capture log

TEST_F(FrameGrabs, TheCaptureLogHoldsTheEntrySettingsAndNoteAndKeepsAnOldLogOfItsName) {
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  r->mFileNaming = 1;
  r->mSaveFileType = FOUR_CHAR_CODE("PNGf");
  r->mCaptureLogOn = 1;
  r->mAddNoteOn = 1;
  r->mTemperatureMode = 0;
  // A log already carrying the name this run's log would take.
  Touch("CAP_20240131_221507_L.txt", "an old log\r");
  const std::string first = SaveFrame();
  {
    ScriptedUser user;
    // The scripted user acts when the modal note window appears: it checks the window, types the
    // note and clicks OK.
    user.Do([] { EXPECT_NE(skyloom::ui::FindWindow("AddANote"), nullptr); })
        .Type(FOUR_CHAR_CODE("NOTE"), 0, "Seeing 3/5, thin cloud")
        .ClickOK();
    // Finishing a single-frame capture with mAddNoteOn set brings up the note window.
    ASSERT_EQ(myDoFileFinnishUp(r, kMyCaptureFrame, 1), noErr);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_STREQ(gNoteString, "Seeing 3/5, thin cloud");
  // An empty note: no "Note:" line, the last note kept.
  const std::string second = SaveFrame();
  {
    ScriptedUser user;
    // The user clears the field.
    user.Do([] {
          ControlRef note = skyloom::ui::FindControl(skyloom::ui::FindWindow("AddANote"), FOUR_CHAR_CODE("NOTE"), 0);
          CFStringRef empty = CFSTR("");
          ASSERT_EQ(SetControlData(note, kControlEntireControl, kControlEditTextCFStringTag, sizeof empty, &empty),
                    noErr);
        })
        .ClickOK();
    ASSERT_EQ(myDoFileFinnishUp(r, kMyCaptureAveraged, 12), noErr);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_STREQ(gNoteString, "Seeing 3/5, thin cloud");
  // The old log of the name is left as it was; this one is beside it.
  EXPECT_EQ(slurp(In("CAP_20240131_221507_L.txt")), "an old log\r");
  const std::string logName = "CAP_20240131_221507_L-2.txt";
  std::string log = slurp(In(logName));
  EXPECT_EQ(log.find('\n'), std::string::npos);
  // The line ends are CRs, as od shows them.
  ASSERT_TRUE(skyloom::test::ToolInstalled("od"));
  EXPECT_NE(skyloom::test::RunStdout("od -c '" + In(logName) + "'").find("\\r"), std::string::npos);
  // CRs are turned into LFs only for the comparison with the golden file.
  for (char& c : log)
    if (c == '\r') c = '\n';
  const std::string golden = slurp(std::string(SKYLOOM_SOURCE_DIR) + "/tests/app/golden/capture_log.txt");
  EXPECT_EQ(log, golden) << log;
  EXPECT_EQ(first, "20240131_221507.25_L.png");
  EXPECT_EQ(second, "20240131_221507.25_L-2.png");  // the clock stands still: the name is taken
}

TEST_F(FrameGrabs, WithoutALiveDisplayTheLogReadsTheTemperatureFresh) {
  MyCameraWindowDataStruct* r = OpenWithFolder(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->mTemperatureMode, 2u);
  r->mCaptureLogOn = 1;
  // 1 K is not a value the simulated camera reports, so an unchanged 1 shows that nothing was
  // read.
  r->mShownTemperatureK = 1.0f;
  r->mShowTemperature = 1;  // the display keeps it fresh: not read
  SaveFrame();
  ASSERT_EQ(myDoFileFinnishUp(r, kMyCaptureFrame, 1), noErr);
  EXPECT_EQ(r->mShownTemperatureK, 1.0f);
  // With mShowTemperature clear the log reads the camera, which reports 293.15 K.
  r->mShowTemperature = 0;
  SaveFrame();
  ASSERT_EQ(myDoFileFinnishUp(r, kMyCaptureFrame, 1), noErr);
  EXPECT_FLOAT_EQ(r->mShownTemperatureK, 293.15f);
}

TEST_F(FrameGrabs, WithTheLogOffRenameAndOpeningStillRun) {
  // Mode 4 opens the rename sheet after each frame; with the log off no CAP_ file appears, yet the
  // rename and the opening at the new path still happen.
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  r->mFileNaming = 4;
  r->mCaptureLogOn = 0;
  r->mAddNoteOn = 1;
  r->mOpenFrameAfterSave = 1;
  const std::string saved = SaveFrame();
  ScriptedUser user;
  user.Do([] { EXPECT_NE(skyloom::ui::FindWindow("RenameFileSheet"), nullptr); })
      .Type(FOUR_CHAR_CODE("VALU"), 0, "m42.tiff")
      .ClickOK();
  ASSERT_EQ(myDoFileFinnishUp(r, kMyCaptureFrame, 1), noErr);
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_FALSE(Exists(saved));
  EXPECT_TRUE(Exists("m42.tiff"));
  EXPECT_EQ(LogName(), "");
  EXPECT_EQ(r->mCaptureLogOpen, 0);
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_EQ(Opened()[0], In("m42.tiff"));
}

// ---- the rename sheet

TEST_F(FrameGrabs, TheRenameSheetRefusesShortAndTakenNamesAndCancelKeepsTheName) {
  // Three names are refused, each with an alert while the sheet stays open: the short "a.jp", a
  // taken name and 256 characters; the fourth, "ab.jpg", is taken as typed.
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  r->mFileNaming = 4;
  r->mCaptureLogOn = 1;
  Touch("taken.tiff", "another");
  const std::string saved = SaveFrame();
  const std::string longName(256, 'x');
  {
    ScriptedUser user;
    user.Type(FOUR_CHAR_CODE("VALU"), 0, "a.jp")
        .ClickOK()
        .AnswerAlert()
        .Type(FOUR_CHAR_CODE("VALU"), 0, "taken.tiff")
        .ClickOK()
        .AnswerAlert()
        .Type(FOUR_CHAR_CODE("VALU"), 0, longName)
        .ClickOK()
        .AnswerAlert()
        .Do([] { EXPECT_NE(skyloom::ui::FindWindow("RenameFileSheet"), nullptr); })
        .Type(FOUR_CHAR_CODE("VALU"), 0, "ab.jpg")
        .ClickOK();
    ASSERT_EQ(myDoFileFinnishUp(r, kMyCaptureFrame, 1), noErr);
    EXPECT_TRUE(user.Errors().empty());
  }
  const auto& alerts = skyloom::ui::Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].title, "User Error");
  EXPECT_NE(alerts[0].message.find("cannot be used"), std::string::npos);
  EXPECT_NE(alerts[1].message.find("exists already"), std::string::npos);
  EXPECT_NE(alerts[2].message.find("cannot be used"), std::string::npos);
  // The taken file keeps its contents, and the log names the file as finally called.
  EXPECT_EQ(slurp(In("taken.tiff")), "another");
  EXPECT_TRUE(Exists("ab.jpg"));
  EXPECT_FALSE(Exists(saved));
  EXPECT_NE(slurp(In(LogName())).find("File:ab.jpg #frames 1"), std::string::npos);

  const std::string kept = SaveFrame();
  {
    ScriptedUser user;
    // Cancel leaves the saved frame under its first name.
    user.Type(FOUR_CHAR_CODE("VALU"), 0, "never.tiff").ClickCancel();
    ASSERT_EQ(myDoFileFinnishUp(r, kMyCaptureFrame, 1), noErr);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_TRUE(Exists(kept));
  EXPECT_FALSE(Exists("never.tiff"));
}

TEST_F(FrameGrabs, ALongFileNameIsCutInTheLogEntrySoTheCountStays) {
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  r->mFileNaming = 4;
  r->mCaptureLogOn = 1;
  SaveFrame();
  // 246 "x" plus ".png" is 250 characters; beside the 20-character " # summed frames 250" the log
  // keeps 235 of them, so the extension is cut and the count stays whole.
  const std::string longName = std::string(246, 'x') + ".png";
  ScriptedUser user;
  user.Type(FOUR_CHAR_CODE("VALU"), 0, longName).ClickOK();
  ASSERT_EQ(myDoFileFinnishUp(r, kMyCaptureSummed, 250), noErr);
  EXPECT_TRUE(user.Errors().empty());
  ASSERT_TRUE(Exists(longName));
  // 255 bytes: as much of the name as fits beside the count.
  const std::string title = std::string(235, 'x') + " # summed frames 250";
  ASSERT_EQ(title.size(), 255u);
  EXPECT_NE(slurp(In(LogName())).find("File:" + title + "\r"), std::string::npos);
}

// ---- arming a grab

TEST_F(FrameGrabs, ArmingAGrabNamesTheFileSetsTheHandOffAndSwitchesTheControls) {
  MyCameraWindowDataStruct* r = Open(SimUSBPersonality());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(StartVideo(-1, false), noErr);
  r->mFileNaming = 3;
  r->mFileCounter = 7;
  // The grab button's title before arming, to check that a failed arming leaves it unchanged.
  const std::string grabTitle = Title(FOUR_CHAR_CODE("GRFR"));

  // The folder dialog cancelled: nothing armed.
  {
    ScriptedUser user;
    // Cancelling the folder dialog returns userCanceledErr (-128) with an alert; nothing is armed
    // and the capture menu item stays enabled.
    skyloom::nav::Cancel(user);
    user.AnswerAlert();
    EXPECT_EQ(mySaveAFrameToDisk(r, 1), userCanceledErr);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_EQ(r->mGrabWanted, 0);
  EXPECT_EQ(r->mGrabBuffer, nullptr);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GRFR")), grabTitle);
  EXPECT_TRUE(Menu2Enabled(15));
  ASSERT_FALSE(skyloom::ui::Alerts().empty());
  EXPECT_NE(skyloom::ui::Alerts().back().message.find("FSMakeFSSpec Failed with Err = -128 0xffffff80"),
            std::string::npos);

  // No memory for the buffer.
  {
    ScriptedUser user;
    skyloom::nav::Choose(user, {saveFolder_});
    user.AnswerAlert();
    // The allocation hook returns null: arming fails with memFullErr and an alert, while the
    // chosen folder is kept.
    gMyGrabAllocate = [](size_t) -> void* { return nullptr; };
    EXPECT_EQ(mySaveAFrameToDisk(r, 1), memFullErr);
    gMyGrabAllocate = nullptr;
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_EQ(skyloom::ui::Alerts().back().message, "mySaveAFrameToDisk Failed - Not enough memory left");
  EXPECT_EQ(r->mGrabWanted, 0);
  EXPECT_EQ(r->mDefaultFolderValid, 1);  // the folder chosen is kept

  // Armed.
  ASSERT_EQ(mySaveAFrameToDisk(r, 1), noErr);
  // The armed name is 0000000008 although mFileCounter was set to 7 before the failed attempts;
  // the grab is pending and in flight but unfilled, the button turns into a cancel, and the other
  // capture controls and menu 2 items 15 to 17 are off.
  EXPECT_EQ(CaptureName(r->mFrameFileSpec), "0000000008_S.tiff");
  EXPECT_EQ(r->mGrabWanted, 1);
  EXPECT_EQ(r->mGrabTimeoutOn, 1);
  EXPECT_EQ(r->mGrabPending, 1);
  EXPECT_EQ(r->mGrabsInFlight, 1);
  EXPECT_EQ(r->mGrabFilled, 0);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GRFR")), "Cancel Grab");
  for (OSType c : {FOUR_CHAR_CODE("GMOV"), FOUR_CHAR_CODE("GRAV"), FOUR_CHAR_CODE("GRSM")})
    EXPECT_FALSE(IsControlEnabled(Control(c)));
  for (MenuItemIndex i : {15, 16, 17}) EXPECT_FALSE(Menu2Enabled(i)) << i;
  // The next frame fills the buffer.
  std::vector<UInt8> frame = Reference(5);
  const std::vector<UInt8> sent = frame;
  myDisplayCallback(r->mWidth, r->mHeight, UInt32(frame.size()), frame.data(), r, 33.3, 66.6);
  ASSERT_TRUE(myGrabShouldSave(r));
  EXPECT_EQ(memcmp(r->mGrabBuffer, sent.data(), sent.size()), 0);
}

// ---- recording

TEST_F(FrameGrabs, ALimitedRecordingHoldsItsFramesAndTheStartStampInItsTimeCode) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(StartVideo(-1, false), noErr);
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  r->mFileNaming = 3;
  r->mCaptureLogOn = 1;
  r->mShowTimeCode = 1;
  r->mOpenMovieAfterSave = 1;
  // A limit of 100 sets the counter to 101: the first frame only fixes the time origin, so 101
  // frames are delivered for 100 in the movie.
  r->mRecordFrameLimit = 100;
  // The UTC source lies 0x1200 / 65536 = 0.0703 s into a second, which the reel name shows as .07.
  SkyloomSetUTCTimeSource([] { return kMar14Unix + double(0x1200) / 65536.0; });
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  EXPECT_EQ(r->mRecordFrameCounter, 101u);
  // While recording, the record button reads "Stop Recording", and GRFR, STRT, FORT, GDKF and menu
  // 2 items 17 and 20 are disabled.
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Stop Recording");
  for (OSType c : {FOUR_CHAR_CODE("GRFR"), FOUR_CHAR_CODE("STRT"), FOUR_CHAR_CODE("FORT"), FOUR_CHAR_CODE("GDKF")})
    EXPECT_FALSE(IsControlEnabled(Control(c)));
  EXPECT_FALSE(Menu2Enabled(17));
  EXPECT_FALSE(Menu2Enabled(20));  // 'SROI'
  Deliver(101);
  EXPECT_EQ(r->mRecordFrameCounter, 0u);
  EXPECT_EQ(r->mRecordStatus, noErr);
  const std::string movie = In(CaptureName(r->mMovieFileSpec));
  // The stop writes the log entry, opens the movie once through the file opener and restores the
  // controls.
  myStopRecordMovie(r);
  EXPECT_EQ(r->mMovie, nullptr);
  EXPECT_EQ(r->mRecording, 0);
  const std::string probe = Probe(movie);
  EXPECT_NE(probe.find("codec_type=video\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=640\nheight=480\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=100\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_tag_string=tmcd"), std::string::npos) << probe;
  EXPECT_NE(probe.find("reel_name=STARTED20070314_210503.07UTC"), std::string::npos) << probe;
  EXPECT_NE(slurp(In(LogName())).find("File:0000000000_S.mov #frames 100"), std::string::npos);
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_EQ(Opened()[0], movie);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  EXPECT_TRUE(IsControlEnabled(Control(FOUR_CHAR_CODE("STRT"))));
  EXPECT_TRUE(Menu2Enabled(17));

  // A first frame in the last 1/65536 s of a second carries into the next.
  SkyloomSetUTCTimeSource([] { return kMar14Unix + 65535.0 / 65536.0; });
  // With the limit at 0 the counter becomes 0 + 1 = 1, the same rule as 100 giving 101.
  r->mRecordFrameLimit = 0;
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  EXPECT_EQ(r->mRecordFrameCounter, 1u);
  Deliver(5, 10000.0);
  const std::string second = In(CaptureName(r->mMovieFileSpec));
  myStopRecordMovie(r);
  EXPECT_NE(Probe(second).find("reel_name=STARTED20070314_210504.00UTC"), std::string::npos) << Probe(second);
}

TEST_F(FrameGrabs, TheRecorderGetsTheModesCodeDepthRowBytesAndTimeScale) {
  MyCameraWindowDataStruct* r = OpenWithFolder(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  SInt32 index = -1;
  for (UInt32 i = 0; i < r->mVideoSizeCount; i++)
    if (r->mVideoSizes[i].mFormat == 7 && r->mVideoSizes[i].mColorCoding == 12) index = SInt32(i);
  ASSERT_GE(index, 0);
  // Format 7 with colour coding 12 gives a 1280-wide 12-bit mode; the recorder takes it as 16-bit
  // samples, 2 * 1280 = 2560 bytes a row.
  ASSERT_EQ(StartVideo(index, false), noErr);
  ASSERT_EQ(r->mBitsPerPixel, 12u);
  ASSERT_EQ(r->mWidth, 1280u);
  r->mDisplayFormat = FOUR_CHAR_CODE("bgRG");
  r->mColourDisplay = 1;
  r->mHighQualityBayer = 1;
  r->mBayerFormat = 1;
  r->mExposureMS = 20.0;
  r->mFrameRate = 15.0;
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  ASSERT_NE(r->mMovie, nullptr);
  EXPECT_EQ(r->mMovie->mInputBits, 16u);
  EXPECT_EQ(r->mMovie->mSrcRowBytes, 2u * 1280);
  EXPECT_EQ(r->mMovie->mTimeScale, 1500);
  EXPECT_EQ(myRecordPixelFormatCode(r), FOUR_CHAR_CODE("bhRG"));
  Deliver(3);
  myStopRecordMovie(r);

  // With high-quality Bayer the code becomes "bh" plus the pattern of mBayerFormat, 1 RG, 2 BG, 3
  // GR, 4 GB; without it the display format itself is used, and ARGB gives mPixelFormat.
  struct Code {
    UInt32 bayer;
    OSType code;
  } codes[] = {{1, FOUR_CHAR_CODE("bhRG")}, {2, FOUR_CHAR_CODE("bhBG")}, {3, FOUR_CHAR_CODE("bhGR")},
               {4, FOUR_CHAR_CODE("bhGB")}};
  for (const Code& c : codes) {
    r->mBayerFormat = c.bayer;
    EXPECT_EQ(myRecordPixelFormatCode(r), c.code);
  }
  r->mHighQualityBayer = 0;
  EXPECT_EQ(myRecordPixelFormatCode(r), FOUR_CHAR_CODE("bgRG"));
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  EXPECT_EQ(myRecordPixelFormatCode(r), r->mPixelFormat);

  // In these cases the scale is 100 times the rate when the exposure fits in one frame period (20
  // ms at 15 fps gives 1500) and 600 when it is longer (300 ms against 33.3 ms at 30 fps).
  struct Scale {
    double exposure, rate;
    SInt32 scale;
  } scales[] = {{300.0, 30.0, 600}, {1000.0, 7.5, 600}, {20.0, 15.0, 1500}, {33.0, 30.0, 3000}, {1.0, 7.5, 750}};
  for (const Scale& s : scales) {
    r->mExposureMS = s.exposure;
    r->mFrameRate = s.rate;
    EXPECT_EQ(myRecordTimeScale(r), s.scale) << s.exposure << " " << s.rate;
  }
}

TEST_F(FrameGrabs, ACroppedRecordingHoldsTheCropOfEveryFrame) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffmpeg"));
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(StartVideo(-1, false), noErr);
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  // A soft crop of 320 x 240 at left 10, top 2 of the 640-wide frames.
  r->mSoftROIEnabled = r->mSoftROIActive = 1;
  r->mSoftROILeft = 10;
  r->mSoftROITop = 2;
  r->mSoftROIWidth = 320;
  r->mSoftROIHeight = 240;
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  std::vector<UInt8> expected;
  // expected gathers rows 2 to 241 and columns 10 to 329 of every frame after the first.
  for (UInt32 i = 0; i < 4; i++) {
    std::vector<UInt8> f = Reference(1 + i);
    if (i > 0)  // the first frame is the time origin only
      for (UInt32 y = 2; y < 242; y++)
        expected.insert(expected.end(), f.begin() + y * 640 + 10, f.begin() + y * 640 + 330);
    myDisplayCallback(r->mWidth, r->mHeight, UInt32(f.size()), f.data(), r, 33.3, 100.0 + 33.3 * i);
  }
  const std::string movie = In(CaptureName(r->mMovieFileSpec));
  myStopRecordMovie(r);
  // Grey decodes through its palette to equal R, G and B.
  const std::string rgb = skyloom::test::RunStdout("ffmpeg -v error -i '" + movie + "' -f rawvideo -pix_fmt rgb24 -");
  std::string out;
  // Every third byte, the R of each decoded pixel, is compared against the crop.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) out += rgb[i];
  ASSERT_EQ(out.size(), expected.size());
  // firstDiff stops at the first differing byte, whose two values the failure message prints.
  size_t firstDiff = 0;
  while (firstDiff < out.size() && UInt8(out[firstDiff]) == expected[firstDiff]) firstDiff++;
  EXPECT_EQ(firstDiff, out.size()) << int(UInt8(out[firstDiff])) << " " << int(expected[firstDiff]);
}

TEST_F(FrameGrabs, AnotherVideoSizeWhileRecordingEndsItInsteadOfFeedingShortFrames) {
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(StartVideo(-1, false), noErr);
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  Deliver(3);
  EXPECT_EQ(r->mRecordStatus, noErr);
  r->mHeight = 240;  // the mode changed under the recording
  std::vector<UInt8> f(size_t(r->mWidth) * r->mHeight, 9);
  // The short frame sets mRecordStatus to paramErr; the height goes back to 480 before the stop.
  myDisplayCallback(r->mWidth, r->mHeight, UInt32(f.size()), f.data(), r, 33.3, 1000.0);
  EXPECT_EQ(r->mRecordStatus, paramErr);
  r->mHeight = 480;
  myStopRecordMovie(r);
  EXPECT_EQ(r->mMovie, nullptr);
}

// A close whose movie's last writes fail (the writer's last frame, or the
// index close writes) skips the time code and the capture-log entry; the log
// has the failure's one line, naming the movie, as for every failed capture.
TEST_F(FrameGrabs, AFailingCloseSkipsTimeCodeAndLogAndAStopWhileIdleOnlyRestoresTheControls) {
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(StartVideo(-1, false), noErr);
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  r->mCaptureLogOn = 1;
  r->mOpenMovieAfterSave = 1;

  // Idle: only the controls.
  DisableControl(Control(FOUR_CHAR_CODE("STRT")));
  // A stop with no recording re-enables STRT and resets the button title, and writes no log.
  myStopRecordMovie(r);
  EXPECT_TRUE(IsControlEnabled(Control(FOUR_CHAR_CODE("STRT"))));
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  EXPECT_EQ(LogName(), "");

  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  Deliver(4);
  const std::string movie = CaptureName(r->mMovieFileSpec);
  // The writer thread prepares the movie while the first frames wait; the
  // writes that fail are the movie's last ones, not its preparation's.
  ASSERT_EQ(myWaitForRecordingPrepared(r), noErr);
  // The movie's last writes fail: the close reports it.
  SkyloomFileFaults faults{};
  // The first write after this point fails with ioErr (-36), and it falls among the movie's
  // closing writes.
  faults.failWriteNumber = 1;
  faults.failWriteStatus = ioErr;
  SkyloomSetFileFaults(faults);
  testing::internal::CaptureStderr();
  myStopRecordMovie(r);
  const std::string said = testing::internal::GetCapturedStderr();
  SkyloomClearFileFaults();
  EXPECT_EQ(r->mMovie, nullptr);
  ASSERT_NE(LogName(), "") << said;
  const std::string log = slurp(In(LogName()));
  EXPECT_EQ(log.rfind(movie + ": ", 0), 0u) << log;
  EXPECT_NE(log.find("Err = -36 0xffffffdc (" + std::string(myErrorReasonText(ioErr)) + ")"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), log.size() - 1) << log;
  // A failed close opens nothing, yet the controls and menu item 15 are restored.
  EXPECT_TRUE(Opened().empty());
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  EXPECT_TRUE(IsControlEnabled(Control(FOUR_CHAR_CODE("STRT"))));
  EXPECT_TRUE(Menu2Enabled(15));
}

// ---- races with the delivery thread

std::atomic<int> gPaused{0};
std::atomic<bool> gRelease{false};
// Blocks the delivery thread at the recording pause point until the test releases it, flagging
// that it has arrived.
void pauseInRecord(MyCameraWindowDataStruct*, int where) {
  if (where != kPipelinePauseInRecord) return;
  gPaused = 1;
  while (!gRelease.load()) usleep(200);
}

TEST_F(FrameGrabs, AStopWhileTheRecorderIsInUseClosesOnlyAfterTheFrameIsIn) {
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(StartVideo(-1, false), noErr);
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  r->mCaptureLogOn = 1;
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  Deliver(3);
  gPaused = 0;
  gRelease = false;
  gMyPipelineTestPausePoint = pauseInRecord;
  // This delivery runs on its own thread so it can be held inside the recording step.
  std::thread delivery([&] { Deliver(1, 5000.0); });
  while (gPaused.load() == 0) usleep(100);
  // The delivery thread is between its recording check and the recorder: the
  // stop does not close under it.
  mySetFrameWorkWaitPolls(3);
  // Three polls run out while the frame is held, so the stop returns with the movie still open.
  myStopRecordMovie(r);
  EXPECT_NE(std::atomic_ref<MyMovieRecorderStruct*>(r->mMovie).load(), nullptr);
  EXPECT_EQ(LogName(), "");
  gRelease = true;
  delivery.join();
  gMyPipelineTestPausePoint = nullptr;
  mySetFrameWorkWaitPolls(0);
  // After the release, and with the poll count set back to 0, a second stop closes the movie.
  myStopRecordMovie(r);
  EXPECT_EQ(r->mMovie, nullptr);
  // Three frames and the one that was held: the first is the time origin.
  EXPECT_NE(slurp(In(LogName())).find("#frames 3"), std::string::npos) << slurp(In(LogName()));
}

TEST_F(FrameGrabs, RepeatedStartAndStopWhileFramesArriveAt240PerSecond) {
  MyCameraWindowDataStruct* r = OpenWithFolder();
  ASSERT_NE(r, nullptr);
  Camera().Stream().SetClock(SimClock::Stepped);
  ASSERT_EQ(StartVideo(-1, true), noErr);
  r->mFrameRate = 240.0;
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  std::atomic<bool> stop{false};
  // A frame about every 4 ms, while starts and stops alternate with gaps growing from 30 to 65 ms.
  std::thread bus([&] {
    while (!stop.load()) {
      Camera().Stream().StepBulkFrames(1);
      usleep(4000);
    }
  });
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(mySetUpRecordMovie(r), noErr);
    usleep(30000 + 7000 * i);
    myStopRecordMovie(r);
    // Each stop must leave no movie and a zero mMovieBusy, whatever frame was in flight.
    EXPECT_EQ(std::atomic_ref<MyMovieRecorderStruct*>(r->mMovie).load(), nullptr);
    EXPECT_EQ(std::atomic_ref<SInt32>(r->mMovieBusy).load(), 0);
  }
  stop = true;
  bus.join();
}

}  // namespace
