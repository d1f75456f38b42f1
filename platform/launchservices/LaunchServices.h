// Launch Services stand-in: opening a document in the application the
// desktop associates with it (xdg-open).
#pragma once
#include <functional>
#include <string>

#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"

enum : OSStatus {
  kLSApplicationNotFoundErr = -10814,
};

// Hands the file to the desktop's opener and returns without waiting for
// it. launchedRef (may be null) is not filled: the opener does not say which
// application it chose. paramErr for a null reference, the File Manager
// status for a reference to nothing, kLSApplicationNotFoundErr when the
// opener cannot be started.
//
// Whether an application took the file the opener tells only by its exit,
// later: non-zero when none could open it, while a viewer may keep it
// running (which is success). The exit is watched aside, never holding the
// caller; a failure is written on standard error.
OSStatus LSOpenFSRef(const FSRef* inRef, FSRef* outLaunchedRef);

// LSOpenFSRef, with the opener's later failure also handed to `failed` on
// the main thread's run loop: the file's absolute path and the opener's exit
// status. Nothing is handed over while the opener runs or after it exits 0.
using SkyloomOpenFailure = std::function<void(const std::string& path, int exitStatus)>;
OSStatus SkyloomLSOpenFSRefWatched(const FSRef* inRef, SkyloomOpenFailure failed);

// ---- tests
// Replaces the desktop opener: it gets the file's absolute path (tests record
// instead of launching), and its answer is the whole result. An empty
// function restores xdg-open.
void SkyloomSetFileOpener(std::function<OSStatus(const std::string& path)> opener);
// Openers started by LSOpenFSRef whose exit has been seen (and, after a
// failure, handed to the main run loop), since the process started.
long SkyloomOpenersFinished();
