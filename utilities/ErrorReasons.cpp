#include "utilities/ErrorReasons.h"

#include <cstring>

const char* myErrorReasonText(OSStatus err) {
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
    case errFSNameTooLong: return "the name is too long";
    case dupFNErr: return "a file of that name exists already";
    case fBsyErr:
    case opWrErr: return "the file is in use";
    case tmfoErr: return "too many files are open";
    case eofErr: return "the file ends too soon";
    case memFullErr: return "not enough memory";
    case userCanceledErr: return "cancelled";
    default: return nullptr;
  }
}

void myAppendErrorReason(char* text, size_t size, OSStatus err) {
  const char* reason = myErrorReasonText(err);
  if (text == nullptr || reason == nullptr) return;
  const size_t length = strnlen(text, size);
  if (length >= size) return;
  size_t end = length;
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
  const size_t added = strlen(reason) + 3;  // " (" and ")"
  if (length + added + 1 > size) return;
  // The line breaks move behind the reason.
  memmove(text + end + added, text + end, length - end + 1);
  memcpy(text + end, " (", 2);
  memcpy(text + end + 2, reason, added - 3);
  text[end + added - 1] = ')';
}
