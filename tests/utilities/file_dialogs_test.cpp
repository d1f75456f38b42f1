/*
 * These tests drive the file choosers, the folder and save dialogs, the log file creator and the
 * C-library openers with a scripted user and scripted navigation dialogs over a real temporary
 * folder. They check the FSRefs, FSSpecs, counts and files the routines leave behind. The
 * FileDialogs fixture resolves the test directory, makes a files folder, points configuration at a
 * config folder and forgets remembered dialog locations. At teardown it checks that the count of
 * live navigation dialogs is back to where it started. Out-parameters are filled with a byte
 * pattern first, so a test can tell whether a routine wrote to them. LogFile adds a UTC time zone
 * and a fixed clock, so generated log names can be predicted.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UiFixture.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"
#include "utilities/LogFiles.h"

namespace {

using skyloom::ui::ScriptedUser;
namespace nav = skyloom::nav;

// Tests pass a count of 0, 1 or 2 to use the first entries of this array as the type list.
const OSType kTypes[] = {FOUR_CHAR_CODE("MooV"), FOUR_CHAR_CODE("TIFF")};
const OSType kSig = FOUR_CHAR_CODE("ORFW");

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// lstat, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string PathOf(const FSRef& ref) {
  UInt8 path[4096];
  return FSRefMakePath(&ref, path, sizeof path) == noErr ? reinterpret_cast<char*>(path) : "<none>";
}

// Fills an FSRef with one fixed byte. IsPattern compares it byte by byte to show that a routine
// left an out-parameter untouched.
FSRef Pattern() {
  FSRef r;
  memset(&r, 0xA5, sizeof r);
  return r;
}

// The temporary that Pattern() returns lives until the end of the full expression, so the
// reference passed to memcmp stays valid.
bool IsPattern(const FSRef& r) { return memcmp(&r, &static_cast<const FSRef&>(Pattern()), sizeof r) == 0; }

class FileDialogs : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    char real[PATH_MAX];
    // files_ is built from the resolved path, which is the form that the PathOf comparisons below
    // expect.
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    files_ = std::string(real) + "/files";
    ASSERT_EQ(mkdir(files_.c_str(), 0700), 0);
    SkyloomSetConfigurationDirectory((std::string(real) + "/config").c_str());
    // Remembered locations are cleared so that no dialog starts in a folder left over from an
    // earlier test. SaveCreatesAnEmptyFile relies on remembering only within its own run.
    SkyloomNavForgetLocations();
    // Taken after setup, so the teardown check counts only dialogs made by the test itself.
    dialogsBefore_ = SkyloomNavLiveDialogCount();
  }
  void TearDown() override {
    // Every routine disposes of its dialog on every path.
    EXPECT_EQ(SkyloomNavLiveDialogCount(), dialogsBefore_);
    // Clears the clock that LogFile installs; it is harmless when none was set.
    SkyloomSetAbsoluteTimeSource(nullptr);
    SkyloomSetConfigurationDirectory(nullptr);
    UiTest::TearDown();
  }
  // Writes the content, empty by default, to a new file in files_ and returns its full path.
  std::string Make(const std::string& name, const std::string& content = "") {
    const std::string path = files_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // On failure the path is reported through EXPECT_EQ rather than aborting the test.
  FSRef Ref(const std::string& path) {
    FSRef r;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &r, nullptr), noErr) << path;
    return r;
  }
  std::string files_;
  long dialogsBefore_ = 0;
};

TEST_F(FileDialogs, TypeListLayout) {
  // A count of zero or below gives no handle at all.
  EXPECT_EQ(myNewOpenHandle(kSig, 0, kTypes), nullptr);
  EXPECT_EQ(myNewOpenHandle(kSig, -3, kTypes), nullptr);
  NavTypeListHandle h = myNewOpenHandle(kSig, 2, kTypes);
  ASSERT_NE(h, nullptr);
  // Twelve bytes plus four for each type: 12 + 4 × 2 = 20 for the two types.
  EXPECT_EQ(GetHandleSize(reinterpret_cast<Handle>(h)), 12 + 4 * 2);
  EXPECT_EQ((*h)->componentSignature, kSig);
  EXPECT_EQ((*h)->reserved, 0);
  EXPECT_EQ((*h)->osTypeCount, 2);
  EXPECT_EQ((*h)->osType[0], kTypes[0]);
  EXPECT_EQ((*h)->osType[1], kTypes[1]);
  DisposeHandle(reinterpret_cast<Handle>(h));
}

// The callback writes into the OSStatus given as its user data only for kNavCBUserAction. Cancel
// stores -128, and Open, SaveAs and Choose store 0. None, SaveChanges and every other selector
// leave the sentinel 77.
TEST_F(FileDialogs, EventProcedureStoresTheUsersAnswer) {
  const struct {
    NavEventCallbackMessage selector;
    NavUserAction action;
    OSStatus stored;
  } kCases[] = {
      {kNavCBUserAction, kNavUserActionCancel, -128}, {kNavCBUserAction, kNavUserActionOpen, 0},
      {kNavCBUserAction, kNavUserActionSaveAs, 0},    {kNavCBUserAction, kNavUserActionChoose, 0},
      {kNavCBUserAction, kNavUserActionNone, 77},     {kNavCBUserAction, kNavUserActionSaveChanges, 77},
      {kNavCBCancel, kNavUserActionCancel, 77},       {kNavCBTerminate, kNavUserActionChoose, 77},
  };
  for (const auto& c : kCases) {
    NavCBRec rec{};
    rec.userAction = c.action;
    OSStatus result = 77;
    myNavEventCallBackWithWindowProc(c.selector, &rec, &result);
    EXPECT_EQ(result, c.stored) << c.selector << " " << c.action;
  }
  // A null record and a null result must both be tolerated.
  myNavEventCallBackWithWindowProc(kNavCBUserAction, nullptr, nullptr);
}

TEST_F(FileDialogs, NoTypesOrNowhereToPutThemShowsNoDialog) {
  ScriptedUser user;
  // If any dialog came up, this step would run and fail. Pending() being 1 at the end shows that
  // it never ran.
  user.Do([] { ADD_FAILURE() << "a dialog was shown"; });
  FSRef file = Pattern(), many[3];
  UInt32 count = 99;
  // Zero types gives -1. Lines below do the same for a maximum of 0 and for a null array.
  EXPECT_EQ(myGetFSRefForReading(nullptr, nullptr, &file, kSig, 0, kTypes, 0, 0), -1);
  EXPECT_EQ(myGetMultipleFSRefForReading(nullptr, nullptr, 3, many, &count, kSig, 0, kTypes, 0, 0), -1);
  EXPECT_EQ(myGetMultipleFSRefForReading(nullptr, nullptr, 0, many, &count, kSig, 2, kTypes, 0, 0), -1);
  EXPECT_EQ(myGetMultipleFSRefForReading(nullptr, nullptr, 3, nullptr, &count, kSig, 2, kTypes, 0, 0), -1);
  EXPECT_TRUE(IsPattern(file));
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(user.Pending(), 1u);
}

TEST_F(FileDialogs, CancelLeavesEveryOutParameterAlone) {
  Make("a.txt");
  FSRef ref = Pattern();
  FSRef many[2] = {Pattern(), Pattern()};
  UInt32 count = 99;
  FSSpec location;
  memset(&location, 0x5A, sizeof location);
  FSSpec locationBefore = location;
  {
    ScriptedUser user;
    // Something typed before Cancel must not leak out either.
    user.Type(kSkyloomNavSelectionSignature, 0, files_).ClickCancel();
    EXPECT_EQ(myUseNavServSelectLocationFSSpec(&location, 0), userCanceledErr);
    // Each nav::Cancel scripts the cancel for the call that follows it; the first call uses the
    // ClickCancel above.
    nav::Cancel(user);
    EXPECT_EQ(myUseNavServSelectLocationFSRef(&ref, 0, 0), userCanceledErr);
    nav::Cancel(user);
    EXPECT_EQ(myGetFSRefForReading(nullptr, CFSTR("Open"), &ref, kSig, 2, kTypes, 0, 1), userCanceledErr);
    nav::Cancel(user);
    EXPECT_EQ(myGetMultipleFSRefForReading(nullptr, nullptr, 2, many, &count, kSig, 2, kTypes, 0, 1),
              userCanceledErr);
    nav::Cancel(user);
    // The save is cancelled too, and new.txt must not be created (checked below).
    EXPECT_EQ(myNavServSaveFileFSRef(nullptr, nullptr, CFSTR("new.txt"), &ref, FOUR_CHAR_CODE("ttxt"), FOUR_CHAR_CODE("TEXT"), 0, 0), userCanceledErr);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_TRUE(IsPattern(ref));
  EXPECT_TRUE(IsPattern(many[0]) && IsPattern(many[1]));
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(memcmp(&location, &locationBefore, sizeof location), 0);
  EXPECT_FALSE(Exists(files_ + "/new.txt"));
}

// A dialog whose run fails reports that failure, not a cancel: only the
// user's Cancel is -128.
TEST_F(FileDialogs, ARunThatFailsReportsItsOwnError) {
  FSRef ref = Pattern();
  FSRef many[2] = {Pattern(), Pattern()};
  UInt32 count = 99;
  FSSpec location;
  memset(&location, 0x5A, sizeof location);
  const FSSpec locationBefore = location;
  const std::function<OSStatus()> dialogs[] = {
      [&] { return myUseNavServSelectLocationFSSpec(&location, 0); },
      [&] { return myUseNavServSelectLocationFSRef(&ref, 0, 0); },
      [&] { return myGetFSRefForReading(nullptr, CFSTR("Open"), &ref, kSig, 2, kTypes, 0, 1); },
      [&] { return myGetMultipleFSRefForReading(nullptr, nullptr, 2, many, &count, kSig, 2, kTypes, 0, 1); },
      [&] {
        return myNavServSaveFileFSRef(nullptr, nullptr, CFSTR("new.txt"), &ref, FOUR_CHAR_CODE("ttxt"),
                                      FOUR_CHAR_CODE("TEXT"), 0, 0);
      },
  };
  for (size_t i = 0; i < std::size(dialogs); ++i) {
    // The next dialog run fails with this status. Each routine must return it unchanged rather
    // than turn it into userCanceledErr, and must leave every out-parameter alone.
    SkyloomNavFailNextRun(kNavWrongDialogStateErr);
    EXPECT_EQ(dialogs[i](), kNavWrongDialogStateErr) << i;
  }
  // Set back to noErr so that no planned failure reaches a later dialog.
  SkyloomNavFailNextRun(noErr);
  EXPECT_TRUE(IsPattern(ref));
  EXPECT_TRUE(IsPattern(many[0]) && IsPattern(many[1]));
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(memcmp(&location, &locationBefore, sizeof location), 0);
  EXPECT_FALSE(Exists(files_ + "/new.txt"));
}

TEST_F(FileDialogs, ChoosingFilesGivesThemInSelectionOrderUpToTheMaximum) {
  std::vector<std::string> chosen;
  for (const char* n : {"e.fits", "b.fits", "d.fits", "a.fits", "c.fits"}) chosen.push_back(Make(n));
  ScriptedUser user;
  nav::Choose(user, chosen);
  FSRef many[4];
  for (auto& r : many) r = Pattern();
  UInt32 count = 0;
  // Five files are chosen with room for three, so count is 3. The first three come back in
  // selection order (e, b, d), not sorted, and the fourth slot keeps its pattern.
  ASSERT_EQ(myGetMultipleFSRefForReading(nullptr, CFSTR("Frames"), 3, many, &count, kSig, 2, kTypes, 0, 7), noErr);
  EXPECT_EQ(count, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PathOf(many[i]), chosen[size_t(i)]);
  EXPECT_TRUE(IsPattern(many[3]));

  // One file.
  nav::Choose(user, {chosen[2]});
  FSRef one = Pattern();
  ASSERT_EQ(myGetFSRefForReading(nullptr, nullptr, &one, kSig, 1, kTypes, 0, 0), noErr);
  EXPECT_EQ(PathOf(one), chosen[2]);
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(FileDialogs, AFileGoneBeforeItIsFetchedEndsTheList) {
  const std::string a = Make("a.txt"), b = Make("b.txt"), c = Make("c.txt");
  ScriptedUser user;
  nav::Choose(user, {a, b, c});
  FSRef many[3];
  UInt32 count = 0;
  // The dialog is built here so that files can be deleted between the run and the fetch.
  NavEventUPP upp = NewNavEventUPP(myNavEventCallBackWithWindowProc);
  NavDialogCreationOptions o;
  NavGetDefaultDialogCreationOptions(&o);
  OSStatus answer = -1;
  NavDialogRef d = nullptr;
  ASSERT_EQ(NavCreateChooseFileDialog(&o, nullptr, upp, nullptr, nullptr, &answer, &d), noErr);
  ASSERT_EQ(NavDialogRun(d), noErr);
  EXPECT_EQ(answer, noErr);
  ASSERT_EQ(unlink(b.c_str()), 0);
  // b is gone, so the list ends after a: count is 1 even though c still exists.
  EXPECT_EQ(myVerifyNavDialogResponseFSRefs(d, 3, many, &count), noErr);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(PathOf(many[0]), a);
  // With the first one gone there is nothing to hand back: no success.
  ASSERT_EQ(unlink(a.c_str()), 0);
  count = 42;
  // With the first file gone nothing is handed back, so the result is fnfErr and count keeps 42.
  EXPECT_EQ(myVerifyNavDialogResponseFSRefs(d, 3, many, &count), fnfErr);
  EXPECT_EQ(count, 42u);
  // Disposed here because the test made the dialog itself; TearDown checks the live count.
  NavDialogDispose(d);
}

TEST_F(FileDialogs, ChoosingAFolder) {
  const std::string folder = files_ + "/Saved Frames";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ScriptedUser user;
  nav::Choose(user, {folder});
  FSRef ref;
  ASSERT_EQ(myUseNavServSelectLocationFSRef(&ref, 0, 3), noErr);
  EXPECT_EQ(PathOf(ref), folder);

  // The FSSpec form gives the folder itself, not an item inside it.
  nav::Choose(user, {folder});
  FSSpec location;
  // Turned back into an FSRef to show that the FSSpec names the folder itself.
  ASSERT_EQ(myUseNavServSelectLocationFSSpec(&location, 3), noErr);
  FSRef back;
  ASSERT_EQ(FSpMakeFSRef(&location, &back), noErr);
  EXPECT_EQ(PathOf(back), folder);
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(FileDialogs, SaveCreatesAnEmptyFileAndReplacesOnlyWhenConfirmed) {
  const std::string old = Make("Stack.tif", std::string(1024, 'x'));
  ScriptedUser user;
  // Asked to replace: first "Cancel" (back to the dialog), then "Replace".
  nav::SaveAs(user, files_, "Stack.tif").AnswerAlert(kAlertStdAlertCancelButton).ClickOK().AnswerAlert(
      kAlertStdAlertOKButton);
  FSRef file = Pattern();
  ASSERT_EQ(myNavServSaveFileFSRef(nullptr, CFSTR("Save the stack"), CFSTR("untitled.tif"), &file, FOUR_CHAR_CODE("ORFW"), FOUR_CHAR_CODE("TIFF"), 0,
                                   9),
            noErr);
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_EQ(PathOf(file), old);
  // The existing file is replaced by an empty one, not left with its old 1024 bytes.
  EXPECT_EQ(Slurp(old), "");
  ASSERT_EQ(skyloom::ui::Alerts().size(), 2u);
  EXPECT_EQ(skyloom::ui::Alerts()[0].title, "\xE2\x80\x9CStack.tif\xE2\x80\x9D already exists. Do you want to replace it?");

  // The dialog starts in the folder last used for the same preference key.
  user.Type(kSkyloomNavNameSignature, 0, "other.tif").ClickOK();
  ASSERT_EQ(myNavServSaveFileFSRef(nullptr, nullptr, CFSTR("untitled.tif"), &file, kSig, kTypes[1], 0, 9), noErr);
  EXPECT_EQ(PathOf(file), files_ + "/other.tif");
  // The file that was replaced before is not touched by the second save.
  EXPECT_TRUE(Exists(old));
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(FileDialogs, SaveNameProblems) {
  ScriptedUser user;
  FSRef file = Pattern();
  // An empty name.
  user.Type(kSkyloomNavSelectionSignature, 0, files_).Type(kSkyloomNavNameSignature, 0, "\b").ClickOK();
  EXPECT_EQ(myNavServSaveFileFSRef(nullptr, nullptr, CFSTR("x.txt"), &file, FOUR_CHAR_CODE("ttxt"), FOUR_CHAR_CODE("TEXT"), 0, 0), memFullErr);
  // A name longer than a file name can be.
  nav::SaveAs(user, files_, std::string(256, 'n'));
  EXPECT_EQ(myNavServSaveFileFSRef(nullptr, nullptr, CFSTR("x.txt"), &file, kSig, kTypes[0], 0, 0), bdNamErr);
  // Names that are no names: the dialog beeps and stays up.
  const long beeps = SkyloomBeepCount();
  // ".." beeps and keeps the dialog up, which is why the script has to press Cancel. Exactly one
  // beep is expected.
  nav::SaveAs(user, files_, "..").ClickCancel();
  EXPECT_EQ(myNavServSaveFileFSRef(nullptr, nullptr, CFSTR("x.txt"), &file, kSig, kTypes[0], 0, 0), userCanceledErr);
  EXPECT_EQ(SkyloomBeepCount(), beeps + 1);
  EXPECT_TRUE(IsPattern(file));
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(FileDialogs, AppendFileNameToFolder) {
  const FSRef folder = Ref(files_);
  FSRef file = Pattern();
  // A null or empty name gives -1 and leaves the out-ref untouched.
  EXPECT_EQ(myAppendFileNameToFolderPath(&folder, nullptr, 1, &file), -1);
  EXPECT_EQ(myAppendFileNameToFolderPath(&folder, CFSTR(""), 1, &file), -1);
  EXPECT_TRUE(IsPattern(file));

  const std::string old = Make("log.txt", std::string(1024, 'x'));
  // With 0 as the replace flag, an existing name gives dupFNErr and the contents stay; with 1 the
  // file is truncated to empty.
  EXPECT_EQ(myAppendFileNameToFolderPath(&folder, CFSTR("log.txt"), 0, &file), dupFNErr);
  EXPECT_EQ(Slurp(old), std::string(1024, 'x'));
  ASSERT_EQ(myAppendFileNameToFolderPath(&folder, CFSTR("log.txt"), 1, &file), noErr);
  EXPECT_EQ(PathOf(file), old);
  EXPECT_EQ(Slurp(old), "");
  // The accented name is stored on disk as UTF-8 bytes and read back equal through
  // myFSRefGetCFStringName. The caller releases the returned string.
  ASSERT_EQ(myAppendFileNameToFolderPath(&folder, CFSTR("caf\u00E9.txt"), 0, &file), noErr);
  EXPECT_EQ(PathOf(file), files_ + "/caf\xC3\xA9.txt");
  CFStringRef name = myFSRefGetCFStringName(&file);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(CFStringCompare(name, CFSTR("caf\u00E9.txt"), 0), kCFCompareEqualTo);
  CFRelease(name);
}

TEST_F(FileDialogs, SortByNameIgnoringCase) {
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> sorted;
  } kCases[] = {
      {{"b.txt", "A.txt", "c.txt"}, {"A.txt", "b.txt", "c.txt"}},
      {{"frame10.fits", "Frame2.fits", "frame1.fits"}, {"frame1.fits", "frame10.fits", "Frame2.fits"}},
      {{"z", "y", "x", "w", "v"}, {"v", "w", "x", "y", "z"}},
      {{"only"}, {"only"}},
  };
  int set = 0;
  for (const auto& c : kCases) {
    // Each case gets its own folder, so names from one case never meet another's.
    const std::string folder = files_ + "/set" + std::to_string(set++);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::vector<FSRef> refs;
    for (const auto& n : c.names) {
      std::ofstream(folder + "/" + n) << n;
      refs.push_back(Ref(folder + "/" + n));
    }
    mySortFSRefArray(refs.data(), UInt32(refs.size()));
    for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(PathOf(refs[i]), folder + "/" + c.sorted[i]);
  }
  // An item whose name cannot be read stays where it is.
  FSRef refs[3] = {Ref(Make("b")), Ref(Make("gone")), Ref(Make("a"))};
  ASSERT_EQ(unlink((files_ + "/gone").c_str()), 0);
  mySortFSRefArray(refs, 3);
  EXPECT_EQ(PathOf(refs[0]), files_ + "/b");
  EXPECT_EQ(PathOf(refs[1]), files_ + "/gone");
  EXPECT_EQ(PathOf(refs[2]), files_ + "/a");
  // A null array with a nonzero count must be tolerated.
  mySortFSRefArray(nullptr, 5);
}

TEST_F(FileDialogs, OpeningThroughTheCLibrary) {
  const std::string path = Make("data.txt", "abc");
  const FSRef ref = Ref(path);
  FILE* f = myFSREF_fopenRW(&ref);
  ASSERT_NE(f, nullptr);
  fputs("X", f);  // "r+": writes from the start, keeps the rest
  fclose(f);
  EXPECT_EQ(Slurp(path), "Xbc");
  // Write-only appends: "Xbc" becomes "Xbcd".
  f = myFSREF_fopenWriteOnly(&ref);
  ASSERT_NE(f, nullptr);
  fputs("d", f);
  fclose(f);
  EXPECT_EQ(Slurp(path), "Xbcd");
  FSSpec location;
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &location, nullptr), noErr);
  f = myFSp_fopenRW(&location);
  ASSERT_NE(f, nullptr);
  fclose(f);

  // Paths past the old system's 1024 bytes, up to the system's own limit.
  for (const size_t bytes : {size_t(1093), size_t(PATH_MAX - 1 - 6)}) {
    const std::string deep = skyloom::test::MakeDeepFolder(files_ + "/" + std::to_string(bytes), bytes);
    ASSERT_EQ(deep.size(), bytes);
    std::ofstream(deep + "/f.txt") << "x";
    const FSRef far = Ref(deep + "/f.txt");
    f = myFSREF_fopenWriteOnly(&far);
    ASSERT_NE(f, nullptr) << bytes;
    fputs("y", f);
    fclose(f);
    f = myFSREF_fopenRW(&far);
    ASSERT_NE(f, nullptr) << bytes;
    fclose(f);
    EXPECT_EQ(Slurp(deep + "/f.txt"), "xy");
  }
  // A null ref or spec gives nullptr.
  EXPECT_EQ(myFSREF_fopenRW(nullptr), nullptr);
  EXPECT_EQ(myFSp_fopenRW(nullptr), nullptr);
}

// Writing beside a file and then putting it in the file's place works in any
// folder the system takes; a name or a whole path the system would refuse is
// refused before anything is written, and nothing is left in the folder.
TEST_F(FileDialogs, WritingBesideAFileTakesEveryPathTheSystemTakesAndRefusesTheRest) {
  LinkRealStrings();
  const struct {
    const char* what;
    size_t folderBytes;
    std::string name;
    OSStatus result;
  } kCases[] = {
      {"a folder past 1024 bytes", 1104, "M42 \u661F\u96F2.tif", noErr},
      {"a path of exactly the system's limit", PATH_MAX - 1 - 25, "Stack of M42 (2026).tiff", noErr},
      {"a path one byte past it", PATH_MAX - 1 - 25, "Stack of M42 (2026)x.tiff", pathTooLongErr},
      {"a name past 255 bytes", 200, std::string(86, 'a') + "\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F"
                                     "\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F"
                                     "\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F"
                                     "\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F"
                                     "\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F"
                                     "\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F\u661F",
       errFSNameTooLong},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string deep = skyloom::test::MakeDeepFolder(files_ + "/" + std::to_string(n++), c.folderBytes);
    ASSERT_EQ(deep.size(), c.folderBytes);
    const FSRef folder = Ref(deep);
    CFStringRef name = CFStringCreateWithCString(nullptr, c.name.c_str(), kCFStringEncodingUTF8);
    ASSERT_NE(name, nullptr);
    int writes = 0;
    FSRef saved = Pattern();
    // The writer counts its calls and writes "stacked" into the part file it is given. A refused
    // case must never call it.
    const OSStatus err = myWriteBesideThenReplace(
        &folder, name,
        [&](const FSRef& part) {
          ++writes;
          FILE* f = myFSREF_fopenRW(&part);
          if (f == nullptr) return OSStatus(ioErr);
          fputs("stacked", f);
          fclose(f);
          return OSStatus(noErr);
        },
        &saved);
    CFRelease(name);
    EXPECT_EQ(err, c.result);
    if (c.result == noErr) {
      EXPECT_EQ(PathOf(saved), deep + "/" + c.name);
      EXPECT_EQ(Slurp(deep + "/" + c.name), "stacked");
    } else {
      EXPECT_EQ(writes, 0);
      EXPECT_TRUE(IsPattern(saved));
      // An empty listing shows that no part file or other leftover stays in the folder.
      EXPECT_EQ(skyloom::test::Run("ls -A '" + deep + "'"), "");
      // Said in words, with the file named.
      EXPECT_NE(myNotWrittenWords(deep + "/" + c.name, err).find(c.result == pathTooLongErr ? "path is longer"
                                                                                            : "name is longer"),
                std::string::npos);
    }
  }
}

// Seconds from 2001-01-01 00:00:00 UTC to 2026-03-07 04:05:06 UTC, worked out apart.
constexpr CFAbsoluteTime k20260307_040506 = 794549106.0;

// Sets TZ to UTC and resets Core Foundation's cached system zone, so the fixed clock gives the
// same name on any machine. TearDown restores TZ, unsetting it if it had not been set.
class LogFile : public FileDialogs {
 protected:
  void SetUp() override {
    FileDialogs::SetUp();
    const char* tz = getenv("TZ");
    if (tz) oldTZ_ = tz;
    hadTZ_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    CFTimeZoneResetSystem();
    SkyloomSetAbsoluteTimeSource([] { return k20260307_040506; });
  }
  void TearDown() override {
    if (hadTZ_) setenv("TZ", oldTZ_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    CFTimeZoneResetSystem();
    FileDialogs::TearDown();
  }
  std::string oldTZ_;
  bool hadTZ_ = false;
};

TEST_F(LogFile, DefaultNameInTheChosenFolderOpenForAppending) {
  ScriptedUser user;
  std::string shownName;
  // The name field is read while the dialog is up, showing the prefix followed by the clock's time
  // and ".txt".
  user.Type(kSkyloomNavSelectionSignature, 0, files_).Do([&] {
    const ControlID id{kSkyloomNavNameSignature, 0};
    ControlRef c = nullptr;
    ASSERT_EQ(GetControlByID(skyloom::ui::ModalWindow(), &id, &c), noErr);
    shownName = skyloom::ui::ControlText(c);
  });
  user.ClickOK();
  FILE* f = myCreateLogFileWriteOnly("Save the guiding log", "Guiding Log ", 5);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_EQ(shownName, "Guiding Log 20260307_040506.txt");
  const std::string path = files_ + "/Guiding Log 20260307_040506.txt";
  fputs("first\r", f);
  fclose(f);
  // Appending: a second open adds to the end.
  const FSRef ref = Ref(path);
  // The write-only open appends, so the second line lands after "first\r".
  f = myFSREF_fopenWriteOnly(&ref);
  ASSERT_NE(f, nullptr);
  fputs("second\r", f);
  fclose(f);
  EXPECT_EQ(Slurp(path), "first\rsecond\r");
}

// A log in a folder past the old system's 1024 bytes is made there; one whose
// path the system would refuse is no log, and an alert says so in words,
// naming it, while the folder stays as it was.
TEST_F(LogFile, ALogInAFolderPast1024BytesIsMadeAndOnePastTheSystemsLimitIsToldInWords) {
  LinkRealStrings();
  const std::string name = "Guiding Log 20260307_040506.txt";
  const std::string deep = skyloom::test::MakeDeepFolder(files_ + "/a", 1093);
  ScriptedUser user;
  nav::SaveAs(user, deep, name);
  FILE* f = myCreateLogFileWriteOnly("Save the guiding log", "Guiding Log ", 5);
  ASSERT_NE(f, nullptr);
  fputs("first\r", f);
  fclose(f);
  EXPECT_EQ(Slurp(deep + "/" + name), "first\r");

  // The folder is PATH_MAX - 31 bytes; with the slash and the 31-byte name the path is PATH_MAX +
  // 1 bytes, two past the PATH_MAX - 1 the system allows.
  const std::string deeper = skyloom::test::MakeDeepFolder(files_ + "/b", PATH_MAX - 1 - name.size() + 1);
  nav::SaveAs(user, deeper, name);
  // Answers the alert that reports the refused path.
  user.AnswerAlert();
  EXPECT_EQ(myCreateLogFileWriteOnly("Save the guiding log", "Guiding Log ", 5), nullptr);
  EXPECT_TRUE(user.Errors().empty());
  ASSERT_EQ(skyloom::ui::Alerts().size(), 1u);
  EXPECT_EQ(skyloom::ui::Alerts()[0].message,
            "\xE2\x80\x9C" + deeper + "/" + name +
                "\xE2\x80\x9D could not be written: the path is longer than the 4,095 bytes the system allows.");
  EXPECT_EQ(skyloom::test::Run("ls -A '" + deeper + "'"), "");
}

TEST_F(LogFile, CancelledDialogCreatesNothing) {
  ScriptedUser user;
  user.Type(kSkyloomNavSelectionSignature, 0, files_).ClickCancel();
  EXPECT_EQ(myCreateLogFileWriteOnly("Save the guiding log", "Guiding Log ", 5), nullptr);
  EXPECT_FALSE(Exists(files_ + "/Guiding Log 20260307_040506.txt"));
  // A null message shows no dialog; the Cancel scripted above was already used by the call before
  // it.
  EXPECT_EQ(myCreateLogFileWriteOnly(nullptr, "Guiding Log ", 5), nullptr);  // no dialog without a message
  EXPECT_TRUE(user.Errors().empty());
}

}  // namespace
