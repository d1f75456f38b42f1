// The RA/Dec fields of a coordinate-entry sheet: filled from a position,
// tested on Return, read at OK.
#include "photometry/SkyPositionFields.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/hitoolbox/UIModel.h"
#include "utilities/Controls.h"
#include "tests/support/UiFixture.h"

using namespace skyloom::ui;

namespace {

// Takes the four letters plus the terminating null, so only four-character literals compile.
constexpr OSType Sig(const char (&s)[5]) { return FOUR_CHAR_CODE(s); }
// Seven of the eight edit-text signatures written in SetUp; 'OTHR' is left out so it can stand for
// a control outside the set.
const MySkyPositionFields kFields = {Sig("RAHH"), Sig("RAMM"), Sig("RASS"), Sig("DENS"),
                                     Sig("DEDD"), Sig("DEMM"), Sig("DESS")};

class SkyPositionFields : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Every field starts empty and has control id 0, the id each call below passes.
    WriteNib("Test",
             "window \"Sheet\" class=sheet bounds=0,0,100,400\n"
             "  control 'RAHH' 0 edit-text bounds=0,0,16,40 text=\"\"\n"
             "  control 'RAMM' 0 edit-text bounds=0,50,16,90 text=\"\"\n"
             "  control 'RASS' 0 edit-text bounds=0,100,16,140 text=\"\"\n"
             "  control 'DENS' 0 edit-text bounds=20,0,36,40 text=\"\"\n"
             "  control 'DEDD' 0 edit-text bounds=20,50,36,90 text=\"\"\n"
             "  control 'DEMM' 0 edit-text bounds=20,100,36,140 text=\"\"\n"
             "  control 'DESS' 0 edit-text bounds=20,150,36,190 text=\"\"\n"
             "  control 'OTHR' 0 edit-text bounds=40,0,56,40 text=\"\"\n"
             "end\n");
    window_ = MakeWindow("Test", "Sheet");
    ASSERT_NE(window_, nullptr);
  }
  // Texts go in the order hours, minutes, seconds, hemisphere, degrees, arc-minutes, arc-seconds,
  // the same order as each case's texts in ReadAtOK.
  void Set(const char* const (&texts)[7]) {
    const OSType sigs[7] = {kFields.hours,   kFields.minutes,    kFields.seconds,   kFields.hemisphere,
                            kFields.degrees, kFields.arcMinutes, kFields.arcSeconds};
    for (int i = 0; i < 7; ++i) myChangeControlTxt(window_, sigs[i], 0, texts[i]);
  }
  std::string Text(OSType sig) { return ControlText(FindControl(window_, sig, 0)); }
  WindowRef window_ = nullptr;
};

// Right ascension is in arcseconds, 15 per second of time: (5 x 3600 + 30 x 60 + 15.5) x 15 =
// 297232.5; declination is 12 x 3600 + 5 x 60 + 30 = 43530, negative for south.
TEST_F(SkyPositionFields, FilledFromAPosition) {
  // 5 h 30 m 15.5 s, 12° 5' 30" south; whole seconds print without decimals.
  myFillSkyPositionFields(window_, kFields, 297232.5f, -43530.0f, nullptr, 0);
  EXPECT_EQ(Text(kFields.hours), "5");
  EXPECT_EQ(Text(kFields.minutes), "30");
  EXPECT_EQ(Text(kFields.seconds), "15.50");
  EXPECT_EQ(Text(kFields.hemisphere), "S");
  EXPECT_EQ(Text(kFields.degrees), "12");
  EXPECT_EQ(Text(kFields.arcMinutes), "5");
  EXPECT_EQ(Text(kFields.arcSeconds), "30");

  // Under a decimal-comma locale the seconds keep their point, so OK reads
  // back the position the sheet was filled with.
  const std::string old = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing: scripts/deps generates it";
  myFillSkyPositionFields(window_, kFields, 297232.5f, -43530.0f, nullptr, 0);
  // -1 is no expected result here, so it shows whether the read wrote its outputs.
  float ra = -1, dec = -1;
  const OSStatus read = myReadSkyPositionFields(window_, kFields, &ra, &dec);
  // The locale is put back before any ASSERT below can return early and leave it set for later
  // tests.
  setlocale(LC_NUMERIC, old.c_str());
  EXPECT_EQ(Text(kFields.seconds), "15.50");
  ASSERT_EQ(read, noErr);
  EXPECT_NEAR(ra, 297232.5f, 0.02f);
  // 43530 is exact in a float, so declination is compared exactly, while right ascension, with its
  // half second, gets a tolerance.
  EXPECT_EQ(dec, -43530.0f);
}

TEST_F(SkyPositionFields, ReadAtOK) {
  // Each case holds the seven texts, the expected status and, on noErr, the expected position. In
  // the full-turn case, 23 x 3600 + 59.5 x 60 + 59 = 86429 seconds of time, more than the 86400 of
  // one turn.
  const struct {
    const char* texts[7];
    OSStatus result;
    float ra, dec;
  } kCases[] = {
      {{"5", "30", "15.5", "S", "12", "5", "30"}, noErr, 297232.5f, -43530.0f},
      {{"5", "30", "15.5", "s", "12", "5", "30"}, noErr, 297232.5f, -43530.0f},
      {{"5", "30", "15.5", "south", "12", "5", "30"}, noErr, 297232.5f, 43530.0f},  // only "S" or "s" is south
      {{"23", "59", "59.9999", "N", "90", "0", "0"}, noErr, 1295999.95f, 324000.0f},
      {{"23", "59.5", "59", "N", "0", "0", "0"}, paramErr, 0, 0},   // past a full turn
      {{"24", "0", "0", "N", "0", "0", "0"}, paramErr, 0, 0},       // hours clamped to 23
      {{"1", "0", "0", "N", "90", "0", "0.5"}, paramErr, 0, 0},     // past the pole
      {{"1", "0", "0", "N", "10", "60", "0"}, paramErr, 0, 0},      // minutes of arc clamped
  };
  // The cases share one window, so each Set overwrites all seven fields left by the previous case.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.texts[0]) + " " + c.texts[1] + " " + c.texts[3] + " " + c.texts[4]);
    Set(c.texts);
    float ra = -1, dec = -1;
    ASSERT_EQ(myReadSkyPositionFields(window_, kFields, &ra, &dec), c.result);
    if (c.result == noErr) {
      EXPECT_NEAR(ra, c.ra, 0.02f);
      EXPECT_EQ(dec, c.dec);
    } else {
      // A refused read leaves both outputs at their -1 starting values.
      EXPECT_EQ(ra, -1.0f);
      EXPECT_EQ(dec, -1.0f);
    }
  }
  // Only the last case's refusal is checked here: its 60 arc-minutes came back as "59.999".
  EXPECT_EQ(Text(kFields.arcMinutes), "59.999");  // the refused field rewritten
}

TEST_F(SkyPositionFields, TestedOnReturn) {
  // The count is taken first so that only beeps raised in this test are compared.
  const long beeps = SkyloomBeepCount();
  myChangeControlTxt(window_, kFields.hemisphere, 0, "q");
  // True for a field in the set; the "q" is replaced by "N".
  EXPECT_TRUE(myTestSkyPositionFieldOnKey(window_, kFields, kFields.hemisphere, 0));
  EXPECT_EQ(Text(kFields.hemisphere), "N");
  myChangeControlTxt(window_, kFields.hemisphere, 0, "s");
  EXPECT_TRUE(myTestSkyPositionFieldOnKey(window_, kFields, kFields.hemisphere, 0));
  EXPECT_EQ(Text(kFields.hemisphere), "s");
  myChangeControlTxt(window_, kFields.hours, 0, "30");
  EXPECT_TRUE(myTestSkyPositionFieldOnKey(window_, kFields, kFields.hours, 0));
  EXPECT_EQ(Text(kFields.hours), "23");
  myChangeControlTxt(window_, kFields.seconds, 0, "59.99");  // wider than at OK
  EXPECT_TRUE(myTestSkyPositionFieldOnKey(window_, kFields, kFields.seconds, 0));
  EXPECT_EQ(Text(kFields.seconds), "59.99");
  myChangeControlTxt(window_, kFields.degrees, 0, "95");
  EXPECT_TRUE(myTestSkyPositionFieldOnKey(window_, kFields, kFields.degrees, 0));
  EXPECT_EQ(Text(kFields.degrees), "90.000");
  // Five checks ran, three of which rewrote their field ("q", 30 hours, 95 degrees), and three
  // beeps are expected.
  EXPECT_EQ(SkyloomBeepCount(), beeps + 3);
  // 'OTHR' is not one of kFields, so the key test returns false for it.
  EXPECT_FALSE(myTestSkyPositionFieldOnKey(window_, kFields, Sig("OTHR"), 0));
}

}  // namespace
