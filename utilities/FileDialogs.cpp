/*
 * Navigation Services dialogs for choosing files and folders and for saving, plus file creation,
 * sorting and opening by FSRef. Each dialog makes a UPP for myNavEventCallBackWithWindowProc and
 * takes its options from SetOptions. Its OSStatus answer is overwritten by the callback when the
 * user acts; after NavDialogRun through Run, a verify step reads the reply. Dialog, type list and
 * UPP are disposed on every path once made. Saving funnels through RunPutFileDialog, which checks
 * the reply and hands folder and name to a per-caller step. myWriteBesideThenReplace writes under
 * a temporary name and renames over the target.
 */
#include "utilities/FileDialogs.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/coreservices/Threads.h"

namespace {

// Longest name accepted, counted in UTF-16 units as CFStringGetLength counts them.
constexpr CFIndex kMaxNameUnits = 255;
// The hint for names turned into references: Unicode.
constexpr TextEncoding kNameEncodingHint = 0x100;
// Folder dialogs of the FSSpec form: no type pop-up, no automatic translation,
// no translation items, start at the default location.
constexpr NavDialogOptionFlags kFSLocationFolderFlags =
    kNavNoTypePopup | kNavDontAutoTranslate | kNavDontAddTranslateItems | kNavSelectDefaultLocation;

// The callback's answer before the user acts: neither a choice (0) nor the
// user's Cancel (-128), so a run that ends on an error reports that error.
constexpr OSStatus kNoAnswer = 1;

void SetOptions(NavDialogCreationOptions* o, WindowRef parent, CFStringRef message, NavDialogOptionFlags flags,
                UInt32 preferenceKey) {
  NavGetDefaultDialogCreationOptions(o);
  o->optionFlags |= flags;
  o->message = message;
  o->preferenceKey = preferenceKey;
  o->modality = kWindowModalityAppModal;
  o->parentWindow = parent;
}

// Runs the dialog: its error, unless the user's Cancel came first.
OSStatus Run(NavDialogRef dialog, const OSStatus& answer) {
  const OSStatus err = NavDialogRun(dialog);
  // The callback writes answer while NavDialogRun is running, so reading it afterwards sees the
  // user's action. A Cancel gives -128 whatever NavDialogRun returned, while an untouched
  // kNoAnswer lets its status through.
  return answer == userCanceledErr ? OSStatus(userCanceledErr) : err;
}

std::vector<UniChar> Units(CFStringRef s) {
  const CFIndex n = CFStringGetLength(s);
  std::vector<UniChar> u(static_cast<size_t>(n));
  if (n > 0) CFStringGetCharacters(s, CFRangeMake(0, n), u.data());
  return u;
}

// Runs a choose-file dialog and fetches up to maxCount items.
OSStatus ChooseFiles(WindowRef parent, CFStringRef message, UInt32 maxCount, FSRef* items, UInt32* count,
                     OSType signature, SInt32 typeCount, const OSType* types, NavDialogOptionFlags flags,
                     UInt32 preferenceKey) {
  NavTypeListHandle typeList = myNewOpenHandle(signature, typeCount, types);
  // No type list means fewer than one type (-1); any other refusal (too many types, no type array,
  // no memory) gives memFullErr.
  if (typeList == nullptr) return typeCount < 1 ? -1 : memFullErr;
  NavEventUPP upp = NewNavEventUPP(myNavEventCallBackWithWindowProc);
  if (upp == nullptr) {
    DisposeHandle(reinterpret_cast<Handle>(typeList));
    return memFullErr;
  }
  NavDialogCreationOptions options;
  SetOptions(&options, parent, message, flags, preferenceKey);
  OSStatus answer = kNoAnswer;
  NavDialogRef dialog = nullptr;
  OSStatus err = NavCreateChooseFileDialog(&options, typeList, upp, nullptr, nullptr, &answer, &dialog);
  if (err == noErr) {
    err = Run(dialog, answer);
    // The reply is read only when NavDialogRun and the answer both gave noErr.
    if (err == noErr) err = myVerifyNavDialogResponseFSRefs(dialog, maxCount, items, count);
  }
  // Disposal runs on every path; the dialog pointer stays null when creation failed, so it is
  // tested first.
  if (dialog) NavDialogDispose(dialog);
  DisposeHandle(reinterpret_cast<Handle>(typeList));
  DisposeNavEventUPP(upp);
  return err;
}

}  // namespace

NavTypeListHandle myNewOpenHandle(OSType signature, SInt32 count, const OSType* types) {
  // The upper bound keeps count inside the SInt16 osTypeCount field.
  if (count < 1 || count > 0x7FFF || types == nullptr) return nullptr;
  // Twelve bytes for the list header with one type slot, then four per type: three types take 24
  // bytes.
  Handle h = NewHandle(Size(12 + 4 * count));
  if (h == nullptr) return nullptr;
  NavTypeList* list = reinterpret_cast<NavTypeList*>(*h);
  list->componentSignature = signature;
  list->reserved = 0;
  list->osTypeCount = SInt16(count);
  memcpy(list->osType, types, size_t(count) * sizeof(OSType));
  return reinterpret_cast<NavTypeListHandle>(h);
}

void myNavEventCallBackWithWindowProc(NavEventCallbackMessage callBackSelector, NavCBRecPtr callBackParms,
                                      void* callBackUD) {
  // callBackUD must be the OSStatus answer its creator passed; other messages and actions leave it
  // as it was.
  if (callBackSelector != kNavCBUserAction || callBackParms == nullptr || callBackUD == nullptr) return;
  OSStatus* result = static_cast<OSStatus*>(callBackUD);
  switch (callBackParms->userAction) {
    case kNavUserActionCancel:
      *result = userCanceledErr;
      break;
    case kNavUserActionOpen:
    case kNavUserActionSaveAs:
    case kNavUserActionChoose:
      *result = noErr;
      break;
    default:
      break;
  }
}

OSStatus myVerifySingleNavDialogResponseFSSPec(NavDialogRef dialog, FSSpec* folder) {
  // Only a Choose action counts; any other ends as userCanceledErr before the reply is read.
  if (NavDialogGetUserAction(dialog) != kNavUserActionChoose) return userCanceledErr;
  NavReplyRecord reply;
  OSStatus err = NavDialogGetReply(dialog, &reply);
  if (err != noErr) return err;
  if (!reply.validRecord) {
    err = userCanceledErr;
  } else {
    FSSpec item;
    // Only the first selected item is taken, fetched as an FSSpec, and each step runs only when
    // the one before succeeded.
    err = AEGetNthPtr(&reply.selection, 1, typeFSS, nullptr, nullptr, &item, sizeof item, nullptr);
    FSRef ref;
    if (err == noErr) err = FSpMakeFSRef(&item, &ref);
    FSCatalogInfo info;
    if (err == noErr) err = FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr);
    // The folder itself, by its own directory id.
    FSSpec chosen;
    if (err == noErr) err = FSMakeFSSpec(info.volume, SInt32(info.nodeID), nullptr, &chosen);
    // folder is written only after every step succeeded, and the reply is disposed on every path
    // once NavDialogGetReply succeeded.
    if (err == noErr && folder != nullptr) *folder = chosen;
  }
  NavDisposeReply(&reply);
  return err;
}

OSStatus myVerifyNavDialogResponseFSRefs(NavDialogRef dialog, UInt32 maxCount, FSRef* items, UInt32* count) {
  if (NavDialogGetUserAction(dialog) != kNavUserActionChoose) return userCanceledErr;
  NavReplyRecord reply;
  OSStatus err = NavDialogGetReply(dialog, &reply);
  if (err != noErr) return err;
  long available = 0;
  if (!reply.validRecord) err = userCanceledErr;
  else err = AECountItems(&reply.selection, &available);
  if (err == noErr) {
    UInt32 got = 0;
    // fetch starts as userCanceledErr when the selection is empty, so that is what a run with
    // nothing chosen reports.
    OSStatus fetch = available > 0 ? noErr : OSStatus(userCanceledErr);
    // Takes up to the smaller of maxCount and the selection's size: five chosen with maxCount 3
    // gives three FSRefs and count 3. items needs room for maxCount entries; a failed fetch stops
    // the loop and keeps those already taken.
    while (got < maxCount && long(got) < available) {
      FSRef ref;
      fetch = AEGetNthPtr(&reply.selection, long(got) + 1, typeFSRef, nullptr, nullptr, &ref, sizeof ref, nullptr);
      if (fetch != noErr) break;
      if (items != nullptr) items[got] = ref;
      ++got;
    }
    // Nothing at all to hand back is no success.
    if (got == 0 && maxCount > 0) err = fetch;
    else if (count != nullptr) *count = got;
  }
  NavDisposeReply(&reply);
  return err;
}

OSStatus myUseNavServSelectLocationFSSpec(FSSpec* folder, UInt32 preferenceKey, CFStringRef message) {
  NavEventUPP upp = NewNavEventUPP(myNavEventCallBackWithWindowProc);
  if (upp == nullptr) return memFullErr;
  NavDialogCreationOptions options;
  // This dialog has no parent and always uses kFSLocationFolderFlags; the FSRef variant below
  // takes its flags from the caller.
  SetOptions(&options, nullptr, message, kFSLocationFolderFlags, preferenceKey);
  OSStatus answer = kNoAnswer;
  NavDialogRef dialog = nullptr;
  OSStatus err = NavCreateChooseFolderDialog(&options, upp, nullptr, &answer, &dialog);
  if (err == noErr) {
    err = Run(dialog, answer);
    if (err == noErr) err = myVerifySingleNavDialogResponseFSSPec(dialog, folder);
  }
  if (dialog) NavDialogDispose(dialog);
  DisposeNavEventUPP(upp);
  return err;
}

OSStatus myUseNavServSelectLocationFSRef(FSRef* folder, NavDialogOptionFlags optionFlags, UInt32 preferenceKey,
                                         CFStringRef message) {
  NavEventUPP upp = NewNavEventUPP(myNavEventCallBackWithWindowProc);
  if (upp == nullptr) return memFullErr;
  NavDialogCreationOptions options;
  SetOptions(&options, nullptr, message, optionFlags, preferenceKey);
  OSStatus answer = kNoAnswer;
  NavDialogRef dialog = nullptr;
  OSStatus err = NavCreateChooseFolderDialog(&options, upp, nullptr, &answer, &dialog);
  if (err == noErr) {
    err = Run(dialog, answer);
    UInt32 count = 0;
    // At most one folder is read back; count is only needed by the call and is then dropped.
    if (err == noErr) err = myVerifyNavDialogResponseFSRefs(dialog, 1, folder, &count);
  }
  if (dialog) NavDialogDispose(dialog);
  DisposeNavEventUPP(upp);
  return err;
}

OSStatus myGetFSRefForReading(WindowRef parent, CFStringRef message, FSRef* file, OSType signature, SInt32 typeCount,
                              const OSType* types, NavDialogOptionFlags optionFlags, UInt32 preferenceKey) {
  UInt32 count = 0;
  return ChooseFiles(parent, message, 1, file, &count, signature, typeCount, types, optionFlags, preferenceKey);
}

OSStatus myGetMultipleFSRefForReading(WindowRef parent, CFStringRef message, UInt32 maxCount, FSRef* items,
                                      UInt32* count, OSType signature, SInt32 typeCount, const OSType* types,
                                      NavDialogOptionFlags optionFlags, UInt32 preferenceKey) {
  // Refused before any dialog opens when there is nowhere to put the choice.
  if (maxCount == 0 || items == nullptr) return -1;
  return ChooseFiles(parent, message, maxCount, items, count, signature, typeCount, types, optionFlags,
                     preferenceKey);
}

namespace {

// The save dialog up to a valid answer: runs it, and when the user saved
// with a name of the right length in a chosen folder, hands both to
// onChosen, whose status is the result. userCanceledErr when cancelled.
template <typename OnChosen>
OSStatus RunPutFileDialog(WindowRef parent, CFStringRef message, CFStringRef defaultName, OSType creator,
                          OSType type, NavDialogOptionFlags optionFlags, UInt32 preferenceKey, OnChosen onChosen) {
  NavEventUPP upp = NewNavEventUPP(myNavEventCallBackWithWindowProc);
  if (upp == nullptr) return memFullErr;
  NavDialogCreationOptions options;
  SetOptions(&options, parent, message, optionFlags, preferenceKey);
  options.saveFileName = defaultName;
  OSStatus answer = kNoAnswer;
  NavDialogRef dialog = nullptr;
  OSStatus err = NavCreatePutFileDialog(&options, type, creator, upp, &answer, &dialog);
  if (err == noErr) err = Run(dialog, answer);
  if (err == noErr) {
    const NavUserAction action = NavDialogGetUserAction(dialog);
    // Both Save As and Save Changes count as saving; any other action ends as userCanceledErr.
    if (action != kNavUserActionSaveAs && action != kNavUserActionSaveChanges) err = userCanceledErr;
  }
  if (err == noErr) {
    NavReplyRecord reply;
    err = NavDialogGetReply(dialog, &reply);
    if (err == noErr) {
      FSRef folder;
      long items = 0;
      // An invalid reply, an empty selection or a target folder that cannot be read as an FSRef
      // all count as a cancel.
      if (!reply.validRecord || AECountItems(&reply.selection, &items) != noErr || items < 1 ||
          AEGetNthPtr(&reply.selection, 1, typeFSRef, nullptr, nullptr, &folder, sizeof folder, nullptr) != noErr) {
        err = userCanceledErr;
      } else if (reply.saveFileName == nullptr || CFStringGetLength(reply.saveFileName) == 0) {
        err = memFullErr;
      } else if (CFStringGetLength(reply.saveFileName) > kMaxNameUnits) {
        err = bdNamErr;
      } else {
        // The reply is disposed right after onChosen returns, so the step must copy anything from
        // it that it keeps.
        err = onChosen(reply, folder);
      }
      NavDisposeReply(&reply);
    }
  }
  if (dialog) NavDialogDispose(dialog);
  DisposeNavEventUPP(upp);
  return err;
}

}  // namespace

OSStatus myNavServSaveFileFSRef(WindowRef parent, CFStringRef message, CFStringRef defaultName, FSRef* file,
                                OSType creator, OSType type, NavDialogOptionFlags optionFlags, UInt32 preferenceKey) {
  return RunPutFileDialog(parent, message, defaultName, creator, type, optionFlags, preferenceKey,
                          [&](NavReplyRecord& reply, const FSRef& folder) {
                            const std::vector<UniChar> name = Units(reply.saveFileName);
                            OSStatus err = noErr;
                            // When the user confirmed replacing, the existing file is deleted
                            // before the new one is created; a failed delete stops the save there.
                            if (reply.replacing) {
                              FSRef existing;
                              err = FSMakeFSRefUnicode(&folder, name.size(), name.data(), kNameEncodingHint,
                                                       &existing);
                              if (err == noErr) err = FSDeleteObject(&existing);
                            }
                            FSRef created;
                            if (err == noErr)
                              err = FSCreateFileUnicode(&folder, name.size(), name.data(), kFSCatInfoNone, nullptr,
                                                        &created, nullptr);
                            if (err == noErr) {
                              // file receives the new reference before NavCompleteSave, so it is
                              // set even when that call fails.
                              if (file != nullptr) *file = created;
                              err = NavCompleteSave(&reply, kNavTranslateInPlace);
                            }
                            return err;
                          });
}

CFStringRef myFSRefGetCFStringName(const FSRef* ref) {
  HFSUniStr255 name;
  // The catalog name arrives as HFSUniStr255 UTF-16 units; the returned CFString belongs to the
  // caller.
  if (ref == nullptr || FSGetCatalogInfo(ref, kFSCatInfoNone, nullptr, &name, nullptr, nullptr) != noErr) return nullptr;
  return CFStringCreateWithCharacters(kCFAllocatorDefault, name.unicode, name.length);
}

OSErr myAppendFileNameToFolderPath(const FSRef* folder, CFStringRef name, UInt8 replace, FSRef* file) {
  if (name == nullptr || CFStringGetLength(name) == 0) return -1;
  if (CFStringGetLength(name) > kMaxNameUnits) return bdNamErr;
  const std::vector<UniChar> units = Units(name);
  OSErr err = FSCreateFileUnicode(folder, units.size(), units.data(), kFSCatInfoNone, nullptr, file, nullptr);
  // With replace other than 1, a name in use comes back as dupFNErr; with 1, the existing file is
  // deleted and creation tried once more.
  if (err == dupFNErr && replace == 1) {
    FSRef existing;
    err = FSMakeFSRefUnicode(folder, units.size(), units.data(), kNameEncodingHint, &existing);
    if (err == noErr) err = FSDeleteObject(&existing);
    if (err == noErr) err = FSCreateFileUnicode(folder, units.size(), units.data(), kFSCatInfoNone, nullptr, file, nullptr);
  }
  return err;
}

void mySortFSRefArray(FSRef* items, UInt32 count) {
  if (items == nullptr || count < 2) return;
  // Bubble sort by name, ignoring case, yielding to other threads at the start of each pass. Names
  // are read anew for every comparison, and a pair whose name cannot be read stays in place. For
  // example, "b.fits" before "A.fits" swaps, since A sorts below b.
  bool swapped = true;
  while (swapped) {
    swapped = false;
    YieldToAnyThread();
    for (UInt32 i = 0; i + 1 < count; ++i) {
      CFStringRef left = myFSRefGetCFStringName(&items[i]);
      CFStringRef right = myFSRefGetCFStringName(&items[i + 1]);
      if (left != nullptr && right != nullptr &&
          CFStringCompare(left, right, kCFCompareCaseInsensitive) == kCFCompareGreaterThan) {
        const FSRef t = items[i];
        items[i] = items[i + 1];
        items[i + 1] = t;
        swapped = true;
      }
      if (left) CFRelease(left);
      if (right) CFRelease(right);
    }
  }
}

namespace {

FILE* OpenThroughPath(const FSRef* ref, const char* mode) {
  std::string path;
  if (ref == nullptr || SkyloomFSRefPath(ref, &path) != noErr) return nullptr;
  // fopen modes follow the C library: "r+" needs the file to exist, while "a" creates it when
  // missing and writes only at its end.
  return fopen(path.c_str(), mode);
}

}  // namespace

FILE* myFSp_fopenRW(const FSSpec* location) {
  FSRef ref;
  // FSpMakeFSRef needs an object that exists, so a spec for a file not yet made gives null.
  if (location == nullptr || FSpMakeFSRef(location, &ref) != noErr) return nullptr;
  return OpenThroughPath(&ref, "r+");
}

FILE* myFSREF_fopenRW(const FSRef* ref) { return OpenThroughPath(ref, "r+"); }

FILE* myFSREF_fopenWriteOnly(const FSRef* ref) { return OpenThroughPath(ref, "a"); }

OSStatus myNavServSaveFileLocation(WindowRef parent, CFStringRef message, CFStringRef defaultName, FSRef* folder,
                                   CFStringRef* name, OSType creator, OSType type, NavDialogOptionFlags optionFlags,
                                   UInt32 preferenceKey) {
  // Both outputs are required; *name is a copy the caller must release.
  if (folder == nullptr || name == nullptr) return paramErr;
  return RunPutFileDialog(parent, message, defaultName, creator, type, optionFlags, preferenceKey,
                          [&](NavReplyRecord& reply, const FSRef& chosen) {
                            *folder = chosen;
                            *name = CFStringCreateCopy(kCFAllocatorDefault, reply.saveFileName);
                            return *name == nullptr ? OSStatus(memFullErr) : OSStatus(noErr);
                          });
}

OSStatus myWriteBesideThenReplace(const FSRef* folder, CFStringRef name,
                                  const std::function<OSStatus(const FSRef& part)>& write, FSRef* saved) {
  // Shared by every call in the process; the atomic counter keeps part names of concurrent saves
  // distinct, and the process id keeps them apart from other processes.
  static std::atomic<unsigned> parts{0};
  if (folder == nullptr || name == nullptr || CFStringGetLength(name) == 0) return fnfErr;
  std::string dir;
  if (SkyloomFSRefPath(folder, &dir) != noErr) return fnfErr;
  std::vector<char> leaf(size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(name), kCFStringEncodingUTF8)) + 1);
  if (!CFStringGetCString(name, leaf.data(), CFIndex(leaf.size()), kCFStringEncodingUTF8)) return bdNamErr;
  // The limit is on the UTF-8 bytes of the leaf, which can exceed its character count.
  if (strlen(leaf.data()) > NAME_MAX) return errFSNameTooLong;
  // A root folder gets no second slash: "/" with "M42.mov" gives "/M42.mov", and "/data" gives
  // "/data/M42.mov".
  const std::string target = (dir == "/" ? dir : dir + "/") + leaf.data();
  // Refused before anything is written: the system takes no longer path.
  if (target.size() >= PATH_MAX) return pathTooLongErr;
  char part[64];
  // A hidden name such as ".saving-4321-0" for process 4321's first call, in the same folder so
  // the rename stays on one file system.
  snprintf(part, sizeof part, ".saving-%ld-%u", long(getpid()), parts.fetch_add(1));
  CFStringRef partName = CFStringCreateWithCString(kCFAllocatorDefault, part, kCFStringEncodingUTF8);
  if (partName == nullptr) return memFullErr;
  FSRef partRef;
  OSStatus err = myAppendFileNameToFolderPath(folder, partName, 1, &partRef);
  CFRelease(partName);
  if (err != noErr) return err;
  const std::string partPath = (dir == "/" ? dir : dir + "/") + part;
  err = write(partRef);
  // rename replaces an existing target in one step, so readers see either the old file or the
  // whole new one; its errno becomes an OSStatus.
  if (err == noErr && std::rename(partPath.c_str(), target.c_str()) != 0) err = SkyloomOSErrFromErrno(errno);
  if (err != noErr) {
    // A failed write or rename removes the part file and leaves the target as it was.
    std::remove(partPath.c_str());
    return err;
  }
  FSRef made;
  // The file is already in place here; a failed lookup only means saved is not set.
  err = FSPathMakeRef(reinterpret_cast<const UInt8*>(target.c_str()), &made, nullptr);
  if (err == noErr && saved != nullptr) *saved = made;
  return err;
}
