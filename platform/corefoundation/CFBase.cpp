/*
 * Implements the reference counting, type names and generic queries of the CF object model. Each
 * object starts with one reference and adds one to the live count for the whole process, and
 * CFRelease deletes it when its count drops from 1. makeImmortal takes an object out of both
 * counts, after which retain and release do nothing. Equality and hashing go to the object's
 * virtual methods.
 */
#include <climits>
#include <cstdio>

#include "platform/corefoundation/CFInternal.h"

namespace {
std::atomic<long> gLiveObjects{0};

// Indexed by CFTypeID, so the order must match the enum in CFInternal.h. Entry 0 serves as the
// generic name.
const char* const kTypeNames[kSkyloomCFTypeCount] = {
    "CFType", "CFString", "CFNumber", "CFBoolean", "CFDictionary", "CFArray", "CFData", "CFTimeZone",
    "CFRunLoop", "CFRunLoopSource", "CFRunLoopTimer", "CFFileDescriptor", "CFNull", "CFBundle", "CFURL", "CFDate"};
}  // namespace

SkyloomCFObject::SkyloomCFObject(CFTypeID type) : typeID(type) { gLiveObjects.fetch_add(1, std::memory_order_relaxed); }

SkyloomCFObject::~SkyloomCFObject() {
  // An immortal object was already subtracted in makeImmortal, so it is counted off only once.
  if (!immortal) gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void SkyloomCFObject::makeImmortal() {
  if (!immortal) {
    immortal = true;
    gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::string SkyloomCFObject::describe() const {
  char text[64];
  // An ID past the table is described as CFType rather than read out of range.
  const char* name = typeID < kSkyloomCFTypeCount ? kTypeNames[typeID] : "CFType";
  snprintf(text, sizeof text, "<%s %p>", name, static_cast<const void*>(this));
  return text;
}

const char* SkyloomCFTypeName(CFTypeID typeID) {
  // Entry 0 exists, but 0 still gives null because it is not a concrete type.
  return typeID == 0 || typeID >= kSkyloomCFTypeCount ? nullptr : kTypeNames[typeID];
}

std::string SkyloomCFDescribe(CFTypeRef cf) { return cf ? SkyloomCFCast(cf)->describe() : std::string("(null)"); }

long SkyloomCFLiveObjectCount() { return gLiveObjects.load(std::memory_order_relaxed); }

CFTypeRef CFRetain(CFTypeRef cf) {
  if (!cf) return nullptr;
  auto* obj = const_cast<SkyloomCFObject*>(SkyloomCFCast(cf));
  if (!obj->immortal) obj->refCount.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (!cf) return;
  auto* obj = const_cast<SkyloomCFObject*>(SkyloomCFCast(cf));
  if (obj->immortal) return;
  // fetch_sub returns the old count, so 1 means this was the last reference. acq_rel lets the
  // deleting thread see the writes other threads made before their releases.
  if (obj->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete obj;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (!cf) return 0;
  const SkyloomCFObject* obj = SkyloomCFCast(cf);
  // Immortal objects report LONG_MAX instead of a count that never changes.
  return obj->immortal ? CFIndex(LONG_MAX) : obj->refCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf ? SkyloomCFCast(cf)->typeID : 0; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const SkyloomCFObject* x = SkyloomCFCast(a);
  const SkyloomCFObject* y = SkyloomCFCast(b);
  // Types are compared first, so an equals override is only ever handed an object of its own type.
  return x->typeID == y->typeID && x->equals(*y);
}

CFHashCode CFHash(CFTypeRef cf) { return cf ? SkyloomCFCast(cf)->hash() : 0; }

void CFShow(CFTypeRef cf) { fprintf(stderr, "%s\n", SkyloomCFDescribe(cf).c_str()); }
