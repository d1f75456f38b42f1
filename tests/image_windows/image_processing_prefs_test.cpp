// The processing settings against the preference store's file, with the alert
// of a failed save answered by a scripted user.
#include "image_windows/ImageProcessingPrefs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

using namespace skyloom::ui;

namespace {

// The preference domain; File() derives the plist's name from this same string, so the domain and
// the file on disk cannot drift apart.
const char kDomainName[] = "com.brindlemoor.SKYLOOM_App.ImageProcessingPref";

// A path that cannot be opened yields an empty string, because nothing is extracted from a closed
// file buffer.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own config directory inside dir_, an emptied preference cache and a record
// filled with defaults, so no values leak from one test into the next.
class ImageProcessingPrefs : public UiTest {
 protected:
  // Order matters: UiTest::SetUp supplies dir_, and the config directory has to exist before the
  // store is pointed at it. ForgetAll then drops anything cached from an earlier test.
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
    ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
    config_ = dir_ + "/config";
    ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
    SkyloomSetConfigurationDirectory(config_.c_str());
    SkyloomPreferencesForgetAll();
    domain_ = CFStringCreateWithCString(nullptr, kDomainName, kCFStringEncodingUTF8);
    // Later expectations, such as SHARP3 staying at 10 or the curve staying at 1.0, compare
    // against these defaults.
    mySetImageWindowDefaultSettings(&record_);
  }
  // The store is pointed away from the test directory and its cache is dropped, so no later test
  // reads or writes this test's file.
  void TearDown() override {
    CFRelease(domain_);
    SkyloomPreferencesForgetAll();
    SkyloomSetConfigurationDirectory(nullptr);
    UiTest::TearDown();
  }
  // The file exists only once the store has synchronised a write; before that, unlink on it fails.
  std::string File() const { return config_ + "/" + kDomainName + ".plist"; }
  // Values are always stored as text, so the code under test has to convert them to numbers. Both
  // CFStrings are released right away because the setter keeps what it needs.
  void Store(const char* key, const char* text) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    CFPreferencesSetAppValue(k, v, domain_);
    CFRelease(k);
    CFRelease(v);
  }
  std::string Stored(const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFPropertyListRef v = CFPreferencesCopyAppValue(k, domain_);
    CFRelease(k);
    if (v == nullptr) return "<none>";
    char buf[256] = "";
    CFStringGetCString(static_cast<CFStringRef>(v), buf, sizeof buf, kCFStringEncodingUTF8);
    CFRelease(v);
    return buf;
  }
  // Every key of the table with a value of its own.
  void StoreAll() {
    // Each value differs from its default, so a key that is not read shows up as a failed
    // expectation. VERS is not among them: each test decides whether the version mark is present.
    const char* const kAll[][2] = {
        {"SHRPSMOO", "1"},    {"MINSHRPTHRESH", "100"}, {"MAXSHRPTHRESH", "60000"}, {"PREVIEW", "0"},
        {"SAVE16Bit", "1"},   {"SHARP1", "10"},         {"SHARP2", "21"},           {"SHARP3", "61"},
        {"SHARP4", "1"},      {"SHARP5", "211"},        {"SHARP6", "30"},           {"SHARP7", "45"},
        {"LOGCURVE", "1.5"},  {"LOGCURVECUTOFF", "200"}, {"LRGB", "0"},             {"SATRED", "1"},
        {"SATGREEN", "1.25"}, {"SATBLUE", "0.75"},      {"MINRED", "1000"},         {"MAXRED", "61000"},
        {"MINGREEN", "2000"}, {"MAXGREEN", "62000"},    {"MINBLUE", "3000"},        {"MAXBLUE", "63000"},
        {"NOISEREDUCT", "7"}, {"REHORZOFF", "3"},       {"REDVERTOFF", "-2"},       {"BLUHORZOFF", "-8"},
        {"BLUVERTOFF", "8"},  {"GRNHORZOFF", "1"},      {"GRNVERTOFF", "-1"},       {"SATURATION", "0.5"}};
    for (const auto& kv : kAll) Store(kv[0], kv[1]);
  }
  std::string config_;
  CFStringRef domain_ = nullptr;
  MyImageWindowDataStruct record_{};
};

// Read, write into an empty store, then read again: every persisted field must survive the trip
// through the plist unchanged.
TEST_F(ImageProcessingPrefs, RoundTripOfEveryKeyThroughTheFile) {
  StoreAll();
  Store("VERS", "1");
  // Unlocked, so GRNHORZOFF and GRNVERTOFF are read rather than forced to 0.
  record_.mGreenOffsetsLocked = 0;
  // noErr only because every key is present; with SATURATION missing, the read returns -1 even
  // though other fields were set.
  EXPECT_EQ(myReadWriteImageProcessingPrefs(&record_, 1), noErr);
  const MyImageWindowDataStruct& r = record_;
  EXPECT_EQ(r.mSharpenSmooth, 1);
  EXPECT_EQ(r.mMinSharpenThreshold, 100);
  EXPECT_EQ(r.mMaxSharpenThreshold, 60000);
  EXPECT_EQ(r.mPreview, 0);
  EXPECT_EQ(r.mSave16Bit, 1);
  // SHARP1..SHARP7 fill mSharpAmount[0..6] with the stored numbers as they are.
  const Float32 sharp[] = {10, 21, 61, 1, 211, 30, 45};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(r.mSharpAmount[k], sharp[k]) << k;
  EXPECT_EQ(r.mCurve, 1.5f);
  EXPECT_EQ(r.mCurveCutoff, 200u);
  EXPECT_EQ(r.mLRGBMode, 0);
  EXPECT_EQ(r.mRedBalance, 1.0f);
  EXPECT_EQ(r.mGreenBalance, 1.25f);
  EXPECT_EQ(r.mBlueBalance, 0.75f);
  EXPECT_EQ(r.mMinRed, 1000u);
  EXPECT_EQ(r.mMaxRed, 61000u);
  EXPECT_EQ(r.mMinGreen, 2000u);
  EXPECT_EQ(r.mMaxGreen, 62000u);
  EXPECT_EQ(r.mMinBlue, 3000u);
  EXPECT_EQ(r.mMaxBlue, 63000u);
  EXPECT_EQ(r.mNoiseReduction, 7u);
  EXPECT_EQ(r.mRedHorzOffset, 3);
  EXPECT_EQ(r.mRedVertOffset, -2);
  EXPECT_EQ(r.mBlueHorzOffset, -8);
  EXPECT_EQ(r.mBlueVertOffset, 8);
  EXPECT_EQ(r.mGreenHorzOffset, 1);
  EXPECT_EQ(r.mGreenVertOffset, -1);
  // There is no key for mOffsetsActive; it is worked out from the six offsets and is 1 here
  // because several of them are non-zero.
  EXPECT_EQ(r.mOffsetsActive, 1);
  EXPECT_EQ(r.mSaturation, 0.5f);

  // Written back into an empty store: the file matches the one written by hand.
  ASSERT_EQ(unlink(File().c_str()), -1);  // nothing synchronised so far
  // The write starts from an empty cache, so the file holds exactly what mode 0 writes from the
  // record.
  SkyloomPreferencesForgetAll();
  EXPECT_EQ(myReadWriteImageProcessingPrefs(&record_, 0), noErr);
  // A byte-for-byte match with the checked-in plist: any change to the keys written or to the text
  // of their values fails here.
  EXPECT_EQ(Slurp(File()),
            Slurp(std::string(SKYLOOM_SOURCE_DIR) + "/tests/image_windows/image_processing_settings.plist"));

  // And read again as a new window would.
  SkyloomPreferencesForgetAll();
  // Starts from defaults, as a newly opened window does, so only what the file supplies can make
  // it equal record_.
  MyImageWindowDataStruct again{};
  mySetImageWindowDefaultSettings(&again);
  EXPECT_EQ(myReadWriteImageProcessingPrefs(&again, 1), noErr);
  // Compares the block of fields laid out from mNoiseReduction up to, but not including,
  // mAltivecFlag; fields outside that span are not checked.
  EXPECT_EQ(std::memcmp(&again.mNoiseReduction, &record_.mNoiseReduction,
                        offsetof(MyImageWindowDataStruct, mAltivecFlag) -
                            offsetof(MyImageWindowDataStruct, mNoiseReduction)),
            0);
  // Neither reading nor saving successfully raises an alert.
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(ImageProcessingPrefs, NothingIsReadWithoutTheVersionMark) {
  StoreAll();
  // A full copy, so the check below catches any field touched, including derived ones such as
  // mOffsetsActive.
  const MyImageWindowDataStruct before = record_;
  EXPECT_EQ(myReadWriteImageProcessingPrefs(&record_, 1), -1);
  // With no VERS key the read returns -1 before changing a single byte of the record.
  EXPECT_EQ(std::memcmp(&before, &record_, sizeof before), 0);
}

// Each case stores one key beside VERS and checks how its text is converted, with every other key
// absent.
TEST_F(ImageProcessingPrefs, ValuesAreTakenAsStored) {
  // Columns: key, stored text, then the expected mLRGBMode, mNoiseReduction, mRedHorzOffset and
  // mOffsetsActive. The two LRGB rows pin where a small fraction stops reading as off, and "-2.7"
  // reading as -2 shows truncation toward zero.
  const struct {
    const char* key;
    const char* text;
    UInt8 lrgb;
    UInt32 noise;
    SInt32 redHorz;
    UInt8 offsetsActive;
  } kCases[] = {
      {"LRGB", "0.005", 0, 1, 0, 0},
      {"LRGB", "0.02", 1, 1, 0, 0},
      {"NOISEREDUCT", "20", 1, 20, 0, 0},
      {"REHORZOFF", "12", 1, 1, 12, 1},
      {"REHORZOFF", "-2.7", 1, 1, -2, 1},
      {"BLUVERTOFF", "-1", 1, 1, 0, 1},
      {"NOISEREDUCT", "x", 1, 0, 0, 0},  // not a number reads as 0
      {"NOISEREDUCT", "nan", 1, 1, 0, 0},  // NaN text is no number at all: kept
      {"REHORZOFF", "-nan(0x1)", 1, 1, 0, 0},
  };
  // The cache is forgotten and the file removed for each case, so nothing stored by the previous
  // case is read. unlink may fail when there is no file yet.
  for (const auto& c : kCases) {
    SkyloomPreferencesForgetAll();
    unlink(File().c_str());
    Store("VERS", "50397200.000000");
    Store(c.key, c.text);
    MyImageWindowDataStruct r{};
    mySetImageWindowDefaultSettings(&r);
    // Both start at 1, so a case that expects 0 proves that the read changed them. With all six
    // offsets at 0 the recomputation gives 0.
    r.mLRGBMode = 1;
    r.mOffsetsActive = 1;  // recomputed from the six offsets
    // Keys that are present are applied even though the missing keys make the whole read report
    // -1.
    EXPECT_EQ(myReadWriteImageProcessingPrefs(&r, 1), -1) << c.key << c.text;  // no SATURATION
    EXPECT_EQ(r.mLRGBMode, c.lrgb) << c.key << c.text;
    EXPECT_EQ(r.mNoiseReduction, c.noise) << c.key << c.text;
    EXPECT_EQ(r.mRedHorzOffset, c.redHorz) << c.key << c.text;
    EXPECT_EQ(r.mOffsetsActive, c.offsetsActive) << c.key << c.text;
  }
}

// A hand-edited "nan" is not convertible: the field keeps its value (a NaN
// stretch curve would render the picture white, a 0 one black).
TEST_F(ImageProcessingPrefs, NaNTextLeavesTheFieldAsItWas) {
  // Four spellings of NaN. Each must leave its field exactly as it was, neither converted nor
  // zeroed.
  Store("VERS", "50397200.000000");
  Store("LOGCURVE", "nan");
  Store("SATRED", "-nan");
  Store("SHARP3", "nan(123)");
  Store("SATURATION", "NAN");
  MyImageWindowDataStruct r{};
  mySetImageWindowDefaultSettings(&r);
  // Not the default value, so a field that was kept can be told apart from one reset to its
  // default.
  r.mSaturation = 0.5f;
  // Most keys are absent, so the read cannot report success.
  EXPECT_NE(myReadWriteImageProcessingPrefs(&r, 1), noErr);
  EXPECT_EQ(r.mCurve, 1.0f);
  EXPECT_EQ(r.mRedBalance, 1.0f);
  EXPECT_EQ(r.mSharpAmount[2], 10.0f);
  EXPECT_EQ(r.mSaturation, 0.5f);
}

// With the green offsets locked, stored green values are ignored on read, zeroed in the record and
// written as zero.
TEST_F(ImageProcessingPrefs, LockedGreenIsNeitherReadNorKept) {
  Store("VERS", "1");
  Store("GRNHORZOFF", "3");
  Store("GRNVERTOFF", "-4");
  record_.mGreenOffsetsLocked = 1;
  record_.mGreenHorzOffset = 5;
  record_.mGreenVertOffset = 5;
  record_.mOffsetsActive = 1;
  // Returns -1 because most keys are absent, yet the green offsets are still zeroed and
  // mOffsetsActive is recomputed as 0.
  EXPECT_EQ(myReadWriteImageProcessingPrefs(&record_, 1), -1);
  EXPECT_EQ(record_.mGreenHorzOffset, 0);
  EXPECT_EQ(record_.mGreenVertOffset, 0);
  EXPECT_EQ(record_.mOffsetsActive, 0);

  record_.mGreenHorzOffset = 2;  // set behind the disabled pop-ups' back
  EXPECT_EQ(myReadWriteImageProcessingPrefs(&record_, 0), noErr);
  // Dropping the cache makes Stored read what the write synchronised to the file.
  SkyloomPreferencesForgetAll();
  // Numbers are written as text with six decimals, and the green offset goes out as zero despite
  // the 2 set above.
  EXPECT_EQ(Stored("GRNHORZOFF"), "0.000000");
  EXPECT_EQ(Stored("GRNVERTOFF"), "0.000000");
  // The write stores its own version mark, not the "1" stored earlier.
  EXPECT_EQ(Stored("VERS"), "50397200.000000");
  // Keys never stored come out with the record's defaults.
  EXPECT_EQ(Stored("SHARP1"), "10.000000");
  EXPECT_EQ(Stored("SATRED"), "1.000000");
}

// A failed write still returns noErr; the failure shows only as one alert, which the scripted user
// dismisses.
TEST_F(ImageProcessingPrefs, AFailedSaveAlertsOnce) {
  ScriptedUser user;
  user.AnswerAlert();
  // Writes are made to fail only around the call and are re-enabled before the checks, so
  // TearDown's store behaves normally.
  SkyloomFailPreferenceWrites(1);
  EXPECT_EQ(myReadWriteImageProcessingPrefs(&record_, 0), noErr);
  SkyloomFailPreferenceWrites(0);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].title, "System Error");
  EXPECT_EQ(Alerts()[0].message, "The image-processing settings could not be saved.");
  EXPECT_TRUE(user.Errors().empty());
}

}  // namespace
