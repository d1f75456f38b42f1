// HID report descriptors: the elements a device describes, in its own order,
// and the bits of its reports each one occupies. The bytes come from the
// device and are untrusted: every item is checked and the sizes are bounded.
//
// Elements follow the descriptor: a Collection item is one element, and each
// field of an Input, Output or Feature item (Report Count of them, Report
// Size bits each) is one more, padding fields included, so that an element's
// index tells where its bits lie. Cookies count from 1 in that order.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/coreservices/MacTypes.h"

enum class HIDElementKind : UInt8 { Collection, Input, Output, Feature };

struct HIDReportElement {
  HIDElementKind kind = HIDElementKind::Collection;
  UInt32 cookie = 0;
  UInt8 reportID = 0;    // 0 on a device whose reports carry no ID
  UInt32 bitOffset = 0;  // in the report's data, after its ID byte
  UInt32 bitSize = 0;    // 0 for a collection
  bool constant = false;
};

struct HIDReportLayout {
  std::vector<HIDReportElement> elements;
  bool numbered = false;  // the reports carry an ID byte
  struct Report {
    HIDElementKind kind;
    UInt8 reportID;
    UInt32 bits;
  };
  std::vector<Report> reports;

  const HIDReportElement* Find(UInt32 cookie) const;
  // Bytes of data in that report (its ID byte not counted); 0 when the
  // device has no such report.
  UInt32 ReportBytes(HIDElementKind kind, UInt8 reportID) const;
};

// Reports longer than this are refused (the kernel's own limit for hidraw).
constexpr UInt32 kHIDMaxReportBytes = 4096;
constexpr size_t kHIDMaxElements = 4096;

// False, with the reason in *why, for a descriptor that cannot be read: a
// truncated item, an unknown main item, collections that do not balance, a
// Pop without a Push, a report ID of 0, a field wider than 32 bits, reports
// both with and without an ID, or sizes beyond the limits above.
bool HIDParseReportDescriptor(const UInt8* bytes, size_t size, HIDReportLayout* layout, std::string* why = nullptr);

// Writes the low bitSize bits of value into the element's bits of `data`
// (the report's data, least significant bit first as HID lays fields out);
// false when the element is not a field or does not lie inside `data`.
bool HIDPackElementValue(const HIDReportElement& element, SInt32 value, std::vector<UInt8>* data);
