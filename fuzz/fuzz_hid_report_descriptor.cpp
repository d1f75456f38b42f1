// HID report descriptors as a device hands them out: any bytes must parse
// or be refused cleanly, and every field of a parsed layout must pack into
// its own report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/iokit/HIDReportDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HIDReportLayout layout;
  if (!HIDParseReportDescriptor(data, size, &layout)) return 0;
  for (const HIDReportElement& e : layout.elements) {
    if (layout.Find(e.cookie) != &e) abort();
    if (e.kind == HIDElementKind::Collection) continue;
    std::vector<UInt8> report(layout.ReportBytes(e.kind, e.reportID), 0);
    if (!HIDPackElementValue(e, -1, &report)) abort();
  }
  return 0;
}
