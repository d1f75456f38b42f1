/*
 * Turns POSIX error numbers into short reasons a user can read, through one switch.
 * SkyloomErrnoReasonSuffix builds on SkyloomErrnoReasonText: it wraps the reason in parentheses
 * after a leading space, so a caller can append it right after the number it prints. It gives an
 * empty string when no reason is listed.
 */
#include "platform/coreservices/ErrnoReasons.h"

#include <cerrno>

// Returns pointers to string literals, so the text lasts for the whole program and the caller must
// not free it.
const char* SkyloomErrnoReasonText(int number) {
  switch (number) {
    case EPERM: return "the operation is not permitted";
    case ENOENT: return "the file or folder does not exist";
    case ESRCH: return "no such process or thread";
    case EINTR: return "it was interrupted";
    case EIO: return "the disk could not be read or written";
    // Numbers that mean the same thing to a user share one reason here and at the other stacked
    // cases.
    case ENXIO:
    case ENODEV: return "the device is not there";
    case EBADF: return "the file is not open";
    case EAGAIN: return "the system has no resources left for it";
    case ENOMEM: return "not enough memory";
    case EACCES: return "permission was refused";
    case EBUSY: return "it is still in use";
    case EEXIST: return "a file of that name exists already";
    case ENOTDIR: return "a part of the path is not a folder";
    case EISDIR: return "it is a folder, not a file";
    case EINVAL: return "a value was not accepted";
    case ENFILE:
    case EMFILE: return "too many files are open";
    case EFBIG: return "the file is too large";
    case ENOSPC: return "the disk is full";
    case EROFS: return "the file system is read-only";
    case EPIPE: return "the other end was closed";
    case EDEADLK: return "it would wait for itself";
    case ENAMETOOLONG: return "the name or the path is longer than the system allows";
    case ENOSYS:
    case EOPNOTSUPP: return "the system does not offer it";
    case ENOTEMPTY: return "the folder is not empty";
    case ELOOP: return "too many symbolic links";
    case ETIMEDOUT: return "the time ran out";
    case EDQUOT: return "the disk quota is used up";
    // Zero and every number not listed end here, so callers of the text must handle null.
    default: return nullptr;
  }
}

// Example: 28 on Linux (ENOSPC) gives " (the disk is full)", and 0 gives "".
std::string SkyloomErrnoReasonSuffix(int number) {
  const char* words = SkyloomErrnoReasonText(number);
  return words ? std::string(" (") + words + ")" : std::string();
}
