// Serial ports and HID devices in the registry, and the HID device interface.
#include <cstring>

#include "platform/iokit/IOHIDLib.h"
#include "platform/iokit/IOKitInternal.h"

namespace {

// Returns the text of a CFString, or an empty string when `s` is null, is not a string, or does
// not fit in the 255 bytes plus terminator that `buffer` holds as UTF-8.
std::string StringOf(CFTypeRef s) {
  char buffer[256];
  if (!s || CFGetTypeID(s) != CFStringGetTypeID() ||
      !CFStringGetCString(CFStringRef(s), buffer, sizeof buffer, kCFStringEncodingUTF8))
    return {};
  return buffer;
}

// Looks `key` up in `d` through a temporary CFString, released before returning; `*value` is left
// null when the key is absent.
bool ValueIn(CFDictionaryRef d, const char* key, CFTypeRef* value) {
  CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  *value = CFDictionaryGetValue(d, k);
  CFRelease(k);
  return *value != nullptr;
}

// A key of the matching dictionary that the service's number must equal.
bool NumberFits(CFDictionaryRef matching, const char* key, UInt32 have) {
  // A key the matching dictionary lacks puts no limit on the service. A value that is not a number
  // matches nothing. Otherwise it is compared as a 64-bit integer, so matching VendorID 1133 fits
  // `have` 1133 and nothing else.
  CFTypeRef v;
  if (!ValueIn(matching, key, &v)) return true;
  SInt64 want;
  return CFGetTypeID(v) == CFNumberGetTypeID() && CFNumberGetValue(CFNumberRef(v), kCFNumberSInt64Type, &want) &&
         want == SInt64(have);
}

CFStringRef NewString(const std::string& s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

// ---- the HID device interface ----
struct HIDDevice {
  // Must stay the first field: the layer hands out a HIDDevice* as the COM-style
  // pointer-to-pointer-to-table, so (*ref)->Method reads this field.
  const IOHIDDeviceInterface* vtbl;
  // Starts at 1 for the reference returned by IOKitCreateHIDDevice.
  std::atomic<int> refs{1};
  io_service_t service;
  IOKitObjectInfo info;
  bool open = false;
};

HIDDevice* Self(void* self) { return static_cast<HIDDevice*>(self); }

ULONG HIDAddRef(void* self) { return ULONG(++Self(self)->refs); }

// When the last reference goes, closes the back end's device if this interface still holds it
// open, drops the service reference taken at creation, and lowers the live-interface count.
ULONG HIDRelease(void* self) {
  HIDDevice* d = Self(self);
  int left = --d->refs;
  if (left == 0) {
    if (d->open) d->info.backend->HIDClose(d->info.key);
    IOObjectRelease(d->service);
    delete d;
    gIOKitLiveInterfaces--;
  }
  return ULONG(left);
}

// Both accepted IDs answer with this same object, and each success adds a reference the caller
// must release.
HRESULT HIDQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
  *ppv = nullptr;
  if (iid != kIOHIDDeviceInterfaceID && iid != kIOCFPlugInInterfaceID) return E_NOINTERFACE;
  HIDAddRef(self);
  *ppv = self;
  return S_OK;
}

IOReturn HIDOpen(void* self, UInt32 flags) {
  HIDDevice* d = Self(self);
  // A second open through the same interface is refused here without asking the back end.
  if (d->open) return kIOReturnExclusiveAccess;
  IOReturn r = d->info.backend->HIDOpen(d->info.key, flags);
  if (r == kIOReturnSuccess) d->open = true;
  return r;
}

IOReturn HIDClose(void* self) {
  HIDDevice* d = Self(self);
  if (!d->open) return kIOReturnNotOpen;
  d->info.backend->HIDClose(d->info.key);
  d->open = false;
  return kIOReturnSuccess;
}

IOReturn HIDCopyMatchingElements(void* self, CFDictionaryRef matchingDict, CFArrayRef* elements) {
  if (!elements) return kIOReturnBadArgument;
  *elements = nullptr;
  // Only an unfiltered list, with a null dictionary, is supported.
  if (matchingDict) return kIOReturnUnsupported;
  HIDDevice* d = Self(self);
  std::vector<IOKitHIDElementInfo> list;
  if (IOReturn r = d->info.backend->HIDElements(d->info.key, &list)) return r;
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, CFIndex(list.size()), &kCFTypeArrayCallBacks);
  for (const IOKitHIDElementInfo& e : list) {
    CFMutableDictionaryRef element = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    // An element without a cookie is still appended, as an empty dictionary, so the array keeps
    // the back end's order and count.
    if (e.hasCookie) {
      SInt32 cookie = SInt32(e.cookie);
      CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &cookie);
      CFDictionarySetValue(element, CFSTR("ElementCookie"), n);
      CFRelease(n);
    }
    CFArrayAppendValue(array, element);
    CFRelease(element);
  }
  *elements = array;
  return kIOReturnSuccess;
}

// Only `event->value` reaches the back end; the remaining arguments are ignored.
IOReturn HIDSetElementValue(void* self, IOHIDElementCookie cookie, IOHIDEventStruct* event, UInt32,
                            IOHIDElementCallbackFunction, void*, void*) {
  HIDDevice* d = Self(self);
  if (!event) return kIOReturnBadArgument;
  if (!d->open) return kIOReturnNotOpen;
  return d->info.backend->HIDSetElementValue(d->info.key, cookie, event->value);
}

// Positional, so the functions must follow the field order of IOHIDDeviceInterface.
const IOHIDDeviceInterface kHIDTable = {nullptr, HIDQueryInterface, HIDAddRef, HIDRelease,
                                        HIDOpen, HIDClose,          HIDCopyMatchingElements, HIDSetElementValue};

}  // namespace

// Returns true when `cls` is one of the two families handled here, even if nothing matched, and
// false so other classes can be matched elsewhere.
bool IOKitMatchFamily(const std::string& cls, CFDictionaryRef matching, IOKitBackend* backend,
                      std::vector<io_object_t>* items) {
  if (cls == "IOSerialBSDClient") {
    // Every port the back ends list is an RS-232 stream.
    CFTypeRef type;
    // A requested type other than RS-232 matches no port, yet the class still counts as handled.
    if (ValueIn(matching, "IOSerialBSDClientType", &type) && StringOf(type) != "IORS232SerialStream") return true;
    for (const IOKitSerialPortInfo& p : backend->SerialPorts()) {
      IOKitObjectInfo info;
      info.kind = IOKitObjectKind::SerialPort;
      info.backend = backend;
      info.key = p.key;
      info.serial = p;
      items->push_back(IOKitNewObject(info));
    }
    return true;
  }
  if (cls == "IOHIDDevice") {
    for (const IOKitHIDDeviceInfo& h : backend->HIDDevices()) {
      if (!NumberFits(matching, "VendorID", h.vendorID) || !NumberFits(matching, "ProductID", h.productID)) continue;
      IOKitObjectInfo info;
      info.kind = IOKitObjectKind::HIDDevice;
      info.backend = backend;
      info.key = h.key;
      info.hid = h;
      items->push_back(IOKitNewObject(info));
    }
    return true;
  }
  return false;
}

CFTypeRef IOKitFamilyProperty(const IOKitObjectInfo& info, const std::string& key) {
  if (info.kind == IOKitObjectKind::SerialPort) {
    // Linux has one node per port, no dial-in and call-out pair.
    if (key == "IODialinDevice" || key == "IOCalloutDevice") return NewString(info.serial.dialinDevice);
    if (key == "IOTTYDevice") {
      // Only the last path component is returned, so "/dev/ttyUSB0" gives "ttyUSB0", and a node
      // without a slash is returned whole.
      size_t slash = info.serial.dialinDevice.rfind('/');
      return NewString(slash == std::string::npos ? info.serial.dialinDevice
                                                  : info.serial.dialinDevice.substr(slash + 1));
    }
    if (key == "IOSerialBSDClientType") return NewString("IORS232SerialStream");
    // Host ports carry an empty description, so for them the key reads as absent (null).
    if (key == kIOSerialPortDescriptionKey && !info.serial.description.empty())
      return NewString(info.serial.description);
    return nullptr;
  }
  if (info.kind == IOKitObjectKind::HIDDevice) {
    SInt32 v;
    if (key == "VendorID") v = SInt32(info.hid.vendorID);
    else if (key == "ProductID") v = SInt32(info.hid.productID);
    else return nullptr;
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
  }
  return nullptr;
}

void* IOKitCreateHIDDevice(io_service_t service, const IOKitObjectInfo& info) {
  if (info.kind != IOKitObjectKind::HIDDevice) return nullptr;
  // Balanced by IOObjectRelease in HIDRelease.
  IOObjectRetain(service);
  auto* d = new HIDDevice;
  d->vtbl = &kHIDTable;
  d->service = service;
  d->info = info;
  gIOKitLiveInterfaces++;
  return d;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
  IOKitObjectInfo info;
  if (!className || !IOKitLookup(object, &info)) return kIOReturnBadArgument;
  const char* name = "IOIterator";
  switch (info.kind) {
    case IOKitObjectKind::Iterator: name = "IOIterator"; break;
    case IOKitObjectKind::FireWireUnit: name = "IOFireWireUnit"; break;
    case IOKitObjectKind::USBDevice: name = "IOUSBDevice"; break;
    case IOKitObjectKind::USBInterface: name = "IOUSBInterface"; break;
    case IOKitObjectKind::SerialPort: name = "IOSerialBSDClient"; break;
    case IOKitObjectKind::HIDDevice:
      // The back end may refuse this step, and then its error is returned in place of the class
      // name.
      if (IOReturn r = info.backend->Preflight(info.key, IOKitStep::HIDObjectClass)) return r;
      name = "IOHIDDevice";
      break;
  }
  // strncpy leaves no terminator on a name that fills the buffer, so the last byte is set by hand.
  strncpy(className, name, sizeof(io_name_t) - 1);
  className[sizeof(io_name_t) - 1] = '\0';
  return kIOReturnSuccess;
}

// The bootstrap port is ignored.
kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort) {
  if (!masterPort) return kIOReturnBadArgument;
  *masterPort = kIOMasterPortDefault;
  return kIOReturnSuccess;
}
