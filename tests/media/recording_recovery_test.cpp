// The notes of recordings in progress, as the recorder writes them and a
// later start reads them: a live recording's note is on the disk, locked,
// from before its first frame to its close, and no recovery (another
// program's start) takes it; notes that can no longer be finished go, each
// said once. Recordings of a program killed mid-recording (a child of the
// test) are finished only where the file under the movie's name is still
// theirs: anything else put there (another file, one copied over it, a
// named pipe, a device, a folder, a link) is left byte for byte and said,
// and no start waits on it. A note that cannot be removed (a read-only
// configuration directory) does not keep its movie from being finished.
// The first night's crash as the user meets it is
// tests/app/recording_recovery_test.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "camera_driver/DCAMCameraStruct.h"
#include "media/MovieRecorder.h"
#include "media/RecordingRecovery.h"
#include "media/TimeCode.h"
#include "tests/support/KilledChild.h"
#include "tests/support/TestFiles.h"
#include "tests/support/MovieFolder.h"
#include "tests/support/MovieTimeCode.h"
#include "tests/support/PrivateVolumes.h"

namespace {

namespace fs = std::filesystem;

MyDCAMCameraStruct* fakeCamera() {
  static auto* camera = static_cast<MyDCAMCameraStruct*>(std::calloc(1, sizeof(MyDCAMCameraStruct)));
  return camera;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The child's folder (holding "config" and "movies" as the fixture's does),
// its configuration directory, and the recordings it makes before it is
// killed: "name:frames:code" separated by spaces, code "raw " or "blRG".
constexpr const char* kKilledFolder = "SKYLOOM_TEST_KILLED_RECORDINGS_FOLDER";
constexpr const char* kKilledConfig = "SKYLOOM_TEST_KILLED_RECORDINGS_CONFIG";
constexpr const char* kKilledMovies = "SKYLOOM_TEST_KILLED_RECORDINGS";
constexpr UInt32 kRawFrameBytes = 64;    // 8 x 8, 8-bit grey
constexpr UInt32 kBayerFrameBytes = 68;  // 8 x 8 samples and the pattern code

// Bytes as another program leaves them: first the given lead, then a
// pattern that is no frame of ours, size bytes in all.
std::string otherBytes(const std::string& lead, size_t size) {
  std::string bytes = lead.substr(0, size);
  for (size_t i = bytes.size(); i < size; ++i) bytes += char((i * 7 + 3) % 251);
  return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<fs::path> reservesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("temp", 0) == 0) out.push_back(e.path());
  return out;
}

// The recovery on a thread of its own, so that one that waits on what a
// note names fails the test instead of hanging it (a generous guard, no
// time asserted); release unblocks what it waits on.
std::vector<MyRecoveredMovie> recoverGuarded(const std::function<void()>& release = {}) {
  auto recovery = std::async(std::launch::async, [] {
    std::vector<MyRecoveredMovie> found;
    EXPECT_EQ(ORXDCAMRecoverNotedMovies(&found), noErr);
    return found;
  });
  if (recovery.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the recovery waits on what a note names";
    if (release) release();
  }
  return recovery.get();
}

class RecordingNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeMovieFolder("skyloom-notes", &folder_);
    if (HasFatalFailure()) return;
    movies_ = fs::canonical(folder_.dir / "movies");
    notes_ = folder_.dir / "config" / "recordings";
  }
  void TearDown() override {
    SkyloomSetConfigurationDirectory(nullptr);
    if (!folder_.dir.empty()) fs::remove_all(folder_.dir);
  }

  MyMovieRecorderStruct* Create(const char* name, OSType code = FOUR_CHAR_CODE("raw ")) {
    Str255 movieName;
    movieName[0] = UInt8(std::strlen(name));
    std::memcpy(movieName + 1, name, movieName[0]);
    FSSpec movieFile;
    const OSErr made = FSMakeFSSpec(folder_.volume, folder_.dirID, movieName, &movieFile);
    EXPECT_EQ(made, fnfErr);
    OSErr err = noErr;
    MyMovieRecorderStruct* r = ORXDCAMCreateMovie(fakeCamera(), 40.0, 600, 8, 8, code, 8, 0, movieFile, &err);
    EXPECT_NE(r, nullptr) << err;
    return r;
  }

  // In the child (true): makes the recordings kKilledMovies names in the
  // parent's movies folder, waits until their frames are on the disk and is
  // killed, as a program is in the middle of recording.
  bool RecordingChild() {
    const char* dir = std::getenv(kKilledFolder);
    const char* config = std::getenv(kKilledConfig);
    const char* movies = std::getenv(kKilledMovies);
    if (dir == nullptr || config == nullptr || movies == nullptr) return false;
    skyloom::test::LeaveToParent(folder_.dir);
    folder_.dir.clear();
    SkyloomSetConfigurationDirectory(config);
    movies_ = fs::canonical(fs::path(dir) / "movies");
    FSRef ref;
    FSCatalogInfo info;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(movies_.c_str()), &ref, nullptr), noErr);
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNodeID | kFSCatInfoVolume, &info, nullptr, nullptr, nullptr), noErr);
    folder_.volume = info.volume;
    folder_.dirID = SInt32(info.nodeID);
    std::vector<std::pair<fs::path, UInt64>> expected;
    std::istringstream list(movies);
    for (std::string item; list >> item;) {
      const std::string name = item.substr(0, item.find(':'));
      const int frames = std::atoi(item.c_str() + name.size() + 1);
      const bool bayer = item.find(":blRG") != std::string::npos;
      MyMovieRecorderStruct* r = Create(name.c_str(), bayer ? FOUR_CHAR_CODE("blRG") : FOUR_CHAR_CODE("raw "));
      if (r == nullptr) return true;
      std::vector<UInt8> frame(64, 9);
      for (int i = 0; i < frames; ++i) EXPECT_EQ(ORXDCAMAddMovieFrame(r, frame.data(), 1000.0 + 40 * i), noErr);
      expected.push_back({movies_ / name, 4096 + UInt64(frames) * (bayer ? kBayerFrameBytes : kRawFrameBytes)});
    }
    // The writers put the frames on the disk (a generous hang guard).
    for (int i = 0; i < 60000; ++i) {
      bool all = true;
      for (const auto& [path, bytes] : expected) all = all && fs::file_size(path) >= bytes;
      if (all) kill(getpid(), SIGKILL);
      usleep(1000);
    }
    ADD_FAILURE() << "the frames never reached the disk";
    return true;
  }

  // The parent: the child records the movies its list names and is killed. The
  // configuration directory is the fixture's unless one is given.
  void KillWhileRecording(const std::string& movies, const std::string& config = "") {
    std::string output;
    ASSERT_TRUE(skyloom::test::RunThisTestUntilKilled(
        {std::string(kKilledFolder) + "=" + folder_.dir.string(),
         std::string(kKilledConfig) + "=" + (config.empty() ? (folder_.dir / "config").string() : config),
         std::string(kKilledMovies) + "=" + movies},
        &output))
        << output;
  }

  std::vector<fs::path> Notes() const {
    std::vector<fs::path> out;
    std::error_code none;
    for (const auto& e : fs::directory_iterator(notes_, none)) out.push_back(e.path());
    return out;
  }

  // A note written as a recorder writes one, for the cases a recorder
  // cannot be made to leave.
  void WriteNote(const std::string& movie, const std::string& name) {
    fs::create_directories(notes_);
    MyRecordingNote note;
    note.movie = movie;
    note.volume = "/";
    std::ofstream(notes_ / name) << myRecordingNoteText(note);
  }

  MovieFolder folder_;
  fs::path movies_, notes_;
};

// From create (before the first frame can come) to close: one note naming
// the movie and its reserve, held locked; recoveries run meanwhile (a second
// program starting, a camera opening on the same folder) leave the
// recording alone, and it closes whole. Then the note is gone.
TEST_F(RecordingNotes, ALiveRecordingIsNotedAndNoRecoveryTakesIt) {
  MyMovieRecorderStruct* r = Create("live.mov");
  ASSERT_NE(r, nullptr);
  const std::vector<fs::path> notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  MyRecordingNote note;
  const std::string text = readText(notes[0]);
  ASSERT_TRUE(myParseRecordingNote(text.data(), text.size(), &note)) << text;
  EXPECT_EQ(note.movie, (movies_ / "live.mov").string());
  EXPECT_EQ(fs::path(note.reserve).parent_path(), movies_);
  EXPECT_EQ(fs::path(note.reserve).filename().string().rfind("temp", 0), 0u) << note.reserve;
  EXPECT_TRUE(fs::exists(note.reserve));
  const int other = open(notes[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the note is held while recording";
  close(other);

  std::vector<UInt8> frame(64, 9);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ORXDCAMAddMovieFrame(r, frame.data(), 1000.0 + 40 * i), noErr);
  std::vector<MyRecoveredMovie> found;
  EXPECT_EQ(ORXDCAMRecoverNotedMovies(&found), noErr);
  EXPECT_EQ(ORXDCAMRecoverMovies(movies_.c_str(), &found), noErr);
  EXPECT_TRUE(found.empty()) << found[0].name;
  EXPECT_EQ(Notes().size(), 1u);

  ASSERT_EQ(ORXDCAMCloseMovie(r), noErr);
  EXPECT_EQ(Notes(), std::vector<fs::path>{});
  EXPECT_GT(fs::file_size(movies_ / "live.mov"), 4096u + 3 * 64);
}

// Another program starting while a recording writes its note (between the
// note's file appearing and its lock) passes over it: the note stays and
// the recording closes whole.
TEST_F(RecordingNotes, AStartWhileANoteIsWrittenPassesOverIt) {
  static std::vector<MyRecoveredMovie>* seen;
  std::vector<MyRecoveredMovie> found;
  seen = &found;
  SkyloomSetRecordingNotePausePoint([] { EXPECT_EQ(ORXDCAMRecoverNotedMovies(seen), noErr); });
  MyMovieRecorderStruct* r = Create("noted.mov");
  SkyloomSetRecordingNotePausePoint(nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(found.empty()) << found[0].name;
  ASSERT_EQ(Notes().size(), 1u);
  std::vector<UInt8> frame(64, 9);
  ASSERT_EQ(ORXDCAMAddMovieFrame(r, frame.data(), 1000.0), noErr);
  ASSERT_EQ(ORXDCAMCloseMovie(r), noErr);
  EXPECT_EQ(Notes(), std::vector<fs::path>{});
}

// The notes' folder cannot be written (the configuration directory on a
// read-only volume): the recording goes on without its note and closes
// whole, and standard error says why, in words.
TEST_F(RecordingNotes, ARecordingWhoseNoteCannotBeWrittenGoesOnAndSaysWhy) {
  std::string root;
  if (!skyloom::test::InPrivateVolumes({{"locked", 1 << 20, true}}, &root)) return;
  fs::create_directories(notes_);
  ASSERT_EQ(mount((root + "/locked").c_str(), notes_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  testing::internal::CaptureStderr();
  MyMovieRecorderStruct* r = Create("unnoted.mov");
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  EXPECT_NE(said.find("ORXDCAMCreateMovie could not note the recording in " + notes_.string() +
                      ", Err = -46 (the folder cannot be written); it records all the same\n"),
            std::string::npos)
      << said;
  std::vector<UInt8> frame(64, 9);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ORXDCAMAddMovieFrame(r, frame.data(), 1000.0 + 40 * i), noErr);
  ASSERT_EQ(ORXDCAMCloseMovie(r), noErr);
  EXPECT_EQ(Notes(), std::vector<fs::path>{});
  EXPECT_GT(fs::file_size(movies_ / "unnoted.mov"), 4096u + 3 * 64);
  EXPECT_EQ(umount2(notes_.c_str(), 0), 0) << std::strerror(errno);
}

// Notes a start can do nothing more with are dropped, each said once by
// what it returns: a movie finished before its note could go (whatever
// finished it was cut off before telling: it is told as finished, with its
// frames), one deleted, one whose reserve (with the record of its frames)
// was deleted, and a note damaged beyond reading (removed).
TEST_F(RecordingNotes, NotesThatCanNoLongerBeFinishedGoOnce) {
  MyMovieRecorderStruct* r = Create("done.mov");
  ASSERT_NE(r, nullptr);
  std::vector<UInt8> frame(64, 9);
  ASSERT_EQ(ORXDCAMAddMovieFrame(r, frame.data(), 1000.0), noErr);
  ASSERT_EQ(ORXDCAMCloseMovie(r), noErr);
  WriteNote((movies_ / "done.mov").string(), "1-1.note");
  WriteNote((movies_ / "deleted.mov").string(), "1-2.note");
  std::ofstream(movies_ / "unindexed.mov", std::ios::binary) << std::string(4096 + 3 * 64, '\0');
  WriteNote((movies_ / "unindexed.mov").string(), "1-3.note");
  std::ofstream(notes_ / "1-4.note") << "skyloom recording in progress\nmovie=relative.mov\n";
  // Files not named as notes are no notes, whatever they hold.
  const std::string readme = "skyloom recording in progress\nmovie=" + (movies_ / "deleted.mov").string() + "\n";
  std::ofstream(notes_ / "README.txt") << readme;

  std::vector<MyRecoveredMovie> found;
  EXPECT_EQ(ORXDCAMRecoverNotedMovies(&found), noErr);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].path, (movies_ / "done.mov").string());
  EXPECT_EQ(found[0].err, noErr);
  EXPECT_EQ(found[0].frames, 1u);
  EXPECT_EQ(found[1].path, (movies_ / "deleted.mov").string());
  EXPECT_EQ(found[1].err, fnfErr);
  EXPECT_EQ(found[2].path, (movies_ / "unindexed.mov").string());
  EXPECT_EQ(found[2].err, kMovieRecordLostErr);
  EXPECT_EQ(Notes(), std::vector<fs::path>{notes_ / "README.txt"});
  EXPECT_EQ(readText(notes_ / "README.txt"), readme);

  found.clear();
  EXPECT_EQ(ORXDCAMRecoverNotedMovies(&found), noErr);
  EXPECT_TRUE(found.empty());
}

// After the kill, other files come under the movies' names: moved there (a
// restore, another tool's output) or copied over them in place, the same
// file then: a raw dump whose first 4096 bytes are zero with fewer frames
// than were recorded, one of more frames over a raw Bayer recording (its
// frames lack the pattern code), an MP4 and a text file. Each is left byte
// for byte as it was, its note and reserve are dropped, and the recovery
// says what stands there; a recording left alone beside them is finished.
// A later start has nothing to say.
TEST_F(RecordingNotes, AnotherFileUnderAMoviesNameIsLeftAsItIsAndSaid) {
  if (RecordingChild()) return;
  KillWhileRecording("kept.mov:6:raw moved.mov:6:raw copied.mov:6:raw bayer.mov:6:blRG clip.mov:6:raw "
                     "log.mov:6:raw");
  if (HasFatalFailure()) return;
  ASSERT_EQ(Notes().size(), 6u);
  ASSERT_EQ(reservesIn(movies_).size(), 6u);
  const std::string zeros(4096, '\0');
  const struct {
    const char* name;
    bool inPlace;  // copied over the movie (the same file), else moved over it
    std::string bytes;
    MyMovieStanding standing;
  } cases[] = {
      {"moved.mov", false, otherBytes(zeros, 4096 + 10 * kRawFrameBytes + 37), kMovieStandsAnotherFile},
      {"copied.mov", true, otherBytes(zeros, 4096 + 3 * kRawFrameBytes + 5), kMovieStandsOtherBytes},
      {"bayer.mov", true, otherBytes(zeros, 4096 + 9 * kBayerFrameBytes + 11), kMovieStandsOtherBytes},
      {"clip.mov", true, otherBytes(std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24), 9000),
       kMovieStandsOtherBytes},
      {"log.mov", false, "Clear night, seeing 2/5.\nJupiter from 22:10.\n", kMovieStandsAnotherFile},
  };
  for (const auto& c : cases) {
    const fs::path movie = movies_ / c.name;
    struct stat before, after;
    ASSERT_EQ(stat(movie.c_str(), &before), 0);
    if (c.inPlace) {
      writeFile(movie, c.bytes);
    } else {
      writeFile(folder_.dir / "incoming", c.bytes);
      fs::rename(folder_.dir / "incoming", movie);
    }
    ASSERT_EQ(stat(movie.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace) << c.name;
  }

  std::vector<MyRecoveredMovie> found = recoverGuarded();
  ASSERT_EQ(found.size(), 6u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = std::find_if(found.begin(), found.end(), [&](const MyRecoveredMovie& f) { return f.name == c.name; });
    ASSERT_NE(m, found.end());
    EXPECT_EQ(m->path, (movies_ / c.name).string());
    EXPECT_EQ(m->err, kMovieNotTheRecordingErr);
    EXPECT_EQ(int(m->standing), int(c.standing));
    EXPECT_EQ(readText(movies_ / c.name), c.bytes);
  }
  const auto kept = std::find_if(found.begin(), found.end(), [](const MyRecoveredMovie& f) { return f.name == "kept.mov"; });
  ASSERT_NE(kept, found.end());
  EXPECT_EQ(kept->err, noErr);
  EXPECT_EQ(kept->frames, 6u);
  EXPECT_EQ(Notes(), std::vector<fs::path>{});
  EXPECT_EQ(reservesIn(movies_), std::vector<fs::path>{});

  found = recoverGuarded();
  EXPECT_TRUE(found.empty()) << found[0].name;
  for (const auto& c : cases) EXPECT_EQ(readText(movies_ / c.name), c.bytes) << c.name;
}

// What is no plain file under a movie's name is never opened: a named pipe
// (whose open would wait for a writer for good), a device, a folder, each
// said and left, its note and reserve dropped; and a symbolic link, which is
// not followed: its note and reserve wait, said once, and once the movie is
// back under its name a start finishes it.
TEST_F(RecordingNotes, WhatIsNoFileUnderAMoviesNameIsNotOpenedAndNothingWaits) {
  if (RecordingChild()) return;
  KillWhileRecording("pipe.mov:5:raw device.mov:5:raw folder.mov:5:raw link.mov:5:raw");
  if (HasFatalFailure()) return;
  ASSERT_EQ(Notes().size(), 4u);
  const fs::path pipe = movies_ / "pipe.mov", device = movies_ / "device.mov", folder = movies_ / "folder.mov",
                 link = movies_ / "link.mov", aside = folder_.dir / "aside.mov";
  for (const fs::path& p : {pipe, device, folder}) ASSERT_TRUE(fs::remove(p));
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0) << std::strerror(errno);
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "the null device: " << std::strerror(errno);
  ASSERT_TRUE(fs::create_directory(folder));
  fs::rename(link, aside);
  fs::create_symlink(aside, link);
  const std::string asideBytes = readText(aside);

  // A recovery that waited on the pipe is let go by a writer.
  std::vector<MyRecoveredMovie> found =
      recoverGuarded([&] { close(open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
  ASSERT_EQ(found.size(), 4u);
  const std::pair<const char*, MyMovieStanding> expected[] = {{"pipe.mov", kMovieStandsPipe},
                                                              {"device.mov", kMovieStandsDevice},
                                                              {"folder.mov", kMovieStandsFolder},
                                                              {"link.mov", kMovieStandsLink}};
  for (const auto& [name, standing] : expected) {
    const auto m = std::find_if(found.begin(), found.end(), [&](const MyRecoveredMovie& f) { return f.name == name; });
    ASSERT_NE(m, found.end()) << name;
    EXPECT_EQ(m->err, kMovieNotTheRecordingErr) << name;
    EXPECT_EQ(int(m->standing), int(standing)) << name;
    EXPECT_FALSE(m->toldBefore) << name;
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)) && fs::is_empty(folder));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(readText(aside), asideBytes);
  EXPECT_EQ(Notes().size(), 1u) << "the link's note waits";
  EXPECT_EQ(reservesIn(movies_).size(), 1u) << "and so does its reserve";

  found = recoverGuarded();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "link.mov");
  EXPECT_TRUE(found[0].toldBefore);

  // The movie back under its name.
  ASSERT_TRUE(fs::remove(link));
  fs::rename(aside, link);
  found = recoverGuarded();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "link.mov");
  EXPECT_EQ(found[0].err, noErr);
  EXPECT_EQ(found[0].frames, 5u);
  EXPECT_EQ(Notes(), std::vector<fs::path>{});
  EXPECT_EQ(reservesIn(movies_), std::vector<fs::path>{});
}

// The configuration directory on a volume that is then read-only, and then
// the notes' folder alone: each time the movie, whose own folder can be
// written, is finished, and the recovery says that its note could not be
// removed and why. A later start finds the movie finished beside its note
// and says the same again, the movie left as it is.
TEST_F(RecordingNotes, AMovieIsFinishedWhereItsNoteCannotBeRemoved) {
  if (RecordingChild()) return;
  std::string root;
  if (!skyloom::test::InPrivateVolumes({{"config", 1 << 20}}, &root)) return;
  const fs::path config = fs::path(root) / "config" / "skyloom";
  SkyloomSetConfigurationDirectory(config.c_str());
  notes_ = config / "recordings";
  auto remount = [&](const fs::path& at, bool readOnly, unsigned long bind) {
    ASSERT_EQ(mount(nullptr, at.c_str(), nullptr,
                    MS_REMOUNT | MS_NOSUID | MS_NODEV | bind | (readOnly ? MS_RDONLY : 0), nullptr),
              0)
        << at << ": " << std::strerror(errno);
  };
  const struct {
    const char* movie;
    bool notesAlone;  // only the notes' folder is read-only
  } cases[] = {{"volume.mov", false}, {"notes.mov", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.movie);
    KillWhileRecording(std::string(c.movie) + ":4:raw", config.string());
    if (HasFatalFailure()) return;
    ASSERT_EQ(Notes().size(), 1u);
    const fs::path note = Notes()[0];
    if (c.notesAlone) {
      ASSERT_EQ(mount(notes_.c_str(), notes_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      remount(notes_, true, MS_BIND);
    } else {
      remount(fs::path(root) / "config", true, 0);
    }

    std::vector<MyRecoveredMovie> found = recoverGuarded();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, c.movie);
    EXPECT_EQ(found[0].err, noErr);
    EXPECT_EQ(found[0].frames, 4u);
    EXPECT_EQ(found[0].noteErr, vLckdErr);
    EXPECT_EQ(found[0].notePath, note.string());
    EXPECT_EQ(Notes(), std::vector<fs::path>{note});
    EXPECT_EQ(reservesIn(movies_), std::vector<fs::path>{});
    const std::string movie = readText(movies_ / c.movie);
    EXPECT_EQ(movie.substr(4, 4), "wide") << "the header is written";

    found = recoverGuarded();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].err, noErr);
    EXPECT_EQ(found[0].frames, 4u);
    EXPECT_EQ(found[0].noteErr, vLckdErr);
    EXPECT_EQ(readText(movies_ / c.movie), movie);

    if (c.notesAlone) {
      ASSERT_EQ(umount2(notes_.c_str(), 0), 0) << std::strerror(errno);
    } else {
      remount(fs::path(root) / "config", false, 0);
    }
    ASSERT_TRUE(fs::remove(note));
  }
}

// A note tells its recording's start and the steps of finishing its movie
// by lines appended to it: each is read, the movie's path given again (after
// a rename) holds, and a last line an append left without its newline (a
// kill or a power cut in the middle of it) is not read.
TEST(RecordingNoteText, StepsAppendedAreReadAndALineCutShortIsNot) {
  MyRecordingNote written;
  written.movie = "/night/Jupiter.mov";
  const std::string base = myRecordingNoteText(written);
  const struct {
    const char* name;
    std::string appended;
    std::function<void(const MyRecordingNote&)> check;
  } cases[] = {
      {"start", "start=3256819503,4608,1\n",
       [](const MyRecordingNote& n) {
         EXPECT_TRUE(n.hasStart);
         EXPECT_EQ(n.startSeconds, 3256819503u);
         EXPECT_EQ(n.startFraction, 4608u);
         EXPECT_TRUE(n.showTimeCode);
       }},
      {"start cut short", "start=3256819503,46", [](const MyRecordingNote& n) { EXPECT_FALSE(n.hasStart); }},
      {"steps", "start=1,0,0\ntimeCodeAdded\nlogEntryAt=2049,77,300,/night/CAP_1, a.txt\nlogged\n",
       [](const MyRecordingNote& n) {
         EXPECT_TRUE(n.hasStart);
         EXPECT_FALSE(n.showTimeCode);
         EXPECT_TRUE(n.timeCodeAdded);
         EXPECT_EQ(n.logPath, "/night/CAP_1, a.txt");
         EXPECT_EQ(n.logDevice, 2049u);
         EXPECT_EQ(n.logInode, 77u);
         EXPECT_EQ(n.logAt, 300u);
         EXPECT_TRUE(n.logged);
       }},
      {"last step cut short", "timeCodeAdded\nlogEntryAt=2049,77,300,/night/CAP_1.txt\nlogg",
       [](const MyRecordingNote& n) {
         EXPECT_TRUE(n.timeCodeAdded);
         EXPECT_EQ(n.logAt, 300u);
         EXPECT_FALSE(n.logged);
       }},
      {"renamed", "movie=/night/Jupiter 1.mov\n",
       [](const MyRecordingNote& n) { EXPECT_EQ(n.movie, "/night/Jupiter 1.mov"); }},
      {"rename cut short", "movie=/night/Jupi",
       [](const MyRecordingNote& n) { EXPECT_EQ(n.movie, "/night/Jupiter.mov"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = base + c.appended;
    MyRecordingNote note;
    ASSERT_TRUE(myParseRecordingNote(text.data(), text.size(), &note));
    c.check(note);
    // What was read is written back as it was read.
    const std::string again = myRecordingNoteText(note);
    MyRecordingNote back;
    ASSERT_TRUE(myParseRecordingNote(again.data(), again.size(), &back));
    EXPECT_EQ(myRecordingNoteText(back), again);
  }
}

// A movie whose time-code track was being written when the program was
// killed: the new track and movie atom half written after the movie, or
// written whole but the old atom not yet given up. The note kept the start,
// so the next start drops what was written and adds the track again: the
// movie ends as a movie whose track was added at once, with one time-code
// track holding the start, read here and by ffprobe, and its three frames.
TEST_F(RecordingNotes, ATimeCodeCutOffWhileItWasWrittenIsWrittenAgainOnce) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  UTCDateTime start{};
  start.lowSeconds = 3256751103u;  // 14 March 2007 21:05:03 UTC
  start.fraction = 4608;
  const struct {
    const char* movie;
    bool whole;  // the new track written whole
  } cases[] = {{"half.mov", false}, {"whole.mov", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.movie);
    MyMovieRecorderStruct* r = Create(c.movie);
    ASSERT_NE(r, nullptr);
    myNoteRecordingTimeCodeShown(r, 1);
    myNoteRecordingStart(r, start);
    std::vector<UInt8> frame(64, 9);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ORXDCAMAddMovieFrame(r, frame.data(), 1000.0 + 40 * i), noErr);
    MyFinishingRecording finishing;
    ASSERT_EQ(myCloseMovieKeepingNote(r, &finishing), noErr);
    ASSERT_EQ(Notes().size(), 1u);
    EXPECT_EQ(reservesIn(movies_), std::vector<fs::path>{});

    // The same movie with its track added at once, and what that appended.
    const fs::path movie = movies_ / c.movie, done = folder_.dir / "done.mov";
    const std::string closed = readText(movie);
    fs::copy_file(movie, done, fs::copy_options::overwrite_existing);
    FSRef ref;
    FSSpec movieFile;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(done.c_str()), &ref, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &movieFile, nullptr), noErr);
    char stamp[32];
    myMakeStartStampUTC(start, stamp);
    SInt32 frames = 0;
    ASSERT_EQ(myAddInATC(start, movieFile, stamp, 1, &frames), noErr);
    const std::string added = readText(done);
    ASSERT_GT(added.size(), closed.size());
    const std::string tail = added.substr(closed.size());
    writeFile(movie, closed + (c.whole ? tail : tail.substr(0, tail.size() / 2)));
    // The program is gone: its lock on the note with it.
    close(finishing.noteFd);

    const std::vector<MyRecoveredMovie> found = recoverGuarded();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].err, noErr);
    EXPECT_EQ(found[0].timeCodeErr, noErr);
    EXPECT_TRUE(found[0].logEntryMissing);
    EXPECT_EQ(found[0].frames, 3u);
    EXPECT_EQ(Notes(), std::vector<fs::path>{});
    EXPECT_EQ(fs::file_size(movie), added.size());
    const skyloom::test::MovieTimeCode code = skyloom::test::ReadMovieTimeCode(movie.string());
    EXPECT_EQ(code.err, noErr);
    EXPECT_STREQ(code.text, "STARTED20070314_210503.07UTC");
    const std::string probe = skyloom::test::ProbeMovieStreams(movie.string());
    EXPECT_EQ(skyloom::test::TimeCodeTracksProbed(probe), 1u) << probe;
    EXPECT_NE(probe.find("nb_read_frames=3\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("reel_name=STARTED20070314_210503.07UTC\n"), std::string::npos) << probe;
  }
}

}  // namespace
