// Align and Stack Movies as a user runs it into an output folder deep in the
// disk: the movie and the folder chosen in their dialogs, OK in the settings
// window, and the run left to the application loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "stacking/AlignAndStack.h"
#include "stacking/MovieStackingRun.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTIFF.h"

namespace {

namespace ui = skyloom::ui;
namespace nav = skyloom::nav;
namespace fs = std::filesystem;

// A bright disc that wanders a pixel or two from frame to frame.
UInt16 Disc(UInt32 k, UInt32 x, UInt32 y) {
  const double dx = double(x) - 32.0 - double(k % 3), dy = double(y) - 24.0 - double(k % 2);
  return UInt16(std::lround(std::clamp(2000.0 + 30000.0 * std::exp(-(dx * dx + dy * dy) / 32.0), 0.0, 65535.0)));
}

class DeepOutputFolders : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    LinkRealStrings();
    movie_ = MakeFolder("movies") + "/M42 \u661F\u96F2 & \u00E9t\u00E9.mov";
    WriteTest16BitMovie(movie_, Test16BitFormat::kGrey16, 64, 48, 12, Disc);
  }
  // "STAK" on the movie into `output`, OK in the settings window; the run
  // ends before this returns. Each alert is answered, after `atAlert` looked
  // at the screen as the user sees it then.
  void Stack(const std::string& output, int alerts, const std::function<void()>& atAlert = {}) {
    {
      ui::ScriptedUser user;
      nav::Choose(user, {movie_});
      nav::Choose(user, {output});
      user.ClickOK("StackAlign");
      for (int i = 0; i < alerts; ++i) {
        if (atAlert) user.Do(atAlert);
        user.AnswerAlert();
      }
      ASSERT_EQ(myAlignAndStackMovies(), noErr);
      RunApplicationEventLoop();  // ends once the run has ended
      EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
      EXPECT_EQ(user.Pending(), 0u);
    }
    EXPECT_FALSE(myMovieStackingRunIsAlive());
  }
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string movie_;
};

}  // namespace

// An output folder ten levels down, its path 1,104 bytes: the stacked TIFF
// and the run's log are written there, and nothing is said.
TEST_F(DeepOutputFolders, AFolderPast1024BytesGetsTheStackedImageAndTheLog) {
  const std::string output = skyloom::test::MakeDeepFolder(MakeFolder("out"), 1104);
  ASSERT_EQ(output.size(), 1104u);
  Stack(output, 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::Alerts()[0].message;
  const std::vector<std::string> files = Files(output);
  ASSERT_EQ(files.size(), 2u);
  const bool logFirst = files[0].rfind("Movie Stack Log ", 0) == 0;
  const std::string& log = files[logFirst ? 0 : 1];
  const std::string& tiff = files[logFirst ? 1 : 0];
  EXPECT_EQ(log.rfind("Movie Stack Log ", 0), 0u) << log;
  EXPECT_EQ(tiff.rfind(fs::path(movie_).filename().string(), 0), 0u) << tiff;
  EXPECT_EQ(tiff.substr(tiff.size() - 4), ".tif") << tiff;
  uint32_t w = 0, h = 0;
  uint16_t spp = 0;
  EXPECT_FALSE(skyloom::test::ReadTIFF16(output + "/" + tiff, &w, &h, &spp).empty());
  EXPECT_EQ(spp, 1);
  const std::string text = Slurp(output + "/" + log);
  EXPECT_NE(text.find(fs::path(movie_).filename().string() + " 1 of 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Total of 12 frames in movie"), std::string::npos) << text;
}

// An output folder whose path leaves no room for the log's name within the
// system's 4,095 bytes: the run stops, the progress window has gone when
// the one alert says so, naming the log and the reason, and nothing is left
// in the folder.
TEST_F(DeepOutputFolders, AFolderWithNoRoomForTheLogsNameIsToldInWordsAndLeftEmpty) {
  const std::string output = skyloom::test::MakeDeepFolder(MakeFolder("out"), PATH_MAX - 1 - 30);
  ASSERT_FALSE(output.empty());
  bool progressShown = true;
  Stack(output, 1, [&] { progressShown = ui::FindWindow("Progress") != nullptr; });
  EXPECT_FALSE(progressShown);
  ASSERT_EQ(ui::Alerts().size(), 1u);
  const std::string& told = ui::Alerts()[0].message;
  EXPECT_EQ(told.rfind("\xE2\x80\x9C" + output + "/Movie Stack Log ", 0), 0u) << told;
  const std::string why =
      ".txt\xE2\x80\x9D could not be written: the path is longer than the 4,095 bytes the system allows.";
  EXPECT_EQ(told.size() > why.size() ? told.substr(told.size() - why.size()) : told, why) << told;
  EXPECT_EQ(Files(output), std::vector<std::string>{});
  EXPECT_TRUE(StackCommandEnabled());
}
