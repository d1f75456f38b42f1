// The tracking-area strip chart, checked on the recorded drawing calls: its
// geometry in a port of known height, the statistics and status texts, and
// who draws when.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/CameraWindowData.h"
#include "guiding/ScopeControl.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

namespace {

// Builds a one-window UI with a user pane for the chart and a static text for the status, and
// wires a block and a record to each other. Each test then checks the chart routines through the
// recorded CoreGraphics calls or through the port's pixels.
class StripChartTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // A port 400 high with the chart area at top 10, left 10, bottom 210, right 200.
    WriteNib("Chart",
             "window \"LXControls\" class=document bounds=0,0,400,300\n"
             "  control 'TRBX' 0 user-pane bounds=10,10,210,200\n"
             "  control 'MESG' 0 static-text bounds=220,10,236,290 text=\"\"\n"
             "end\n");
    window_ = MakeWindow("Chart", "LXControls");
    ASSERT_NE(window_, nullptr);
    block_.mKind = kMCBSKind;
    block_.mWindow = window_;
    block_.mTrackBoxBounds[0] = 10;
    block_.mTrackBoxBounds[1] = 10;
    block_.mTrackBoxBounds[2] = 210;
    block_.mTrackBoxBounds[3] = 200;
    // A start index equal to the history length counts no entries, so statistics and status begin
    // empty.
    block_.mHistoryStart = kMCBSHistoryLength;
    record_.mKind = kMyCameraWindowDataKind;
    record_.mpMCBSPtr = &block_;
    record_.mGuidingActive = 1;
    record_.mGuidingOn = 1;
    record_.mGuideWindowShown = 1;
    // Counted here so TearDown can check that every context the drawing opened was released again.
    contexts_ = SkyloomCGLiveContextCount();
  }
  void TearDown() override {
    // Switched off here because some tests leave recording on after their last draw.
    SkyloomCGSetRecording(false);
    EXPECT_EQ(SkyloomCGLiveContextCount(), contexts_);
    DisposeWindow(window_);
    UiTest::TearDown();
  }

  // Records only the calls made by this one routine; turning recording on again gives an empty
  // record, which the checks in WhoDrawsWhat rely on.
  std::vector<SkyloomCGCall> Record(void (*draw)(MyCameraWindowDataStruct*)) {
    SkyloomCGSetRecording(true);
    draw(&record_);
    std::vector<SkyloomCGCall> calls = SkyloomCGRecordedCalls();
    SkyloomCGSetRecording(false);
    return calls;
  }
  // The pointers point into calls, so the vector passed in must outlive the result.
  static std::vector<const SkyloomCGCall*> Named(const std::vector<SkyloomCGCall>& calls, const std::string& name) {
    std::vector<const SkyloomCGCall*> out;
    for (const SkyloomCGCall& c : calls)
      if (c.name == name) out.push_back(&c);
    return out;
  }
  static std::vector<std::string> Texts(const std::vector<SkyloomCGCall>& calls) {
    std::vector<std::string> out;
    for (const SkyloomCGCall* c : Named(calls, "CGContextShowTextAtPoint")) out.push_back(c->text);
    return out;
  }
  std::string Status() {
    return skyloom::ui::ControlText(skyloom::ui::FindControl(window_, FOUR_CHAR_CODE("MESG"), 0));
  }
  // Writes the entries, oldest first, into the last slots of both histories and moves the start
  // back by their count, so the last value given is the newest; only ra's size sets the start, so
  // both vectors must be the same length.
  void SetNewest(const std::vector<int>& ra, const std::vector<int>& dec) {
    block_.mHistoryStart = kMCBSHistoryLength - UInt32(ra.size());
    for (size_t i = 0; i < ra.size(); i++) {
      block_.mRAHistory[kMCBSHistoryLength - ra.size() + i] = SInt8(ra[i]);
      block_.mDecHistory[kMCBSHistoryLength - dec.size() + i] = SInt8(dec[i]);
    }
  }

  WindowRef window_ = nullptr;
  MCBS block_{};
  MyCameraWindowDataStruct record_{};
  long contexts_ = 0;
};

TEST_F(StripChartTest, GeometryFollowsTheAreaInsetInTheFlippedPort) {
  // The start index still says empty, yet this entry lifts the RA trace's first point by 7, so the
  // traces run over every slot.
  block_.mRAHistory[0] = 7;
  const auto calls = Record(myDrawTrackingAreaBox);
  const auto fills = Named(calls, "CGContextFillRect");
  ASSERT_EQ(fills.size(), 1u);
  // The area inset by 3 on each side gives left 13, width 197 − 13 = 184 and height 207 − 13 =
  // 194; in the port flipped to 400 high, the bottom edge 207 becomes y 400 − 207 = 193.
  EXPECT_EQ(fills[0]->args, (std::vector<double>{13, 193, 184, 194}));
  const auto moves = Named(calls, "CGContextMoveToPoint");
  // 11 grid lines a band, the two baselines, the two traces.
  ASSERT_EQ(moves.size(), 26u);
  // Each band's grid starts 25 below its baseline; the RA baseline 338.5 is the inset top 400 − 13
  // = 387 less a quarter of the height 194, i.e. 48.5.
  EXPECT_EQ(moves[0]->args, (std::vector<double>{13, 338.5 - 25}));
  EXPECT_EQ(moves[11]->args, (std::vector<double>{13, 241 - 25}));
  EXPECT_EQ(moves[22]->args, (std::vector<double>{13, 338.5}));  // the RA baseline
  EXPECT_EQ(moves[23]->args, (std::vector<double>{13, 241}));    // the DEC baseline
  // A trace point sits at its baseline plus the entry, here 338.5 + 7; x steps by one per slot
  // from 14.
  EXPECT_EQ(moves[24]->args, (std::vector<double>{14, 338.5 + 7}));  // the RA trace starts at x 14
  EXPECT_EQ(moves[25]->args, (std::vector<double>{14, 241}));
  const auto lines = Named(calls, "CGContextAddLineToPoint");
  // Each grid line and baseline is one segment, 24 in all; each trace adds 179 segments, ending at
  // x 14 + 179 = 193.
  ASSERT_EQ(lines.size(), 24u + 2 * 179u);
  EXPECT_EQ(lines[0]->args, (std::vector<double>{197, 338.5 - 25}));
  EXPECT_EQ(lines.back()->args, (std::vector<double>{14 + 179, 241}));
  // Labels at 18 points, the trace colours red and blue.
  const auto labels = Named(calls, "CGContextShowTextAtPoint");
  ASSERT_EQ(labels.size(), 2u);  // no statistics with empty histories
  EXPECT_EQ(labels[0]->text, "RA/X");
  EXPECT_EQ(labels[0]->args, (std::vector<double>{17, 338.5 - 6}));
  EXPECT_EQ(labels[1]->text, "DEC/Y");
  EXPECT_EQ(labels[1]->args, (std::vector<double>{17, 241 - 6}));
  EXPECT_EQ(Named(calls, "CGContextSelectFont")[0]->args[0], 18);
  const auto strokes = Named(calls, "CGContextSetRGBStrokeColor");
  bool red = false, blue = false;
  for (auto* s : strokes) {
    red = red || s->args == std::vector<double>{1, 0, 0, 1};
    blue = blue || s->args == std::vector<double>{0, 0, 1, 1};
  }
  EXPECT_TRUE(red && blue);
  EXPECT_EQ(Named(calls, "CGContextSetLineDash").size(), 1u);
  // Every saved graphics state is restored, so the drawing leaves the context as it found it.
  EXPECT_EQ(Named(calls, "CGContextSaveGState").size(), Named(calls, "CGContextRestoreGState").size());
}

TEST_F(StripChartTest, StatisticsNeedMoreThanThreeEntries) {
  SetNewest({5, 10, -5, 0}, {0, 0, 0, 5});
  auto texts = Texts(Record(myDrawTrackingAreaBox));
  ASSERT_EQ(texts.size(), 4u);
  // Entries count fifths of a pixel: RA 5, 10, −5, 0 are 1, 2, −1, 0 px. That gives mean 0.50,
  // sample deviation √(5/3) = 1.29, root mean square √(6/4) = 1.22, then minimum and maximum.
  EXPECT_EQ(texts[2], "0.50, 1.29, 1.22, -1.0, 2.0");
  // DEC 0, 0, 0, 1 px gives mean 0.25, deviation √(0.75/3) = 0.50, root mean square √(1/4) = 0.50,
  // minimum 0.0 and maximum 1.0.
  EXPECT_EQ(texts[3], "0.25, 0.50, 0.50, 0.0, 1.0");
  // Three entries are too few, so only the two labels are drawn.
  SetNewest({10, -5, 0}, {0, 0, 5});
  EXPECT_EQ(Texts(Record(myDrawTrackingAreaBox)).size(), 2u);
  // Equal entries can leave a variance a rounding below zero: the deviation
  // is 0, not "-nan".
  block_.mHistoryStart = 0;
  for (UInt32 i = 0; i < kMCBSHistoryLength; i++) block_.mRAHistory[i] = block_.mDecHistory[i] = 7;
  texts = Texts(Record(myDrawTrackingAreaBox));
  ASSERT_EQ(texts.size(), 4u);
  // With every slot at 7, i.e. 1.4 px, the mean, root mean square, minimum and maximum are all
  // 1.4.
  EXPECT_EQ(texts[2], "1.40, 0.00, 1.40, 1.4, 1.4");
}

TEST_F(StripChartTest, StatusShowsTheNewestDriftOrItsClamp) {
  const struct {
    int entry;
    const char* text;
  } cases[] = {{24, "4.8"}, {25, ">5"}, {-25, ">-5"}, {-3, "-0.6"}, {0, "0.0"}};
  for (const auto& c : cases) {
    // DEC gets the negated entry, so each case checks both signs at once.
    SetNewest({c.entry}, {-c.entry});
    Record(myDrawTrackingAreaBox);
    char other[16];
    snprintf(other, sizeof other, "%s", c.entry == 24    ? "-4.8"
                                         : c.entry == 25  ? ">-5"
                                         : c.entry == -25 ? ">5"
                                         : c.entry == -3  ? "0.6"
                                                          : "0.0");
    EXPECT_EQ(Status(), std::string("Status: Tracking Delta RA/X: ") + c.text + " DEC/Y: " + other) << c.entry;
  }
}

TEST_F(StripChartTest, WhoDrawsWhat) {
  SetNewest({1, 2, 3, 4}, {1, 2, 3, 4});
  // Not guiding: the draw routine does nothing at all.
  record_.mGuidingActive = 0;
  EXPECT_TRUE(Record(myDrawTrackingAreaBox).empty());
  // Calibrating: the timer draws the empty chart (no traces, no statistics).
  record_.mGuidingActive = 1;
  record_.mGuidingOn = 0;
  SkyloomCGSetRecording(true);
  myUpdateTrackingAreaBox(nullptr, &record_);
  auto calls = SkyloomCGRecordedCalls();
  EXPECT_EQ(Named(calls, "CGContextFillRect").size(), 1u);
  // The 24 segments are the grid and the baselines alone, without the 2 × 179 trace segments.
  EXPECT_EQ(Named(calls, "CGContextAddLineToPoint").size(), 24u);
  EXPECT_EQ(Texts(calls).size(), 2u);
  // The view draws only while the sheet is up; the timer draws regardless.
  record_.mGuidingOn = 1;
  EventRef draw = nullptr;
  ASSERT_EQ(CreateEvent(nullptr, kEventClassControl, kEventControlDraw, 0, 0, &draw), noErr);
  record_.mGuideWindowShown = 0;
  SkyloomCGSetRecording(true);
  // With the sheet hidden, the draw event is still answered with noErr, but nothing is drawn.
  EXPECT_EQ(myGuideHistogramCustomControlHandler(nullptr, draw, &record_), noErr);
  EXPECT_TRUE(SkyloomCGRecordedCalls().empty());
  myUpdateTrackingAreaBox(nullptr, &record_);
  // The timer draws the full chart here, statistics included, because the four entries set above
  // pass the three-entry minimum.
  EXPECT_EQ(Texts(SkyloomCGRecordedCalls()).size(), 4u);
  record_.mGuideWindowShown = 1;
  SkyloomCGSetRecording(true);
  EXPECT_EQ(myGuideHistogramCustomControlHandler(nullptr, draw, &record_), noErr);
  EXPECT_EQ(Texts(SkyloomCGRecordedCalls()).size(), 4u);
  ReleaseEvent(draw);
  // Without a record the view handles nothing.
  EXPECT_EQ(myGuideHistogramCustomControlHandler(nullptr, draw, nullptr), eventNotHandledErr);
  // Without a block the erase does nothing.
  record_.mpMCBSPtr = nullptr;
  EXPECT_TRUE(Record(myEraseTrackingAreaBox).empty());
}

TEST_F(StripChartTest, AFullChartRendersToThePort) {
  block_.mHistoryStart = 0;
  for (UInt32 i = 0; i < kMCBSHistoryLength; i++) {
    // The RA curve starts at sin 0 = 0, on its baseline, which the pixel check below relies on;
    // the amplitudes 20 and 8 fit in SInt8.
    block_.mRAHistory[i] = SInt8(std::lround(20.0 * std::sin(i * 0.07)));
    block_.mDecHistory[i] = SInt8(std::lround(8.0 * std::cos(i * 0.11)));
  }
  myDrawTrackingAreaBox(&record_);
  CGrafPtr port = GetWindowPort(window_);
  // White inside the chart, the window background outside it; the RA trace
  // is red where it starts (x 14, y 338.5 up from the bottom: row 61).
  EXPECT_EQ(SkyloomPortPixel(port, 100, 110) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(SkyloomPortPixel(port, 5, 5), kSkyloomWindowBackground);
  // The pixel is read at x 14, row 61, and the checks below take red from bits 16–23 and green
  // from bits 8–15.
  const UInt32 start = SkyloomPortPixel(port, 14, 61);
  EXPECT_GT((start >> 16) & 0xFF, 0x80u) << std::hex << start;
  EXPECT_LT((start >> 8) & 0xFF, 0x80u) << std::hex << start;
  const std::string dir = std::string(SKYLOOM_BINARY_DIR) + "/test_artifacts";
  std::filesystem::create_directories(dir);
  // The rendered port is also kept as a PNG under the build tree's test_artifacts folder; the
  // write must succeed.
  EXPECT_EQ(SkyloomWritePortPNG(port, (dir + "/strip_chart.png").c_str()), noErr);
}

}  // namespace
