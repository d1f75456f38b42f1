/*
 * Tests the helpers that store a double as preference text and read it back with a result code.
 * Each test starts with a fresh temporary configuration directory and an emptied preference cache,
 * so it reads only what it wrote itself. The tests cover how writes are formatted, the result and
 * value for each kind of stored text, stored values that are not strings, values that come back
 * after a synchronize and a new start, and a decimal-comma locale.
 */
#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/coreservices/Files.h"
#include "utilities/PreferenceText.h"

namespace {

// A string that cannot be converted, or that needs more than the 4096-byte buffer, gives a marker
// text, so the test output shows the failure without crashing.
std::string Utf8(CFStringRef s) {
  char buf[4096];
  return CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8) ? buf : "<unconvertible>";
}

class PreferenceText : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's and creates the directory. The configuration directory is set there
  // before the cache is forgotten, so no value from an earlier run or test can be read.
  void SetUp() override {
    char templ[] = "/tmp/skyloom-preftext-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    SkyloomSetConfigurationDirectory(dir_.c_str());
    SkyloomPreferencesForgetAll();
  }
  // The cache is forgotten and the directory unset before the directory is deleted, and the
  // deletion must succeed.
  void TearDown() override {
    SkyloomPreferencesForgetAll();
    SkyloomSetConfigurationDirectory(nullptr);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  static CFStringRef App() { return CFSTR("com.brindlemoor.SKYLOOM_App.ImageProcessingPref"); }
  static std::string Stored(CFStringRef key) {
    CFPropertyListRef v = CFPreferencesCopyAppValue(key, App());
    if (v == nullptr) return "<none>";
    std::string s = CFGetTypeID(v) == CFStringGetTypeID() ? Utf8(static_cast<CFStringRef>(v)) : "<?>";
    CFRelease(v);
    return s;
  }
  // The local reference is released once the string has been handed to the preferences.
  static void Store(CFStringRef key, const std::string& text) {
    CFStringRef s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    CFPreferencesSetAppValue(key, s, App());
    CFRelease(s);
  }
  std::string dir_;
};

// The expected text is the value rounded to a float and written with six decimals. 16777217 is
// 2^24+1, which a float cannot hold, so it becomes 16777216. 0.0000004 rounds to zero at six
// places, and 1e39 becomes the float infinity, written as "inf".
TEST_F(PreferenceText, WritesSinglePrecisionSixDecimals) {
  const struct {
    double value;
    const char* text;
  } kCases[] = {
      {3.14159265, "3.141593"},
      {16777217.0, "16777216.000000"},  // the nearest float
      {0.1, "0.100000"},
      {1.0e9, "1000000000.000000"},
      {-2.5, "-2.500000"},
      {0.0000004, "0.000000"},
      {1e39, "inf"},  // past the float range: reads back as an overflow
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(myWriteOutCFStrForDblApplicationID(App(), CFSTR("VALUE"), c.value), noErr);
    EXPECT_EQ(Stored(CFSTR("VALUE")), c.text) << c.value;
  }
}

// Each row fixes what is stored and the range check, then expects both the result and the value.
// The value starts at 99 so every row proves the value is written out, and it is 0 on each
// failure. Only checkRange 1 checks the range, and both ends are allowed. NaN fails before the
// range is checked, and 300 bytes is too long while 255 fits.
TEST_F(PreferenceText, ReadResultsAndValues) {
  const std::string longText(300, '1');
  const std::string fits(255, '0');
  const struct {
    const char* what;
    const char* stored;  // null: nothing stored
    SInt32 checkRange;
    double min, max;
    OSStatus result;
    double value;
  } kCases[] = {
      {"a number", "2.500000", 1, 0, 4, 0, 2.5},
      {"not a number", "abc", 0, 0, 0, 0, 0.0},
      {"trailing text ignored", "2.5xyz", 1, 0, 4, 0, 2.5},
      {"leading blanks", "  7", 0, 0, 0, 0, 7.0},
      {"overflow", "1e400", 0, 0, 0, kPrefTextOverflow, 0.0},
      {"negative overflow", "-1e400", 1, -1, 1, kPrefTextOverflow, 0.0},
      {"infinity spelled out", "inf", 0, 0, 0, kPrefTextOverflow, 0.0},
      {"above the range", "5.0", 1, 0, 4, kPrefTextOutOfRange, 0.0},
      {"below the range", "-0.5", 1, 0, 4, kPrefTextOutOfRange, 0.0},
      {"range at its ends", "4", 1, 0, 4, 0, 4.0},
      {"range not asked", "5.0", 0, 0, 4, 0, 5.0},
      {"only checkRange 1 asks", "5.0", 2, 0, 4, 0, 5.0},
      {"nan is no number", "nan", 0, 0, 0, memFullErr, 0.0},
      {"nan before the range", "-nan(1)", 1, 1, 2, memFullErr, 0.0},
      {"empty", "", 0, 0, 0, kPrefTextEmpty, 0.0},
      {"missing", nullptr, 0, 0, 0, kPrefTextMissing, 0.0},
      {"300 bytes", longText.c_str(), 0, 0, 0, memFullErr, 0.0},
      {"255 bytes fit", fits.c_str(), 0, 0, 0, 0, 0.0},
  };
  for (const auto& c : kCases) {
    // Clearing the key first means a row that stores nothing does not see the value left by the
    // row before it.
    CFPreferencesSetAppValue(CFSTR("VALUE"), nullptr, App());
    if (c.stored) Store(CFSTR("VALUE"), c.stored);
    double value = 99.0;
    EXPECT_EQ(myVerifyCFStrForApplicationID(App(), CFSTR("VALUE"), c.checkRange, c.min, c.max, &value), c.result)
        << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
  double value = 99.0;
  // A null application ID counts as a missing value, and the value is still set to 0.
  EXPECT_EQ(myVerifyCFStrForApplicationID(nullptr, CFSTR("VALUE"), 0, 0, 0, &value), kPrefTextMissing);
  EXPECT_EQ(value, 0.0);
}

// A number, an array and a boolean stored under the key are not read as text. Each gives
// memFullErr and 0, even the number that holds 2.0.
TEST_F(PreferenceText, ValuesThatAreNotStringsCannotBeConverted) {
  double d = 2.0;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
  CFArrayRef array = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  for (CFTypeRef stored : {CFTypeRef(number), CFTypeRef(array), CFTypeRef(kCFBooleanTrue)}) {
    CFPreferencesSetAppValue(CFSTR("VALUE"), stored, App());
    double value = 99.0;
    EXPECT_EQ(myVerifyCFStrForApplicationID(App(), CFSTR("VALUE"), 0, 0, 0, &value), memFullErr);
    EXPECT_EQ(value, 0.0);
  }
  // kCFBooleanTrue is a constant, so only the two created objects are released.
  CFRelease(number);
  CFRelease(array);
}

TEST_F(PreferenceText, ValuesSurviveSynchronizeAndANewStart) {
  ASSERT_EQ(myWriteOutCFStrForDblApplicationID(App(), CFSTR("LOW"), 0.1), noErr);
  ASSERT_EQ(myWriteOutCFStrForDblApplicationID(App(), CFSTR("HIGH"), 65535.0), noErr);
  // Synchronize writes the values into the temporary directory. Forgetting the cache afterwards
  // makes the two reads come from those files.
  ASSERT_TRUE(CFPreferencesAppSynchronize(App()));
  SkyloomPreferencesForgetAll();
  double low = 0, high = 0;
  EXPECT_EQ(myVerifyCFStrForApplicationID(App(), CFSTR("LOW"), 1, 0, 1, &low), noErr);
  EXPECT_EQ(myVerifyCFStrForApplicationID(App(), CFSTR("HIGH"), 1, 0, 65535, &high), noErr);
  EXPECT_EQ(low, 0.1);  // strtod of "0.100000"
  EXPECT_EQ(high, 65535.0);
}

// A desktop toolkit sets the user's locale; the text in the files must not change.
TEST_F(PreferenceText, DecimalCommaLocaleChangesNothing) {
  // The test stops if the locale is not installed, because without it the test would prove
  // nothing.
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
      << "the de_DE.UTF-8 locale is missing: scripts/deps generates it";
  // This confirms the locale really uses a comma, so the checks below test the locale and not the
  // default C locale.
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  EXPECT_EQ(myWriteOutCFStrForDblApplicationID(App(), CFSTR("VALUE"), 3.14159265), noErr);
  const std::string stored = Stored(CFSTR("VALUE"));
  Store(CFSTR("READ"), "2.75");
  double value = 0;
  const OSStatus r = myVerifyCFStrForApplicationID(App(), CFSTR("READ"), 1, 0, 4, &value);
  Store(CFSTR("COMMA"), "2,75");
  double comma = 0;
  const OSStatus rc = myVerifyCFStrForApplicationID(App(), CFSTR("COMMA"), 0, 0, 0, &comma);
  // The C locale is restored before any check, so the tests that follow run in it whatever these
  // checks find.
  setlocale(LC_ALL, "C");
  EXPECT_EQ(stored, "3.141593");
  EXPECT_EQ(r, noErr);
  EXPECT_EQ(value, 2.75);
  // A comma is not a decimal point in preference text.
  EXPECT_EQ(rc, noErr);
  // Parsing stops at the comma, as with the trailing text in the read test, and leaves 2 with no
  // error.
  EXPECT_EQ(comma, 2.0);
}

}  // namespace
