// The folder a directory id stands for, also while it cannot be found: a
// folder kept in the preferences whose disk is not mounted yet, or that was
// moved away, is still named to the user by where it was.
//
// An addition of this layer (the system names a folder only while it exists).
#pragma once
#include <string>

#include "platform/coreservices/MacTypes.h"

// The absolute path the directory id was given for ("/" for the root), or
// "" when the id names no folder this layer knows.
std::string SkyloomPathOfDirectoryID(SInt32 dirID);
