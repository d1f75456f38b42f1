// Return gives a window's OK only while a button that carries it can be
// pressed; Escape and other commands reach the window whatever their buttons.
#include <gtest/gtest.h>

#include <vector>

#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

using namespace skyloom::ui;

namespace {

class WindowCommandsTest : public UiTest {};

TEST_F(WindowCommandsTest, ReturnDoesNotGetPastADisabledOrHiddenOK) {
  WriteNib("Test", R"(
window "Marks" class=movable-modal bounds=0,0,100,300
  control 'not!' 0 push-button bounds=60,110,80,190 title="Cancel" command='not!' cancel disabled
  control 'ok  ' 0 push-button bounds=60,200,80,280 title="OK" command='ok  ' default disabled
end
)");
  WindowRef w = MakeWindow("Test", "Marks");
  ASSERT_NE(w, nullptr);
  ShowWindow(w);
  std::vector<UInt32> commands;
  const EventTypeSpec spec{kEventClassCommand, kEventCommandProcess};
  EventHandlerUPP upp = NewEventHandlerUPP(+[](EventHandlerCallRef, EventRef e, void* data) -> OSStatus {
    HICommand c{};
    GetEventParameter(e, kEventParamDirectObject, typeHICommand, nullptr, sizeof c, nullptr, &c);
    static_cast<std::vector<UInt32>*>(data)->push_back(c.commandID);
    return noErr;
  });
  ASSERT_EQ(InstallWindowEventHandler(w, upp, 1, &spec, &commands, nullptr), noErr);
  ControlRef ok = FindControl(w, kHICommandOK, 0);
  EXPECT_EQ(UserKey(w, '\r', 36), errControlHiddenOrDisabled);
  EnableControl(ok);
  HideControl(ok);
  EXPECT_EQ(UserSendCommand(w, kHICommandOK), errControlHiddenOrDisabled);
  EXPECT_TRUE(commands.empty()) << "OK went past its button";
  ShowControl(ok);
  EXPECT_EQ(UserKey(w, '\r', 36), noErr);
  // Escape cancels through a disabled Cancel, as a running job's stop; a
  // command no button carries goes to the window.
  EXPECT_EQ(UserKey(w, 27, 53), noErr);
  EXPECT_EQ(UserSendCommand(w, FOUR_CHAR_CODE("DELT")), noErr);
  EXPECT_EQ(commands, (std::vector<UInt32>{kHICommandOK, kHICommandCancel, UInt32(FOUR_CHAR_CODE("DELT"))}));
  DisposeWindow(w);
  DisposeEventHandlerUPP(upp);
}

}  // namespace
