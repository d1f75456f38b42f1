// Finding cameras: IIDC units on FireWire (unit specifier 0xA02D), then USB
// devices of vendor 0x1E10, with their names and ids.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "camera_driver/DCAMInternal.h"

namespace {

// Stays as a FireWire entry's name when Open reports exclusive access; a successful open
// overwrites it through myExtractIIDCProductName.
const char kInUseName[] = "Camera In Use - can not read name";
// Written first by myExtractIIDCProductName and kept whenever no key-2 entry yields any text.
const char kUnknownModel[] = "Unknown Model";

// Copies at most 79 characters and always writes the terminator, so name needs 80 bytes; a
// 100-character text keeps its first 79.
void CopyName(char name[80], const char* text) {
  size_t n = 0;
  for (; n < 79 && text[n]; n++) name[n] = text[n];
  name[n] = 0;
}

// One FireWire unit into the list entry. 0 or the status that ends the listing.
OSStatus ListFireWireUnit(io_service_t unit, MyDCAMCameraListEntry* entry) {
  UInt64 guid;
  // A unit with no numeric GUID gives memFullErr, which ORX_DCAM_GetListOfCameras treats as ending
  // the whole listing with nothing listed.
  if (!myRegistryNumberProperty(unit, "GUID", &guid)) return memFullErr;
  // High word is the vendor, low word the id: a GUID of 0x0000001200000034 gives vendor 0x12 and
  // id 0x34.
  entry->mVendor = UInt32(guid >> 32);
  entry->mCameraID = UInt32(guid);
  // Entries start as not in use with the in-use name; only the open result below changes either.
  entry->mInUse = 0;
  CopyName(entry->mName, kInUseName);

  IOCFPlugInInterface** plugIn = nullptr;
  SInt32 score = 0;
  OSStatus err = IOCreatePlugInInterfaceForService(unit, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID, &plugIn, &score);
  // Any plug-in failure is returned and stops the caller's loop over units.
  if (err != noErr) return err;
  if (!plugIn) return kIOReturnError;
  IOFireWireLibDeviceRef dev = nullptr;
  (*plugIn)->QueryInterface(plugIn, kIOFireWireDeviceInterfaceID_v3, (LPVOID*)&dev);
  // The v3 device interface is preferred; v2 is the fallback.
  if (!dev) (*plugIn)->QueryInterface(plugIn, kIOFireWireDeviceInterfaceID_v2, (LPVOID*)&dev);
  if (!dev) {
    // The plug-in is destroyed on this path too, since nothing else will release it.
    IODestroyPlugInInterface(plugIn);
    return kIOReturnError;
  }
  err = (*dev)->Open(dev);
  // Another client holds the unit: it is still listed, flagged in use, keeping the in-use name,
  // and not closed because it was never opened.
  if (err == kIOReturnExclusiveAccess) {
    entry->mInUse = 1;
    err = noErr;
  } else if (err == noErr) {
    // The configuration directory is read only while the unit is open here.
    IOFireWireLibConfigDirectoryRef unitDir = (*dev)->GetConfigDirectory(dev, kIOFireWireConfigDirectoryInterfaceID);
    IOFireWireLibConfigDirectoryRef depDir = nullptr;
    if (unitDir)
      (*unitDir)->GetKeyValue_ConfigDirectory(unitDir, kConfigUnitDependentInfoKey, &depDir,
                                              kIOFireWireConfigDirectoryInterfaceID);
    // depDir may be null; the name then becomes the unknown-model text.
    myExtractIIDCProductName(depDir, entry->mName);
    if (depDir) (*depDir)->Release(depDir);
    if (unitDir) (*unitDir)->Release(unitDir);
    (*dev)->Close(dev);
  }
  (*dev)->Release(dev);
  IODestroyPlugInInterface(plugIn);
  // Open failures other than exclusive access are returned and the entry is not added.
  return err;
}

}  // namespace

// Reads a registry property as a signed 64-bit number; false when the property is absent or not a
// CFNumber.
bool myRegistryNumberProperty(io_registry_entry_t entry, const char* key, UInt64* value) {
  CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFTypeRef v = IORegistryEntryCreateCFProperty(entry, k, kCFAllocatorDefault, 0);
  CFRelease(k);
  // An absent property leaves *value untouched.
  if (!v) return false;
  SInt64 n = 0;
  bool ok = CFGetTypeID(v) == CFNumberGetTypeID() && CFNumberGetValue(CFNumberRef(v), kCFNumberSInt64Type, &n);
  CFRelease(v);
  *value = UInt64(n);
  return ok;
}

// Matches IOFireWireUnit services whose Unit_Spec_ID equals the argument; null when
// IOServiceMatching fails.
CFMutableDictionaryRef myCreateMatchingDictionary(UInt32 unitSpecID) {
  CFMutableDictionaryRef matching = IOServiceMatching("IOFireWireUnit");
  if (!matching) return nullptr;
  SInt32 id = SInt32(unitSpecID);
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &id);
  CFDictionarySetValue(matching, CFSTR("Unit_Spec_ID"), number);
  // The dictionary keeps its own reference to the number, so this one is released.
  CFRelease(number);
  return matching;
}

// Always returns noErr; the result lives only in name, which is the unknown-model text unless a
// descriptor supplies text.
OSStatus myExtractIIDCProductName(IOFireWireLibConfigDirectoryRef dir, char name[80]) {
  CopyName(name, kUnknownModel);
  // With no directory the unknown-model text is the answer.
  if (!dir) return noErr;
  int count = 0;
  (*dir)->GetNumEntries(dir, &count);
  for (int i = 0; i < count; i++) {
    int key = -1;
    // Only the first entry with key 2 counts: the loop breaks after it whether or not its data
    // could be read.
    if ((*dir)->GetIndexKey(dir, i, &key) != noErr || key != 2) continue;
    CFDataRef data = nullptr;
    if ((*dir)->GetIndexValue_Data(dir, i, &data) == noErr && data) {
      // Textual descriptor: two header quadlets, then the text.
      const UInt8* bytes = CFDataGetBytePtr(data);
      CFIndex length = CFDataGetLength(data);
      char text[80] = {0};
      // Text starts at byte 8 and stops at the data's end, 79 characters or a zero byte; a 20-byte
      // leaf gives at most 12 characters.
      for (CFIndex k = 8, n = 0; k < length && n < 79 && bytes[k]; k++, n++) text[n] = char(bytes[k]);
      // An empty text keeps the unknown-model name.
      if (text[0]) CopyName(name, text);
      CFRelease(data);
    }
    break;
  }
  return noErr;
}

// Leading spaces and one sign are skipped, strtoull reads hex (an 0x prefix included), and a minus
// sign negates modulo 2^32: "-2" gives 0xFFFFFFFE, " 1A" gives 26.
UInt32 myParseUSBSerial(const char* serial) {
  // strtoul(serial, NULL, 16) as an unsigned long of 32 bits would answer it.
  const char* p = serial;
  while (std::isspace(UInt8(*p))) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // strtoull would accept a second sign or more spaces itself; "+-5" must give 0 instead.
  if (std::isspace(UInt8(*p)) || *p == '+' || *p == '-') return 0;
  // Cleared so that ERANGE can only come from this conversion.
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(p, &end, 16);
  // No hex digits at all gives 0.
  if (end == p) return 0;
  // Anything above 32 bits saturates before the sign is applied, so "-100000000" also gives
  // 0xFFFFFFFF.
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  UInt32 value = UInt32(magnitude);
  return negative ? UInt32(0u - value) : value;
}

// Reads a string descriptor in two requests, first its 2-byte header for length and type, then the
// whole descriptor, and turns its 16-bit units into ASCII.
OSStatus myGetUSBStringDescriptor(IOUSBDeviceRef device, UInt8 index, char* buffer, UInt32 bufferLength,
                                  UInt16 languageID) {
  // There must be room for at least one character and the terminator.
  if (!buffer || bufferLength < 2) return kIOReturnBadArgument;
  // Every later return, failures included, leaves at least an empty string.
  buffer[0] = 0;
  // The length field is one byte, so 256 bytes holds any descriptor.
  UInt8 descriptor[256] = {0};
  IOUSBDevRequestTO request = {0x80, kUSBRqGetDescriptor, UInt16(0x0300 | index), languageID, 2, descriptor,
                               0, 5000, 0};
  OSStatus err = (*device)->DeviceRequestTO(device, &request);
  // The first request asks for 2 bytes only, so an overrun there is expected and not an error.
  if (err != noErr && err != kIOReturnOverrun) return err;
  UInt32 length = descriptor[0];
  if (length == 0) return noErr;
  // A string descriptor is a 2-byte header plus 2-byte units, so an odd length cannot be one.
  if (descriptor[1] != kUSBStringDesc || (length & 1)) return kIOReturnDeviceError;
  request.wLength = UInt16(length);
  request.wLenDone = 0;
  err = (*device)->DeviceRequestTO(device, &request);
  if (err != noErr) return err;
  UInt32 received = std::min<UInt32>(request.wLenDone, length);
  // A 10-byte descriptor gives (10 - 2) / 2 = 4 characters; fewer bytes received shorten it.
  UInt32 units = received >= 2 ? (received - 2) / 2 : 0;
  UInt32 n = 0;
  // Output stops one byte short of bufferLength: a 31-byte buffer takes at most 30 characters.
  for (UInt32 i = 0; i < units && n < bufferLength - 1; i++) {
    UInt16 unit = UInt16(descriptor[2 + 2 * i] | descriptor[3 + 2 * i] << 8);
    // Names are kept as ASCII; anything wider would not survive a low-byte copy.
    buffer[n++] = unit > 0x7F ? '?' : char(unit);
  }
  buffer[n] = 0;
  return noErr;
}

// Outputs are cleared first, so any failure leaves an empty name, id 0 and not in use; -10 and -20
// mean no plug-in and no device interface.
OSStatus myGetUSBCameraProperties(io_service_t service, UInt8* inUse, UInt32* cameraID, char name[80]) {
  *inUse = 0;
  *cameraID = 0;
  name[0] = 0;
  IOCFPlugInInterface** plugIn = nullptr;
  SInt32 score = 0;
  // The creation status is not checked; only a null plug-in counts as failure.
  IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score);
  if (!plugIn) return -10;
  IOUSBDeviceRef dev = nullptr;
  (*plugIn)->QueryInterface(plugIn, kIOUSBDeviceInterfaceID, (LPVOID*)&dev);
  // The plug-in goes as soon as the device interface is queried; that interface is released
  // separately below.
  IODestroyPlugInInterface(plugIn);
  if (!dev) return -20;

  OSStatus err = noErr;
  UInt8 index = 0;
  // A device with no product string keeps an empty name.
  if ((*dev)->USBGetProductStringIndex(dev, &index) == noErr && index)
    err = myGetUSBStringDescriptor(dev, index, name, 80, 0);
  // The serial is read only after the name succeeded; a device without one keeps id 0.
  if (err == noErr && (*dev)->USBGetSerialNumberStringIndex(dev, &index) == noErr && index) {
    char serial[31];
    err = myGetUSBStringDescriptor(dev, index, serial, sizeof serial, 0);
    if (err == noErr) *cameraID = myParseUSBSerial(serial);
  }
  if (err == noErr) {
    // The open only probes use: exclusive access marks the camera in use, a successful open is
    // closed at once.
    err = (*dev)->USBDeviceOpen(dev);
    if (err == kIOReturnExclusiveAccess) {
      *inUse = 1;
      err = noErr;
    } else if (err == noErr) {
      (*dev)->USBDeviceClose(dev);
    }
  }
  (*dev)->Release(dev);
  // Any descriptor or open failure is returned, and the caller then stops listing USB devices.
  return err;
}

OSStatus ORX_DCAM_GetListOfCameras(MyDCAMCameraListStruct* list) {
  // Without a list there is nowhere to write, so no count is set either.
  if (!list) return kIOReturnNoDevice;
  // Reset first, so a failure at the FireWire query leaves an empty list.
  list->mCount = 0;
  UInt32 count = 0;

  // FireWire units first.
  io_iterator_t units = IO_OBJECT_NULL;
  // IOServiceGetMatchingServices consumes the matching dictionary.
  OSStatus err = IOServiceGetMatchingServices(kIOMasterPortDefault, myCreateMatchingDictionary(0xA02D), &units);
  if (err != noErr) return err;
  io_service_t unit;
  while ((unit = IOIteratorNext(units)) != IO_OBJECT_NULL) {
    // Past kDCAMMaxCameras, units are still walked and released but not listed.
    if (count < kDCAMMaxCameras) {
      MyDCAMCameraListEntry entry = {};
      err = ListFireWireUnit(unit, &entry);
      if (err == noErr) list->mEntries[count++] = entry;
    }
    IOObjectRelease(unit);
    // The first failing unit ends the walk; the iterator is still released below.
    if (err != noErr) break;
  }
  IOObjectRelease(units);
  if (err == memFullErr) {  // a unit without GUID: nothing is listed
    list->mCount = 0;
    return err;
  }
  // Other failures keep the FireWire entries gathered so far and skip USB.
  list->mCount = count;
  if (err != noErr) return err;

  // Then USB cameras of our vendor.
  io_iterator_t devices = IO_OBJECT_NULL;
  err = IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOUSBDevice"), &devices);
  if (err != noErr) return err;
  io_service_t device;
  while ((device = IOIteratorNext(devices)) != IO_OBJECT_NULL) {
    UInt64 vendor = 0;
    // A USB device without idVendor ends the walk with memFullErr, yet unlike FireWire the entries
    // so far stay counted.
    if (!myRegistryNumberProperty(device, "idVendor", &vendor)) {
      err = memFullErr;
    } else if (vendor == kDCAMUSBVendor && count < kDCAMMaxCameras) {
      // The entry is filled in place; count only advances on success, so a failed slot lies past
      // mCount.
      MyDCAMCameraListEntry& entry = list->mEntries[count];
      entry = MyDCAMCameraListEntry{};
      entry.mVendor = kDCAMUSBVendor;
      err = myGetUSBCameraProperties(device, &entry.mInUse, &entry.mCameraID, entry.mName);
      if (err == noErr) count++;
    }
    IOObjectRelease(device);
    if (err != noErr) break;
  }
  IOObjectRelease(devices);
  // mCount covers both buses, FireWire entries first.
  list->mCount = count;
  return err;
}
