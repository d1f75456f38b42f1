// The nib description reader.
#include "platform/hitoolbox/NibDescription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/hitoolbox/HIToolbox.h"

using namespace skyloom::ui;

namespace {

// One text covers every block the reader knows: a window with controls and pop-up items, a
// standalone menu, and a menu bar holding a nested menu. Comments starting with # are skipped,
// whether they fill a line or trail one.
TEST(NibDescription, ReadsWindowsMenusAndMenuBars) {
  const char* text = R"(# comment line
window "Dialog" class=movable-modal title="A \"quoted\" title" bounds=1,2,3,4 attributes=close-box,resizable
  control 'ok  ' 0 push-button title="OK" command='ok  ' default help="Keeps \"it\"" # trailing comment
  control 'POPU' 0 pop-up value=2 command='POPC'
    item "One"
    item "Two" checked command='TWO2'
    item "-"
  control 'GRUP' 1 group-box hidden
  control 'INNR' -7 edit-text in='GRUP',1 disabled min=-5 max=5 text="x"
  control - static-text title="Units:"
  control - static-text title="More:"
end
menu "Tools" id=10 title="Tools"
  item "Stack..." command='STAK' key="K"
  item "Sub" submenu="Other"
end
menubar "Main"
  menu "File" id=1
    item "Quit" command='quit' disabled
  end
end
)";
  NibDescription nib;
  std::string error;
  // The file name is only used to prefix error messages; on failure the message is streamed so the
  // assertion shows why.
  ASSERT_TRUE(ParseNibDescription(text, "t.ui", nib, error)) << error;
  // at() throws if the window was not recorded under its quoted name, so a lost window fails here.
  const WindowDesc& w = nib.windows.at("Dialog");
  EXPECT_EQ(w.windowClass, kMovableModalWindowClass);
  EXPECT_EQ(w.title, "A \"quoted\" title");
  EXPECT_EQ(w.bounds.top, 1);
  EXPECT_EQ(w.bounds.right, 4);
  // A comma-separated attribute list is ORed into one mask.
  EXPECT_EQ(w.attributes, kWindowCloseBoxAttribute | kWindowResizableAttribute);
  // Both unnamed static-text controls are kept, so the duplicate-signature check does not apply to
  // them.
  ASSERT_EQ(w.controls.size(), 6u);
  EXPECT_EQ(w.controls[0].signature, FOUR_CHAR_CODE("ok  "));
  // The quoted code 'ok  ' is the same value as kHICommandOK, so Return handling can find this
  // button.
  EXPECT_EQ(w.controls[0].command, kHICommandOK);
  EXPECT_TRUE(w.controls[0].isDefault);
  EXPECT_EQ(w.controls[0].help, "Keeps \"it\"");
  // A control without help= keeps an empty help text.
  EXPECT_EQ(w.controls[1].help, "");
  const ControlDesc& popup = w.controls[1];
  EXPECT_EQ(popup.kind, kControlKindPopupButton);
  // Item lines indented under a control attach to it; "-" becomes a separator rather than a titled
  // item.
  ASSERT_EQ(popup.items.size(), 3u);
  EXPECT_TRUE(popup.items[1].checked);
  EXPECT_EQ(popup.items[1].command, FOUR_CHAR_CODE("TWO2"));
  EXPECT_TRUE(popup.items[2].separator);
  // The hidden flag clears visible.
  EXPECT_FALSE(w.controls[2].visible);
  const ControlDesc& inner = w.controls[3];
  EXPECT_EQ(inner.id, -7);
  // in= names the parent by signature and id, here the group box declared earlier with id 1.
  EXPECT_TRUE(inner.embedded);
  EXPECT_EQ(inner.parentSignature, FOUR_CHAR_CODE("GRUP"));
  EXPECT_FALSE(inner.enabled);
  EXPECT_EQ(inner.minimum, -5);
  // The - placeholder parses to signature 0.
  EXPECT_EQ(w.controls[4].signature, 0u);  // unnamed ones may repeat
  const MenuDesc& tools = nib.menus.at("Tools");
  EXPECT_EQ(tools.id, 10);
  EXPECT_EQ(tools.items[0].key, "K");
  EXPECT_EQ(tools.items[1].submenu, "Other");
  const MenuBarDesc& bar = nib.menuBars.at("Main");
  ASSERT_EQ(bar.menus.size(), 1u);
  // A menu inside a menu bar with no title= takes its quoted name as title.
  EXPECT_EQ(bar.menus[0].title, "File");  // the name when no title is given
  EXPECT_FALSE(bar.menus[0].items[0].enabled);
}

// Each case must fail, and the message must name the file and the 1-based line where the reader
// gave up.
TEST(NibDescription, RefusesMalformedTextWithItsLine) {
  struct Case {
    const char* text;
    const char* where;  // expected start of the message
    const char* what;   // part of it
  };
  // For an unclosed block the line reported is the one after the text's last line, e.g. f.ui:2:
  // for the one-line window text.
  const Case cases[] = {
      {"window \"W\"\n  control 'ab' 1 push-button\nend\n", "f.ui:2:", "exactly four bytes"},
      {"window \"W\"\n", "f.ui:2:", "missing end"},
      {"end\n", "f.ui:1:", "end without"},
      {"control 'abcd' 1 push-button\n", "f.ui:1:", "outside a window"},
      {"window \"W\"\n control 'abcd' 1 slider\n control 'abcd' 1 slider\nend\n", "f.ui:3:", "same signature"},
      {"window \"W\"\nend\nwindow \"W\"\nend\n", "f.ui:3:", "used twice"},
      {"window \"W\"\n control 'abcd' 1 knob\nend\n", "f.ui:2:", "unknown control kind"},
      {"window \"W\"\n control 'abcd' 1 slider colour=3\nend\n", "f.ui:2:", "unknown control attribute"},
      {"window \"W\"\n control 'abcd' 1 slider in='none',0\nend\n", "f.ui:2:", "no earlier control"},
      {"window \"W\"\n control 'abcd' 1 slider min=5 max=1\nend\n", "f.ui:2:", "min above max"},
      {"window \"W\"\n control 'abcd' 1 slider value=99999999999\nend\n", "f.ui:2:", "whole number"},
      {"window \"W\" bounds=1,2,3\nend\n", "f.ui:1:", "bounds"},
      {"window \"W\" title=\"open\nend\n", "f.ui:1:", "unterminated"},
      {"window \"W\" class=round\nend\n", "f.ui:1:", "window class"},
      {"window \"W\"\n item \"x\"\nend\n", "f.ui:2:", "item belongs"},
      {"window \"W\"\n control 'abcd' 1 slider\n item \"x\"\nend\n", "f.ui:3:", "item belongs"},
      {"menu \"M\" id=40000\nend\n", "f.ui:1:", "out of range"},
      {"menubar \"B\"\n window \"W\"\n", "f.ui:2:", "inside another"},
      {"window \"W\" ; \nend\n", "f.ui:1:", "unexpected character"},
      {"window \"W\" title=\nend\n", "f.ui:1:", "missing value"},
      {"window \"W\"\n control 'abcd' 1 slider help=3\nend\n", "f.ui:2:", "help needs one quoted text"},
      {"window \"W\"\n control 'abcd' 1 slider help\nend\n", "f.ui:2:", "help needs one quoted text"},
      {"frame \"W\"\n", "f.ui:1:", "unknown keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NibDescription nib;
    std::string error;
    EXPECT_FALSE(ParseNibDescription(c.text, "f.ui", nib, error));
    // rfind with position 0 can only match at the start, so this is a starts-with check.
    EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    EXPECT_NE(error.find(c.what), std::string::npos) << error;
  }
}

// Loads the nib folder from the source tree named by SKYLOOM_SOURCE_DIR, so the real dialogs are
// checked against the reader.
TEST(NibDescription, TheApplicationsDialogsParse) {
  NibDescription nib;
  std::string error;
  ASSERT_TRUE(LoadNibDescriptionFolder(std::string(SKYLOOM_SOURCE_DIR) + "/resources/ORX_DCAM.nib", nib, error))
      << error;
  for (const char* name : {"Warning", "WarningSheet", "GetAUserValue", "GetAUserValueSheet"}) {
    SCOPED_TRACE(name);
    const WindowDesc& w = nib.windows.at(name);
    // Dialog names containing "Sheet" must use the sheet class, the others movable-modal.
    bool sheet = std::string(name).find("Sheet") != std::string::npos;
    EXPECT_EQ(w.windowClass, sheet ? kSheetWindowClass : kMovableModalWindowClass);
    int commands = 0;
    for (const ControlDesc& c : w.controls) {
      if (c.command == kHICommandOK || c.command == kHICommandCancel) ++commands;
    }
    // Exactly two controls per dialog carry OK or Cancel between them.
    EXPECT_EQ(commands, 2);
  }
  // The camera controls the user meets first explain themselves in help tags.
  const WindowDesc& camera = nib.windows.at("ControlWindow");
  for (OSType signature : {FOUR_CHAR_CODE("STRT"), FOUR_CHAR_CODE("GRFR"), FOUR_CHAR_CODE("GMOV"),
                           FOUR_CHAR_CODE("EXPO"), FOUR_CHAR_CODE("AUEX")}) {
    SCOPED_TRACE(signature);
    auto c = std::find_if(camera.controls.begin(), camera.controls.end(),
                          [&](const ControlDesc& d) { return d.signature == signature && d.id == 0; });
    ASSERT_NE(c, camera.controls.end());
    EXPECT_FALSE(c->help.empty());
  }
  // A missing folder makes the load return false, reusing the same nib and error.
  EXPECT_FALSE(LoadNibDescriptionFolder("/nonexistent/X.nib", nib, error));
}

}  // namespace
