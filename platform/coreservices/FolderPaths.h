// The folder a directory id stands for, also while it cannot be found: a
// folder kept in the preferences whose disk is not mounted yet, or that was
// moved away, is still named to the user by where it was.
//
// An addition of this layer (the system names a folder only while it exists).
#pragma once
#include <string>

#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"

// The absolute path the directory id was given for ("/" for the root), or
// "" when the id names no folder this layer knows.
std::string SkyloomPathOfDirectoryID(SInt32 dirID);

// The absolute path a reference names, whatever its length: FSRefMakePath
// fills a buffer of the caller's guess, while paths here run to the system's
// own limit (PATH_MAX, 4,096 bytes with its terminating zero). 0, or
// FSRefMakePath's status for a reference that names nothing; *path is left as
// it was on failure.
OSStatus SkyloomFSRefPath(const FSRef* ref, std::string* path);
