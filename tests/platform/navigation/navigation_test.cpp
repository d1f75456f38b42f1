/*
 * Drives the file dialogs through a scripted user and checks what their callers see: the default
 * options, the modal window and its texts, the order of event-procedure messages, the reply's
 * selection and its coercions, which picks are accepted, replace confirmation, the folder each
 * dialog opens in, and the save format pop-up. Steps are queued on a ScriptedUser before
 * NavDialogRun and are played while the dialog is modal. The nav helpers queue their steps on that
 * same user.
 */
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "tests/support/UiFixture.h"

namespace {

using skyloom::ui::ScriptedUser;
namespace ui = skyloom::ui;
namespace nav = skyloom::nav;

// Holds each message the event procedure received, paired with the user action from its parameter
// block.
struct Heard {
  std::vector<std::pair<NavEventCallbackMessage, NavUserAction>> calls;
};

// The user-data pointer is the Heard given at creation. A null parameter block is recorded as
// action 999, so it stands out in a comparison.
void Listen(NavEventCallbackMessage selector, NavCBRecPtr parms, void* ud) {
  static_cast<Heard*>(ud)->calls.emplace_back(selector, parms ? parms->userAction : 999u);
}

// Looks the control up by signature with ID 0. If no control is found, the function returns a
// marker string, so the comparison shows a readable value.
std::string Text(WindowRef w, OSType signature) {
  const ControlID id{signature, 0};
  ControlRef c = nullptr;
  if (GetControlByID(w, &id, &c) != noErr) return "<no control>";
  return ui::ControlText(c);
}

class Navigation : public UiTest {
 protected:
  // The folder is resolved with realpath so that it matches the paths the dialogs report.
  // Remembered locations are forgotten so that each test starts with no preference-key history.
  void SetUp() override {
    UiTest::SetUp();
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    root_ = real;
    SkyloomNavForgetLocations();
    NavGetDefaultDialogCreationOptions(&options_);
  }
  // The file's contents are its own name. A name with a slash needs its folder to exist first.
  std::string Make(const std::string& name) {
    std::ofstream(root_ + "/" + name) << name;
    return root_ + "/" + name;
  }
  std::string root_;
  NavDialogCreationOptions options_;
  Heard heard_;
};

TEST_F(Navigation, DefaultOptions) {
  EXPECT_EQ(options_.version, 0);
  EXPECT_EQ(options_.optionFlags, kNavDefaultNavDlogOptions);
  EXPECT_EQ(options_.modality, kWindowModalityAppModal);
  EXPECT_EQ(options_.message, nullptr);
  EXPECT_EQ(options_.parentWindow, nullptr);
  // A null options pointer is refused with paramErr.
  EXPECT_EQ(NavGetDefaultDialogCreationOptions(nullptr), paramErr);
}

TEST_F(Navigation, ChooseFileShowsAModalDialogAndTellsTheEventProcedure) {
  const std::string file = Make("frame.fits");
  options_.message = CFSTR("Choose a movie");
  NavDialogRef d = nullptr;
  ASSERT_EQ(NavCreateChooseFileDialog(&options_, nullptr, Listen, nullptr, nullptr, &heard_, &d), noErr);
  WindowRef w = NavDialogGetWindow(d);
  ASSERT_NE(w, nullptr);
  // After creation the window exists but stays hidden; it is shown only while NavDialogRun is in
  // its modal loop.
  EXPECT_FALSE(IsWindowVisible(w));
  ScriptedUser user;
  user.Do([&] {
    EXPECT_EQ(ui::ModalWindow(), w);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(Text(w, kSkyloomNavMessageSignature), "Choose a movie");
    // Running the same dialog again from inside its own run is refused.
    EXPECT_EQ(NavDialogRun(d), kNavWrongDialogStateErr);
  });
  nav::Choose(user, {file});
  ASSERT_EQ(NavDialogRun(d), noErr);
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_EQ(NavDialogGetUserAction(d), kNavUserActionChoose);
  // The user action is None at start and is the chosen action from then on, including in the
  // terminate message.
  const std::vector<std::pair<NavEventCallbackMessage, NavUserAction>> expected = {
      {kNavCBStart, kNavUserActionNone}, {kNavCBUserAction, kNavUserActionChoose},
      {kNavCBTerminate, kNavUserActionChoose}};
  EXPECT_EQ(heard_.calls, expected);

  NavReplyRecord reply;
  ASSERT_EQ(NavDialogGetReply(d, &reply), noErr);
  EXPECT_TRUE(reply.validRecord);
  EXPECT_FALSE(reply.replacing);
  EXPECT_EQ(reply.saveFileName, nullptr);
  long n = 0;
  ASSERT_EQ(AECountItems(&reply.selection, &n), noErr);
  EXPECT_EQ(n, 1);
  FSRef ref;
  DescType type = 0;
  Size size = 0;
  // The single item coerces both to an FSRef and to an FSSpec. The spec's name is a
  // length-prefixed string, which is why the code reads name + 1 and name[0].
  ASSERT_EQ(AEGetNthPtr(&reply.selection, 1, typeFSRef, nullptr, &type, &ref, sizeof ref, &size), noErr);
  EXPECT_EQ(type, typeFSRef);
  EXPECT_EQ(size, Size(sizeof(FSRef)));
  UInt8 path[PATH_MAX];
  ASSERT_EQ(FSRefMakePath(&ref, path, sizeof path), noErr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(path)), file);
  FSSpec location;
  ASSERT_EQ(AEGetNthPtr(&reply.selection, 1, typeFSS, nullptr, &type, &location, sizeof location, &size), noErr);
  EXPECT_EQ(type, typeFSS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(location.name + 1), location.name[0]), "frame.fits");
  // Wrong requests.
  EXPECT_EQ(AEGetNthPtr(&reply.selection, 0, typeFSRef, nullptr, nullptr, &ref, sizeof ref, nullptr), errAEIllegalIndex);
  // Indexes are 1-based, so with one item both 0 and 2 are out of range. A type the item cannot
  // become fails coercion.
  EXPECT_EQ(AEGetNthPtr(&reply.selection, 2, typeFSRef, nullptr, nullptr, &ref, sizeof ref, nullptr), errAEIllegalIndex);
  EXPECT_EQ(AEGetNthPtr(&reply.selection, 1, FOUR_CHAR_CODE("TEXT"), nullptr, nullptr, &ref, sizeof ref, nullptr),
            errAECoercionFail);
  // A small buffer gets what fits and learns the full size.
  UInt8 small[8];
  memset(small, 0xEE, sizeof small);
  // Asking for any type with room for 4 bytes copies just those 4 bytes, leaves the fifth at its
  // fill, and still reports sizeof(FSRef).
  ASSERT_EQ(AEGetNthPtr(&reply.selection, 1, FOUR_CHAR_CODE("****"), nullptr, &type, small, 4, &size), noErr);
  EXPECT_EQ(size, Size(sizeof(FSRef)));
  EXPECT_EQ(memcmp(small, &ref, 4), 0);
  EXPECT_EQ(small[4], 0xEE);
  ASSERT_EQ(NavDisposeReply(&reply), noErr);
  // Disposing the reply resets its selection descriptor to typeNull.
  EXPECT_EQ(reply.selection.descriptorType, typeNull);
  NavDialogDispose(d);
  // Once the only dialog is disposed, no live dialogs remain.
  EXPECT_EQ(SkyloomNavLiveDialogCount(), 0);
}

TEST_F(Navigation, CancelIsHeardAndGivesNoValidReply) {
  NavDialogRef d = nullptr;
  ASSERT_EQ(NavCreateChooseFolderDialog(&options_, Listen, nullptr, &heard_, &d), noErr);
  ScriptedUser user;
  nav::Cancel(user);
  ASSERT_EQ(NavDialogRun(d), noErr);
  EXPECT_EQ(NavDialogGetUserAction(d), kNavUserActionCancel);
  // A cancel adds its own message ahead of the user-action message.
  const std::vector<std::pair<NavEventCallbackMessage, NavUserAction>> expected = {
      {kNavCBStart, kNavUserActionNone}, {kNavCBCancel, kNavUserActionCancel},
      {kNavCBUserAction, kNavUserActionCancel}, {kNavCBTerminate, kNavUserActionCancel}};
  EXPECT_EQ(heard_.calls, expected);
  NavReplyRecord reply;
  ASSERT_EQ(NavDialogGetReply(d, &reply), noErr);
  EXPECT_FALSE(reply.validRecord);
  long n = 0;
  // An invalid reply's selection is not a list, so counting its items fails.
  EXPECT_EQ(AECountItems(&reply.selection, &n), errAEWrongDataType);
  NavDisposeReply(&reply);
  // Completing a save with the disposed cancel reply is refused.
  EXPECT_EQ(NavCompleteSave(&reply, kNavTranslateInPlace), paramErr);
  NavDialogDispose(d);
}

TEST_F(Navigation, OnlyWhatAUserCouldPickIsAccepted) {
  const std::string a = Make("a.txt"), b = Make("b.txt");
  const struct {
    const char* what;
    bool folderDialog;
    NavDialogOptionFlags flags;
    std::vector<std::string> picks;
    bool accepted;
  } kCases[] = {
      {"a missing file", false, 0, {root_ + "/none.txt"}, false},
      {"a folder in a file dialog", false, 0, {root_}, false},
      {"a file in a folder dialog", true, 0, {a}, false},
      {"two folders", true, 0, {root_, root_}, false},
      {"nothing", false, 0, {""}, false},
      {"two files without multiple selection", false, kNavAllowMultipleFiles, {a, b}, false},
      {"two files", false, 0, {a, b}, true},
      {"a folder", true, 0, {root_}, true},
  };
  // The flags field lists flags to remove. The defaults allow multiple files, so clearing that
  // flag turns two files into a refused pick.
  for (const auto& c : kCases) {
    NavDialogCreationOptions o = options_;
    // The default flags allow several files; a case that asks for fewer takes the flag away.
    o.optionFlags &= ~c.flags;
    NavDialogRef d = nullptr;
    if (c.folderDialog) ASSERT_EQ(NavCreateChooseFolderDialog(&o, nullptr, nullptr, nullptr, &d), noErr);
    else ASSERT_EQ(NavCreateChooseFileDialog(&o, nullptr, nullptr, nullptr, nullptr, nullptr, &d), noErr);
    const long beeps = SkyloomBeepCount();
    ScriptedUser user;
    nav::Choose(user, c.picks);
    // A refused pick beeps once and leaves the dialog open, so a cancel is queued to end the run.
    // An accepted pick ends the run with no beep.
    if (!c.accepted) nav::Cancel(user);
    ASSERT_EQ(NavDialogRun(d), noErr);
    EXPECT_TRUE(user.Errors().empty()) << c.what;
    EXPECT_EQ(NavDialogGetUserAction(d), c.accepted ? kNavUserActionChoose : kNavUserActionCancel) << c.what;
    EXPECT_EQ(SkyloomBeepCount(), beeps + (c.accepted ? 0 : 1)) << c.what;
    NavDialogDispose(d);
  }
}

TEST_F(Navigation, PutFileOffersTheDefaultNameAndAsksBeforeReplacing) {
  Make("taken.txt");
  options_.saveFileName = CFSTR("Stack 1.tif");
  // Key 4 makes the dialog remember the folder saved into, and the second dialog below opens
  // there.
  options_.preferenceKey = 4;
  NavDialogRef d = nullptr;
  ASSERT_EQ(NavCreatePutFileDialog(&options_, FOUR_CHAR_CODE("TIFF"), FOUR_CHAR_CODE("ORFW"), nullptr, nullptr, &d),
            noErr);
  ScriptedUser user;
  user.Do([&] {
    EXPECT_EQ(Text(NavDialogGetWindow(d), kSkyloomNavNameSignature), "Stack 1.tif");
    EXPECT_EQ(Text(NavDialogGetWindow(d), kSkyloomNavSelectionSignature), "");
  });
  nav::SaveInto(user, root_);
  ASSERT_EQ(NavDialogRun(d), noErr);
  EXPECT_EQ(NavDialogGetUserAction(d), kNavUserActionSaveAs);
  NavReplyRecord reply;
  ASSERT_EQ(NavDialogGetReply(d, &reply), noErr);
  ASSERT_TRUE(reply.validRecord);
  EXPECT_FALSE(reply.replacing);
  EXPECT_EQ(CFStringCompare(reply.saveFileName, CFSTR("Stack 1.tif"), 0), kCFCompareEqualTo);
  EXPECT_EQ(NavCompleteSave(&reply, kNavTranslateInPlace), noErr);
  NavDisposeReply(&reply);
  NavDialogDispose(d);
  EXPECT_TRUE(ui::Alerts().empty());

  // The next dialog for the same key starts in that folder; a taken name asks.
  ASSERT_EQ(NavCreatePutFileDialog(&options_, 0, 0, nullptr, nullptr, &d), noErr);
  // Typing a taken name and clicking OK raises one Replace/Cancel alert. Answering with the OK
  // button accepts the save and marks the reply as replacing.
  user.Do([&] { EXPECT_EQ(Text(NavDialogGetWindow(d), kSkyloomNavSelectionSignature), root_); })
      .Type(kSkyloomNavNameSignature, 0, "taken.txt")
      .ClickOK()
      .Do([&] {
        ASSERT_EQ(ui::Alerts().size(), 1u);
        EXPECT_EQ(ui::Alerts()[0].buttons, (std::vector<std::string>{"Replace", "Cancel"}));
      })
      .AnswerAlert(kAlertStdAlertOKButton);
  ASSERT_EQ(NavDialogRun(d), noErr);
  ASSERT_EQ(NavDialogGetReply(d, &reply), noErr);
  EXPECT_TRUE(reply.replacing);
  NavDisposeReply(&reply);
  NavDialogDispose(d);

  // Not asked when the caller said so.
  options_.optionFlags |= kNavDontConfirmReplacement;
  ASSERT_EQ(NavCreatePutFileDialog(&options_, 0, 0, nullptr, nullptr, &d), noErr);
  nav::SaveAs(user, root_, "taken.txt");
  ASSERT_EQ(NavDialogRun(d), noErr);
  ASSERT_EQ(NavDialogGetReply(d, &reply), noErr);
  EXPECT_TRUE(reply.replacing);
  NavDisposeReply(&reply);
  NavDialogDispose(d);
  // The alert list still holds only the one raised by the second dialog, so this save raised no
  // alert.
  EXPECT_EQ(ui::Alerts().size(), 1u);
  EXPECT_TRUE(user.Errors().empty());
}

// Each dialog opens in the folder last accepted for its preference key (a
// chosen folder itself, a chosen file's folder), while that folder is still
// there; otherwise, and without a key, in the home folder.
TEST_F(Navigation, DialogsOpenWhereTheirKeyWasLastUsedElseWhereTheUserWasLastElseAtHome) {
  namespace fs = std::filesystem;
  // HOME points at a folder made here, so the home fallback is a known path; the old value is
  // restored at the end.
  const std::string home = root_ + "/home", captures = root_ + "/captures", frames = root_ + "/frames";
  fs::create_directory(home);
  fs::create_directory(captures);
  fs::create_directory(frames);
  const std::string movie = Make("frames/m.mov");
  const char* oldHome = getenv("HOME");
  const std::string keptHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  // Returns the location text shown when the run starts. The pick made afterwards becomes the
  // key's remembered folder and the user's last place.
  auto opensIn = [&](bool folderDialog, UInt32 key, const std::vector<std::string>& pick) {
    NavDialogCreationOptions o = options_;
    o.preferenceKey = key;
    NavDialogRef d = nullptr;
    if (folderDialog) EXPECT_EQ(NavCreateChooseFolderDialog(&o, nullptr, nullptr, nullptr, &d), noErr);
    else EXPECT_EQ(NavCreateChooseFileDialog(&o, nullptr, nullptr, nullptr, nullptr, nullptr, &d), noErr);
    std::string shown;
    ScriptedUser user;
    user.Do([&] { shown = Text(NavDialogGetWindow(d), kSkyloomNavLocationSignature); });
    nav::Choose(user, pick);
    EXPECT_EQ(NavDialogRun(d), noErr);
    EXPECT_EQ(NavDialogGetUserAction(d), kNavUserActionChoose);
    NavDialogDispose(d);
    return shown;
  };
  // Key 17 first opens at home and, once captures is chosen, opens in captures. Key 5 has no
  // history, so it opens in frames, the last folder chosen. Key 0 always follows the last choice.
  EXPECT_EQ(opensIn(true, 17, {captures}), home);  // nothing chosen yet
  EXPECT_EQ(opensIn(true, 17, {frames}), captures);
  EXPECT_EQ(opensIn(false, 5, {movie}), frames);  // another key: where the user was last
  EXPECT_EQ(opensIn(true, 17, {captures}), frames);
  EXPECT_EQ(opensIn(false, 5, {movie}), frames);  // its own key
  EXPECT_EQ(opensIn(true, 0, {captures}), frames);  // no key: where the user was last
  EXPECT_EQ(opensIn(true, 0, {frames}), captures);
  fs::remove_all(captures);
  // Key 17 last chose captures, which is now deleted, so it falls back to frames, the folder
  // chosen last with key 0.
  EXPECT_EQ(opensIn(true, 17, {frames}), frames);  // its folder is gone: where the user was last
  if (oldHome) setenv("HOME", keptHome.c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(Navigation, PutFileFormatPopUpFromThePopupExtension) {
  const void* names[] = {CFSTR("QuickTime Movie"), CFSTR("Image Sequence")};
  CFArrayRef items = CFArrayCreate(nullptr, names, 2, &kCFTypeArrayCallBacks);
  options_.popupExtension = items;
  options_.saveFileName = CFSTR("out.mov");
  const struct {
    // The item read back is 1-based, with 0 meaning no item. An untouched pop-up reports its first
    // item, and choosing item 2 reports 2.
    SInt32 choice;  // 0: left as shown
    UInt16 item;
  } kCases[] = {{0, 1}, {2, 2}};
  for (const auto& c : kCases) {
    NavDialogRef d = nullptr;
    ASSERT_EQ(NavCreatePutFileDialog(&options_, 0, 0, nullptr, nullptr, &d), noErr);
    ControlRef popup = ui::FindControl(NavDialogGetWindow(d), kSkyloomNavPopupExtensionSignature, 0);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(ui::ControlItems(popup), (std::vector<std::string>{"QuickTime Movie", "Image Sequence"}));
    // No item is reported before a run.
    EXPECT_EQ(SkyloomNavPopupExtensionItem(d), 0);
    ScriptedUser user;
    if (c.choice) user.ChooseItem(kSkyloomNavPopupExtensionSignature, 0, c.choice);
    nav::SaveInto(user, root_);
    ASSERT_EQ(NavDialogRun(d), noErr);
    EXPECT_EQ(SkyloomNavPopupExtensionItem(d), c.item);
    EXPECT_TRUE(user.Errors().empty());
    // A cancelled run answers no item.
    nav::Cancel(user);
    // The same dialog can be run a second time, and this cancelled run sets the reported item back
    // to 0.
    ASSERT_EQ(NavDialogRun(d), noErr);
    EXPECT_EQ(SkyloomNavPopupExtensionItem(d), 0);
    NavDialogDispose(d);
  }
  CFRelease(items);
  // Without the extension there is no pop-up.
  options_.popupExtension = nullptr;
  NavDialogRef d = nullptr;
  ASSERT_EQ(NavCreatePutFileDialog(&options_, 0, 0, nullptr, nullptr, &d), noErr);
  EXPECT_EQ(ui::FindControl(NavDialogGetWindow(d), kSkyloomNavPopupExtensionSignature, 0), nullptr);
  NavDialogDispose(d);
}

TEST_F(Navigation, AScriptThatRunsOutCancelsTheDialog) {
  NavDialogRef d = nullptr;
  ASSERT_EQ(NavCreateChooseFileDialog(&options_, nullptr, nullptr, nullptr, nullptr, nullptr, &d), noErr);
  ScriptedUser user;
  // With no steps queued, the run ends as a cancel and the user records one error for the
  // exhausted script.
  ASSERT_EQ(NavDialogRun(d), noErr);
  EXPECT_EQ(NavDialogGetUserAction(d), kNavUserActionCancel);
  EXPECT_EQ(user.Errors().size(), 1u);
  NavDialogDispose(d);
  NavDialogDispose(d);  // a second dispose is ignored
  // Running a disposed dialog is refused with paramErr.
  EXPECT_EQ(NavDialogRun(d), paramErr);
}

}  // namespace
