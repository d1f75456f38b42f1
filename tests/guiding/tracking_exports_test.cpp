/*
 * Drives the two exports that write a tracking record to tab-separated text files: the RA-Dec
 * track of positions and the brightness log of an area. Each test scripts the save dialog through
 * a ScriptedUser and the nav helpers, calls an export, then reads the file back and compares its
 * bytes. The fixture gives each test a fresh exports folder under its resolved path and forgets
 * remembered dialog folders. It pins the clock at kStart, which the record also takes as its
 * brightness start, so each row's time is that start plus the sample's elapsed seconds.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "records/CameraWindowData.h"
#include "guiding/ObjectTracking.h"
#include "guiding/TrackingExports.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UiFixture.h"
#include "utilities/FileDialogs.h"

namespace {

using skyloom::ui::ScriptedUser;
namespace ui = skyloom::ui;
namespace nav = skyloom::nav;
namespace test = skyloom::test;

// 2024-01-31 22:05:07.000 UTC.
constexpr CFAbsoluteTime kStart = 728431507.0;

// The names the save dialog proposes, which are also the files the tests read back.
const char kTrackName[] = "RA-Dec Track.txt";
const char kBrightnessName[] = "BrightnessValues.txt";

// Returns a marker rather than failing, so a missing control shows up in the comparison's message.
std::string Text(WindowRef w, OSType signature) {
  const ControlID id{signature, 0};
  ControlRef c = nullptr;
  if (GetControlByID(w, &id, &c) != noErr) return "<no control>";
  return ui::ControlText(c);
}

// Keeps every byte, so the CR line ends are compared too.
std::string Slurp(const std::string& path) {
  const std::vector<uint8_t> bytes = test::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class TrackingExports : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Forgets remembered folders so that a save in an earlier test cannot change where this test's
    // dialog opens.
    SkyloomNavForgetLocations();
    char real[PATH_MAX];
    // Resolved so that paths compared with the dialog's selection match exactly, even when the
    // temporary directory is reached through a symlink.
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    folder_ = std::string(real) + "/exports";
    // Fails if the folder already exists, since old files would spoil the Files() checks.
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    record_ = std::make_unique<MyCameraWindowDataStruct>();
    record_->mKind = kMyCameraWindowDataKind;
    record_->mBrightnessStartClock = kStart;
  }
  void TearDown() override {
    // Clears the missing-zone switch so that no later test inherits it.
    SkyloomSetSystemTimeZoneMissing(false);
    SkyloomNavForgetLocations();
    UiTest::TearDown();
  }
  // A track as object tracking leaves it: the first sample's position is
  // the start, samples x, y, elapsed seconds.
  void Track(std::vector<float> samples) {
    samples_ = std::move(samples);
    record_->mTrackSamples = samples_.data();
    // The count is in whole samples of kMyTrackSampleFloats floats each; samples_ owns the floats,
    // so the record's pointer stays valid.
    record_->mTrackSampleCount = UInt32(samples_.size() / kMyTrackSampleFloats);
    record_->mTrackSampleCapacity = kMyTrackSampleCapacity;
    // The area holds the first sample's x, y and the last sample's x, y, read from the third- and
    // second-last floats.
    record_->mTrackingArea[0] = samples_[0];
    record_->mTrackingArea[1] = samples_[1];
    record_->mTrackingArea[2] = samples_[samples_.size() - 3];
    record_->mTrackingArea[3] = samples_[samples_.size() - 2];
  }
  // A brightness log of an area of that size: elapsed seconds and values.
  void Brightness(float width, float height, std::vector<float> times, std::vector<float> values) {
    // Here mTrackSamples holds one elapsed time per sample and mPleezWaitSum the matching values,
    // so the count is the number of times.
    samples_ = std::move(times);
    values_ = std::move(values);
    record_->mTrackSamples = samples_.data();
    record_->mPleezWaitSum = values_.data();
    record_->mTrackSampleCount = UInt32(samples_.size());
    record_->mTrackingArea[0] = 100;
    record_->mTrackingArea[1] = 80;
    record_->mTrackingArea[2] = width;
    record_->mTrackingArea[3] = height;
  }
  std::string In(const std::string& name) const { return folder_ + "/" + name; }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) names.push_back(e.path().filename());
    return names;
  }

  TestClock clock_{kStart};
  std::string folder_;
  std::unique_ptr<MyCameraWindowDataStruct> record_;
  std::vector<float> samples_, values_;
};

TEST_F(TrackingExports, TrackFileColumnsAndRows) {
  Track({100.0f, 200.0f, 0.0f,  //
         103.0f, 195.0f, 0.25f,  //
         98.5f, 201.25f, 62.5f});
  ScriptedUser user;
  user.Do([&] {
    WindowRef w = ui::ModalWindow();
    EXPECT_EQ(Text(w, kSkyloomNavMessageSignature), "Save Tracking Data As");
    EXPECT_EQ(Text(w, kSkyloomNavNameSignature), kTrackName);
  });
  nav::SaveInto(user, folder_);
  mySaveRA_DEC_TrackingInfo(record_.get());
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_EQ(user.Pending(), 0u);
  // The header counts one more than mTrackSampleCount. X is the sample's x less the start's, and Y
  // is the start's y less the sample's (200 − 195 = 5.00). 62.5 s after 22:05:07 gives
  // 22:06:09.500, and every line ends in a lone CR.
  EXPECT_EQ(Slurp(In(kTrackName)),
            "Collected 4 samples\r"
            "Starting X:\t100.0\t StartingY:\t200.0\r"
            "Date\tTime\tElapsed\t X(Pixels)\tY(Pixels)\r"
            "20240131\t22:05:07.000\t 0.000\t0.00\t0.00\r"
            "20240131\t22:05:07.250\t 0.250\t3.00\t5.00\r"
            "20240131\t22:06:09.500\t62.500\t-1.50\t-1.25\r");
  EXPECT_TRUE(ui::Alerts().empty());
  // The samples stay for their owner to free.
  EXPECT_EQ(record_->mTrackSamples, samples_.data());
  // The export leaves the pointer and the count as they were.
  EXPECT_EQ(record_->mTrackSampleCount, 3u);
}

// Rows are in the system time zone, zero-padded across midnight and the end
// of a month, and numbers keep the point under a decimal-comma locale.
TEST_F(TrackingExports, BrightnessFileInTheSystemZone) {
  // CET-1 puts the zone an hour east of UTC, so 22:05:07 UTC prints as 23:05:07.
  TestClock cet(kStart, "CET-1");
  // Width 64.9 prints as 64 in the header, and the values print rounded to whole numbers: 1234.6 →
  // 1235 and 99999.4 → 99999.
  Brightness(64.9f, 48.0f, {0.0f, 0.25f, 3293.875f}, {1234.6f, 7.0f, 99999.4f});
  // Saved so the process locale can be put back; under de_DE the export must still print a decimal
  // point.
  const std::string oldLocale = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing: scripts/deps generates it";
  ScriptedUser user;
  user.Do([&] {
    WindowRef w = ui::ModalWindow();
    EXPECT_EQ(Text(w, kSkyloomNavMessageSignature), "Save Brightness Values as...");
    EXPECT_EQ(Text(w, kSkyloomNavNameSignature), kBrightnessName);
  });
  nav::SaveInto(user, folder_);
  myExportOutTimeBrightnessValues(record_.get());
  setlocale(LC_NUMERIC, oldLocale.c_str());
  EXPECT_TRUE(user.Errors().empty());
  // 3293.875 s after 23:05:07 is 24:00:00.875, so the last row carries the next day's date with
  // 00:00:00.875.
  EXPECT_EQ(Slurp(In(kBrightnessName)),
            "Date\t Time\tElapsed Seconds\tBrightness of 64 x 48 Area\r"
            "20240131\t23:05:07.000\t  0.000\t 1235\r"
            "20240131\t23:05:07.250\t  0.250\t 7\r"
            "20240201\t00:00:00.875\t 3293.875\t 99999\r");
}

// Both exports start in the folder last saved into under the same key as
// other save dialogs with key 20, and replace a file already there once the
// user agrees.
TEST_F(TrackingExports, DialogRemembersItsFolderAndReplacesAFile) {
  const std::string other = folder_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  {
    ScriptedUser user;
    nav::SaveAs(user, other, "probe.txt");
    FSRef probe;
    // Saving a probe into other under key 20 makes other the folder remembered for that key.
    ASSERT_EQ(myNavServSaveFileFSRef(nullptr, nullptr, CFSTR("x.txt"), &probe, FOUR_CHAR_CODE("ttxt"),
                                     FOUR_CHAR_CODE("TEXT"), 0, 20),
              noErr);
  }
  // Longer than anything the export writes, so leftover bytes would show if the replaced file were
  // not truncated.
  test::WriteFile(other + "/" + kTrackName, std::vector<uint8_t>(5000, 'x'));
  Track({10.0f, 20.0f, 0.0f});
  ScriptedUser user;
  // The dialog must open in other; OK then raises the replace alert, which is answered with its OK
  // button.
  user.Do([&] { EXPECT_EQ(Text(ui::ModalWindow(), kSkyloomNavSelectionSignature), other); })
      .ClickOK()
      .AnswerAlert(kAlertStdAlertOKButton);
  mySaveRA_DEC_TrackingInfo(record_.get());
  EXPECT_TRUE(user.Errors().empty());
  // Only the new content remains: one sample gives the "2 samples" header and a single zero row.
  EXPECT_EQ(Slurp(other + "/" + kTrackName),
            "Collected 2 samples\rStarting X:\t10.0\t StartingY:\t20.0\r"
            "Date\tTime\tElapsed\t X(Pixels)\tY(Pixels)\r20240131\t22:05:07.000\t 0.000\t0.00\t0.00\r");
}

// A folder whose path passes 1,024 bytes takes both exports as any other.
TEST_F(TrackingExports, AFolderPast1024BytesTakesBothExports) {
  Track({10.0f, 20.0f, 0.0f, 11.0f, 21.0f, 1.0f});
  values_ = {5.0f, 6.0f};
  record_->mPleezWaitSum = values_.data();
  std::string deep = folder_;
  // Each 100-byte component adds 101 bytes, so the loop stops once the path has passed 1,100
  // bytes.
  while (deep.size() < 1100) {
    deep += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  using Export = void (*)(MyCameraWindowDataStruct*);
  for (Export run : {Export(mySaveRA_DEC_TrackingInfo), Export(myExportOutTimeBrightnessValues)}) {
    ScriptedUser user;
    nav::SaveInto(user, deep);
    run(record_.get());
    EXPECT_TRUE(user.Errors().empty());
    // Pending 0 means every scripted dialog step was used.
    EXPECT_EQ(user.Pending(), 0u);
  }
  EXPECT_NE(Slurp(deep + "/" + kTrackName).find("Collected "), std::string::npos);
  EXPECT_NE(Slurp(deep + "/" + kBrightnessName).find("Brightness of"), std::string::npos);
  EXPECT_TRUE(ui::Alerts().empty());
}

// Cancel or no time zone: no file is left and no alert is shown. Nothing to write: no dialog at all.
TEST_F(TrackingExports, NothingWrittenLeavesNoFile) {
  Track({10.0f, 20.0f, 0.0f, 11.0f, 21.0f, 1.0f});
  values_ = {5.0f, 6.0f};
  record_->mPleezWaitSum = values_.data();
  using Export = void (*)(MyCameraWindowDataStruct*);
  for (Export run : {Export(mySaveRA_DEC_TrackingInfo), Export(myExportOutTimeBrightnessValues)}) {
    {
      ScriptedUser user;
      nav::Cancel(user);
      run(record_.get());
      EXPECT_TRUE(user.Errors().empty());
      EXPECT_EQ(user.Pending(), 0u);
    }
    {
      // With no system time zone the export gives up after the dialog is answered, leaving no file
      // and showing no alert.
      SkyloomSetSystemTimeZoneMissing(true);
      ScriptedUser user;
      nav::SaveInto(user, folder_);
      run(record_.get());
      SkyloomSetSystemTimeZoneMissing(false);
      EXPECT_TRUE(user.Errors().empty());
      EXPECT_EQ(user.Pending(), 0u);
    }
    EXPECT_TRUE(Files().empty());
    EXPECT_TRUE(ui::Alerts().empty());
  }

  // No record, no samples or no buffer: the user is never asked.
  ScriptedUser user;
  // Each guard is hit alone: a null record, then a zero count, then, with the count back at 2, a
  // null value buffer for the brightness export and a null sample buffer for the track export.
  mySaveRA_DEC_TrackingInfo(nullptr);
  myExportOutTimeBrightnessValues(nullptr);
  record_->mTrackSampleCount = 0;
  mySaveRA_DEC_TrackingInfo(record_.get());
  myExportOutTimeBrightnessValues(record_.get());
  record_->mTrackSampleCount = 2;
  record_->mPleezWaitSum = nullptr;
  myExportOutTimeBrightnessValues(record_.get());
  record_->mTrackSamples = nullptr;
  mySaveRA_DEC_TrackingInfo(record_.get());
  EXPECT_TRUE(user.Errors().empty());
  // No dialog was ever created, so the scripted user had nothing to answer.
  EXPECT_EQ(SkyloomNavLiveDialogCount(), 0);
  EXPECT_TRUE(Files().empty());
}

// Outside readers: `file` sees CR line ends, and Python's csv reader (tab,
// '\r') finds every row's columns.
TEST_F(TrackingExports, OutsideToolsReadTheFiles) {
  // The test also runs python3 from /usr/bin.
  ASSERT_TRUE(test::ToolInstalled("file"));
  Track({100.0f, 200.0f, 0.0f, 101.0f, 199.0f, 1.0f, 102.0f, 198.0f, 2.0f});
  {
    ScriptedUser user;
    nav::SaveInto(user, folder_);
    mySaveRA_DEC_TrackingInfo(record_.get());
  }
  Brightness(64.0f, 48.0f, {0.0f, 0.5f}, {10.0f, 12.5f});
  {
    ScriptedUser user;
    nav::SaveInto(user, folder_);
    myExportOutTimeBrightnessValues(record_.get());
  }
  const std::string track = In(kTrackName), brightness = In(kBrightnessName);
  for (const std::string& f : {track, brightness}) {
    // With -b, file prints only the description, which must name CR line terminators.
    const std::string kind = test::Run("file -b '" + f + "'");
    EXPECT_NE(kind.find("with CR line terminators"), std::string::npos) << kind;
  }
  // For each file, the script prints the column count of every row, then the last row's first and
  // last fields.
  const std::string script =
      "import csv, sys\n"
      "for name in sys.argv[1:]:\n"
      "    with open(name, newline=\"\") as f:\n"
      "        rows = list(csv.reader(f, delimiter=\"\\t\", lineterminator=\"\\r\"))\n"
      "    print(\" \".join(str(len(r)) for r in rows), rows[-1][0], rows[-1][-1])\n";
  // The track has 1 column on its count line, 4 on the start line, 5 on the column header and 5 on
  // each of its three rows, ending with Y 200 − 198 = 2.00. The brightness file has 4 columns on
  // each line, and its last value 12.5 comes out as " 12", whose leading space doubles the join's.
  EXPECT_EQ(test::Run("/usr/bin/python3 -c '" + script + "' '" + track + "' '" + brightness + "'"),
            "1 4 5 5 5 5 20240131 2.00\n"
            "4 4 4 20240131  12\n");
}

}  // namespace
