// Calibration: a 1 s timer steps through the RA moves (west and east, grown
// until they move the object far enough, then three of each measured), the
// RA result, and the Dec moves (slack removal, then up and/or down), each
// step waiting for the centroid step's next averaged position.
#include "guiding/Calibration.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/CameraWindowData.h"
#include "guiding/Guiding.h"
#include "guiding/ScopeControl.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/EditText.h"
#include "utilities/ErrorReasons.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::loadRelaxed;
using skyloom_shared::storeRelaxed;

// Moves grow x 1.5 up to this length before calibration gives up.
constexpr double kLongestMoveMs = 64000.0;
// Ticks a stage may wait for a new position.
constexpr UInt32 kMostTicksWaiting = 64;
constexpr double kDegreesToRadians = 0.017453292;
constexpr double kPauseMs = 900.0;
constexpr double kGrowth = 1.5;
constexpr double kNoSecondAxisMs = -1.0;
// A guide star's averaged centroid wanders by a few tenths of a pixel with
// the seeing: a move no longer than this is no move.
constexpr double kCentroidNoisePixels = 1.0;
// Opposite moves of a working mount go opposite ways at rates within this
// factor of each other.
constexpr double kMostRateRatio = 2.0;
// Moves of the same pulse spread round their mean by at most this share of
// it (and the centroid's noise).
constexpr double kMostMoveSpread = 0.25;
// A mount's Dec axis is square to its RA axis; on the sensor the two lines
// of motion may part from a right angle by this much (the centroid's noise,
// backlash) and no more: beyond it the moves are not the mount's.
constexpr double kMostSkewDegrees = 20.0;

constexpr OSType kMessageSignature = FOUR_CHAR_CODE("MESG");
constexpr OSType kDecTrackingSignature = FOUR_CHAR_CODE("TKDE");
constexpr OSType kDecValueSignature = FOUR_CHAR_CODE("DECV");


// One tick's view of the run.
struct Tick {
  MyCameraWindowDataStruct& r;
  MCBS& b;
  FILE* log;

  float* P(int i) { return b.mCalibrationPositions[i]; }

  // A waiting stage acts once a new averaged position is ready: it takes it
  // and starts the wait afresh.
  bool Ready(float* position) {
    std::atomic_ref<SInt32> phase(r.mTrackingPhase);
    if (phase.load(std::memory_order_acquire) != -1) return false;
    position[0] = loadRelaxed(r.mStartX);
    position[1] = loadRelaxed(r.mStartY);
    phase.store(0, std::memory_order_release);
    b.mCalibrationTicks = 0;
    return true;
  }

  void Show(const char* text) {
    if (b.mWindow) myChangeControlTxt(b.mWindow, kMessageSignature, 0, text);
  }
  // Shown, and logged as "%s\r".
  void Post(const char* text) {
    Show(text);
    if (log) fprintf(log, "%s\r", text);
  }

  // A one-axis pulse; the machine goes on in `next`, or fails there when the
  // pulse cannot start.
  void Pulse(UInt32 command, double ms, SInt32 next) {
    b.mCalibrationStage = next;
    b.mCalibrationLastMoveMs = ms;
    OSStatus err = myKickOffSerialTimer(&r, command, ms, kMountStopAll, kNoSecondAxisMs);
    if (err != noErr) {
      b.mCalibrationError = err;
      b.mCalibrationStage = -next;
    }
  }

  // Fails in the current stage with `code`; the reason, in words, goes with
  // the failure's message.
  __attribute__((format(printf, 3, 4))) void Fail(SInt32 code, const char* reason, ...) {
    va_list args;
    va_start(args, reason);
    vsnprintf(b.mCalibrationFailReason, sizeof b.mCalibrationFailReason, reason, args);
    va_end(args);
    b.mCalibrationError = code;
    b.mCalibrationStage = -b.mCalibrationStage;
  }
};

double distance(const float* a, const float* b) {
  const double dx = double(b[0]) - double(a[0]), dy = double(b[1]) - double(a[1]);
  return std::sqrt(dx * dx + dy * dy);
}

void copy(float* to, const float* from) { to[0] = from[0], to[1] = from[1]; }

// Notes one measured move from `from` to `to` into `sum`, `squares` and the
// shortest.
void noteMove(MCBS& b, double* sum, double* squares, const float* from, const float* to) {
  sum[0] += double(to[0]) - double(from[0]);
  sum[1] += double(to[1]) - double(from[1]);
  const double d = distance(from, to);
  *squares += d * d;
  b.mCalibrationShortestMove = std::fmin(b.mCalibrationShortestMove, d);
}

// Whether `n` moves of one pulse, given by the sum of their displacements
// and of their squared lengths, went alike: a mount moves the picture the
// same way by the same distance for the same pulse, so their spread round
// their mean stays within kMostMoveSpread of it and the centroid's noise. A
// centroid that jumps (stars that leave the frame and come back on the
// other side of a sky that wraps) gives moves of every length and way.
// `mean` and `spread` receive the mean move's length and the spread.
bool repeatedMovesAgree(const double* sum, double squares, int n, double* mean, double* spread) {
  const double mx = sum[0] / n, my = sum[1] / n;
  *mean = std::hypot(mx, my);
  *spread = std::sqrt(std::fmax(0.0, squares / n - (mx * mx + my * my)));
  return *spread <= kMostMoveSpread * *mean + kCentroidNoisePixels;
}

// How two opposite moves compare with what a working mount gives.
enum OppositeMoves {
  kOppositeMovesAgree,   // both out of the noise, opposite ways, rates alike
  kOppositeMovesTooShort,  // a move no longer than the centroid's noise
  kOppositeMovesSameWay,
  kOppositeMovesRatesApart,  // rates more than a factor of two apart
};

// Whether two opposite moves (their displacements and rates) are what a
// working mount gives: both out of the centroid's noise, going opposite
// ways, at rates no more than a factor of two apart. Moves of a motor that
// does not turn measure the sky's drift or the noise, and a calibration
// kept on them would drive the mount by guesswork.
OppositeMoves oppositeMovesAgree(double shortest, const double* a, double rateA, const double* c, double rateC) {
  if (!(shortest > kCentroidNoisePixels)) return kOppositeMovesTooShort;
  if (a[0] * c[0] + a[1] * c[1] >= 0.0) return kOppositeMovesSameWay;
  const double low = std::fmin(rateA, rateC), high = std::fmax(rateA, rateC);
  return low > 0.0 && high <= low * kMostRateRatio ? kOppositeMovesAgree : kOppositeMovesRatesApart;
}

// Fails the run for opposite moves that do not agree, saying how: `axis` is
// "RA" or "Dec", `a` and `c` name the two ways ("west", "east").
void failOppositeMoves(Tick& t, OppositeMoves how, double shortest, const char* axis, const char* a, double rateA,
                       const char* c, double rateC) {
  switch (how) {
    case kOppositeMovesTooShort:
      return t.Fail(kCalibrationNoMotion, "no motion measured: the shortest %s move was %.1f px", axis, shortest);
    case kOppositeMovesSameWay:
      return t.Fail(kCalibrationNoMotion, "the direction disagrees: the %s and %s moves went the same way", a, c);
    default:
      return t.Fail(kCalibrationNoMotion,
                    "the %s and %s moves differ: %.4f and %.4f px per ms are more than twice apart", a, c, rateA,
                    rateC);
  }
}

// The coordinate a Dec move shows in: Y, or X when RA runs along Y.
double decAxis(const MyCameraWindowDataStruct& r, const float* p) { return r.Orientation == 2 ? p[0] : p[1]; }

// Whether a direction flag (1: the moves `along` increase the coordinate it is
// read in, the moves `against` decrease it) is what the measured moves show,
// each by more than the orientation's own measure of no motion along an axis
// (a displacement is null when that move was not measured). A flag read from
// one move that jumped the other way would send every correction of the axis
// the wrong way.
bool directionAgrees(UInt8 flag, const double* along, const double* against) {
  constexpr double kNoMotionAlongAnAxis = 0.5;
  const double sign = flag == 1 ? 1.0 : -1.0;
  return (!along || *along * sign > kNoMotionAlongAnAxis) && (!against || *against * sign < -kNoMotionAlongAnAxis);
}

// How far, in degrees, the line of the Dec moves parts from square to the
// line of the RA moves (both as displacements).
double skewDegrees(const double* ra, const double* dec) {
  const double lengths = std::hypot(ra[0], ra[1]) * std::hypot(dec[0], dec[1]);
  if (!(lengths > 0.0)) return 90.0;
  const double c = std::fabs(ra[0] * dec[0] + ra[1] * dec[1]) / lengths;
  return 90.0 - std::acos(std::fmin(c, 1.0)) / kDegreesToRadians;
}

void stage0(Tick& t) {
  MCBS& b = t.b;
  MyCameraWindowDataStruct& r = t.r;
  b.mCalibrationTicks = 0;
  b.mCalibrationMoveMsA = b.mCalibrationMoveMsB = b.mCalibrationMoveMs;
  r.mPixelPerMillSecXRight = r.mPixelPerMillSecXLeft = 0.0;
  r.mPixelPerMillSecYUp = r.mPixelPerMillSecYDown = 0.0;
  b.mCalibrationWestMoves[0] = b.mCalibrationWestMoves[1] = 0.0;
  b.mCalibrationEastMoves[0] = b.mCalibrationEastMoves[1] = 0.0;
  b.mCalibrationUpMove[0] = b.mCalibrationUpMove[1] = 0.0;
  b.mCalibrationShortestMove = HUGE_VAL;
  b.mCalibrationWestSquares = b.mCalibrationEastSquares = 0.0;
  b.mCalibrationFailReason[0] = 0;
  b.mCalibrationLastMoveMs = 0.0;
  t.Post("CalibX0: Starting RA Calibration..");
  if (t.log) {
    fprintf(t.log, "---------------- Starting Calibration----------\r");
    fprintf(t.log, "Starting Move Duration: %.1f \r", b.mCalibrationMoveMs / 1000.0);
    fprintf(t.log, "Minimum RA Pixel Motion: %.1f\r", double(r.mMinRAMotionPixels));
    fprintf(t.log, "Minimum Dec Pixel Motion: %.1f\r", double(r.mMinDecMotionPixels));
    fprintf(t.log, "Declination  of Objec: %.2f\r", double(r.mCalibratedDeclination));
    fflush(t.log);
  }
  t.Pulse(kMountStopAll, kPauseMs, kCalibrationFirstPosition);
}

// The measured stages: one move each, alternating west and east.
void measuredMove(Tick& t, SInt32 stage) {
  MCBS& b = t.b;
  MyCameraWindowDataStruct& r = t.r;
  if (!t.Ready(t.P(2))) return;
  const bool west = stage % 2 == 0;  // the even stages measure a west move
  const double d = distance(t.P(1), t.P(2));
  char text[128];
  snprintf(text, sizeof text, west ? "CalibX%d: R Dist %.2f" : "CalibX%d: L Dist %.2f", int(stage), d);
  t.Show(text);
  if (t.log) {
    const char* westFormat = stage == kCalibrationMeasureWest3 ? "%s X1: %.2f Y1 %.2f\r" : "%s X1: %.2f Y1: %.2f\r";
    const char* format = west ? westFormat : "%s X2: %.2f Y2: %.2f\r";
    fprintf(t.log, format, text, double(t.P(2)[0]), double(t.P(2)[1]));
  }
  if (west)
    noteMove(b, b.mCalibrationWestMoves, &b.mCalibrationWestSquares, t.P(1), t.P(2));
  else
    noteMove(b, b.mCalibrationEastMoves, &b.mCalibrationEastSquares, t.P(1), t.P(2));
  if (stage == kCalibrationMeasureWest3) copy(t.P(0), t.P(2));
  if (stage != kCalibrationMeasureEast3) copy(t.P(1), t.P(2));
  if (west) {
    if (stage == kCalibrationMeasureWest1)
      r.mPixelPerMillSecXRight = d / b.mCalibrationMoveMsA;
    else
      r.mPixelPerMillSecXRight += d / b.mCalibrationMoveMsA;
    t.Pulse(kMountRAEast, b.mCalibrationMoveMsB, stage + 1);
  } else {
    if (stage == kCalibrationMeasureEast1)
      r.mPixelPerMillSecXLeft = d / b.mCalibrationMoveMsB;
    else
      r.mPixelPerMillSecXLeft += d / b.mCalibrationMoveMsB;
    t.Pulse(kMountRAWest, b.mCalibrationMoveMsA, stage + 1);
  }
}

void raResult(Tick& t) {
  MCBS& b = t.b;
  MyCameraWindowDataStruct& r = t.r;
  float current[2];
  if (!t.Ready(current)) return;
  r.mPixelPerMillSecXRight *= 1.0 / 3.0;
  r.mPixelPerMillSecXLeft *= 1.0 / 3.0;
  const OppositeMoves opposite = oppositeMovesAgree(b.mCalibrationShortestMove, b.mCalibrationWestMoves,
                                                    r.mPixelPerMillSecXRight, b.mCalibrationEastMoves,
                                                    r.mPixelPerMillSecXLeft);
  if (opposite != kOppositeMovesAgree) {
    if (t.log) {
      fprintf(t.log, "mPixelPerMillSecXRight = %.5f\r", r.mPixelPerMillSecXRight);
      fprintf(t.log, "mPixelPerMillSecXLeft = %.5f\r", r.mPixelPerMillSecXLeft);
      fprintf(t.log, "West and east moves disagree: the RA calibration is not kept\r");
    }
    return failOppositeMoves(t, opposite, b.mCalibrationShortestMove, "RA", "west", r.mPixelPerMillSecXRight, "east",
                             r.mPixelPerMillSecXLeft);
  }
  double mean = 0.0, spread = 0.0;
  const char* differing = nullptr;
  if (!repeatedMovesAgree(b.mCalibrationWestMoves, b.mCalibrationWestSquares, 3, &mean, &spread))
    differing = "west";
  else if (!repeatedMovesAgree(b.mCalibrationEastMoves, b.mCalibrationEastSquares, 3, &mean, &spread))
    differing = "east";
  if (differing) {
    if (t.log) fprintf(t.log, "The moves of one way differ from one another: the RA calibration is not kept\r");
    return t.Fail(kCalibrationNoMotion,
                  "the moves of one way differ from one another: the %s moves of %.1f px on average spread by %.1f px",
                  differing, mean, spread);
  }
  const float* p0 = t.P(0);
  const float* p2 = t.P(2);
  const double dy = double(p0[1]) - double(p2[1]);
  const double dx = double(p2[0]) - double(p0[0]);
  if (std::fabs(dy) > 0.5) {
    if (std::fabs(dx) <= 0.5) {
      r.Orientation = 2;
      r.MSlopeFloat = 0.0f;
      r.B_YinterceptFloat = 0.0f;
    } else {
      const double m = dy / dx;
      r.Orientation = 0;
      r.MSlopeFloat = float(m);
      r.B_YinterceptFloat = float(-(double(p0[0]) * m + double(p0[1])));
    }
  } else {
    r.Orientation = 1;
    r.MSlopeFloat = 0.0f;
    r.B_YinterceptFloat = 0.0f;
  }
  const int axis = r.Orientation == 2 ? 1 : 0;
  r.mPosAZMIsPositive = double(current[axis]) - double(p2[axis]) > -0.001 ? 1 : 0;
  if (t.log) {
    fprintf(t.log, "mPixelPerMillSecXRight = %.5f\r", r.mPixelPerMillSecXRight);
    fprintf(t.log, "mPixelPerMillSecXLeft = %.5f\r", r.mPixelPerMillSecXLeft);
    fprintf(t.log, "mPosAZMIsPositive =  %d\r", int(r.mPosAZMIsPositive));
    fprintf(t.log, "Left Move Time Duration: %.3f\r", b.mCalibrationMoveMsA / 1000.0);
    fprintf(t.log, "Right Move Time Duration: %.3f\r", b.mCalibrationMoveMsB / 1000.0);
  }
  if (!directionAgrees(r.mPosAZMIsPositive, &b.mCalibrationWestMoves[axis], &b.mCalibrationEastMoves[axis])) {
    if (t.log) fprintf(t.log, "The RA direction disagrees with the measured moves: the RA calibration is not kept\r");
    return t.Fail(kCalibrationNoMotion,
                  "the direction disagrees: the last west move went another way than the measured RA moves");
  }
  r.mCorrectRA = 1;
  if (r.mDecCalibrationMode < kMyDecTrackingBoth) {
    r.mCorrectDec = 0;
    b.mCalibrationStage = kCalibrationCompleted;
  } else {
    t.Pulse(kMountStopAll, kPauseMs, kCalibrationDecSlack);
  }
}

// The first Dec move: as long as the RA moves that were enough, scaled to the
// Dec minimum, but kept to a quarter of the frame.
double decDuration(const MyCameraWindowDataStruct& r, const MCBS& b) {
  double d = std::fmax(b.mCalibrationMoveMsA, b.mCalibrationMoveMsB);
  if (r.mMinRAMotionPixels != 0) d *= double(r.mMinDecMotionPixels) / double(r.mMinRAMotionPixels);
  const double rmax = std::fmax(r.mPixelPerMillSecXRight, r.mPixelPerMillSecXLeft);
  double c = std::cos(std::fabs(double(r.mCalibratedDeclination)) * kDegreesToRadians);
  if (c < 0.01) c = 0.01;
  const double limit = double(r.mHeight) * 0.25;
  if (rmax > 0.0 && limit < rmax * d * c) d = (limit / rmax) * c;
  return d;
}

void logPosition(Tick& t, const char* text, const char* format, const float* p) {
  if (t.log) fprintf(t.log, format, text, double(p[0]), double(p[1]));
}

void logDecResult(Tick& t, bool withUp, bool withDown) {
  if (!t.log) return;
  if (withUp) fprintf(t.log, "mPixelPerMillSecYUp %f\r", t.r.mPixelPerMillSecYUp);
  if (withDown) fprintf(t.log, "mPixelPerMillSecYDown %f\r", t.r.mPixelPerMillSecYDown);
  fprintf(t.log, "Final Move Time Duration: %.3f\r", t.b.mCalibrationMoveMsA / 1000.0);
  fprintf(t.log, "mPosALTIsPositive %d\r", int(t.r.mPosALTIsPositive));
}

// Whether the Dec moves fit the mount: the direction flag is what they show
// (the up move and the down move, either of them when only one was made),
// and their line is square to the RA moves' within kMostSkewDegrees. `up`
// and `down` are displacements, null when not measured. Moves that do not
// fit fail the run.
bool decMovesFit(Tick& t, const double* up, const double* down) {
  MyCameraWindowDataStruct& r = t.r;
  MCBS& b = t.b;
  const int axis = r.Orientation == 2 ? 0 : 1;
  // The flag says which way a down move goes along the axis.
  if (!directionAgrees(r.mPosALTIsPositive, down ? &down[axis] : nullptr, up ? &up[axis] : nullptr)) {
    if (t.log) fprintf(t.log, "The Dec direction disagrees with the measured moves: the Dec calibration is not kept\r");
    if (up && down)
      t.Fail(kCalibrationNoMotion,
             "the direction disagrees: the up and down moves do not go opposite ways along the Dec axis");
    else
      t.Fail(kCalibrationNoMotion, "the direction disagrees: the %s move does not go along the Dec axis",
             up ? "up" : "down");
    return false;
  }
  double dec[2];
  for (int i = 0; i < 2; i++) dec[i] = (down ? down[i] : 0.0) - (up ? up[i] : 0.0);
  const double ra[2] = {b.mCalibrationWestMoves[0] - b.mCalibrationEastMoves[0],
                        b.mCalibrationWestMoves[1] - b.mCalibrationEastMoves[1]};
  const double skew = skewDegrees(ra, dec);
  if (skew > kMostSkewDegrees) {
    if (t.log)
      fprintf(t.log, "The Dec moves are %.1f degrees from square to the RA moves: the Dec calibration is not kept\r",
              skew);
    t.Fail(kCalibrationNoMotion, "the Dec axis is %.1f degrees from square to the RA axis", skew);
    return false;
  }
  return true;
}

void decStage(Tick& t, SInt32 stage) {
  MCBS& b = t.b;
  MyCameraWindowDataStruct& r = t.r;
  const bool downOnly = r.mDecCalibrationMode == kMyDecTrackingDownOnly;
  double& D = b.mCalibrationMoveMsA;
  const double minimum = double(r.mMinDecMotionPixels);
  char text[128];
  switch (stage) {
    case kCalibrationDecSlack: {
      if (!t.Ready(t.P(0))) return;
      D = decDuration(r, b);
      const char* message = downOnly ? "CalibY0: Removing Dec Down Slack" : "CalibY0: Removing Dec Up Slack";
      t.Show(message);
      t.Pulse(downOnly ? kMountDecSouth : kMountDecNorth, D * 0.5, kCalibrationDecSlackAgain);
      if (t.log) fprintf(t.log, "Starting Dec Move Time Duration: %.3f\r", D / 1000.0);
      logPosition(t, message, "%s X0: %.2f Y0: %.2f\r", t.P(0));
      return;
    }
    case kCalibrationDecSlackAgain:
      if (!t.Ready(t.P(1))) return;
      if (distance(t.P(0), t.P(1)) < minimum * 0.5) {
        const char* message =
            downOnly ? "CalibY0: Removing Dec Down Slack Again" : "CalibY0: Removing Dec Up Slack Again";
        t.Show(message);
        logPosition(t, message, "%s X1: %.2f Y1: %.2f\r", t.P(1));
        t.Pulse(downOnly ? kMountDecSouth : kMountDecNorth, D * 0.5, kCalibrationDecFirstMove);
      } else {
        b.mCalibrationStage = kCalibrationDecFirstMove;
      }
      return;
    case kCalibrationDecFirstMove: {
      if (!t.Ready(t.P(0))) return;
      const char* message = downOnly ? "CalibY1: Starting Dec Down Calibration" : "CalibY1: Starting Dec Up Calibration";
      t.Show(message);
      b.mCalibrationStage = downOnly ? kCalibrationDecDown : kCalibrationDecUp;
      // The machine goes on without this move; the next stage sees no
      // motion and grows the move.
      b.mCalibrationLastMoveMs = D;
      myKickOffSerialTimer(&r, downOnly ? kMountDecSouth : kMountDecNorth, D, kMountStopAll, kNoSecondAxisMs);
      logPosition(t, message, "%s X0: %.2f Y0: %.2f\r", t.P(0));
      return;
    }
    case kCalibrationDecUp: {
      if (!t.Ready(t.P(1))) return;
      const double d = distance(t.P(0), t.P(1));
      if (d < minimum) {
        if (D >= kLongestMoveMs)
          return t.Fail(kCalibrationNoMotion,
                        "no motion measured: an up move of %.1f s moved the star %.1f px of the %.0f px needed",
                        D / 1000.0, d, minimum);
        copy(t.P(0), t.P(1));
        D *= kGrowth;
        snprintf(text, sizeof text, "No Motion detected for Dec Motor increasing Up time %.3f", D / 1000.0);
        t.Post(text);
        t.Pulse(kMountDecNorth, D, kCalibrationDecUp);
        return;
      }
      r.mPixelPerMillSecYUp = d / D;
      b.mCalibrationUpMove[0] = double(t.P(1)[0]) - double(t.P(0)[0]);
      b.mCalibrationUpMove[1] = double(t.P(1)[1]) - double(t.P(0)[1]);
      snprintf(text, sizeof text, "CalibY2: Up Distance %.2f", d);
      t.Show(text);
      logPosition(t, text, "%s X1: %.2f Y1: %.2f\r", t.P(1));
      if (r.mDecCalibrationMode == kMyDecTrackingUpOnly) {
        r.mPosALTIsPositive = decAxis(r, t.P(0)) - decAxis(r, t.P(1)) > 0.0 ? 1 : 0;
        logDecResult(t, true, false);
        if (!decMovesFit(t, b.mCalibrationUpMove, nullptr)) return;
        r.mCorrectDec = 1;
        b.mCalibrationStage = kCalibrationCompleted;
      } else {
        // Longer than the measured move: it also takes up the slack.
        t.Pulse(kMountDecSouth, D * kGrowth, kCalibrationDecDownSlack);
      }
      return;
    }
    case kCalibrationDecDownSlack:
      if (!t.Ready(t.P(0))) return;
      t.Show("CalibY3: Removing Dec Down Slack");
      logPosition(t, "CalibY3: Removing Dec Down Slack", "%s X0: %.2f Y0: %.2f\r", t.P(0));
      t.Pulse(kMountDecSouth, D, kCalibrationDecDown);
      return;
    case kCalibrationDecDown: {
      if (!t.Ready(t.P(1))) return;
      r.mPosALTIsPositive = decAxis(r, t.P(0)) - decAxis(r, t.P(1)) < 0.0 ? 1 : 0;
      const double d = distance(t.P(0), t.P(1));
      if (d >= minimum) {
        r.mPixelPerMillSecYDown = d / D;
        snprintf(text, sizeof text, "CalibY4: Down Distance %.2f", d);
        t.Show(text);
        logPosition(t, text, "%s X1: %.2f Y1: %.2f\r", t.P(1));
        logDecResult(t, r.mDecCalibrationMode == kMyDecTrackingBoth, true);
        const double down[2] = {double(t.P(1)[0]) - double(t.P(0)[0]), double(t.P(1)[1]) - double(t.P(0)[1])};
        const bool both = r.mDecCalibrationMode == kMyDecTrackingBoth;
        if (both) {
          const double shortest = std::fmin(std::hypot(b.mCalibrationUpMove[0], b.mCalibrationUpMove[1]), d);
          const OppositeMoves opposite =
              oppositeMovesAgree(shortest, b.mCalibrationUpMove, r.mPixelPerMillSecYUp, down, r.mPixelPerMillSecYDown);
          if (opposite != kOppositeMovesAgree) {
            if (t.log) fprintf(t.log, "Up and down moves disagree: the Dec calibration is not kept\r");
            return failOppositeMoves(t, opposite, shortest, "Dec", "up", r.mPixelPerMillSecYUp, "down",
                                     r.mPixelPerMillSecYDown);
          }
        }
        if (!decMovesFit(t, both ? b.mCalibrationUpMove : nullptr, down)) return;
        r.mCorrectDec = 1;
        b.mCalibrationStage = kCalibrationCompleted;
        return;
      }
      if (D >= kLongestMoveMs)
        return t.Fail(kCalibrationNoMotion,
                      "no motion measured: a down move of %.1f s moved the star %.1f px of the %.0f px needed",
                      D / 1000.0, d, minimum);
      copy(t.P(0), t.P(1));
      D *= kGrowth;
      t.Pulse(kMountDecSouth, D, kCalibrationDecDown);
      snprintf(text, sizeof text, "No Motion detected for Dec Motor increasing Down time, %.3f", D / 1000.0);
      t.Post(text);
      return;
    }
    default:
      return;
  }
}

void completed(Tick& t) {
  MyCameraWindowDataStruct& r = t.r;
  t.b.mCalibrationTicks = 0;
  storeRelaxed(r.mCurrentX, -1.0f);
  storeRelaxed(r.mStartX, -1.0f);
  if (t.log) {
    fprintf(t.log, "---------------- Calibration Completed----------\r");
    fflush(t.log);
  }
  std::atomic_ref<UInt8>(r.mGuidingOn).store(1);
  myRemoveCalibrationTimedProc(&r);
  std::atomic_ref<SInt32>(r.mTrackingPhase).store(0, std::memory_order_release);
}

void failed(Tick& t) {
  MyCameraWindowDataStruct& r = t.r;
  MCBS& b = t.b;
  b.mCalibrationTicks = 0;
  storeRelaxed(r.mCurrentX, -1.0f);
  storeRelaxed(r.mStartX, -1.0f);
  SysBeep(1);
  char message[384];
  if (b.mCalibrationError == kCalibrationNoMotion)
    snprintf(message, sizeof message,
             "No motion detected. Serial Port or GPUSB is disconected from scope or motors may not be "
             "operational.\n");
  else {
    snprintf(message, sizeof message, "myCalibrateCameraTimedProc Failed in Stage %d err = 0x%X %d\n",
             int(std::abs(b.mCalibrationStage)), unsigned(b.mCalibrationError), int(b.mCalibrationError));
    myAppendErrorReason(message, sizeof message, b.mCalibrationError);
  }
  // What the calibration found goes with the message, before its line break
  // (the alert copies it to standard error).
  if (b.mCalibrationFailReason[0] != 0) {
    size_t end = strlen(message);
    if (end > 0 && message[end - 1] == '\n') end--;
    snprintf(message + end, sizeof message - end, " (%s)\n", b.mCalibrationFailReason);
  }
  if (t.log) {
    fprintf(t.log, "%s\r", message);
    fflush(t.log);
  }
  myPostAlert("", message);
  myRemoveCalibrationTimedProc(&r);
}

void restoreControls(WindowRef w, MyCameraWindowDataStruct& r) {
  if (!w) return;
  myEnableDisableControl(w, FOUR_CHAR_CODE("TRAK"), 0, r.mGuidingOn == 1 ? 1 : 0);
  myEnableDisableControl(w, FOUR_CHAR_CODE("RAFS"), 0, 1);
  myCheckUncheckControl(w, FOUR_CHAR_CODE("SOLU"), 0, 1, r.mLunarSolarTracking == 1 ? 1 : 0);
  myCheckUncheckControl(w, FOUR_CHAR_CODE("SKIP"), 0, 1, r.mSkipLargeChanges == 1 ? 1 : 0);
  if (r.mLunarSolarTracking != 1 && r.mMultipleObjects != 1) {
    myCheckUncheckControl(w, FOUR_CHAR_CODE("TURB"), 0, 1, r.mTurbulenceLimit == 1 ? 1 : 0);
    myCheckUncheckControl(w, FOUR_CHAR_CODE("EEHP"), 0, 1, r.mEliminateHotPixels == 1 ? 1 : 0);
  } else {
    myCheckUncheckControl(w, FOUR_CHAR_CODE("TURB"), 0, 0, 0);
    myCheckUncheckControl(w, FOUR_CHAR_CODE("EEHP"), 0, 0, 0);
    storeRelaxed(r.mFullFrameSearch, UInt8(1));
    storeRelaxed(r.mFWHMAveraging, UInt8(0));
    r.mEliminateHotPixels = 0;
    r.mTurbulenceLimit = 0;
  }
  myCheckUncheckControl(w, FOUR_CHAR_CODE("MOBJ"), 0, 1, r.mMultipleObjects == 1 ? 1 : 0);
  myEnableDisableControl(w, FOUR_CHAR_CODE("SPED"), 0, r.mMountCntlDeviceKind == kMountCntlLX200 ? 1 : 0);
  for (OSType s : {FOUR_CHAR_CODE("UPPP"), FOUR_CHAR_CODE("DOWN"), FOUR_CHAR_CODE("LEFT"), FOUR_CHAR_CODE("RIGT"),
                   FOUR_CHAR_CODE("STOP"), FOUR_CHAR_CODE("CALI"), FOUR_CHAR_CODE("ACCU"), FOUR_CHAR_CODE("CADE"),
                   FOUR_CHAR_CODE("CAMT"), FOUR_CHAR_CODE("RAPX"), FOUR_CHAR_CODE("DEPX"), FOUR_CHAR_CODE("not!")})
    myEnableDisableControl(w, s, 0, 1);
  myChangeDecSelectionMenu(w, &r);
  mySetControlTitleByKeyString(w, FOUR_CHAR_CODE("CALI"), 0, "STARTCALIBRATION");
}

// The record of one declination entry.
struct DecEntry {
  WindowRef mWindow;
  float mValue;
  SInt32 mStatus;
};

}  // namespace

void myCalibrateCameraTimedProc(EventLoopTimerRef, void* data) {
  auto* record = static_cast<MyCameraWindowDataStruct*>(data);
  if (!record || !record->mpMCBSPtr) return;
  Tick t{*record, *record->mpMCBSPtr, record->mGuideLogOpen == 1 ? record->mpGuideLogFile : nullptr};
  MCBS& b = t.b;
  MyCameraWindowDataStruct& r = t.r;
  const SInt32 stage = b.mCalibrationStage;
  char text[128];
  switch (stage) {
    case kCalibrationStart:
      stage0(t);
      break;
    case kCalibrationFirstPosition:
      if (!t.Ready(t.P(0))) break;
      snprintf(text, sizeof text, "CalibX1: X %.2f, Y %.2f", double(t.P(0)[0]), double(t.P(0)[1]));
      t.Post(text);
      t.Pulse(kMountRAWest, b.mCalibrationMoveMsA, kCalibrationGrowWest);
      break;
    case kCalibrationGrowWest:
      if (!t.Ready(t.P(1))) break;
      snprintf(text, sizeof text, "CalibX2: X %.2f, Y %.2f", double(t.P(1)[0]), double(t.P(1)[1]));
      t.Post(text);
      if (distance(t.P(0), t.P(1)) >= double(r.mMinRAMotionPixels)) {
        t.Pulse(kMountRAEast, b.mCalibrationMoveMsB, kCalibrationGrowEast);
      } else if (b.mCalibrationMoveMsA >= kLongestMoveMs) {
        t.Fail(kCalibrationNoMotion,
               "no motion measured: a west move of %.1f s moved the star %.1f px of the %u px needed",
               b.mCalibrationMoveMsA / 1000.0, distance(t.P(0), t.P(1)), unsigned(r.mMinRAMotionPixels));
      } else {
        b.mCalibrationMoveMsA = b.mCalibrationMoveMsB = b.mCalibrationMoveMsA * kGrowth;
        t.Pulse(kMountRAWest, b.mCalibrationMoveMsA, kCalibrationGrowWest);
        if (t.log) fprintf(t.log, "Not enough horz motion - increasing time to %.3f\r", b.mCalibrationMoveMsA / 1000.0);
      }
      break;
    case kCalibrationGrowEast:
      if (!t.Ready(t.P(2))) break;
      snprintf(text, sizeof text, "CalibX3: X %.2f, Y %.2f", double(t.P(2)[0]), double(t.P(2)[1]));
      t.Post(text);
      if (distance(t.P(1), t.P(2)) < double(r.mMinRAMotionPixels)) {
        if (b.mCalibrationMoveMsB < kLongestMoveMs) {
          b.mCalibrationMoveMsB *= kGrowth;
          t.Pulse(kMountRAEast, b.mCalibrationMoveMsB, kCalibrationGrowEast);
          if (t.log)
            fprintf(t.log, "Not enough horz motion - increasing time to %.3f\n", b.mCalibrationMoveMsB / 1000.0);
        } else {
          t.Fail(kCalibrationNoMotion,
                 "no motion measured: an east move of %.1f s moved the star %.1f px of the %u px needed",
                 b.mCalibrationMoveMsB / 1000.0, distance(t.P(1), t.P(2)), unsigned(r.mMinRAMotionPixels));
        }
      } else {
        copy(t.P(1), t.P(2));
        t.Pulse(kMountRAWest, b.mCalibrationMoveMsA, kCalibrationMeasureWest1);
      }
      break;
    case kCalibrationMeasureWest1:
    case kCalibrationMeasureEast1:
    case kCalibrationMeasureWest2:
    case kCalibrationMeasureEast2:
    case kCalibrationMeasureWest3:
    case kCalibrationMeasureEast3:
      measuredMove(t, stage);
      break;
    case kCalibrationRAResult:
      raResult(t);
      break;
    case kCalibrationDecSlack:
    case kCalibrationDecSlackAgain:
    case kCalibrationDecFirstMove:
    case kCalibrationDecUp:
    case kCalibrationDecDownSlack:
    case kCalibrationDecDown:
      decStage(t, stage);
      break;
    case kCalibrationCompleted:
      completed(t);
      break;
    default:
      failed(t);
      break;
  }
  if (t.log) fflush(t.log);
  b.mCalibrationTicks++;
  if (b.mCalibrationTicks > kMostTicksWaiting && b.mCalibrationStage > 0 &&
      b.mCalibrationStage != kCalibrationCompleted) {
    // A move grown longer than the wait is what a mount that does not move
    // the star ends in.
    if (b.mCalibrationLastMoveMs >= kMostTicksWaiting * 1000.0)
      t.Fail(kCalibrationNoMotion, "no motion measured: the moves grew to %.1f s without moving the star far enough",
             b.mCalibrationLastMoveMs / 1000.0);
    else
      t.Fail(kCalibrationNoMotion, "no position of the guide star was measured for %u s",
             unsigned(kMostTicksWaiting));
  }
}

void myRemoveCalibrationTimedProc(MyCameraWindowDataStruct* record) {
  if (!record || !record->mpMCBSPtr) return;
  MyCameraWindowDataStruct& r = *record;
  MCBS& b = *r.mpMCBSPtr;
  if (b.mCalibrationTimer) {
    // The pulse is cancelled first: its thread writes to the device too, and
    // the two writers must not meet on it.
    myCancelTimerThread(record);
    SetEventLoopTimerNextFireTime(b.mCalibrationTimer, -1.0);
    RemoveEventLoopTimer(b.mCalibrationTimer);
    b.mCalibrationTimer = nullptr;
    if (b.mCalibrationTimerUPP) DisposeEventLoopTimerUPP(b.mCalibrationTimerUPP);
    b.mCalibrationTimerUPP = nullptr;
  }
  mySendMountCntlDevice(b.mMountDevice, r.mMountCntlDeviceKind, kMountStopAll, 0.0);
  myDecrementIfPositive(&b.mCalibrating);
  std::atomic_ref<UInt8>(r.mGuidingActive).store(0);
  restoreControls(b.mWindow, r);
}

// ---------------------------------------------------------------- declination entry

OSStatus myGetDecUPPProc(EventHandlerCallRef, EventRef event, void* data) {
  if (GetEventClass(event) != kEventClassCommand || GetEventKind(event) != kEventCommandProcess)
    return eventNotHandledErr;
  HICommand command;
  OSStatus err =
      GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command);
  if (err != noErr) return err;
  auto* entry = static_cast<DecEntry*>(data);
  if (!entry) return noErr;
  if (command.commandID != kHICommandOK) return eventNotHandledErr;
  entry->mStatus = myTestFloatEditTxt(entry->mWindow, kDecValueSignature, 0, 2, 1, -89.999f, 89.999f, &entry->mValue);
  if (entry->mStatus != noErr) {
    // The field shows the bound; the window stays until a valid value.
    myPostAlertByKeyString("USRER", "DECRNGERR");
    return noErr;
  }
  QuitAppModalLoopForWindow(entry->mWindow);
  return noErr;
}

OSStatus myGetDecSettings(WindowRef parent, float* value) {
  auto* entry = static_cast<DecEntry*>(calloc(1, sizeof(DecEntry)));
  if (!entry) return memFullErr;
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  SetThemeCursor(kThemeArrowCursor);
  WindowRef window = nullptr;
  if (err == noErr) {
    // On a parent the entry is a sheet: the same window in the sheet class.
    err = CreateWindowFromNib(nib, parent ? CFSTR("EnterDeclinationSheet") : CFSTR("EnterDeclination"), &window);
    DisposeNibReference(nib);
  }
  if (err != noErr) {
    free(entry);
    return err;
  }
  SetWRefCon(window, 0);
  entry->mWindow = window;
  entry->mValue = value ? *value : 0.0f;
  entry->mStatus = noErr;
  EventTypeSpec commandEvent = {kEventClassCommand, kEventCommandProcess};
  EventHandlerUPP upp = NewEventHandlerUPP(myGetDecUPPProc);
  EventHandlerRef handler = nullptr;
  err = InstallWindowEventHandler(window, upp, 1, &commandEvent, entry, &handler);
  if (err == noErr) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", double(entry->mValue));
    myChangeControlTxt(window, kDecValueSignature, 0, text);
    mySetEditTextSelectionAndFocus(window, kDecValueSignature, 0);
    OSStatus shown = noErr;
    if (parent)
      shown = ShowSheetWindow(window, parent);
    else
      ShowWindow(window);
    if (shown == noErr) {
      RunAppModalLoopForWindow(window);
      if (entry->mStatus == noErr && value) *value = entry->mValue;
      if (parent)
        HideSheetWindow(window);
      else
        HideWindow(window);
    } else {
      err = shown;
    }
    RemoveEventHandler(handler);
  }
  DisposeEventHandlerUPP(upp);
  DisposeWindow(window);
  free(entry);
  SetThemeCursor(kThemeArrowCursor);
  return err;
}

void myChangeDecSelectionMenu(WindowRef window, MyCameraWindowDataStruct* record) {
  if (!window || !record) return;
  ControlID id = {kDecTrackingSignature, 0};
  ControlRef control = nullptr;
  if (GetControlByID(window, &id, &control) != noErr || !control) return;
  if (!GetControlPopupMenuHandle(control)) return;
  MyCameraWindowDataStruct& r = *record;
  myUncheckAllPopMenuControl(window, kDecTrackingSignature);
  myEnableDisableControl(window, kDecTrackingSignature, 0, 1);
  auto enableOnly = [&](std::initializer_list<SInt32> items) {
    for (SInt32 item = SInt32(kMyDecTrackingOff); item <= SInt32(kMyDecTrackingDownOnly); item++) {
      bool on = false;
      for (SInt32 i : items) on = on || i == item;
      myChangePopMenuControl(window, kDecTrackingSignature, item, on ? 1 : -1, 0);
    }
  };
  if (r.mGuidingOn == 1 && r.mCorrectDec == 1) {
    r.mDecTrackingMode = r.mDecCalibrationMode;
    switch (r.mDecCalibrationMode) {
      case kMyDecTrackingOff: enableOnly({kMyDecTrackingOff}); break;
      case kMyDecTrackingBoth:
        enableOnly({kMyDecTrackingOff, kMyDecTrackingBoth, kMyDecTrackingUpOnly, kMyDecTrackingDownOnly});
        break;
      case kMyDecTrackingUpOnly: enableOnly({kMyDecTrackingOff, kMyDecTrackingUpOnly}); break;
      case kMyDecTrackingDownOnly: enableOnly({kMyDecTrackingOff, kMyDecTrackingDownOnly}); break;
      default: break;
    }
  } else {
    r.mDecTrackingMode = kMyDecTrackingOff;
    enableOnly({kMyDecTrackingOff});
  }
  myChangePopMenuControl(window, kDecTrackingSignature, SInt32(r.mDecTrackingMode), 0, 1);
}
