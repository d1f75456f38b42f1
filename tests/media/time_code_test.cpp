/*
 * Tests adding a time code track to QuickTime movie files, reading it back, hiding and showing it,
 * copying it into another movie, and checking what ffprobe reports. `recording` builds each test
 * movie in memory: a header region, raw grey frames with a known byte pattern, and a movie atom
 * last. The fixture writes files into a fresh temporary folder per test and points the
 * configuration directory at a subfolder there. A typical test writes a file, calls myAddInATC
 * with a UTC start and a name, reopens the file with `open`, and compares myExtractTimeCodeData or
 * ffprobe against expected values. Refusal tests also check that the file's bytes are unchanged.
 */
#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_driver/DCAMCameraStruct.h"
#include "media/MovieLayout.h"
#include "media/MovieReading.h"
#include "media/MovieRecorder.h"
#include "media/TimeCode.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "platform/quicktime/Movies.h"
#include "utilities/Alerts.h"

namespace {

// Frames are 4 x 2 pixels, so each 8-bit frame sample is W * H = 8 bytes.
constexpr UInt32 W = 4, H = 2;

// A recording of n 8-bit grey frames, one every `intervalMs`, media time scale 600 unless given.
std::vector<UInt8> recording(UInt32 n, float intervalMs, double nominalMs = 40.0, SInt32 timeScale = 600) {
  OSErr err;
  ImageDescriptionHandle d = myCreateMovieImageDescription(FOUR_CHAR_CODE("raw "), 8, 1024, W, H, &err);
  std::vector<float> times;
  // Frame times start at 1000 ms and step by intervalMs, e.g. n = 3 at 40 ms gives 1000, 1040 and
  // 1080.
  for (UInt32 k = 0; k < n; ++k) times.push_back(1000.0f + intervalMs * float(k));
  MovieAtomParams p{W, H, timeScale, times.data(), n, W * H, nominalMs, d, 3029529600u};
  std::vector<UInt8> moov;
  // EXPECT rather than ASSERT because the helper returns a value; a failure is recorded and a file
  // is still built.
  EXPECT_EQ(myBuildMovieAtom(p, &moov), noErr);
  DisposeHandle(reinterpret_cast<Handle>(d));
  // The file starts as kMovieFirstFrameOffset zero bytes, which the header call fills in, so the
  // first frame lands at that offset.
  std::vector<UInt8> file(kMovieFirstFrameOffset, 0);
  myBuildMovieFileHeader(n, W * H, file.data());
  // Pixel i of frame k holds k * 8 + i truncated to a byte, so a read can tell which frame came
  // back; frame 150 pixel 0 is 1200 mod 256 = 176.
  for (UInt32 k = 0; k < n; ++k)
    for (UInt32 i = 0; i < W * H; ++i) file.push_back(UInt8(k * 8 + i));
  // The movie atom is appended after the frame data, so it is the file's last top-level atom; the
  // lastAtom test relies on this.
  file.insert(file.end(), moov.begin(), moov.end());
  return file;
}

// Builds a UTCDateTime from calendar fields via DateToSeconds, with the high seconds word 0; the
// fraction is stored as given and the tests read it as a share of 65535.
UTCDateTime utc(short y, short mo, short d, short h, short mi, short s, UInt16 fraction) {
  DateTimeRec r{y, mo, d, h, mi, s, 0};
  UInt32 secs = 0;
  DateToSeconds(&r, &secs);
  return UTCDateTime{0, secs, fraction};
}

using skyloom::test::ReadFile;

// Each test gets its own temporary folder and configuration directory, both undone in TearDown.
class TimeCode : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // literal pointer.
    char tmpl[] = "/tmp/skyloom-tc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directory(dir / "config");
    SkyloomSetConfigurationDirectory((dir / "config").c_str());
  }
  void TearDown() override {
    // The configuration directory is reset before the folder it points into is removed.
    SkyloomSetConfigurationDirectory(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::string write(const char* name, const std::vector<UInt8>& bytes) {
    std::string path = (dir / name).string();
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  // The path must name an existing file; it goes path to FSRef to FSSpec, the form myAddInATC
  // takes.
  FSSpec locationOf(const std::string& path) {
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    FSSpec location{};
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &location, nullptr), noErr);
    return location;
  }
  FSRef refOf(const std::string& path) {
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    return ref;
  }
  // Opens through a data reference holding the NUL-terminated path (hence size + 1); a failure is
  // recorded and nullptr returned.
  Movie open(const std::string& path) {
    Handle h = nullptr;
    PtrToHand(path.c_str(), &h, long(path.size() + 1));
    Movie m = nullptr;
    EXPECT_EQ(NewMovieFromDataRef(&m, 0, nullptr, h, AliasDataHandlerSubType), noErr);
    DisposeHandle(h);
    return m;
  }
};

}  // namespace

TEST(StartStamp, FormatsAndCarriesHundredths) {
  char s[32];
  // 4588 / 65535 is 0.0700 of a second, written as hundredths ".07".
  myMakeStartStampUTC(utc(2007, 3, 14, 21, 5, 3, 4588), s);  // .07 of a second
  EXPECT_STREQ(s, "STARTED20070314_210503.07UTC");
  // 65535 / 65535 rounds to 100 hundredths, which carries into the seconds and on through minute,
  // hour, day, month and year.
  myMakeStartStampUTC(utc(2006, 12, 31, 23, 59, 59, 65535), s);  // .99998 rounds to the next year
  EXPECT_STREQ(s, "STARTED20070101_000000.00UTC");
  // A leap day, checking that the date fields pass through unchanged.
  myMakeStartStampUTC(utc(2008, 2, 29, 1, 2, 3, 0), s);
  EXPECT_STREQ(s, "STARTED20080229_010203.00UTC");
}

TEST_F(TimeCode, AddedTrackReadsInStandardToolsAndBackHere) {
  // 300 frames 33.33 ms apart at time scale 600: 20 units each, 10 seconds.
  std::string path = write("rec.mov", recording(300, 100.0f / 3.0f));
  char stamp[32];
  const UTCDateTime start = utc(2007, 3, 14, 21, 5, 3, 4588);
  myMakeStartStampUTC(start, stamp);
  SInt32 frames = 0;
  // frames receives the number of video frames counted; 300 here.
  ASSERT_EQ(myAddInATC(start, locationOf(path), stamp, 1, &frames), noErr);
  EXPECT_EQ(frames, 300);

  Movie m = open(path);
  ASSERT_NE(m, nullptr);
  TimeCodeDef def{};
  TimeCodeRecord rec{};
  char text[255];
  ASSERT_EQ(myExtractTimeCodeData(m, &def, &rec, text), noErr);
  // 300 frames over 6000 units at scale 600 is 10 s, so 30 fps, stored as 30000 / 1000 with 30
  // frames a second.
  EXPECT_EQ(def.fTimeScale, 30000);
  EXPECT_EQ(def.frameDuration, 1000);
  EXPECT_EQ(def.numFrames, 30);
  EXPECT_EQ(def.flags, 0);
  EXPECT_EQ(rec.t.hours, 21);
  EXPECT_EQ(rec.t.minutes, 5);
  EXPECT_EQ(rec.t.seconds, 3);
  EXPECT_EQ(rec.t.frames, 2);  // trunc(30 x 4588 / 65535)
  // The time code track's text carries the stamp passed as the name.
  EXPECT_STREQ(text, "STARTED20070314_210503.07UTC");
  // The recording still reads frame-exactly.
  Media video = GetTrackMedia(GetMovieIndTrackType(m, 1, VideoMediaType, 0));
  std::vector<UInt8> raw(W * H * 4);
  Handle sample = NewHandle(0);
  for (int k : {0, 150, 299}) {
    // Frame k sits at media time 20 * k, since each frame is 20 units; the bytes must match the
    // pattern built by `recording`.
    ASSERT_EQ(myGet8BitMediaSampleInARGB32Buffer(m, video, sample, raw.data(), W, H, TimeValue(20 * k), nullptr, 1), noErr);
    for (UInt32 i = 0; i < W * H; ++i) ASSERT_EQ(raw[i], UInt8(k * 8 + i)) << k;
  }
  DisposeHandle(sample);
  DisposeMovie(m);
  // ffprobe is required here; the test fails rather than skipping when it is missing.
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  // "d" selects data streams, which is where ffprobe lists the time code track.
  std::string out = skyloom::test::Run("ffprobe -v error -select_streams d -show_entries stream=codec_tag_string:stream_tags=timecode,reel_name -of default=nw=1 " + path);
  EXPECT_NE(out.find("codec_tag_string=tmcd"), std::string::npos) << out;
  EXPECT_NE(out.find("TAG:reel_name=STARTED20070314_210503.07UTC"), std::string::npos) << out;
  EXPECT_NE(out.find("TAG:timecode=21:05:03:02"), std::string::npos) << out;
  // Adding the time code must leave all 300 video packets readable.
  EXPECT_EQ(skyloom::test::Run("ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + path), "300\n");
}

TEST_F(TimeCode, FrameRatesAndFrameNumbers) {
  // The handler's numbering: ((21 x 3600 + 5 x 60 + 3) x 30 + 15).
  TimeCodeDef def{0, 30000, 1000, 30, 0};
  TimeCodeRecord rec{};
  rec.t = TimeCodeTime{21, 5, 3, 15};
  SInt32 n = 0;
  ASSERT_EQ(TCTimeCodeToFrameNumber(nullptr, &def, &rec, &n), noErr);
  // 75903 seconds x 30 = 2277090, plus 15 frames gives 2277105.
  EXPECT_EQ(n, 2277105);
  // A fraction of 32768 at 30 fps is frame 15 of the second.
  std::string path = write("half.mov", recording(300, 100.0f / 3.0f));
  char stamp[32];
  // trunc(30 x 32768 / 65535) = trunc(15.0002) = 15.
  myMakeStartStampUTC(utc(2007, 3, 14, 21, 5, 3, 32768), stamp);
  // Passing nullptr for the frame count checks that the count output is optional.
  ASSERT_EQ(myAddInATC(utc(2007, 3, 14, 21, 5, 3, 32768), locationOf(path), stamp, 0, nullptr), noErr);
  Movie m = open(path);
  char text[255];
  ASSERT_EQ(myExtractTimeCodeData(m, &def, &rec, text), noErr);
  EXPECT_EQ(rec.t.frames, 15);
  DisposeMovie(m);
  // Few frames over a long time: fps stays at least 1.
  std::string slow = write("slow.mov", recording(3, 2000.0f));
  ASSERT_EQ(myAddInATC(utc(2010, 1, 1, 0, 0, 0, 0), locationOf(slow), "STARTED", 1, nullptr), noErr);
  m = open(slow);
  ASSERT_EQ(myExtractTimeCodeData(m, &def, &rec, text), noErr);
  EXPECT_EQ(def.numFrames, 1);
  EXPECT_EQ(def.fTimeScale, 1000);
  DisposeMovie(m);
}

TEST_F(TimeCode, RefusalsLeaveTheFileUntouched) {
  // A single frame with a nominal 1 ms duration; myAddInATC refuses it with -2.
  std::string shortOne = write("short.mov", recording(1, 40.0f, 1.0));  // duration 0
  auto before = ReadFile(shortOne);
  EXPECT_EQ(myAddInATC(utc(2010, 1, 1, 0, 0, 0, 0), locationOf(shortOne), "STARTED", 1, nullptr), -2);
  EXPECT_EQ(ReadFile(shortOne), before);
  auto noVideo = recording(10, 40.0f);
  // Every "vide" byte run is rewritten to "soun", so the movie no longer has a video track; both
  // adding and extracting return -1.
  for (size_t i = 0; i + 4 <= noVideo.size(); ++i)
    if (std::memcmp(&noVideo[i], "vide", 4) == 0) std::memcpy(&noVideo[i], "soun", 4);
  std::string nv = write("nv.mov", noVideo);
  before = ReadFile(nv);
  EXPECT_EQ(myAddInATC(utc(2010, 1, 1, 0, 0, 0, 0), locationOf(nv), "STARTED", 1, nullptr), -1);
  EXPECT_EQ(ReadFile(nv), before);
  Movie m = open(nv);
  TimeCodeDef def;
  TimeCodeRecord rec;
  char text[255];
  EXPECT_EQ(myExtractTimeCodeData(m, &def, &rec, text), -1);
  DisposeMovie(m);
}

TEST_F(TimeCode, HideShowFlipsEveryTrackAndCopiesAreHidden) {
  std::string path = write("two.mov", recording(20, 40.0f));
  // Called twice on purpose, so the file ends up with two time code tracks.
  ASSERT_EQ(myAddInATC(utc(2010, 1, 1, 1, 2, 3, 0), locationOf(path), "STARTED20100101_010203.00UTC", 1, nullptr), noErr);
  ASSERT_EQ(myAddInATC(utc(2010, 1, 1, 1, 2, 3, 0), locationOf(path), "STARTED20100101_010203.00UTC", 1, nullptr), noErr);
  // Reopens the file on each call so the states reflect what is on disk; only tracks whose media
  // handler type is TimeCodeMediaType are listed.
  auto enabledStates = [&] {
    Movie m = open(path);
    std::vector<int> states;
    for (long i = 1; i <= GetMovieTrackCount(m); ++i) {
      OSType type = 0;
      GetMediaHandlerDescription(GetTrackMedia(GetMovieIndTrack(m, i)), &type, nullptr, nullptr);
      if (type == TimeCodeMediaType) states.push_back(GetTrackEnabled(GetMovieIndTrack(m, i)));
    }
    DisposeMovie(m);
    return states;
  };
  EXPECT_EQ(enabledStates(), std::vector<int>({1, 1}));
  // 0 disables every time code track, and 1 re-enables them all.
  ASSERT_EQ(myHideShowTCTForFile(refOf(path), 0), noErr);
  EXPECT_EQ(enabledStates(), std::vector<int>({0, 0}));
  ASSERT_EQ(myHideShowTCTForFile(refOf(path), 1), noErr);
  EXPECT_EQ(enabledStates(), std::vector<int>({1, 1}));
  std::string plain = write("plain.mov", recording(5, 40.0f));
  // A movie with no time code track gives -1.
  EXPECT_EQ(myHideShowTCTForFile(refOf(plain), 1), -1);

  // A processed movie takes a hidden copy of the source's time code.
  Movie src = open(path);
  TimeCodeDef def;
  TimeCodeRecord rec;
  char text[255];
  ASSERT_EQ(myExtractTimeCodeData(src, &def, &rec, text), noErr);
  DisposeMovie(src);
  std::string out = write("out.mov", recording(8, 40.0f));
  short ref = 0;
  FSSpec location = locationOf(out);
  // Opened read/write so UpdateMovieResource can save the added track back into the file.
  ASSERT_EQ(OpenMovieFile(&location, &ref, fsRdWrPerm), noErr);
  Movie dst = nullptr;
  ASSERT_EQ(NewMovieFromFile(&dst, ref, nullptr, nullptr, 0, nullptr), noErr);
  ASSERT_EQ(myCopyTCToMovie(dst, GetMovieIndTrackType(dst, 1, VideoMediaType, 0), &def, &rec, text), noErr);
  ASSERT_EQ(UpdateMovieResource(dst, ref, 0, nullptr), noErr);
  CloseMovieFile(ref);
  DisposeMovie(dst);
  Movie copy = open(out);
  TimeCodeDef def2;
  TimeCodeRecord rec2;
  char text2[255];
  ASSERT_EQ(myExtractTimeCodeData(copy, &def2, &rec2, text2), noErr);
  // The copy keeps the source's name text and time code value, but its track is disabled.
  EXPECT_STREQ(text2, text);
  EXPECT_EQ(rec2.c, rec.c);
  EXPECT_EQ(GetTrackEnabled(GetMovieIndTrackType(copy, 1, TimeCodeMediaType, 0)), 0);
  DisposeMovie(copy);
}

TEST_F(TimeCode, LongNamesComeBackCut) {
  std::string path = write("long.mov", recording(10, 40.0f));
  std::string name(300, 'x');
  // A 300-character name comes back cut to 254 characters, which fills text[255] with its
  // terminator.
  ASSERT_EQ(myAddInATC(utc(2010, 1, 1, 0, 0, 0, 0), locationOf(path), name.c_str(), 1, nullptr), noErr);
  Movie m = open(path);
  TimeCodeDef def;
  TimeCodeRecord rec;
  char text[255];
  ASSERT_EQ(myExtractTimeCodeData(m, &def, &rec, text), noErr);
  EXPECT_EQ(std::strlen(text), 254u);
  DisposeMovie(m);
}

TEST_F(TimeCode, ShowHideCommandThroughTheDialog) {
  std::string path = write("cmd.mov", recording(20, 40.0f));
  ASSERT_EQ(myAddInATC(utc(2010, 1, 1, 1, 2, 3, 0), locationOf(path), "STARTED20100101_010203.00UTC", 1, nullptr), noErr);
  // Clears the UI model's recorded state, such as alerts, so the checks below see only this test's
  // output.
  skyloom::ui::ResetModel();
  {
    // The scripted user's answers apply only inside this block; it ends before the file is
    // checked.
    skyloom::ui::ScriptedUser user;
    skyloom::nav::Choose(user, {path});
    myHideShowTCT(0);
    EXPECT_TRUE(user.Errors().empty());
  }
  Movie m = open(path);
  EXPECT_EQ(GetTrackEnabled(GetMovieIndTrackType(m, 1, TimeCodeMediaType, 0)), 0);
  DisposeMovie(m);
  EXPECT_TRUE(skyloom::ui::Alerts().empty());
  // A movie without a time code: the user is told so, after a beep.
  std::string plain = write("plain.mov", recording(5, 40.0f));
  long beeps = SkyloomBeepCount();
  {
    skyloom::ui::ScriptedUser user;
    // Picks the plain movie and answers the alert that follows.
    skyloom::nav::Choose(user, {plain}).AnswerAlert();
    myHideShowTCT(1);
  }
  ASSERT_EQ(skyloom::ui::Alerts().size(), 1u);
  // Fetches a localized string as UTF-8, up to 255 bytes, or an empty string when the lookup
  // returns null.
  auto localized = [](const char* key) {
    CFStringRef s = myGetLocalizedCFString(key);
    char buf[256] = {0};
    if (s) {
      CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
      CFRelease(s);
    }
    return std::string(buf);
  };
  EXPECT_EQ(skyloom::ui::Alerts()[0].title, localized("USRER"));
  EXPECT_EQ(skyloom::ui::Alerts()[0].message, localized("NOTIMECODETRACK"));
  // Exactly one beep comes with the alert.
  EXPECT_EQ(SkyloomBeepCount(), beeps + 1);
  // A cancelled dialog says nothing.
  {
    skyloom::ui::ScriptedUser user;
    // Cancelling the file dialog adds no alert.
    skyloom::nav::Cancel(user);
    myHideShowTCT(1);
  }
  EXPECT_EQ(skyloom::ui::Alerts().size(), 1u);
}

// ---- Time codes as other readers see them ----

namespace {

// ffprobe's view of a file; the check fails when ffprobe is missing.
std::string probe(const std::string& args, const std::string& path) {
  // The check is non-fatal; the empty result then fails the caller's comparison instead of
  // aborting the test.
  if (::testing::AssertionResult ok = skyloom::test::ToolInstalled("ffprobe"); !ok) {
    ADD_FAILURE() << ok.message();
    return "";
  }
  return skyloom::test::RunStdout("ffprobe -v error " + args + " " + path);
}

// The start time code ffprobe shows for the time-code stream, with two
// digits at least for the frame (ffprobe writes as many as the rate needs).
std::string probedTimeCode(const std::string& path) {
  const std::string out = probe("-select_streams d -show_entries stream_tags=timecode -of default=nw=1:nk=1", path);
  unsigned h = 0, m = 0, sec = 0, f = 0;
  char end = 0;
  // Exactly four numbers and a trailing newline are needed; anything else, such as no data stream
  // or extra lines, returns "unread: " plus the output.
  if (std::sscanf(out.c_str(), "%u:%u:%u:%u%c", &h, &m, &sec, &f, &end) != 5 || end != '\n') return "unread: " + out;
  char s[32];
  // Pads each field to two digits, so frame 3 becomes "03" while 120 stays "120".
  std::snprintf(s, sizeof s, "%02u:%02u:%02u:%02u", h, m, sec, f);
  return s;
}

// Our reader's start time code, written as ffprobe writes one.
std::string readTimeCode(Movie m, TimeCodeDef* def) {
  TimeCodeRecord rec{};
  char text[255];
  // "none" when myExtractTimeCodeData fails; def is filled in for the caller either way the call
  // leaves it.
  if (myExtractTimeCodeData(m, def, &rec, text) != noErr) return "none";
  char s[32];
  std::snprintf(s, sizeof s, "%02u:%02u:%02u:%02u", rec.t.hours, rec.t.minutes, rec.t.seconds, rec.t.frames);
  return s;
}

// Where a new file will be made in the test's folder.
FSSpec newFileLocation(const std::filesystem::path& folder, const char* name) {
  FSRef ref;
  EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &ref, nullptr), noErr);
  FSCatalogInfo info{};
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNodeID | kFSCatInfoVolume, &info, nullptr, nullptr, nullptr), noErr);
  Str255 p;
  // Builds a Pascal string whose first byte is the length, so name must be shorter than 256 bytes.
  p[0] = UInt8(std::strlen(name));
  std::memcpy(p + 1, name, p[0]);
  FSSpec location{};
  // fnfErr is expected: the spec is valid but the file does not exist yet.
  EXPECT_EQ(FSMakeFSSpec(info.volume, SInt32(info.nodeID), p, &location), fnfErr);
  return location;
}

// Where the last top-level atom of a file starts.
size_t lastAtom(const std::vector<UInt8>& f) {
  size_t pos = 0, last = 0;
  while (pos + 8 <= f.size()) {
    const UInt32 size = myGetBE32(&f[pos]);
    if (size < 8) break;
    last = pos;
    pos += size;
  }
  return last;
}

}  // namespace

TEST_F(TimeCode, StartReadsTheSameInFFprobeAtEveryFrameRate) {
  // Each case: frames, interval, media time scale; the rate these give is
  // frames / rint(media duration / time scale x 600) x 600, stored as
  // trunc(rate) frames a second (at most 255). The start, 21:05:03 and a
  // fraction of 32768, is frame trunc(rate x 32768 / 65535) of its second,
  // held at 254 when the rate is above 255.
  struct Case {
    const char* name;
    UInt32 n;
    float intervalMs;
    SInt32 timeScale;
    int numFrames;
    const char* start;
  } cases[] = {
      {"7.5", 30, 1000.0f / 7.5f, 600, 7, "21:05:03:03"},       // 80 units a frame
      {"15", 30, 1000.0f / 15.0f, 600, 15, "21:05:03:07"},      // 40
      {"29.9", 299, 1000.0f / 29.9f, 2990, 29, "21:05:03:14"},  // 100; 6000 movie units
      {"30", 300, 1000.0f / 30.0f, 600, 30, "21:05:03:15"},     // 20
      {"59.94", 300, 1000.0f / 59.94f, 5994, 59, "21:05:03:29"},  // 100; 3003 movie units
      {"240", 100, 1000.0f / 240.0f, 2400, 240, "21:05:03:120"},  // 10; 250 movie units
      {"1000", 100, 1.0f, 1000, 255, "21:05:03:254"},           // 1; 60 movie units
  };
  const UTCDateTime start = utc(2007, 3, 14, 21, 5, 3, 32768);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write((std::string("rate") + c.name + ".mov").c_str(), recording(c.n, c.intervalMs, 40.0, c.timeScale));
    SInt32 frames = 0;
    ASSERT_EQ(myAddInATC(start, locationOf(path), "STARTED20070314_210503.50UTC", 1, &frames), noErr);
    EXPECT_EQ(frames, SInt32(c.n));  // every frame counted, also 1 ms apart
    Movie m = open(path);
    ASSERT_NE(m, nullptr);
    TimeCodeDef def{};
    EXPECT_EQ(readTimeCode(m, &def), c.start);
    DisposeMovie(m);
    EXPECT_EQ(def.numFrames, c.numFrames);
    // The definition's rate is the stored frames a second exactly.
    ASSERT_GT(def.frameDuration, 0);
    // The time scale must divide evenly by the frame duration, giving exactly the stored frames a
    // second.
    EXPECT_EQ(def.fTimeScale % def.frameDuration, 0);
    EXPECT_EQ(def.fTimeScale / def.frameDuration, c.numFrames);
    EXPECT_EQ(probedTimeCode(path), c.start);
  }
}

TEST_F(TimeCode, RecordingAt29_9FramesASecondThroughTheRecorder) {
  // A zeroed camera struct, which is all the recorder is given here.
  auto* camera = static_cast<MyDCAMCameraStruct*>(std::calloc(1, sizeof(MyDCAMCameraStruct)));
  const double frameMs = 1000.0 / 29.9;  // 100 units of a 2990 time scale
  OSErr err = noErr;
  MyMovieRecorderStruct* rec =
      ORXDCAMCreateMovie(camera, frameMs, 2990, 8, 8, FOUR_CHAR_CODE("raw "), 8, 0, newFileLocation(dir, "rec.mov"), &err);
  ASSERT_NE(rec, nullptr) << err;
  std::vector<UInt8> frame(64);
  for (UInt32 k = 0; k < 299; ++k) {
    std::fill(frame.begin(), frame.end(), UInt8(k));
    // Frame times start at 5000 ms and step by one frame interval.
    ASSERT_EQ(ORXDCAMAddMovieFrame(rec, frame.data(), 5000.0 + frameMs * k), noErr);
    // One frame at a time, so that a full ring never drops one (hang guard only).
    MyMovieRecorderStats stats{};
    // Polls up to 20000 times at 1 ms (about 20 s) until the writer has written frame k.
    for (int i = 0; i < 20000; ++i) {
      myMovieRecorderGetStats(rec, &stats);
      if (stats.framesWritten > k) break;
      usleep(1000);
    }
    ASSERT_EQ(stats.framesWritten, k + 1);
  }
  ASSERT_EQ(ORXDCAMCloseMovie(rec), noErr);
  std::free(camera);
  const std::string path = (dir / "rec.mov").string();
  SInt32 frames = 0;
  const UTCDateTime start = utc(2007, 3, 14, 21, 5, 3, 32768);
  char stamp[32];
  myMakeStartStampUTC(start, stamp);
  ASSERT_EQ(myAddInATC(start, locationOf(path), stamp, 1, &frames), noErr);
  EXPECT_EQ(frames, 299);
  Movie m = open(path);
  ASSERT_NE(m, nullptr);
  TimeCodeDef def{};
  // As in the 29.9 case above: 29 frames a second and start frame 14.
  EXPECT_EQ(readTimeCode(m, &def), "21:05:03:14");
  DisposeMovie(m);
  EXPECT_EQ(def.numFrames, 29);
  EXPECT_EQ(probedTimeCode(path), "21:05:03:14");
}

TEST_F(TimeCode, RecordingWithoutFramesHasNoMovie) {
  auto* camera = static_cast<MyDCAMCameraStruct*>(std::calloc(1, sizeof(MyDCAMCameraStruct)));
  OSErr err = noErr;
  MyMovieRecorderStruct* rec =
      ORXDCAMCreateMovie(camera, 40.0, 600, 8, 8, FOUR_CHAR_CODE("raw "), 8, 0, newFileLocation(dir, "empty.mov"), &err);
  ASSERT_NE(rec, nullptr) << err;
  // Closing with no frames returns kMovieNoFramesErr, and no file is left behind.
  ASSERT_EQ(ORXDCAMCloseMovie(rec), kMovieNoFramesErr);
  std::free(camera);
  const std::string path = (dir / "empty.mov").string();
  EXPECT_FALSE(std::filesystem::exists(path)) << "a recording without frames keeps no file";
  // A file of no frames as an older recorder left it: the 16-byte header
  // ('wide', then an empty 'mdat') and zeros up to 4096, no movie atom.
  std::vector<UInt8> empty(4096, 0);
  // An 8-byte 'wide' atom, then an 'mdat' header of size 0x0FF8 = 4088, so 8 + 4088 covers the
  // whole 4096 bytes.
  const UInt8 header[16] = {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0x0F, 0xF8, 'm', 'd', 'a', 't'};
  std::copy(header, header + 16, empty.begin());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(empty.data()), long(empty.size()));
  const auto before = ReadFile(path);
  ASSERT_EQ(before.size(), 4096u);
  SInt32 frames = -1;
  // No movie atom gives memFullErr; frames is reset from -1 to 0 and the file is untouched.
  EXPECT_EQ(myAddInATC(utc(2010, 1, 1, 0, 0, 0, 0), locationOf(path), "STARTED", 1, &frames), memFullErr);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(TimeCode, MoviesNotInQuickTimeLayoutAreNotWritten) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffmpeg"));
  const std::string avi = (dir / "clip.avi").string();
  // 20 raw frames in AVI, a layout myAddInATC must refuse with wrPermErr.
  skyloom::test::Run("ffmpeg -v error -f lavfi -i testsrc=size=16x16:rate=10 -frames:v 20 -c:v rawvideo -pix_fmt bgr24 " + avi);
  const auto before = ReadFile(avi);
  ASSERT_FALSE(before.empty());
  // It reads as a movie with a video track...
  Movie m = open(avi);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(GetMovieIndTrackType(m, 1, VideoMediaType, 0), nullptr);
  DisposeMovie(m);
  // ...but nothing is appended to it.
  EXPECT_EQ(myAddInATC(utc(2010, 1, 1, 0, 0, 0, 0), locationOf(avi), "STARTED", 1, nullptr), wrPermErr);
  EXPECT_EQ(ReadFile(avi), before);
  EXPECT_EQ(myHideShowTCTForFile(refOf(avi), 1), -1);
  EXPECT_EQ(ReadFile(avi), before);

  // A QuickTime file with a torn atom after its movie: what is appended
  // would be read as part of it.
  auto torn = recording(10, 40.0f);
  // A 6-byte fragment claiming a 40-byte atom, so it runs past the end of the file.
  torn.insert(torn.end(), {0, 0, 0, 40, 'f', 'r'});
  const std::string tornPath = write("torn.mov", torn);
  m = open(tornPath);
  ASSERT_NE(m, nullptr);
  DisposeMovie(m);
  EXPECT_EQ(myAddInATC(utc(2010, 1, 1, 0, 0, 0, 0), locationOf(tornPath), "STARTED", 1, nullptr), wrPermErr);
  EXPECT_EQ(ReadFile(tornPath), torn);
}

TEST_F(TimeCode, LastAtomRunningToTheEndOfTheFile) {
  // The movie atom last with size 0: it runs to the end of the file.
  auto bytes = recording(20, 40.0f);
  const size_t moov = lastAtom(bytes);
  ASSERT_EQ(myGetBE32(&bytes[moov + 4]), FOUR_CHAR_CODE("moov"));
  // Size 0 marks the last atom as running to the end of the file.
  myPutBE32(&bytes[moov], 0);
  const std::string path = write("open.mov", bytes);
  ASSERT_EQ(probe("-select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0", path), "20\n");

  ASSERT_EQ(myAddInATC(utc(2010, 1, 1, 1, 2, 3, 0), locationOf(path), "STARTED20100101_010203.00UTC", 1, nullptr), noErr);
  Movie m = open(path);
  ASSERT_NE(m, nullptr);
  TimeCodeDef def{};
  // A fraction of 0 gives frame 00.
  EXPECT_EQ(readTimeCode(m, &def), "01:02:03:00");
  DisposeMovie(m);
  EXPECT_EQ(probedTimeCode(path), "01:02:03:00");

  // Now the new movie atom runs to the end, and the track is hidden and shown.
  bytes = ReadFile(path);
  const size_t moov2 = lastAtom(bytes);
  // The added track comes with a new movie atom, written after the old one.
  ASSERT_GT(moov2, moov);
  ASSERT_EQ(myGetBE32(&bytes[moov2 + 4]), FOUR_CHAR_CODE("moov"));
  myPutBE32(&bytes[moov2], 0);
  write("open.mov", bytes);
  auto states = [&] {
    Movie mv = open(path);
    std::string s = "ours " + std::to_string(GetTrackEnabled(GetMovieIndTrackType(mv, 1, TimeCodeMediaType, 0)));
    DisposeMovie(mv);
    // ffprobe's default disposition is expected to follow the track's enabled state; its output
    // ends in a newline.
    return s + ", ffprobe " + probe("-select_streams d -show_entries stream_disposition=default -of csv=p=0", path);
  };
  ASSERT_EQ(states(), "ours 1, ffprobe 1\n");
  ASSERT_EQ(myHideShowTCTForFile(refOf(path), 0), noErr);
  EXPECT_EQ(states(), "ours 0, ffprobe 0\n");
  ASSERT_EQ(myHideShowTCTForFile(refOf(path), 1), noErr);
  EXPECT_EQ(states(), "ours 1, ffprobe 1\n");
  // After hiding and showing, all 20 video packets still read.
  EXPECT_EQ(probe("-select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0", path), "20\n");
}

TEST_F(TimeCode, MediaSampleTimesStepInMediaUnits) {
  // Three frames 40 ms apart at time scale 600: samples at 0, 24 and 48, to 72.
  std::string path = write("steps.mov", recording(3, 40.0f));
  Movie m = open(path);
  ASSERT_NE(m, nullptr);
  Media media = GetTrackMedia(GetMovieIndTrackType(m, 1, VideoMediaType, 0));
  struct Case {
    short flags;
    TimeValue from;
    Fixed rate;
    TimeValue time, duration;
  } cases[] = {
      {nextTimeMediaSample, 0, fixed1, 24, 24},
      {nextTimeMediaSample, 30, fixed1, 48, 24},
      {nextTimeMediaSample | nextTimeEdgeOK, 24, fixed1, 24, 24},
      {nextTimeMediaSample, 48, fixed1, -1, 0},
      {nextTimeMediaSample, -5, fixed1, 0, 24},
      {nextTimeMediaSample, 48, -fixed1, 24, 24},
      {nextTimeMediaSample | nextTimeEdgeOK, 48, -fixed1, 48, 24},
      {nextTimeMediaSample, 0, -fixed1, -1, 0},
      {nextTimeMediaSample, 500, -fixed1, 48, 24},
      {nextTimeMediaEdit, 0, fixed1, -1, 0},
  };
  for (const Case& c : cases) {
    // t and d start at 7, so each case shows that both outputs are written.
    TimeValue t = 7, d = 7;
    GetMediaNextInterestingTime(media, c.flags, c.from, c.rate, &t, &d);
    EXPECT_EQ(t, c.time) << c.flags << " " << c.from << " " << c.rate;
    EXPECT_EQ(d, c.duration) << c.flags << " " << c.from << " " << c.rate;
  }
  DisposeMovie(m);
}
