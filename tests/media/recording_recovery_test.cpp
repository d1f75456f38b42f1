// The notes of recordings in progress, as the recorder writes them and a
// later start reads them: a live recording's note is on the disk, locked,
// from before its first frame to its close, and no recovery (another
// program's start) takes it; notes that can no longer be finished go, each
// said once. The first night's crash itself (a killed program) is
// tests/app/recording_recovery_test.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_driver/DCAMCameraStruct.h"
#include "media/MovieRecorder.h"
#include "media/RecordingRecovery.h"
#include "tests/support/MovieFolder.h"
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

  MyMovieRecorderStruct* Create(const char* name) {
    Str255 movieName;
    movieName[0] = UInt8(std::strlen(name));
    std::memcpy(movieName + 1, name, movieName[0]);
    FSSpec movieFile;
    const OSErr made = FSMakeFSSpec(folder_.volume, folder_.dirID, movieName, &movieFile);
    EXPECT_EQ(made, fnfErr);
    OSErr err = noErr;
    MyMovieRecorderStruct* r =
        ORXDCAMCreateMovie(fakeCamera(), 40.0, 600, 8, 8, FOUR_CHAR_CODE("raw "), 8, 0, movieFile, &err);
    EXPECT_NE(r, nullptr) << err;
    return r;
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
// what it returns: a movie finished before its note could go (nothing to
// say), one deleted, one whose reserve (with the record of its frames) was
// deleted, and a note damaged beyond reading (removed).
TEST_F(RecordingNotes, NotesThatCanNoLongerBeFinishedGoOnce) {
  MyMovieRecorderStruct* r = Create("done.mov");
  ASSERT_NE(r, nullptr);
  std::vector<UInt8> frame(64, 9);
  ASSERT_EQ(ORXDCAMAddMovieFrame(r, frame.data(), 1000.0), noErr);
  ASSERT_EQ(ORXDCAMCloseMovie(r), noErr);
  WriteNote((movies_ / "done.mov").string(), "1.note");
  WriteNote((movies_ / "deleted.mov").string(), "2.note");
  std::ofstream(movies_ / "unindexed.mov", std::ios::binary) << std::string(4096 + 3 * 64, '\0');
  WriteNote((movies_ / "unindexed.mov").string(), "3.note");
  std::ofstream(notes_ / "4.note") << "skyloom recording in progress\nmovie=relative.mov\n";

  std::vector<MyRecoveredMovie> found;
  EXPECT_EQ(ORXDCAMRecoverNotedMovies(&found), noErr);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, (movies_ / "deleted.mov").string());
  EXPECT_EQ(found[0].err, fnfErr);
  EXPECT_EQ(found[1].path, (movies_ / "unindexed.mov").string());
  EXPECT_EQ(found[1].err, kMovieRecordLostErr);
  EXPECT_EQ(Notes(), std::vector<fs::path>{});

  found.clear();
  EXPECT_EQ(ORXDCAMRecoverNotedMovies(&found), noErr);
  EXPECT_TRUE(found.empty());
}

}  // namespace
