// Every command that reads a movie the user chooses, given a copy cut short
// (its media data halved, the header kept), tells that the movie is damaged,
// naming it and the frames that can be read, and works on those frames.
// Chosen from the menu bar as a user does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/CommandHandler.h"
#include "media/RGB48Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "platform/quicktime/Movies.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/Movie16Fixture.h"

namespace {

namespace ui = skyloom::ui;
namespace nav = skyloom::nav;
namespace fs = std::filesystem;

constexpr UInt32 kWidth = 64, kHeight = 64, kFrames = 123;  // field rotation takes 64 x 64 and up

// A star on a dark sky that the frames hold at the same place.
UInt16 Star(UInt32, UInt32 x, UInt32 y) {
  const int dx = int(x) - 30, dy = int(y) - 22;
  return UInt16(dx * dx + dy * dy <= 9 ? 50000 : 2000);
}

class DamagedMovieCommands : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
    ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
    in_ = MakeFolder("in");
    out_ = MakeFolder("out");
    movie_ = in_ + "/cut.mov";
    WriteTest16BitMovie(movie_, Test16BitFormat::kGrey16, kWidth, kHeight, kFrames, Star);
    ASSERT_EQ(CutTestMovieMediaInHalf(movie_, kFrames, kWidth * kHeight * 2), 61u);
    // A dark picture of the movie's size.
    picture_ = in_ + "/dark.tif";
    std::ofstream(picture_) << "";
    FSRef ref{};
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(picture_.c_str()), &ref, nullptr), noErr);
    std::vector<UInt16> dark(size_t(kWidth) * kHeight * 3, 100);
    ASSERT_EQ(myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), dark.data(), kWidth, kHeight, 1), noErr);
    const EventTypeSpec command = {kEventClassCommand, kEventCommandProcess};
    ASSERT_EQ(InstallApplicationEventHandler(myCommandHandler, 1, &command, nullptr, &handler_), noErr);
  }
  void TearDown() override {
    if (handler_ != nullptr) RemoveEventHandler(handler_);
    StackTest::TearDown();
  }
  static OSStatus Choose(MenuCommand command) {
    MenuRef menu = nullptr;
    MenuItemIndex item = 0;
    const OSStatus err = GetIndMenuItemWithCommandID(nullptr, command, 1, &menu, &item);
    return err != noErr ? err : ui::UserChooseMenuItem(menu, item);
  }
  // The frames a movie written by a command can read, and those it lists.
  static std::pair<long, long> FramesOf(const std::string& path) {
    Movie movie = OpenTestMovie(path);
    long readable = -1, listed = -1;
    if (movie != nullptr) SkyloomMovieFrameCounts(movie, &readable, &listed);
    if (movie != nullptr) DisposeMovie(movie);
    return {readable, listed};
  }
  std::string in_, out_, movie_, picture_;
  EventHandlerRef handler_ = nullptr;
};

TEST_F(DamagedMovieCommands, EachCommandTellsTheDamageAndReadsTheFramesLeft) {
  struct Case {
    const char* name;
    MenuCommand command;
    std::function<void(ui::ScriptedUser&)> before;  // up to the movie's choice
    std::function<void(ui::ScriptedUser&)> after;   // once the damage is told
    const char* output;                             // a movie it writes of the frames read, or null
  } cases[] = {
      {"dark movie", FOUR_CHAR_CODE("DKMO"), [&](ui::ScriptedUser& u) { nav::Choose(u, {picture_}); },
       [&](ui::ScriptedUser& u) { nav::SaveInto(u, out_); }, "DARK_cut.mov"},
      {"flat movie", FOUR_CHAR_CODE("FLMO"), [&](ui::ScriptedUser& u) { nav::Choose(u, {picture_}); },
       [&](ui::ScriptedUser& u) { nav::SaveInto(u, out_); }, "FLAT_cut.mov"},
      {"field rotation", FOUR_CHAR_CODE("FRMO"), nullptr,
       [](ui::ScriptedUser& u) { u.ClickCancel("FieldRotationAdjust"); }, nullptr},
      {"photometry of a movie", FOUR_CHAR_CODE("BMRP"), nullptr,
       [](ui::ScriptedUser& u) { u.ClickCancel("BatchPhotometry"); }, nullptr},
      {"astrometry of a movie", FOUR_CHAR_CODE("BAST"), nullptr,
       [](ui::ScriptedUser& u) { u.ClickCancel("BatchAstrometry"); }, nullptr},
      {"export", FOUR_CHAR_CODE("EXPR"), nullptr,
       [&](ui::ScriptedUser& u) { nav::SaveAs(u, out_, "export.mov"); }, "export.mov"},
  };
  const std::string told =
      "\xE2\x80\x9C" "cut.mov\xE2\x80\x9D is damaged: 61 of its 123 frames can be read, and only those are used.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(out_)) fs::remove(e.path());
    const size_t before = ui::Alerts().size();
    {
      ui::ScriptedUser user;
      if (c.before) c.before(user);
      nav::Choose(user, {movie_});
      user.AnswerAlert();
      c.after(user);
      ASSERT_EQ(Choose(c.command), noErr);
      EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0] << "\n" << ui::DescribeModel();
      EXPECT_EQ(user.Pending(), 0u);
    }
    ASSERT_EQ(ui::Alerts().size(), before + 1);
    EXPECT_EQ(ui::Alerts().back().title, "The movie is damaged");
    EXPECT_EQ(ui::Alerts().back().message, told);
    if (c.output != nullptr) {
      EXPECT_EQ(FramesOf(out_ + "/" + c.output), (std::pair<long, long>{61, 61}));
    }
  }
}

}  // namespace
