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
