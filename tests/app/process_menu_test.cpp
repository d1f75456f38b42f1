// The Process menu as the user reads it: every item is titled by what its
// command does, and every file dialog the commands open says what it wants.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/CommandHandler.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "tests/support/StartupMenuBar.h"
#include "tests/support/UiFixture.h"
#include "utilities/Alerts.h"

namespace {

namespace ui = skyloom::ui;
namespace nav = skyloom::nav;

// The menu ID that GetMenuRef looks up for the Process menu once BuildStartupMenuBar has run.
constexpr MenuID kProcessMenu = 3;

// What each processing command does, in the menu's words, and the prompt of
// the file dialog it opens first (by key where the text comes from the
// strings table).
struct ProcessItem {
  const char* command;
  const char* title;
  const char* prompt;
  // In each entry of the table, either prompt or promptKey is set, never both. A key is looked up
  // in Localizable.strings when the test runs.
  const char* promptKey = nullptr;
};
// The order of this table is the order in which the second test chooses the commands.
const ProcessItem kItems[] = {
    {"STAK", "Align and Stack Movies...", nullptr, "OPENMOVFORALIGN"},
    {"DKMO", "Subtract Dark Frame from Movie...", "Select Dark Frame Image:"},
    {"FLMO", "Flat-Field Movie...", "Select Flat Frame Image:"},
    {"FRMO", "Remove Field Rotation from Movie...", "Select Movie to Field Rotate"},
    {"IMAM", "Image Files to Aligned Movie...", "Select files to create aligned movie from:"},
    {"FIMO", "Image Files to 16-bit Movie...", "Select files to create 16 bit movie from:"},
    {"EXPR", "Export Movie...", "Select Movie to Export:"},
    {"HTCT", "Hide Time Code Track...", "Select Movie to Hide the Time Code Track of:"},
    {"STCT", "Show Time Code Track...", "Select Movie to Show the Time Code Track of:"},
    {"PRI0", "Open Colour Image...", "Select Image:"},
    {"PRI1", "Combine Luminance and RGB Images...", "Select Luma Image:"},
    {"PRI2", "Combine Red, Green and Blue Images...", "Select Red Image:"},
    {"PRI3", "Combine Luminance, Red, Green and Blue Images...", "Select Luma Image:"},
    {"PRBI", "Process Multiple Images...", nullptr, "OPENFILES"},
    {"AMSP", "Automatic Star Photometry...", "Select Image To Auto Analyze:"},
    {"BMRP", "Variable-Star Photometry of Movie...", "Select Movie to perform PhotoMetric Analysis on:"},
    {"BAST", "Astrometry of Movie...", "Select Movie to perform Astrometric Analysis on:"},
};

MenuCommand Code(const char* c) {
  // Packs four characters into a command code with the first character in the top byte, so "STAK"
  // has 'S' in bits 24 to 31. The UInt8 casts keep characters above 127 from spreading sign bits.
  return MenuCommand(UInt8(c[0])) << 24 | MenuCommand(UInt8(c[1])) << 16 | MenuCommand(UInt8(c[2])) << 8 | UInt8(c[3]);
}

std::string Localized(const char* key) {
  char text[256] = "";
  // When the key has no localized string, the text stays empty.
  if (CFStringRef s = myGetLocalizedCFString(key)) {
    CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(s);
  }
  return text;
}

// The prompt of the file dialog the user faces.
std::string Prompt() {
  // A fallback text is returned instead of an empty string, so a missing dialog fails with a
  // readable value.
  ControlRef message = ui::FindControl(ui::ModalWindow(), kSkyloomNavMessageSignature, 0);
  return message ? ui::ControlText(message) : "(no file dialog)";
}

class ProcessMenuTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    // The real strings file is linked into the test folder so that localized lookups find the
    // app's own texts.
    std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
    ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/config").c_str(), 0755), 0);
    // A fresh configuration folder keeps the commands from reading or writing settings outside the
    // test.
    SkyloomSetConfigurationDirectory((dir_ + "/config").c_str());
    BuildStartupMenuBar();
    const EventTypeSpec command{kEventClassCommand, kEventCommandProcess};
    upp_ = NewEventHandlerUPP(myCommandHandler);
    ASSERT_EQ(InstallApplicationEventHandler(upp_, 1, &command, nullptr, &handler_), noErr);
  }
  void TearDown() override {
    // The handler is removed before its UPP is disposed, because the UPP must outlive the
    // installed handler.
    RemoveEventHandler(handler_);
    DisposeEventHandlerUPP(upp_);
    UiTest::TearDown();
  }
  std::string File(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    // Writes a one-byte file so that the file dialog has a real file to choose.
    std::ofstream(path) << "x";
    return path;
  }
  EventHandlerUPP upp_ = nullptr;
  EventHandlerRef handler_ = nullptr;
};

TEST_F(ProcessMenuTest, EveryItemIsTitledByWhatItsCommandDoes) {
  MenuRef menu = GetMenuRef(kProcessMenu);
  ASSERT_NE(menu, nullptr);
  std::map<MenuCommand, std::string> titles;
  // Items are numbered from 1. Items with command 0 are skipped, and the map collapses duplicate
  // commands.
  for (MenuItemIndex i = 1; i <= CountMenuItems(menu); ++i) {
    MenuCommand c = 0;
    GetMenuItemCommandID(menu, i, &c);
    if (c != 0) titles[c] = ui::MenuItemText(menu, i);
  }
  // The size check catches extra items that the table lacks.
  EXPECT_EQ(titles.size(), std::size(kItems)) << "every item of the menu is one of the processing commands";
  // A command missing from the menu shows up as an empty title, because operator[] inserts one.
  for (const ProcessItem& item : kItems) EXPECT_EQ(titles[Code(item.command)], item.title) << item.command;
}

// Each command chosen from the menu; its first file dialog is read and
// cancelled, which ends the command.
TEST_F(ProcessMenuTest, TheFirstFileDialogOfEveryCommandSaysWhatItWants) {
  std::map<std::string, std::string> shown;
  ui::ScriptedUser user;
  for (const ProcessItem& item : kItems)
    user.ChooseMenuCommand(Code(item.command)).Do([&, item] { shown[item.command] = Prompt(); }).ClickCancel();
  // The queued script plays out inside the application event loop.
  RunApplicationEventLoop();
  EXPECT_TRUE(user.Errors().empty()) << ::testing::PrintToString(user.Errors());
  for (const ProcessItem& item : kItems) {
    const std::string want = item.promptKey ? Localized(item.promptKey) : item.prompt;
    // Rejects an empty prompt as well as a key returned unchanged, either of which means the
    // strings table gave no text.
    EXPECT_FALSE(want.empty() || want == (item.promptKey ? item.promptKey : "")) << item.command << ": no text";
    EXPECT_EQ(shown[item.command], want) << item.command;
  }
}

// The folder dialogs that follow the choice of files say what the folder is
// for.
TEST_F(ProcessMenuTest, TheOutputFolderDialogsSayWhatTheFolderIsFor) {
  std::string stack, batch;
  ui::ScriptedUser user;
  // After a movie or an image file is chosen, each command goes on to ask for an output folder.
  // That dialog's prompt is read and then cancelled.
  user.ChooseMenuCommand(Code("STAK"));
  nav::Choose(user, {File("Moon.mov")});
  user.Do([&] { stack = Prompt(); }).ClickCancel();
  user.ChooseMenuCommand(Code("PRBI"));
  nav::Choose(user, {File("M42.tif")});
  user.Do([&] { batch = Prompt(); }).ClickCancel();
  RunApplicationEventLoop();
  EXPECT_TRUE(user.Errors().empty()) << ::testing::PrintToString(user.Errors());
  EXPECT_EQ(stack, "Select the Folder for the Stacked Images:");
  EXPECT_EQ(batch, "Select the Folder for the Processed Images:");
}

}  // namespace
