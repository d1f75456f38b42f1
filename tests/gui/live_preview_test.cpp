// The live preview on the screen: the simulated sky moves from one second to
// the next all over the picture, and zoomed in each camera pixel shows as a
// sharp block. Runs the application on the default simulated camera under
// its own Xvfb, driven with xdotool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "records/CameraWindowData.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"
#include "tests/gui/ScreenUser.h"

using namespace skyloom::ui;
namespace screen = skyloom::ui::gtk;

namespace {

using namespace skyloom::gui_test;

// Pixels of the rectangle (x, y, w, h) of two shots that differ.
size_t Differing(const Shot& a, const Shot& b, int x, int y, int w, int h) {
  size_t n = 0;
  for (int j = y; j < y + h; j++)
    for (int i = x; i < x + w; i++) n += a.at(i, j) != b.at(i, j);
  return n;
}

TEST_F(OnScreenTest, TheLiveSkyMovesAndZoomedPixelsAreSharpBlocks) {
  ScreenUser user;
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  WindowRef controls = nullptr, preview = nullptr;
  MyCameraWindowDataStruct* record = nullptr;
  int controlsRect[4] = {0, 0, 0, 0}, previewRect[4] = {0, 0, 0, 0};

  user.Then("the control window shows", [&] {
    controls = FindWindow("ControlWindow");
    record = myFindCameraControlWindowDataPtr();
    return controls && record && IsWindowVisible(controls) && screen::WindowOnScreen(controls, controlsRect);
  });
  user.Then("click Start", [&] {
    Rect b;
    GetControlBounds(FindControl(controls, FOUR_CHAR_CODE("STRT"), 0), &b);
    Click(controlsRect[0] + (b.left + b.right) / 2, controlsRect[1] + (b.top + b.bottom) / 2);
    return true;
  });
  user.Then("video runs and the preview shows", [&] {
    preview = FindWindow("VideoWindow");
    return record->mRunning == 1 && preview && IsWindowVisible(preview) && screen::WindowOnScreen(preview, previewRect);
  });

  // Two looks at the sky a second apart: they differ all over it, not only
  // where the frame's stamp or the window's corners are.
  Shot first;
  user.Wait(1.0);
  user.Then("a first look at the sky", [&] {
    first = Grab("92-8-live-1");
    return true;
  });
  user.Wait(1.0);
  user.Then("a second look differs in the middle of the sky", [&] {
    const Shot second = Grab("92-8-live-2");
    const int x = previewRect[0], y = previewRect[1], w = previewRect[2], h = previewRect[3];
    const size_t middle = Differing(first, second, x + w / 4, y + h / 4, w / 2, h / 2);
    EXPECT_GT(middle, size_t(w / 2) * size_t(h / 2) / 10) << "of the middle quarter's pixels";
    for (int row : {0, 1, 2, 3}) {
      const int band = y + h / 8 + row * (h * 3 / 16);
      EXPECT_GT(Differing(first, second, x + w / 8, band, w * 3 / 4, h / 8), size_t(w) * size_t(h) / 1000)
          << "band " << row;
    }
    return true;
  });

  // Zoom 2x from the Camera menu with the mouse.
  user.Then("choose Zoom 2x from the menu", ChooseFromMenus(FOUR_CHAR_CODE("5XZM")));
  user.Then("the preview shows the frame at twice its size", [&] {
    return record->mZoomScale == 2.0f && screen::WindowOnScreen(preview, previewRect) &&
           previewRect[2] == int(2 * record->mWidth) && previewRect[3] == int(2 * record->mHeight);
  });
  user.Wait(0.5);
  user.Then("each camera pixel is a 2 x 2 block of its own value", [&] {
    const Shot shot = Grab("92-11-zoom-2");
    size_t blocks = 0, blended = 0, unlikeNeighbour = 0;
    for (int j = 0; j + 1 < previewRect[3]; j += 2)
      for (int i = 0; i + 1 < previewRect[2]; i += 2) {
        const int x = previewRect[0] + i, y = previewRect[1] + j;
        const unsigned p = shot.at(x, y);
        blocks++;
        blended += shot.at(x + 1, y) != p || shot.at(x, y + 1) != p || shot.at(x + 1, y + 1) != p;
        unlikeNeighbour += i + 2 < previewRect[2] && shot.at(x + 2, y) != p;
      }
    EXPECT_EQ(blended, 0u) << "of " << blocks << " blocks";
    // Not one flat colour: the noisy sky changes from pixel to pixel.
    EXPECT_GT(unlikeNeighbour, blocks / 10);
    return true;
  });

  EXPECT_EQ(myApplicationMain(), 0);
  EXPECT_TRUE(user.Finished());
  SetUserAgent(backend);
}

}  // namespace
