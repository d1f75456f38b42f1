// Every command that reads a movie the user chooses, given a copy cut short
// (its media data halved, the header kept), tells that the movie is damaged,
// naming it and the frames that can be read, and works on those frames; given
// another program's movie that no decoder here reads, it refuses it in words
// before asking for anything or writing anything. Chosen from the menu bar as
// a user does.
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
#include "tests/support/ForeignMovies.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"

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

// The frames of a movie that FFmpeg decodes: what an outside reader agrees on.
long FramesFFprobeReads(const std::string& path) {
  EXPECT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  const std::string out = skyloom::test::RunStdout(
      "ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of default=nw=1:nk=1 '" +
      path + "'");
  return std::strtol(out.c_str(), nullptr, 10);
}

// Other programs' movies (tests/media/foreign, made by its script): an AVI of
// a codec no decoder here reads is refused by every command before any file
// is asked for or written; an AVI, MP4 or MOV cut half-way is told, with the
// frames it holds as many as ffprobe decodes, and a command that writes a
// movie of them writes exactly that many.
TEST_F(DamagedMovieCommands, OtherProgramsMoviesAreRefusedOrToldInWords) {
  const std::vector<skyloom::test::DamagedMovie> sources = skyloom::test::DamagedMovies();
  struct Command {
    const char* name;
    MenuCommand command;
    bool picture;         // asks for the calibration picture first
    const char* window;   // the window that comes once the movie is read, cancelled here
    const char* prefix;   // the movie it writes is named so (with "export" the name given), or null
  } commands[] = {
      {"dark movie", FOUR_CHAR_CODE("DKMO"), true, nullptr, "DARK_"},
      {"flat movie", FOUR_CHAR_CODE("FLMO"), true, nullptr, "FLAT_"},
      {"field rotation", FOUR_CHAR_CODE("FRMO"), false, "FieldRotationAdjust", nullptr},
      {"photometry of a movie", FOUR_CHAR_CODE("BMRP"), false, "BatchPhotometry", nullptr},
      {"astrometry of a movie", FOUR_CHAR_CODE("BAST"), false, "BatchAstrometry", nullptr},
      {"export", FOUR_CHAR_CODE("EXPR"), false, nullptr, "export"},
  };
  for (const skyloom::test::DamagedMovie& m : sources) {
    const std::string path = in_ + "/" + m.file;
    fs::copy_file(std::string(SKYLOOM_SOURCE_DIR) + "/tests/media/foreign/" + m.file, path,
                  fs::copy_options::overwrite_existing);
    if (m.frames >= 0) {
      EXPECT_EQ(FramesFFprobeReads(path), m.frames) << m.file;
    }
    for (const Command& c : commands) {
      SCOPED_TRACE(std::string(m.file) + " by " + c.name);
      for (const auto& e : fs::directory_iterator(out_)) fs::remove(e.path());
      const bool refused = m.frames < 0;
      const std::string output = c.prefix == nullptr             ? ""
                                 : std::string(c.prefix) == "export" ? "export.mov"
                                                                     : std::string(c.prefix) + m.file;
      const size_t before = ui::Alerts().size();
      {
        ui::ScriptedUser user;
        if (c.picture) nav::Choose(user, {picture_});
        nav::Choose(user, {path});
        user.AnswerAlert();
        // A refused movie asks for nothing more: a dialog or window that came
        // would find no answer and be told as an error below.
        if (!refused && c.window != nullptr) user.ClickCancel(c.window);
        if (!refused && c.command == FOUR_CHAR_CODE("EXPR")) nav::SaveAs(user, out_, "export.mov");
        if (!refused && c.picture) nav::SaveInto(user, out_);
        ASSERT_EQ(Choose(c.command), noErr);
        EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0] << "\n" << ui::DescribeModel();
        EXPECT_EQ(user.Pending(), 0u);
      }
      ASSERT_EQ(ui::Alerts().size(), before + 1);
      EXPECT_EQ(ui::Alerts().back().title, m.title);
      EXPECT_EQ(ui::Alerts().back().message, m.told);
      if (refused) {
        EXPECT_TRUE(fs::is_empty(out_));
      } else if (!output.empty()) {
        EXPECT_EQ(FramesOf(out_ + "/" + output), (std::pair<long, long>{m.frames, m.frames}));
      }
    }
    // Nothing was written beside the movie either.
    EXPECT_EQ(std::distance(fs::directory_iterator(in_), fs::directory_iterator()), 3) << m.file;
    fs::remove(path);
  }
}

}  // namespace
