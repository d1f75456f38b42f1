/*
 * Makes data references that hold a path string. handleFromPath copies the path and its
 * terminating NUL into a new handle of alias subtype, and SkyloomDataReferencePath reads a path
 * back only from such a handle. The constructors resolve FSRefs through SkyloomFSRefPath, and
 * SkyloomFSSpecPath also turns the spec of a file not yet made into a path.
 */
#include "platform/quicktime/DataReferences.h"

#include <cstring>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/FolderPaths.h"

namespace {
OSErr handleFromPath(const std::string& path, Handle* out, OSType* type) {
  if (!out) return paramErr;
  *out = nullptr;
  Handle h = nullptr;
  // The size includes the NUL that SkyloomDataReferencePath requires as the last byte.
  OSErr err = PtrToHand(path.c_str(), &h, long(path.size() + 1));
  if (err != noErr) return err;
  *out = h;
  if (type) *type = AliasDataHandlerSubType;
  return noErr;
}
}  // namespace

OSErr QTNewDataReferenceFromFSRef(const FSRef* fileRef, UInt32, Handle* outDataRef, OSType* outDataRefType) {
  if (!fileRef || !outDataRef) return paramErr;
  std::string path;
  OSStatus err = SkyloomFSRefPath(fileRef, &path);
  if (err != noErr) return OSErr(err);
  return handleFromPath(path, outDataRef, outDataRefType);
}

OSErr QTNewDataReferenceFromFSRefCFString(const FSRef* directoryRef, const char* utf8Name, UInt32,
                                          Handle* outDataRef, OSType* outDataRefType) {
  // The name must be non-empty and contain no '/', so it adds exactly one path component.
  if (!directoryRef || !utf8Name || !*utf8Name || std::strchr(utf8Name, '/') || !outDataRef) return paramErr;
  std::string p;
  OSStatus err = SkyloomFSRefPath(directoryRef, &p);
  if (err != noErr) return OSErr(err);
  // Adds a separator only when one is missing, so "/" plus "a" gives "/a" and not "//a".
  if (p.empty() || p.back() != '/') p += '/';
  return handleFromPath(p + utf8Name, outDataRef, outDataRefType);
}

std::string SkyloomDataReferencePath(Handle dataRef, OSType dataRefType) {
  if (!dataRef || dataRefType != AliasDataHandlerSubType) return {};
  Size n = GetHandleSize(dataRef);
  // A size of 1 or less is an empty path and is rejected. The string is built up to the first NUL.
  if (n <= 1 || (*dataRef)[n - 1] != '\0') return {};
  return std::string(*dataRef);
}

std::string SkyloomFSSpecPath(const FSSpec* location) {
  if (!location) return {};
  std::string p;
  FSRef ref;
  if (FSpMakeFSRef(location, &ref) == noErr && SkyloomFSRefPath(&ref, &p) == noErr) return p;
  // A file still to be made: its folder exists, the name is taken as it is.
  FSSpec folder{};
  FSRef parent;
  Str63 empty = {0};
  if (FSMakeFSSpec(location->vRefNum, location->parID, empty, &folder) != noErr) return {};
  if (FSpMakeFSRef(&folder, &parent) != noErr) return {};
  if (SkyloomFSRefPath(&parent, &p) != noErr) return {};
  if (p.empty() || p.back() != '/') p += '/';
  // The name is a Pascal string, so byte 0 is its length and the characters follow.
  p.append(reinterpret_cast<const char*>(location->name + 1), location->name[0]);
  return p;
}
