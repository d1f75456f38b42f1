/*
 * Maps an OSStatus to a short reason in words, then offers two ways to put that reason behind a
 * message. One is a " (reason)" string for callers that format their own line. The other inserts
 * the reason in place into a fixed-size C buffer, keeping trailing line breaks last. Unknown
 * statuses give null from the lookup, and both helpers then add nothing.
 */
#include "utilities/ErrorReasons.h"

#include <cstring>

#include "platform/coreservices/ErrnoReasons.h"
#include "platform/coreservices/Files.h"

const char* myErrorReasonText(OSStatus err) {
  // Positive values from 1 to 4095 are taken as errno numbers and answered by the platform's errno
  // table; 0 and larger positive values fall to the switch, which has no case for them.
  if (err > 0 && err < 4096) return SkyloomErrnoReasonText(int(err));
  switch (err) {
    case dskFulErr: return "the disk is full";
    case vLckdErr: return "the folder cannot be written";
    case wPrErr: return "the disk is write-protected";
    case fLckdErr: return "the file is locked";
    case permErr:
    case wrPermErr: return "permission was refused";
    case fnfErr: return "the file or folder does not exist";
    case dirNFErr: return "the folder does not exist";
    case nsvErr: return "the disk is not there";
    case ioErr: return "the disk could not be read or written";
    case bdNamErr: return "the name is not allowed";
    case errFSNameTooLong: return "the name is longer than the 255 bytes the system allows";
    case pathTooLongErr: return "the path is longer than the 4,095 bytes the system allows";
    case dupFNErr: return "a file of that name exists already";
    case fBsyErr:
    case opWrErr: return "the file is in use";
    case tmfoErr: return "too many files are open";
    case eofErr: return "the file ends too soon";
    case memFullErr: return "not enough memory";
    case userCanceledErr: return "cancelled";
    case posErr: return "a place outside the file was asked for";
    case errFSBadFSRef:
    case errFSBadForkRef: return "the file is not open or no longer there";
    case errFSNotAFolder: return "it is not a folder";
    case -1712: return "the time ran out";  // a reply, a frame that did not come in time
    case -2201: return "the camera does not offer that format, mode or feature";
    case -9074: return "it is still busy; try again";  // the camera or recorder in use
    // The statuses of the camera driver and the guide adapter (IOKit's).
    case OSStatus(0xE00002BC): return "the device reported an error";
    case OSStatus(0xE00002BD): return "not enough memory";
    case OSStatus(0xE00002BE): return "the system has no resources left for it";
    case OSStatus(0xE00002C0): return "the device is not there";
    case OSStatus(0xE00002C1):
    case OSStatus(0xE00002E2): return "permission was refused";
    case OSStatus(0xE00002C2): return "a value was not accepted";
    case OSStatus(0xE00002C5): return "another program holds the device";
    case OSStatus(0xE00002C7): return "the device does not support it";
    case OSStatus(0xE00002CD): return "the device is not open";
    case OSStatus(0xE00002D5): return "the device is busy";
    case OSStatus(0xE00002D6):
    case OSStatus(0xE0004051): return "the device did not answer in time";
    case OSStatus(0xE00002D8): return "the device is not ready";
    case OSStatus(0xE00002DB): return "the bus has no bandwidth left";
    case OSStatus(0xE00002E8): return "frames came faster than they were taken";
    case OSStatus(0xE00002E9): return "the device failed";
    case OSStatus(0xE00002EB): return "it was aborted";
    case OSStatus(0xE00002ED): return "the device does not answer";
    case OSStatus(0xE00002F0): return "it was not found";
    case OSStatus(0xE000404F): return "the device refused the request";
    default: return nullptr;
  }
}

std::string myErrorReasonSuffix(OSStatus err) {
  const char* reason = myErrorReasonText(err);
  return reason ? std::string(" (") + reason + ")" : std::string();
}

void myAppendErrorReason(char* text, size_t size, OSStatus err) {
  const char* reason = myErrorReasonText(err);
  if (text == nullptr || reason == nullptr) return;
  // strnlen stops at size, so an unterminated buffer gives length equal to size and is left as it
  // is.
  const size_t length = strnlen(text, size);
  if (length >= size) return;
  size_t end = length;
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
  const size_t added = strlen(reason) + 3;  // " (" and ")"
  // The +1 is the terminator. For "Save failed Err = -34\n" in 64 bytes: length 22, end 21, and
  // "the disk is full" gives added 19, so 42 ≤ 64. The "\n" and terminator move to 40, " (" goes
  // to 21, the reason to 23–38 and ")" to 39.
  if (length + added + 1 > size) return;
  // The line breaks move behind the reason.
  memmove(text + end + added, text + end, length - end + 1);
  memcpy(text + end, " (", 2);
  memcpy(text + end + 2, reason, added - 3);
  text[end + added - 1] = ')';
}
