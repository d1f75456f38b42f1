/*
 * Walks a HID report descriptor item by item, keeping the global state (Report Size, Report Count,
 * Report ID) with a bounded Push/Pop stack and a collection depth. It turns each Collection item,
 * and each field of a data item, into an element whose bit offset is the running bit total of its
 * (kind, ID) report. The layout's reports keep those totals, which ReportBytes rounds up to bytes.
 * HIDPackElementValue later writes values into exactly the bits the parse assigned.
 */
#include "platform/iokit/HIDReportDescriptor.h"

#include <algorithm>

namespace {

// Item types and the tags read here (HID 1.11, section 6.2.2).
constexpr UInt8 kMain = 0, kGlobal = 1, kLocal = 2;
constexpr UInt8 kTagInput = 0x8, kTagOutput = 0x9, kTagCollection = 0xA, kTagFeature = 0xB, kTagEndCollection = 0xC;
constexpr UInt8 kTagReportSize = 0x7, kTagReportID = 0x8, kTagReportCount = 0x9, kTagPush = 0xA, kTagPop = 0xB;
constexpr UInt8 kLongItemPrefix = 0xFE;
constexpr size_t kMaxPushDepth = 16;
constexpr UInt32 kMaxCollectionDepth = 64;

struct Globals {
  UInt32 reportSize = 0;
  UInt32 reportCount = 0;
  UInt8 reportID = 0;
};

// Stores the reason only when the caller asked for one, and returns false so each check can end
// the parse in one statement.
bool fail(std::string* why, const char* reason) {
  if (why) *why = reason;
  return false;
}

}  // namespace

// Cookies are the element's index plus one, so cookie 0 and any cookie past the end give null; for
// example, cookie 3 is elements[2].
const HIDReportElement* HIDReportLayout::Find(UInt32 cookie) const {
  if (cookie == 0 || cookie > elements.size()) return nullptr;
  return &elements[cookie - 1];
}

// Rounds the report's bits up to whole bytes: 12 bits need 2 bytes, and 16 bits need 2.
UInt32 HIDReportLayout::ReportBytes(HIDElementKind kind, UInt8 reportID) const {
  for (const Report& r : reports)
    if (r.kind == kind && r.reportID == reportID) return (r.bits + 7) / 8;
  return 0;
}

// The layout is reset first, so after a failure it holds only what was parsed before the refused
// item.
bool HIDParseReportDescriptor(const UInt8* bytes, size_t size, HIDReportLayout* layout, std::string* why) {
  *layout = HIDReportLayout();
  Globals globals;
  std::vector<Globals> stack;
  UInt32 depth = 0;
  bool sawField = false;  // a data item before any report ID
  size_t pos = 0;
  while (pos < size) {
    const UInt8 prefix = bytes[pos];
    if (prefix == kLongItemPrefix) {
      // Long items carry vendor data that no element comes from.
      if (pos + 3 > size || pos + 3 + bytes[pos + 1] > size) return fail(why, "truncated long item");
      pos += 3 + bytes[pos + 1];
      continue;
    }
    // The low two bits of the prefix give the data length, with 3 meaning 4 bytes. Prefix 0x75
    // carries one byte, is type 1 (Global) and has tag 7 (Report Size); prefix 0x27 carries four
    // bytes.
    const size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (pos + 1 + dataSize > size) return fail(why, "truncated item");
    UInt32 data = 0;
    // Item data is little-endian: the bytes 0x34 0x12 give 0x1234.
    for (size_t i = 0; i < dataSize; i++) data |= UInt32(bytes[pos + 1 + i]) << (8 * i);
    const UInt8 type = (prefix >> 2) & 3, tag = prefix >> 4;
    pos += 1 + dataSize;

    if (type == kGlobal) {
      switch (tag) {
        case kTagReportSize: globals.reportSize = data; break;
        case kTagReportCount: globals.reportCount = data; break;
        case kTagReportID:
          // ID 0 is refused because a zero first byte is what a device without report IDs sends.
          if (data == 0 || data > 255) return fail(why, "report ID outside 1-255");
          if (sawField) return fail(why, "reports both with and without an ID");
          globals.reportID = UInt8(data);
          layout->numbered = true;
          break;
        case kTagPush:
          if (stack.size() >= kMaxPushDepth) return fail(why, "pushes nested too deep");
          stack.push_back(globals);
          break;
        case kTagPop:
          if (stack.empty()) return fail(why, "pop without push");
          globals = stack.back();
          stack.pop_back();
          break;
        default: break;  // usage page, logical and physical ranges, units
      }
      continue;
    }
    if (type == kLocal) continue;  // usages and designators name fields; they place none
    if (type != kMain) return fail(why, "reserved item type");

    HIDElementKind kind;
    switch (tag) {
      case kTagCollection:
        if (++depth > kMaxCollectionDepth) return fail(why, "collections nested too deep");
        // A collection takes a cookie but no report bits, so it has report ID 0 and size 0.
        if (layout->elements.size() >= kHIDMaxElements) return fail(why, "too many elements");
        layout->elements.push_back({HIDElementKind::Collection, UInt32(layout->elements.size() + 1), 0, 0, 0, false});
        continue;
      case kTagEndCollection:
        if (depth == 0) return fail(why, "end collection without collection");
        depth--;
        continue;
      case kTagInput: kind = HIDElementKind::Input; break;
      case kTagOutput: kind = HIDElementKind::Output; break;
      case kTagFeature: kind = HIDElementKind::Feature; break;
      default: return fail(why, "unknown main item");
    }
    // A data item with Report Count 0 places no fields and creates no report entry.
    if (globals.reportCount == 0) continue;
    if (globals.reportSize == 0 || globals.reportSize > 32) return fail(why, "field size outside 1-32 bits");
    if (globals.reportCount > kHIDMaxElements || layout->elements.size() + globals.reportCount > kHIDMaxElements)
      return fail(why, "too many elements");
    // sawField is set only while no ID has been seen, so any later Report ID item is refused.
    if (!layout->numbered) sawField = true;
    // A Pop can bring back the state from before the first report ID.
    if (layout->numbered && globals.reportID == 0) return fail(why, "reports both with and without an ID");
    auto report = std::find_if(layout->reports.begin(), layout->reports.end(), [&](const HIDReportLayout::Report& r) {
      return r.kind == kind && r.reportID == globals.reportID;
    });
    if (report == layout->reports.end()) {
      layout->reports.push_back({kind, globals.reportID, 0});
      report = layout->reports.end() - 1;
    }
    // Both factors are bounded above, so the product cannot overflow.
    const UInt64 bits = UInt64(report->bits) + UInt64(globals.reportCount) * globals.reportSize;
    if (bits > UInt64(kHIDMaxReportBytes) * 8) return fail(why, "report too long");
    // Bit 0 of a main item's data marks constant (padding) fields, which the hidraw back end
    // refuses to set.
    const bool constant = (data & 1) != 0;
    for (UInt32 i = 0; i < globals.reportCount; i++)
      layout->elements.push_back({kind, UInt32(layout->elements.size() + 1), globals.reportID,
                                  report->bits + i * globals.reportSize, globals.reportSize, constant});
    report->bits = UInt32(bits);
  }
  if (depth != 0) return fail(why, "collection not ended");
  return true;
}

bool HIDPackElementValue(const HIDReportElement& e, SInt32 value, std::vector<UInt8>* data) {
  if (e.kind == HIDElementKind::Collection || e.bitSize == 0 || e.bitSize > 32) return false;
  if (UInt64(e.bitOffset) + e.bitSize > UInt64(data->size()) * 8) return false;
  const UInt32 v = UInt32(value);
  // Each bit is either set or cleared, so a field can be overwritten in place. The low bits of the
  // two's complement are written: -1 in a 4-bit field sets all four. Bit offset 10 lands in byte 1
  // with mask 0x04.
  for (UInt32 i = 0; i < e.bitSize; i++) {
    const UInt32 bit = e.bitOffset + i;
    const UInt8 mask = UInt8(1u << (bit % 8));
    if ((v >> i) & 1)
      (*data)[bit / 8] |= mask;
    else
      (*data)[bit / 8] &= UInt8(~mask);
  }
  return true;
}
