// File dialogs that follow one another on the screen: each one shows GTK's
// chooser of its own, with its own title and prompt, also when it is made in
// the memory of the dialog before it with nothing drawn in between; and no
// chooser that was answered ever comes back, not even for a moment. Driven
// through the GTK back end under the test's own Xvfb, the desk commands chosen
// from the menus with the mouse and their choosers answered as soon as they
// hold the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "media/RGB48Files.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"
#include "platform/navigation/Navigation.h"
#include "tests/gui/ScreenUser.h"
#include "tests/support/Movie16Fixture.h"

namespace {

using namespace skyloom::gui_test;
namespace fs = std::filesystem;

// Runs a file dialog, its steps given to the user at the screen first; the
// dialog's reply then.
NavUserAction RunWith(NavDialogRef dialog, ScreenUser& user) {
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  EXPECT_EQ(NavDialogRun(dialog), noErr);
  SetUserAgent(backend);
  EXPECT_TRUE(user.Finished());
  return NavDialogGetUserAction(dialog);
}

// The save dialog of the dark-frame command, proposing DARK_moon.mov.
NavDialogRef NewSaveDialog() {
  NavDialogCreationOptions options;
  EXPECT_EQ(NavGetDefaultDialogCreationOptions(&options), noErr);
  options.message = CFSTR("Save resulting movie as:");
  options.saveFileName = CFSTR("DARK_moon.mov");
  NavDialogRef save = nullptr;
  EXPECT_EQ(NavCreatePutFileDialog(&options, FOUR_CHAR_CODE("MooV"), 0, nullptr, nullptr, &save), noErr);
  return save;
}

// The file name a save dialog's reply gives ("" when it gives none); whether
// it replaces a file that is there.
std::string SavedName(NavDialogRef save, bool* replacing) {
  NavReplyRecord reply;
  if (NavDialogGetReply(save, &reply) != noErr) return "";
  char name[256] = {};
  if (reply.validRecord) CFStringGetCString(reply.saveFileName, name, sizeof name, kCFStringEncodingUTF8);
  *replacing = reply.replacing;
  NavDisposeReply(&reply);
  return name;
}

// A movie chosen, its dialog disposed, and the save dialog made at once in
// the same memory, as the allocator may place it, with no drawing between:
// the save dialog shows a chooser of its own, titled and worded as it is,
// which saves; the movie's chooser is gone and never came back.
TEST_F(OnScreenTest, ADialogMadeWhereAnAnsweredOneLayShowsItsOwnChooser) {
  const std::string movie = home_ + "/moon.mov";
  std::fclose(std::fopen(movie.c_str(), "w"));
  ReuseDisposedWindowMemory(true);
  const long before = screen::FileChoosersMade();

  NavDialogCreationOptions options;
  ASSERT_EQ(NavGetDefaultDialogCreationOptions(&options), noErr);
  options.message = CFSTR("Select Source Movie to process");
  NavDialogRef open = nullptr;
  ASSERT_EQ(NavCreateChooseFileDialog(&options, nullptr, nullptr, nullptr, nullptr, nullptr, &open), noErr);
  WindowRef openWindow = NavDialogGetWindow(open);
  ScreenUser chooseMovie;
  AnswerChooser(chooseMovie, "Select Source Movie to process", movie);
  EXPECT_EQ(RunWith(open, chooseMovie), kNavUserActionChoose);
  NavDialogDispose(open);

  NavDialogRef save = NewSaveDialog();
  ASSERT_NE(save, nullptr);
  ASSERT_EQ(NavDialogGetWindow(save), openWindow) << "made where the movie's dialog lay";
  ScreenUser saveMovie;
  AnswerChooser(saveMovie, "Save resulting movie as:", home_ + "/DARK_moon.mov");
  EXPECT_EQ(RunWith(save, saveMovie), kNavUserActionSaveAs);
  bool replacing = true;
  EXPECT_EQ(SavedName(save, &replacing), "DARK_moon.mov");
  NavDialogDispose(save);
  EXPECT_EQ(screen::FileChoosersMade() - before, 2) << "one chooser a dialog, none again once answered";
}

// A save dialog given the name of a file that is there asks whether to
// replace it; the user says no (Escape), and the dialog, still waiting, shows
// its chooser again, where the user gives another name. The file that was
// there stays as it was.
TEST_F(OnScreenTest, AChooserWhoseAnswerTheDialogRefusedComesBack) {
  const std::string taken = home_ + "/taken.mov";
  FILE* f = std::fopen(taken.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("an earlier night's movie", f);
  std::fclose(f);
  const long before = screen::FileChoosersMade();
  NavDialogRef save = NewSaveDialog();
  ASSERT_NE(save, nullptr);
  ScreenUser user;
  AnswerChooser(user, "Save resulting movie as:", taken);
  user.Then("the replace question shows; Escape keeps the file", [] {
    int r[4];
    if (!screen::AlertOnScreen(r)) return false;
    screen::Settle();
    EXPECT_EQ(Xdotool({"key", "Escape"}), 0);
    return true;
  });
  AnswerChooser(user, "Save resulting movie as:", home_ + "/DARK_moon.mov");
  EXPECT_EQ(RunWith(save, user), kNavUserActionSaveAs);
  bool replacing = true;
  EXPECT_EQ(SavedName(save, &replacing), "DARK_moon.mov");
  EXPECT_FALSE(replacing);
  NavDialogDispose(save);
  EXPECT_EQ(ReadProcFile(taken), "an earlier night's movie");
  EXPECT_EQ(screen::FileChoosersMade() - before, 2) << "the chooser again once, for the refused answer";
}

// The application on the default simulated camera: the desk commands that
// ask for a picture or a movie and then where to save, chosen from the menus
// with the mouse over and over, their choosers answered as soon as they hold
// the file. Every next dialog shows, each run writes its movie, and each
// dialog has had one chooser. Half the runs make every window in the memory
// of the one disposed before it.
class FileDialogChain : public OnScreenTest {
 protected:
  static constexpr UInt32 kWidth = 64, kHeight = 48;
  void SetUp() override {
    OnScreenTest::SetUp();
    if (HasFatalFailure()) return;
    movie_ = home_ + "/moon.mov";
    WriteTest16BitMovie(movie_, Test16BitFormat::kGrey16, kWidth, kHeight, 5,
                        [](UInt32 k, UInt32 x, UInt32 y) { return UInt16(1000 + 40 * k + x + y); });
    picture_ = home_ + "/calibration.tiff";
    std::fclose(std::fopen(picture_.c_str(), "w"));
    FSRef ref{};
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(picture_.c_str()), &ref, nullptr), noErr);
    std::vector<UInt16> level(size_t(kWidth) * kHeight * 3, 200);
    ASSERT_EQ(myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), level.data(), kWidth, kHeight, 1), noErr);
  }
  std::string movie_, picture_;
};

TEST_F(FileDialogChain, EveryNextDialogShowsAndEachRunWritesItsMovie) {
  struct Command {
    MenuCommand command;
    const char* picturePrompt;  // null: no picture first
    const char* moviePrompt;
    const char* savePrompt;
    const char* output;
  };
  const Command commands[] = {
      {FOUR_CHAR_CODE("DKMO"), "Select Dark Frame Image:", "Select Source Movie to process",
       "Save resulting movie as:", "DARK_moon.mov"},
      {FOUR_CHAR_CODE("FLMO"), "Select Flat Frame Image:", "Select Source Movie to process",
       "Save resulting movie as:", "FLAT_moon.mov"},
      {FOUR_CHAR_CODE("EXPR"), nullptr, "Select Movie to Export:", "Export the movie as:", "moon.mov"},
  };
  constexpr int kRounds = 4;
  ScreenUser user;
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  user.Then("the menus show", [] {
    int x = 0, y = 0;
    return !MenuBar().empty() && screen::MenuItemCenter(MenuBar()[0], 0, &x, &y);
  });
  long dialogs = 0;
  std::vector<std::string> outputs;
  for (int round = 0; round < kRounds; ++round)
    for (const Command& c : commands) {
      const std::string folder = home_ + "/out-" + std::to_string(outputs.size());
      fs::create_directory(folder);
      const bool reuse = round % 2 == 1;
      user.Then(reuse ? "windows made where the last one lay" : "windows made anywhere", [reuse] {
        ReuseDisposedWindowMemory(reuse);
        return true;
      });
      user.Then("choose the command", ChooseFromMenus(c.command));
      if (c.picturePrompt) AnswerChooser(user, c.picturePrompt, picture_);
      AnswerChooser(user, c.moviePrompt, movie_);
      AnswerChooser(user, c.savePrompt, folder + "/" + c.output);
      outputs.push_back(folder + "/" + c.output);
      dialogs += c.picturePrompt ? 3 : 2;
      const std::string written = outputs.back();
      user.Then("the movie is written: " + written, [written] {
        return ModalWindow() == nullptr && fs::exists(written) && fs::file_size(written) > 0;
      });
    }
  const long before = screen::FileChoosersMade();
  EXPECT_EQ(myApplicationMain(), 0);
  SetUserAgent(backend);
  EXPECT_TRUE(user.Finished());
  for (const std::string& o : outputs) EXPECT_TRUE(fs::exists(o)) << o;
  EXPECT_EQ(screen::FileChoosersMade() - before, dialogs) << "one chooser a dialog, none again once answered";
}

}  // namespace
