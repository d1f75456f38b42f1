// The "STAK" command, the pump timer and the end of a job.
#include "stacking/AlignAndStack.h"
#include "stacking/MovieStackingRun.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "stacking/StackAlignWindow.h"
#include "utilities/Alerts.h"
#include "utilities/FileAlerts.h"
#include "utilities/Controls.h"
#include "utilities/FileDialogs.h"
#include "utilities/WindowPlacement.h"

namespace {

// The command stays disabled for all of startRun, including the modal settings window, and
// myAlignAndStackMovies enables it again whatever startRun returns.
constexpr MenuCommand kStackCommand = FOUR_CHAR_CODE("STAK");

// The worker thread's entry. startRun reads it only when it makes the thread UPP, so
// mySetMovieStackingRunEntry affects runs started after the call.
ThreadEntryProcPtr gRunEntry = myProcessMovies;

// Jobs whose thread exists and that are not freed yet.
std::vector<const StackAlignJob*>& liveRuns() {
  // The pointers are only compared, never dereferenced. startRun adds a job once its timer and
  // thread both exist, and myStopMovieStacking removes it before freeing it.
  static std::vector<const StackAlignJob*> runs;
  return runs;
}

// Runs the window on the job's settings: 0 after OK (the settings are then
// back in the job), -128 after Cancel, else the status that kept it from
// running.
OSStatus runSettingsWindow(StackAlignJob* job) {
  // The dialog state starts zeroed and is freed on every path below; the window and its handler
  // work on this copy, never on the job.
  auto* state = static_cast<StackAlignDialogState*>(calloc(1, sizeof(StackAlignDialogState)));
  if (state == nullptr) return memFullErr;
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  WindowRef window = nullptr;
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("StackAlign"), &window);
    DisposeNibReference(nib);
  }
  if (err != noErr) {
    free(state);
    return err;
  }
  // The reference constant is cleared: the handler reaches the state through its user data and the
  // slider through its SRefCon.
  SetWRefCon(window, 0);
  myCopyJobToStackAlignState(job, state);
  state->mWindow = window;

  ControlActionUPP sliderAction = NewControlActionUPP(myMovieCIPercentage);
  ControlID sliderID{FOUR_CHAR_CODE("CIAM"), 0};
  ControlRef slider = nullptr;
  if (GetControlByID(window, &sliderID, &slider) == noErr) {
    mySetUpControlSlider(slider, 0, 100, SInt32(state->PERCENTFRAME), SRefCon(state), sliderAction);
    // Runs the slider's action once with no part, so its effect matches the starting PERCENTFRAME
    // before the first drag.
    myMovieCIPercentage(slider, kControlNoPart);
  }
  myUpdateStackAlignWindowControls(state);

  const EventTypeSpec commands[] = {{kEventClassCommand, kEventCommandProcess}};
  EventHandlerUPP handlerUPP = NewEventHandlerUPP(myGetMovieProcessingGUIEventHandlerProc);
  EventHandlerRef handler = nullptr;
  err = InstallWindowEventHandler(window, handlerUPP, 1, commands, state, &handler);
  if (err == noErr) {
    SetThemeCursor(kThemeArrowCursor);
    myPlaceWindowBeside(window, myCameraControlWindow());
    ShowWindow(window);
    // Blocks until the modal loop ends. After that, state->mResult decides whether the edited
    // settings are copied back. On Cancel the job keeps what was read from the preferences.
    RunAppModalLoopForWindow(window);
    SetThemeCursor(kThemeArrowCursor);
    HideWindow(window);
    RemoveEventHandler(handler);
    err = state->mResult;
    if (err == noErr) myCopyStackAlignStateToJob(state, job);
  }
  // This cleanup runs after any window was made, including when installing the handler failed. In
  // that case err is that failure and the job is untouched.
  DisposeEventHandlerUPP(handlerUPP);
  DisposeControlActionUPP(sliderAction);
  DisposeWindow(window);
  free(state);
  return err;
}

// The job is freed directly on failures before the UPPs exist. Later failures go through
// myStopMovieStacking, which also frees it, so the caller never owns the job.
OSStatus startRun() {
  auto* job = static_cast<StackAlignJob*>(malloc(sizeof(StackAlignJob)));
  if (job == nullptr) return memFullErr;
  myInitStackAlignJob(job);
  // Direction 1 reads. Keys that are missing or not numbers keep the defaults myInitStackAlignJob
  // set.
  myReadWriteAlignmentPrefs(job, 1);

  static const OSType kMovieTypes[] = {FOUR_CHAR_CODE("MooV"), FOUR_CHAR_CODE("MPEG"), FOUR_CHAR_CODE("VfW "),
                                       FOUR_CHAR_CODE("MPG ")};
  CFStringRef prompt = myGetLocalizedCFString("OPENMOVFORALIGN");
  UInt32 count = 0;
  OSStatus err = myGetMultipleFSRefForReading(nullptr, prompt, kMyMaxStackMovies, job->mMovies, &count,
                                              FOUR_CHAR_CODE("****"), 4, kMovieTypes, 0xCC7, 5);
  if (prompt) CFRelease(prompt);
  if (err != noErr) {
    free(job);
    return err;
  }
  // Clamped again, in case the picker reports more than the kMyMaxStackMovies slots it was given.
  job->mMovieCount = std::min(count, kMyMaxStackMovies);
  mySortFSRefArray(job->mMovies, job->mMovieCount);

  // The folder chosen before, when it can be found; else the user chooses,
  // told first which chosen folder is missing. Cancelling leaves the chosen
  // one in the preferences for the next run.
  const std::string missing =
      job->DFLTFOPICK == 1 ? myMissingFolderWords(job->mOutputFolderSpec.vRefNum, job->mOutputFolderSpec.parID) : "";
  // Asks when no folder was ever chosen or the chosen one is missing. For example, DFLTFOPICK 1
  // with the folder found gives an empty missing and skips the dialog.
  if (job->DFLTFOPICK == 0 || !missing.empty()) {
    std::string prompt = "Select the Folder for the Stacked Images:";
    if (!missing.empty()) prompt = missing + " " + prompt;
    CFStringRef message = CFStringCreateWithCString(nullptr, prompt.c_str(), kCFStringEncodingUTF8);
    err = myUseNavServSelectLocationFSSpec(&job->mOutputFolderSpec, 21,
                                           message ? message : CFSTR("Select the Folder for the Stacked Images:"));
    if (message) CFRelease(message);
    if (err != noErr) {
      free(job);
      return err;
    }
    myFolderItselfFSSpec(&job->mOutputFolderSpec);
    // Set so that writeAll stores this folder's vRefNum and parID.
    job->DFLTFOPICK = 1;
  }

  err = runSettingsWindow(job);
  if (err != noErr) {
    free(job);
    return err;
  }
  // Preferences are written only after OK in the settings window, so a Cancel there keeps the
  // earlier settings.
  myReadWriteAlignmentPrefs(job, 0);

  job->mPumpTimerUPP = NewEventLoopTimerUPP(myMovieStackingEventLoopTimerProc);
  job->mThreadEntryUPP = NewThreadEntryUPP(gRunEntry);
  if (job->mPumpTimerUPP == nullptr || job->mThreadEntryUPP == nullptr) {
    myStopMovieStacking(job);
    return memFullErr;
  }
  // With zero delay and zero interval, the timer fires once, on the main loop's next pass. Its
  // proc then pumps events itself until the run ends.
  err = InstallEventLoopTimer(GetMainEventLoop(), 0, 0, job->mPumpTimerUPP, job, &job->mPumpTimer);
  if (err == noErr)
    err = NewThread(kCooperativeThread, job->mThreadEntryUPP, job, 0, kCreateIfNeeded, nullptr, nullptr);
  if (err != noErr) {
    myStopMovieStacking(job);
    return err;
  }
  liveRuns().push_back(job);
  return noErr;
}

}  // namespace

OSStatus myAlignAndStackMovies() {
  DisableMenuCommand(nullptr, kStackCommand);
  const OSStatus err = startRun();
  EnableMenuCommand(nullptr, kStackCommand);
  return err;
}

// Null is ignored. The job is freed here, so a second call with the same pointer is not allowed.
void myStopMovieStacking(StackAlignJob* job) {
  if (job == nullptr) return;
  if (job->mPumpTimer) RemoveEventLoopTimer(job->mPumpTimer);
  if (job->mPumpTimerUPP) DisposeEventLoopTimerUPP(job->mPumpTimerUPP);
  if (job->mThreadEntryUPP) DisposeThreadEntryUPP(job->mThreadEntryUPP);
  job->mPumpTimer = nullptr;
  job->mPumpTimerUPP = nullptr;
  job->mThreadEntryUPP = nullptr;
  auto& runs = liveRuns();
  runs.erase(std::remove(runs.begin(), runs.end(), job), runs.end());
  free(job);
}

// Fires once and stays here for the whole run. Each pass dispatches at most one waiting event
// without blocking, then yields to the worker. The loop ends once mRunning is no longer 1, and the
// job is stopped and freed here.
void myMovieStackingEventLoopTimerProc(EventLoopTimerRef, void* data) {
  auto* job = static_cast<StackAlignJob*>(data);
  job->mRunning = 1;
  EventTargetRef dispatcher = GetEventDispatcherTarget();
  do {
    EventRef event = nullptr;
    if (ReceiveNextEvent(0, nullptr, kEventDurationNoWait, true, &event) == noErr && event != nullptr) {
      SendEventToEventTarget(event, dispatcher);
      ReleaseEvent(event);
    }
    if (job->mRunning == 1) YieldToAnyThread();
  } while (job->mRunning == 1);
  myStopMovieStacking(job);
}

// True while any job started by startRun has not been stopped.
Boolean myMovieStackingRunIsAlive() { return liveRuns().empty() ? false : true; }

// Passing null restores myProcessMovies.
void mySetMovieStackingRunEntry(ThreadEntryProcPtr entry) { gRunEntry = entry ? entry : myProcessMovies; }
