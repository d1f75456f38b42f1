// Radio buttons work in sets: those embedded in the same control, or
// directly in the window, show exactly one choice.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/hitoolbox/NibDescription.h"
#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

using namespace skyloom::ui;

namespace {

constexpr OSType Code(const char (&c)[5]) {
  return OSType(UInt8(c[0])) << 24 | OSType(UInt8(c[1])) << 16 | OSType(UInt8(c[2])) << 8 | UInt8(c[3]);
}

// Shows the test window of the nib text and records the commands that
// reach it.
class UserChoicesTest : public UiTest {
 protected:
  WindowRef Show(const std::string& nib, const char* name) {
    WriteNib("Test", nib);
    WindowRef w = MakeWindow("Test", name);
    if (!w) return nullptr;
    ShowWindow(w);
    const EventTypeSpec commandEvent{kEventClassCommand, kEventCommandProcess};
    upp_ = NewEventHandlerUPP(+[](EventHandlerCallRef, EventRef e, void* data) -> OSStatus {
      HICommand c{};
      GetEventParameter(e, kEventParamDirectObject, typeHICommand, nullptr, sizeof c, nullptr, &c);
      static_cast<std::vector<UInt32>*>(data)->push_back(c.commandID);
      return noErr;
    });
    EXPECT_EQ(InstallWindowEventHandler(w, upp_, 1, &commandEvent, &commands_, nullptr), noErr);
    return w;
  }
  void TearDown() override {
    if (upp_) DisposeEventHandlerUPP(upp_);
    UiTest::TearDown();
  }
  std::vector<UInt32> commands_;
  EventHandlerUPP upp_ = nullptr;
};

// Two sets in one window: clicking a button turns off the others of its own
// set only, and its command still reaches the window.
TEST_F(UserChoicesTest, AClickTurnsOffTheOthersOfItsRadioSetOnly) {
  WindowRef w = Show(R"(
window "Choices" class=document bounds=0,0,200,300
  control 'FIRS' 0 radio-button bounds=10,10,28,100 title="First" command='FIRS' value=1
  control 'LAST' 0 radio-button bounds=10,110,28,200 title="Last" command='LAST'
  control 'GRUP' 0 group-box bounds=40,10,120,290 title="Speed"
  control 'SLOW' 0 radio-button bounds=60,20,78,100 title="Slow" command='SLOW' in='GRUP',0 value=1
  control 'FAST' 0 radio-button bounds=60,110,78,200 title="Fast" command='FAST' in='GRUP',0
end
)",
                     "Choices");
  ASSERT_NE(w, nullptr);
  auto value = [&](OSType s) { return GetControl32BitValue(FindControl(w, s, 0)); };
  EXPECT_EQ(RadioSet(FindControl(w, Code("FIRS"), 0)).size(), 2u);
  EXPECT_EQ(RadioSet(FindControl(w, Code("FAST"), 0)).size(), 2u);
  EXPECT_TRUE(RadioSet(FindControl(w, Code("GRUP"), 0)).empty());

  EXPECT_EQ(UserClick(FindControl(w, Code("LAST"), 0)), noErr);
  EXPECT_EQ(value(Code("FIRS")), 0);
  EXPECT_EQ(value(Code("LAST")), 1);
  EXPECT_EQ(value(Code("SLOW")), 1) << "another set is left as it was";
  EXPECT_EQ(UserClick(FindControl(w, Code("FAST"), 0)), noErr);
  EXPECT_EQ(value(Code("SLOW")), 0);
  EXPECT_EQ(value(Code("FAST")), 1);
  EXPECT_EQ(value(Code("LAST")), 1);
  EXPECT_EQ(commands_, (std::vector<UInt32>{Code("LAST"), Code("FAST")}));
  DisposeWindow(w);
}

// The application's own windows open with exactly one choice in each set.
TEST_F(UserChoicesTest, EveryRadioSetOfTheApplicationsWindowsOpensWithOneChoice) {
  LinkRealNib();
  NibDescription nib;
  std::string error;
  ASSERT_TRUE(LoadNibDescriptionFolder(dir_ + "/ORX_DCAM.nib", nib, error)) << error;
  int sets = 0;
  for (const auto& [name, desc] : nib.windows) {
    WindowRef w = MakeWindow("ORX_DCAM", name.c_str());
    ASSERT_NE(w, nullptr) << name;
    std::map<ControlRef, bool> seen;
    for (ControlRef c : Controls(w)) {
      if (ControlKindOf(c) != kControlKindRadioButton || seen[c]) continue;
      int on = 0;
      for (ControlRef member : RadioSet(c)) {
        seen[member] = true;
        on += GetControl32BitValue(member) != 0;
      }
      EXPECT_EQ(on, 1) << name << ": " << DescribeWindow(w);
      ++sets;
    }
    DisposeWindow(w);
  }
  EXPECT_GE(sets, 2) << "the field rotation and the image control windows each hold one set";
}

}  // namespace

// A slider the user dragged takes the keys: each one moves it as on a screen
// slider, within its range, calling its live action and sending its command;
// a key that would not move it does nothing, and Return still goes to the
// default button.
TEST_F(UserChoicesTest, ADraggedSliderMovesUnderItsKeys) {
  WindowRef w = Show(R"(
window "Slider" class=document bounds=0,0,120,300
  control 'GAIN' 0 slider bounds=10,10,30,290 min=0 max=40 value=20 command='GAIN'
  control 'NAME' 0 edit-text bounds=40,10,60,100
  control 'ok  ' 0 push-button bounds=80,200,100,280 title="OK" command='ok  ' default
end
)",
                     "Slider");
  ASSERT_NE(w, nullptr);
  ControlRef slider = FindControl(w, Code("GAIN"), 0);
  ControlRef field = FindControl(w, Code("NAME"), 0);
  static std::vector<std::pair<SInt32, ControlPartCode>> actions;
  actions.clear();
  SetControlAction(slider, [](ControlRef c, ControlPartCode part) {
    actions.emplace_back(GetControl32BitValue(c), part);
  });

  // Before the slider was touched the keys are not its.
  ASSERT_EQ(UserClick(field), noErr);
  ASSERT_EQ(UserKey(w, 0x1D, 124), noErr);
  EXPECT_EQ(GetControl32BitValue(slider), 20);

  ASSERT_EQ(UserSetValue(slider, 10), noErr);
  ControlRef focus = nullptr;
  ASSERT_EQ(GetKeyboardFocus(w, &focus), noErr);
  EXPECT_EQ(focus, slider);
  const struct {
    const char* key;
    char charCode;
    UInt32 keyCode;
    SInt32 after;
  } kKeys[] = {{"Right", 0x1D, 124, 11}, {"Up", 0x1E, 126, 12},      {"Left", 0x1C, 123, 11},
               {"Down", 0x1F, 125, 10},  {"Page Up", 0x0B, 116, 20}, {"Page Down", 0x0C, 121, 10},
               {"End", 0x04, 119, 40},   {"Page Up at the end", 0x0B, 116, 40},
               {"Home", 0x01, 115, 0},   {"Page Down below the start", 0x0C, 121, 0},
               {"Page Up", 0x0B, 116, 10}, {"a letter", 'a', 0, 10}};
  SInt32 before = 10;
  for (const auto& k : kKeys) {
    actions.clear();
    commands_.clear();
    ASSERT_EQ(UserKey(w, k.charCode, k.keyCode), noErr) << k.key;
    EXPECT_EQ(GetControl32BitValue(slider), k.after) << k.key;
    if (k.after != before) {
      EXPECT_EQ(actions, (std::vector<std::pair<SInt32, ControlPartCode>>{{k.after, kControlIndicatorPart}})) << k.key;
      EXPECT_EQ(commands_, std::vector<UInt32>{Code("GAIN")}) << k.key;
    } else {
      EXPECT_TRUE(actions.empty()) << k.key;
      EXPECT_TRUE(commands_.empty()) << k.key;
    }
    before = k.after;
  }
  EXPECT_EQ(ControlText(field), "");  // nothing was typed into the field

  commands_.clear();
  ASSERT_EQ(UserKey(w, '\r', 36), noErr);
  EXPECT_EQ(commands_, std::vector<UInt32>{kHICommandOK});

  // A disabled slider keeps its value.
  DisableControl(slider);
  ASSERT_EQ(UserKey(w, 0x04, 119), noErr);
  EXPECT_EQ(GetControl32BitValue(slider), 10);
}
